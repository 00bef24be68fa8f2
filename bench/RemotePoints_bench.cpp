// Remote points between two controllers' point models joined by an in-memory message stack
// (transport, network header, link framing): what one value costs to cross from an output on A
// to an input on B, and how long after the change it arrives. The anchor, in the same
// iterations, is a loopback TCP echo of a "set" message's size: a value crossing costs about
// `ratio` such round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <jansson.h>

#include "BenchProcesses.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"
#include "../tests/Libs/VirtualDevice/TwoControllers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDevA = "0a0a0a0a-1111-4111-8111-11111111111a";
constexpr const char* kDevB = "0b0b0b0b-2222-4222-8222-22222222222b";
constexpr size_t kSetSize = 120;  // about the body of one "set" message

// A connected loopback TCP pair; Echo sends n bytes one way and back.
struct LoopbackEcho {
    int client = -1, server = -1;
    LoopbackEcho()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(listener, nullptr, nullptr);
        close(listener);
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~LoopbackEcho()
    {
        close(client);
        close(server);
    }
    static void Move(int from, int to, char* buf, size_t n)
    {
        if (write(from, buf, n) != (ssize_t)n) return;
        for (size_t got = 0; got < n;) {
            ssize_t r = read(to, buf + got, n - got);
            if (r <= 0) return;
            got += size_t(r);
        }
    }
    void Echo(size_t n)
    {
        char buf[512] = {};
        Move(client, server, buf, n);
        Move(server, client, buf, n);
    }
};

// The two controllers in a fresh folder, A's output O pushing to B's input I.
struct Bench {
    TwoControllers net;
    std::string folder, old;
    VirtualPoint* out = nullptr;
    VirtualPoint* in = nullptr;
    int32_t counter = 0;

    Bench()
    {
        folder = benchproc::MakeTempFolder();
        char cwd[4096];
        old = getcwd(cwd, sizeof cwd) ? cwd : "/tmp";
        if (chdir(folder.c_str()) != 0) return;
        SystemClock_Drive(1700000000000ull, 1000000ull);
        StateMachineWorker_Initialize();
        net.Start();
        out = Device(net.a, kDevA, "O", 1);
        in = Device(net.b, kDevB, "I", 0);
        net.Use(net.a);
        VirtualDevice* d = nullptr;
        VirtualManager_GetDeviceByID(kDevA, &d);
        VirtualDevice_ConnectPoint(d, "O", (std::string(kDevB) + ".I").c_str());
        net.Run(3000);  // announced and synced
    }
    ~Bench()
    {
        net.Stop();
        StateMachineWorker_Dispose();
        SystemClock_UseReal();
        if (chdir(old.c_str()) != 0) return;
        benchproc::RemoveFolder(folder);
    }
    VirtualPoint* Device(TestController& c, const char* id, const char* point, int direction)
    {
        net.Use(c);
        VirtualModel* m = VirtualManager_GetModel("BENCH");
        if (!m) {
            m = VirtualManager_RegisterModel(nullptr, VirtualModelType_device, "BENCH", "Bench device");
            m->create = RemotePoints_LabModelCreate;
        }
        json_t* doc = json_pack("{s:s, s:s, s:s, s:{s:[{s:s, s:i, s:i}]}}", "id", id, "name", id, "model", "BENCH",
                                "data", "points", "name", point, "direction", direction, "type", 7);
        VirtualDevice* d = nullptr;
        VirtualManager_CreateDevice("BENCH", doc, &d);
        json_decref(doc);
        VirtualPoint* p = nullptr;
        if (d) VirtualDevice_GetPoint(d, point, &p);
        return p;
    }
    // A new value on A's output.
    void Change()
    {
        net.Use(net.a);
        char text[32];
        snprintf(text, sizeof text, "I32(%d)", ++counter);
        ComValue v;
        ComValue_Parse(text, &v);
        VirtualPoint_SetValue(out, &v);
    }
    bool Arrived() const { return ComValue_ToInt32(&in->pending) == counter; }
};

