// Remote points between two controllers' point models joined by an in-memory message stack
// (transport, network header, link framing): what one value costs to cross from an output on A
// to an input on B, and how long after the change it arrives. The anchor, in the same
// iterations, is a loopback TCP echo of a "set" message's size: a value crossing costs about
// `ratio` such round trips.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <jansson.h>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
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
        char templ[] = "/tmp/rpbenchXXXXXX";
        folder = mkdtemp(templ);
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
        std::string rm = "rm -rf '" + folder + "'";
        if (system(rm.c_str()) != 0) return;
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
