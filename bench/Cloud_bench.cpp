// The controller as the cloud sees it, through the router stand-in on loopback: "Core" requests
// (rate, latency, processor time per request) set against a TCP echo of the answer's size
// between two processes, and the idle controller's processor share and wakeups set against a
// process that sleeps in poll with a 20 ms timeout. The anchors run in the same run and the
// ratios are printed beside them. The benchmark starts build-bench/sim/router and
// build-bench/TuloController itself, in a temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"

namespace {

using benchproc::Connect;
using benchproc::EchoPeer;
using benchproc::FreePort;
using benchproc::Percentile;
using benchproc::ReadLine;
using benchproc::Spawn;

// What /proc says of a process: processor time, voluntary context switches (each one a sleep
// that ended, a wakeup) and resident memory.
struct ProcessFigures {
    double cpuSeconds = 0;
    double wakeups = 0;
    double rssKiB = 0;
};

ProcessFigures ReadFigures(pid_t pid)
{
    ProcessFigures f;
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p != std::string::npos) {
        std::istringstream rest(stat.substr(p + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; i++) {
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        f.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    // The scheduler's own count, in ns, where the kernel keeps one: the tick counts above are
    // too coarse for a process that runs some microseconds at a time.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double runNs = 0;
    if (schedstat >> runNs) f.cpuSeconds = runNs / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.wakeups = std::stod(line.substr(24));
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::stod(line.substr(6));
    }
    return f;
}

double CpuSeconds(pid_t pid) { return ReadFigures(pid).cpuSeconds; }

// The router and one controller, started once for every benchmark of this file.
struct Setup {
    benchproc::RouterStandIn router;
    std::string error = router.error;
    pid_t controller = -1;
    uint16_t control = router.control;
    Setup()
    {
        if (!error.empty()) return;
        controller = Spawn(benchproc::ControllerArguments(router.controllerPath, router.port),
                           router.dir + "/controller.log", router.dir);
        for (int i = 0; i < 200; i++) {
            int fd = Connect(control);
            if (fd >= 0) {
                std::string pending;
                std::string line = benchproc::Ask(fd, &pending, "list");
                close(fd);
                if (line.find("\"id\"") != std::string::npos) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error = "the controller did not come online";
    }
    ~Setup() { benchproc::Stop(&controller); }
};

Setup& World()
{
    static Setup setup;
    return setup;
}


double Mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

// One "Core" request at a time, and after each a loopback echo of the answer's size between
// this process and a child: ratio = request time / echo time (mean), both taken turn about.
// prepare: a request sent once before, when not empty.
void RequestVersusEcho(benchmark::State& state, const std::string& request, const std::string& prepare)
{
    Setup& w = World();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    int fd = Connect(w.control);
    EchoPeer echo;
    if (fd < 0 || echo.fd < 0) {
        state.SkipWithError("no connection");
        if (fd >= 0) close(fd);
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::string pending, message;
    if (!prepare.empty()) {
        send(fd, prepare.data(), prepare.size(), 0);
        std::string line = ReadLine(fd, &pending);
        if (line.rfind("{\"code\":0", 0) != 0) {
            state.SkipWithError(("unexpected answer: " + line.substr(0, 200)).c_str());
            close(fd);
            return;
        }
    }
    std::vector<double> core, loop;
    for (auto _ : state) {
        auto t0 = Clock::now();
        send(fd, request.data(), request.size(), 0);
        std::string line = ReadLine(fd, &pending);
        auto t1 = Clock::now();
        if (line.rfind("{\"code\":0", 0) != 0) {
            state.SkipWithError(("unexpected answer: " + line.substr(0, 200)).c_str());
            break;
        }
        if (message.empty()) message.assign(line.size() + 1, 'x');
        if (!echo.RoundTrip(message)) {
            state.SkipWithError("the echo peer is gone");
            break;
        }
        auto t2 = Clock::now();
        core.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        loop.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    close(fd);
    state.counters["core_us"] = Mean(core);
    state.counters["core_p50_us"] = Percentile(core, 0.5);
    state.counters["core_p99_us"] = Percentile(core, 0.99);
    state.counters["echo_us"] = Mean(loop);
    state.counters["echo_p50_us"] = Percentile(loop, 0.5);
    state.counters["answer_bytes"] = double(message.size());
    state.counters["core/echo"] = Mean(loop) > 0 ? Mean(core) / Mean(loop) : 0;
}

void BM_Cloud_CoreRequestVersusEcho(benchmark::State& state)
{
    RequestVersusEcho(state, "request * STRING(Core) - Discover {}\n", "");
}
BENCHMARK(BM_Cloud_CoreRequestVersusEcho)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);


// The controller left alone (no requests; its own heartbeats go on), against a child process
// that does nothing but sleep in poll with a 20 ms timeout, both watched over the same window.
void BM_Cloud_IdleVersusPollSleeper(benchmark::State& state)
{
    Setup& w = World();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    pid_t sleeper = fork();
    if (sleeper == 0)
        for (;;) poll(nullptr, 0, 20);
    const double window = 10.0;
    ProcessFigures c0{}, c1{}, a0{}, a1{};
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the last requests die down
        c0 = ReadFigures(w.controller);
        a0 = ReadFigures(sleeper);
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        c1 = ReadFigures(w.controller);
        a1 = ReadFigures(sleeper);
    }
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    double cpu = (c1.cpuSeconds - c0.cpuSeconds) / window * 100, anchorCpu = (a1.cpuSeconds - a0.cpuSeconds) / window * 100;
    double wake = (c1.wakeups - c0.wakeups) / window, anchorWake = (a1.wakeups - a0.wakeups) / window;
    state.counters["cpu_%"] = cpu;
    state.counters["wakeups/s"] = wake;
    state.counters["rss_MiB"] = c1.rssKiB / 1024;
    state.counters["anchor_cpu_%"] = anchorCpu;
    state.counters["anchor_wakeups/s"] = anchorWake;
    state.counters["wakeups/anchor"] = anchorWake > 0 ? wake / anchorWake : 0;
}
BENCHMARK(BM_Cloud_IdleVersusPollSleeper)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// inFlight control connections each keep one "Discover" outstanding.
void BM_Cloud_CoreDiscover(benchmark::State& state)
{
    Setup& w = World();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const int inFlight = int(state.range(0));
    std::vector<int> fds;
    std::vector<std::string> pending(static_cast<size_t>(inFlight));
    for (int i = 0; i < inFlight; i++) fds.push_back(Connect(w.control));
    const std::string request = "request * STRING(Core) - Discover {}\n";
    double cpuStart = CpuSeconds(w.controller);
    int64_t answered = 0;
    std::vector<double> rounds;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int fd : fds) send(fd, request.data(), request.size(), 0);
        for (size_t i = 0; i < fds.size(); i++) {
            std::string line = ReadLine(fds[i], &pending[i]);
            if (line.rfind("{\"code\":0", 0) != 0) {
                state.SkipWithError(("unexpected answer: " + line).c_str());
                break;
            }
            answered++;
        }
        rounds.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    double cpu = CpuSeconds(w.controller) - cpuStart;
    for (int fd : fds) close(fd);
    state.SetItemsProcessed(answered);
    state.counters["requests/s"] = benchmark::Counter(double(answered), benchmark::Counter::kIsRate);
    state.counters["controller_cpu_us/request"] = answered ? cpu * 1e6 / double(answered) : 0;
    state.counters["round_p50_us"] = Percentile(rounds, 0.5);
    state.counters["round_p99_us"] = Percentile(rounds, 0.99);
    state.counters["round_p999_us"] = Percentile(rounds, 0.999);
    state.counters["round_max_us"] = Percentile(rounds, 1);
}
BENCHMARK(BM_Cloud_CoreDiscover)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// An answer of some 16 KiB, carried in many frames: the configuration's Read after a Write of
// a long name. Runs after the Discover figures, which a long name would change.
void BM_Cloud_CoreLongAnswerVersusEcho(benchmark::State& state)
{
    RequestVersusEcho(state, "request * STRING(Core) - Read {}\n",
                      "request * STRING(Core) - Write {\"name\":\"" + std::string(16384, 'n') + "\"}\n");
}
BENCHMARK(BM_Cloud_CoreLongAnswerVersusEcho)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