// One value per iteration: the change, the turns and the wire until it is B's pending value
// (the driven clock moves on by the push gate of 50 ms first), then one loopback echo.
void BM_RemotePoints_ValueCrosses(benchmark::State& state)
{
    Bench bench;
    LoopbackEcho echo;
    if (!bench.out || !bench.in) {
        state.SkipWithError("the controllers did not start");
        return;
    }
    double crossNs = 0, echoNs = 0;
    int64_t lost = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bench.Change();
        bench.net.Step(VirtualPoint_TRANSMIT_MS);
        lost += !bench.Arrived();
        auto t1 = Clock::now();
        echo.Echo(kSetSize);
        auto t2 = Clock::now();
        crossNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        echoNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double n = double(state.iterations());
    state.counters["values/s"] = crossNs > 0 ? n * 1e9 / crossNs : 0;  // the crossings alone, without the echoes
    state.counters["cross_us"] = crossNs / n / 1000;
    state.counters["echo_us"] = echoNs / n / 1000;
    state.counters["ratio"] = echoNs > 0 ? crossNs / echoNs : 0;
    state.counters["lost"] = double(lost);
}
BENCHMARK(BM_RemotePoints_ValueCrosses);

// The latency from a change on A to the value on B in the exchange's own time (the driven
// clock, stepped by 1 ms): the push gate, the per-peer spacing and the turns decide it.
// Changes come at an uneven pace (7 to 133 ms apart) so that they meet every phase of the gates.
void BM_RemotePoints_ChangeToValueLatency(benchmark::State& state)
{
    Bench bench;
    LoopbackEcho echo;
    if (!bench.out || !bench.in) {
        state.SkipWithError("the controllers did not start");
        return;
    }
    std::vector<double> ms;
    double crossNs = 0, echoNs = 0;
    uint32_t pace = 1;
    for (auto _ : state) {
        pace = pace * 1103515245u + 12345u;
        bench.net.Run(7 + (pace >> 16) % 127, 1);
        auto t0 = Clock::now();
        bench.Change();
        int waited = 0;
        while (!bench.Arrived() && waited < 5000) {
            bench.net.Step(1);
            waited++;
        }
        auto t1 = Clock::now();
        echo.Echo(kSetSize);
        auto t2 = Clock::now();
        ms.push_back(waited);
        crossNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        echoNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    state.counters["latency_ms_median"] = at(0.5);
    state.counters["latency_ms_p99"] = at(0.99);
    state.counters["wall_us/change"] = crossNs / double(state.iterations()) / 1000;
    state.counters["ratio"] = echoNs > 0 ? crossNs / echoNs : 0;
}
BENCHMARK(BM_RemotePoints_ChangeToValueLatency)->Iterations(300);

}  // namespace

