// Registers a second from a libmodbus slave on loopback to points through the Modbus daemon
// stand-in, against mbpoll reading the same slave directly in the same run.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "BenchProcesses.h"
#include "Libs/Linux/Platform.h"
#include "Libs/Modbus/ModbusDevice.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"

namespace {

constexpr int kRegisters = 100;  // 25 points of four registers, one run from address 0

// The last line of a log file ("" when there is none).
std::string LastLine(const std::string& path)
{
    std::string last;
    if (FILE* f = fopen(path.c_str(), "re")) {
        char line[256];
        while (fgets(line, sizeof line, f)) last = line;
        fclose(f);
    }
    while (!last.empty() && last.back() == '\n') last.pop_back();
    return last;
}

// The libmodbus slave stand-in on a port that was free a moment ago, once it accepts
// connections; its log in root/slave.log. Any connection of the machine may take that port in
// between, which ends the slave: then the next free port is tried. -1 when none served.
pid_t StartSlave(const std::string& program, const std::string& root, uint16_t* port)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        *port = benchproc::FreePort();
        pid_t pid = benchproc::Spawn({program, "--slave", "--tcp", "127.0.0.1", std::to_string(*port), "0", "0",
                                      std::to_string(kRegisters), "0", root + "/peer.sock"},
                                     root + "/slave.log");
        if (pid < 0) return -1;
        for (int waited = 0; waited < 10000; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            int fd = benchproc::Connect(*port);
            if (fd >= 0) {
                close(fd);
                return pid;
            }
            usleep(10000);
        }
        benchproc::Stop(&pid);
    }
    return -1;
}

// mbpoll polling the slave at its fastest rate for about a second: registers a second.
double MbpollRate(uint16_t port)
{
    std::string command = "timeout -s INT 1 mbpoll -m tcp -p " + std::to_string(port) + " -a 1 -0 -t 4 -r 0 -c " +
                          std::to_string(kRegisters > 125 ? 125 : kRegisters) + " -l 10 127.0.0.1 2>/dev/null";
    auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    long values = 0;
    char line[256];
    while (fgets(line, sizeof(line), p))
        if (line[0] == '[') values++;
    pclose(p);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds > 0 ? values / seconds : 0;
}

long g_words = 0;
ModbusDaemon_OnMessage g_forward = nullptr;
void Count(const uint8_t* frame, const uint8_t* payload, void* user)
{
    if (frame[0] == ModbusDaemonMessageType_Value) g_words += ModbusFrame_Get16(payload + 4);
    g_forward(frame, payload, user);
}

void BM_Modbus_RegistersThroughTheDaemon(benchmark::State& state)
{
    const std::string program = benchproc::BuildFolder() + "/sim/modbusd";
    if (access(program.c_str(), X_OK) != 0 || system("command -v mbpoll >/dev/null") != 0) {
        state.SkipWithError("needs the modbusd stand-in and mbpoll");
        return;
    }
    char tmpl[] = "/tmp/tulo-modbus-bench-XXXXXX";
    std::string root = mkdtemp(tmpl) ? tmpl : "";
    char cwd[4096];
    std::string old = getcwd(cwd, sizeof cwd) ? cwd : "";
    if (root.empty() || chdir(root.c_str()) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    Platform_SetRoot(root.c_str());
    uint16_t port = 0;
    pid_t slave = StartSlave(program, root, &port);
    if (slave < 0) {
        state.SkipWithError(("the Modbus slave stand-in did not start: " + LastLine(root + "/slave.log")).c_str());
        Platform_SetRoot(nullptr);
        if (!old.empty() && chdir(old.c_str()) == 0) benchproc::RemoveFolder(root);
        return;
    }
    const double direct = MbpollRate(port);
    setenv("MODBUSD_LOG", (root + "/modbusd.log").c_str(), 1);

    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    TimeSeriesRegistry_Initialize();
    VirtualManager_Initialize();
    ModbusMasterRegistry_InitializeGlobal(program.c_str());
    MBS_Register();
    // Built with snprintf: chains of string additions trip a false overlap warning of GCC 12.
    std::string points;
    char entry[256];
    for (int i = 0; i < kRegisters / 4; i++) {
        snprintf(entry, sizeof(entry),
                 "%s{\"name\":\"p%d\",\"direction\":1,\"type\":4,\"combine\":\"uint64_be\",\"poll_interval\":1,"
                 "\"registers\":[{\"address\":%d},{\"address\":%d},{\"address\":%d},{\"address\":%d}]}",
                 i ? "," : "", i, 4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3);
        points += entry;
    }
    std::string doc = "{\"id\":\"5d1c0f7e-8a2b-4c3d-9e4f-0a1b2c3d4e5f\",\"name\":\"bench\",\"model\":\"MBS\",\"data\":"
                      "{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(port) +
                      ",\"points\":[" + points + "]}}";
    json_t* d = json_loads(doc.c_str(), 0, nullptr);
    VirtualManager_CreateDevice("MBS", d, nullptr);
    json_decref(d);
    ModbusMaster* master = g_ModbusMasterRegistry ? g_ModbusMasterRegistry->masters[0] : nullptr;
    if (master) {
        g_forward = master->daemon.onMessage;
        master->daemon.onMessage = Count;
    }
    auto until = [&](long words) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_words < words && std::chrono::steady_clock::now() < deadline) StateMachineWorker_Work(nullptr);
    };
    until(kRegisters);  // connected and polling
    if (g_words < kRegisters) {
        // No figure rather than a ratio of 0: say what the daemon and the slave logged instead.
        state.SkipWithError(("no register reached the points within 20 s; the daemon's last log line: " +
                             LastLine(root + "/modbusd.log") + "; the slave's: " + LastLine(root + "/slave.log"))
                                .c_str());
    }
    long total = 0;
    double seconds = 0;
    for (auto _ : state) {
        long start = g_words;
        auto t0 = std::chrono::steady_clock::now();
        until(start + 20 * kRegisters);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += g_words - start;
    }
    state.SetItemsProcessed(total);
    const double through = seconds > 0 ? total / seconds : 0;
    state.counters["daemon_regs_per_s"] = through;
    state.counters["mbpoll_regs_per_s"] = direct;  // mbpoll polls at most every 10 ms
    state.counters["ratio"] = direct > 0 ? through / direct : 0;

    ModbusService_Stop(nullptr);
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    benchproc::Stop(&slave);
    Platform_SetRoot(nullptr);
    unsetenv("MODBUSD_LOG");
    if (!old.empty() && chdir(old.c_str()) == 0) benchproc::RemoveFolder(root);
}
BENCHMARK(BM_Modbus_RegistersThroughTheDaemon)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