// The same road with two real controller processes, each in its own root folder, on one cloud
// network through the router stand-in on loopback. A's lab device counts up its output O once a
// second (the "rp-" lab switches) and pushes it to the input I of B's lab device; the benchmark
// asks A for O and B for I through the router's control port (A's "VirtualDevice" API, each on
// its own control connection, side by side, round after round) and takes the change on A and
// the arrival on B as the middles of the windows those answers bound (half the windows' width
// is the resolution, printed). Values per second are the values seen
// on B over the run, which the lab driver's one-second period bounds. The anchor, between the
// changes in the same run, is a "set"-sized message carried one way through a relay process
// (A -> router -> B has the same two hops between processes): ratio = latency median / relay
// median.
namespace {

// A child process that carries bytes both ways between the two connections it accepts.
struct Relay {
    pid_t pid = -1;
    int a = -1, b = -1;
    Relay()
    {
        uint16_t port = 0;
        int listener = benchproc::Listen(2, &port);
        if (listener < 0) return;
        pid = fork();
        if (pid == 0) Carry(listener);
        close(listener);
        if (pid < 0) return;
        // Connected one after the other, so accepted in this order.
        a = benchproc::Connect(port);
        b = benchproc::Connect(port);
    }
    ~Relay()
    {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        benchproc::Stop(&pid);
    }
    [[noreturn]] static void Carry(int listener)
    {
        int ends[2] = {accept(listener, nullptr, nullptr), accept(listener, nullptr, nullptr)};
        int one = 1;
        for (int fd : ends) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pollfd fds[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
        char buf[4096];
        for (;;) {
            if (poll(fds, 2, -1) < 0) _exit(1);
            for (int i = 0; i < 2; i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(ends[i], buf, sizeof buf, 0);
                if (n <= 0 || send(ends[1 - i], buf, size_t(n), MSG_NOSIGNAL) != n) _exit(0);
            }
        }
    }
    // n bytes from one end to the other; the time they took in µs, or -1.
    static double OneWay(int from, int to, size_t n)
    {
        char buf[512] = {};
        auto t0 = Clock::now();
        if (send(from, buf, n, MSG_NOSIGNAL) != ssize_t(n)) return -1;
        for (size_t got = 0; got < n;) {
            ssize_t r = recv(to, buf, sizeof buf, 0);
            if (r <= 0) return -1;
            got += size_t(r);
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
};

constexpr const char* kNetwork = "UUID(c3c3c3c3-0000-4000-8000-00000000000c)";
constexpr int32_t kNoValue = INT32_MIN;

// The router stand-in and the controllers A and B, each in its folder under one temporary folder.
struct TwoProcesses {
    benchproc::RouterStandIn router;
    std::string error = router.error, idA, idB, labA, labB, pending, pendingB;
    pid_t a = -1, b = -1;
    int control = -1, controlB = -1;  // B's questions on their own line, asked beside A's

    TwoProcesses()
    {
        if (!error.empty()) return;
        struct Unit {
            const char* name;
            int index;
            std::vector<std::string> switches;
            pid_t* pid;
        } units[] = {{"A", 1, {"rp-dev=A", "rp-connect=B", "rp-drive=1"}, &a}, {"B", 2, {"rp-dev=B", "rp-watch=1"}, &b}};
        for (const Unit& u : units) {
            std::string folder = router.dir + "/" + u.name;
            std::string config = std::string("{\"version\":1,\"network\":\"") + kNetwork +
                                 "\",\"index\":" + std::to_string(u.index) + "}";
            if (mkdir(folder.c_str(), 0755) != 0 || !WriteText(folder + "/config.json", config)) {
                error = "cannot write " + folder + "/config.json";
                return;
            }
            std::vector<std::string> argv = benchproc::ControllerArguments(router.controllerPath, router.port);
            argv.insert(argv.end(), u.switches.begin(), u.switches.end());
            *u.pid = benchproc::Spawn(argv, folder + "/controller.log", folder);
        }
        for (int i = 0; i < 100 && control < 0; i++) {
            control = benchproc::Connect(router.control);
            if (control < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (control >= 0) controlB = benchproc::Connect(router.control);
        if (control < 0 || controlB < 0) {
            error = "the router stand-in did not start";
            return;
        }
        uuid lab;
        uuid_GenerateHash(&lab, "rp-lab-A");
        labA = lab.text;
        uuid_GenerateHash(&lab, "rp-lab-B");
        labB = lab.text;
        // Both online, each lab device made, and A's counter seen on B once (announced, synced).
        auto deadline = Clock::now() + std::chrono::seconds(40);
        while (Clock::now() < deadline) {
            if (idA.empty() || idB.empty()) FindHolders();
            if (!idA.empty() && !idB.empty() && Value(true) > 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The folder goes with the benchmark: the end of B's log goes with the error.
        std::ifstream log(router.dir + "/B/N_cur.log");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        error = "no value crossed from A to B within 40 s; B's log ends: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
    }
    ~TwoProcesses()
    {
        if (control >= 0) close(control);
        if (controlB >= 0) close(controlB);
        benchproc::Stop(&a);
        benchproc::Stop(&b);
    }
    static bool WriteText(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "we");
        if (!f) return false;
        bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        return fclose(f) == 0 && ok;
    }
    json_t* Ask(const std::string& line) { return json_loads(benchproc::Ask(control, &pending, line).c_str(), 0, nullptr); }
    std::string Request(const std::string& id, const std::string& body)
    {
        return "request " + id + " STRING(Core) STRING(VirtualDevice) point " + body;
    }
    void FindHolders()
    {
        json_t* list = Ask("list");
        size_t i;
        json_t* c;
        json_array_foreach(json_object_get(list, "controllers"), i, c) {
            const char* id = json_string_value(json_object_get(c, "id"));
            if (!id) continue;
            for (auto [lab, holder] : {std::pair{&labA, &idA}, std::pair{&labB, &idB}}) {
                json_t* r = Ask(Request(id, "{\"cmd\":\"list\",\"id\":\"" + *lab + "\"}"));
                if (json_integer_value(json_object_get(r, "code")) == 0 && json_object_get(r, "data")) *holder = id;
                json_decref(r);
            }
        }
        json_decref(list);
    }
    std::string GetLine(bool ofB)
    {
        return Request(ofB ? idB : idA, "{\"cmd\":\"get\",\"id\":\"" + (ofB ? labB + ".I" : labA + ".O") + "\"}");
    }
    static int32_t ValueOf(const std::string& answer)
    {
        json_t* r = json_loads(answer.c_str(), 0, nullptr);
        const char* text = json_string_value(json_object_get(json_object_get(r, "data"), "value"));
        int32_t v = kNoValue;
        if (!text || sscanf(text, "I32(%d)", &v) != 1) v = kNoValue;
        json_decref(r);
        return v;
    }
    // A's output O or B's input I as its controller answers it, or kNoValue.
    int32_t Value(bool ofB) { return ValueOf(benchproc::Ask(control, &pending, GetLine(ofB))); }
};

void BM_RemotePoints_TwoControllerProcesses(benchmark::State& state)
{
    TwoProcesses two;
    Relay relay;
    if (!two.error.empty()) {
        state.SkipWithError(two.error.c_str());
        return;
    }
    if (relay.a < 0 || relay.b < 0) {
        state.SkipWithError("the relay did not start");
        return;
    }
    using us = std::chrono::duration<double, std::micro>;
    const std::string askA = two.GetLine(false) + "\n", askB = two.GetLine(true) + "\n";
    std::vector<double> latency, resolution, carried;
    int64_t missed = 0;
    int32_t last = two.Value(false);
    auto lastChange = Clock::now();
    auto runStart = Clock::now();
    for (auto _ : state) {
        bool taken = false;
        for (int attempt = 0; attempt < 5 && !taken; attempt++) {
            // Between the changes: the anchor, then quiet until shortly before the next change.
            for (int i = 0; i < 10; i++) {
                double there = Relay::OneWay(relay.a, relay.b, kSetSize), back = Relay::OneWay(relay.b, relay.a, kSetSize);
                if (there >= 0) carried.push_back(there);
                if (back >= 0) carried.push_back(back);
            }
            std::this_thread::sleep_until(lastChange + std::chrono::milliseconds(700));
            // A and B asked side by side, round after round, each taken to answer in the middle
            // of its round trip. The change on A lies between A's answer of the last round that
            // saw the old value and A's answer that shows the new one; the arrival on B likewise.
            auto mid = [](Clock::time_point x, Clock::time_point y) { return x + (y - x) / 2; };
            Clock::time_point previousA{}, previousB{}, aLow{}, aHigh{}, bLow{}, bHigh{};
            int32_t onA = last, onB = last;
            bool first = true, failed = false;
            auto deadline = Clock::now() + std::chrono::seconds(5);
            while ((onA == last || onB == last) && Clock::now() < deadline) {
                auto sent = Clock::now();
                if (send(two.control, askA.data(), askA.size(), MSG_NOSIGNAL) != ssize_t(askA.size()) ||
                    send(two.controlB, askB.data(), askB.size(), MSG_NOSIGNAL) != ssize_t(askB.size())) {
                    failed = true;
                    break;
                }
                int32_t v = TwoProcesses::ValueOf(benchproc::ReadLine(two.control, &two.pending));
                auto gotA = Clock::now();
                int32_t w = TwoProcesses::ValueOf(benchproc::ReadLine(two.controlB, &two.pendingB));
                auto gotB = Clock::now();
                if (v == kNoValue || w == kNoValue) {
                    failed = true;
                    break;
                }
                if (onA == last && v != last) onA = v, aLow = previousA, aHigh = mid(sent, gotA);
                if (onB == last && w != last) onB = w, bLow = previousB, bHigh = mid(sent, gotB);
                if (first && (onA != last || onB != last)) break;  // changed while nobody looked
                previousA = mid(sent, gotA);
                previousB = mid(sent, gotB);
                first = false;
            }
            if (failed || (!first && (onA == last || onB == last))) break;  // no change, or it did not cross
            if (first || onB != onA) {  // no window to time it in, or A moved on twice
                last = onA;
                lastChange = Clock::now();
                missed++;
                continue;
            }
            last = onA;
            lastChange = aHigh;
            latency.push_back(us(mid(bLow, bHigh) - mid(aLow, aHigh)).count());
            resolution.push_back((us(aHigh - aLow).count() + us(bHigh - bLow).count()) / 2);
            taken = true;
        }
        if (!taken) {
            state.SkipWithError("no change on A reached B within 5 s");
            break;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - runStart).count();
    double median = benchproc::Percentile(latency, 0.5), anchor = benchproc::Percentile(carried, 0.5);
    state.counters["values/s"] = seconds > 0 ? double(latency.size() + size_t(missed)) / seconds : 0;
    state.counters["latency_us_median"] = median;
    state.counters["latency_us_p99"] = benchproc::Percentile(latency, 0.99);
    state.counters["resolution_us"] = benchproc::Percentile(resolution, 0.5);
    state.counters["relay_us_median"] = anchor;
    state.counters["ratio"] = anchor > 0 ? median / anchor : 0;
    state.counters["missed"] = double(missed);
}
BENCHMARK(BM_RemotePoints_TwoControllerProcesses)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
