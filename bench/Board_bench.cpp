// Board value messages taken in by the controller and turned into point updates; a cloud write
// of an output point until the board stand-in, on its pseudo-terminal, has the new value.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "../sim/board/BoardWire.h"
#include "BenchProcesses.h"
#include "Libs/Args.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Linux/Platform.h"
#include "Libs/Services/Services.h"
#include "TuloCore.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/vUzu/vUzuLink.h"

namespace {

namespace bw = boardwire;

constexpr int kPeripherals = 16;  // 8 digital and 8 analog inputs
constexpr int kBatch = 256;       // value messages per iteration

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

struct Scratch {
    std::string path, old;
    Scratch() {
        char tmpl[] = "/tmp/tulo-board-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) old = cwd;
        if (!path.empty() && chdir(path.c_str()) != 0) path.clear();
    }
    ~Scratch() {
        if (!old.empty() && chdir(old.c_str()) != 0) return;
        if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

std::deque<uint8_t> g_in;
int Read(void*, uint8_t* buf, int cap, uint64_t) {
    int n = 0;
    while (n < cap && !g_in.empty()) buf[n++] = g_in.front(), g_in.pop_front();
    return n;
}
int Write(void*, const uint8_t*, int count, uint64_t) { return count; }

// The board's value messages, each input changing every message so that every one is an update.
bw::Bytes Batch(int round) {
    bw::Bytes all;
    const uint8_t id[16] = {0xB0};
    for (int i = 0; i < kBatch; i++) {
        bw::Message m;
        m.src = bw::Value::Uuid(id);
        int index = i % kPeripherals;
        bw::Put(m.body, index, 2);
        bw::PutValue(m.body, index < 8 ? bw::Value::Bool(((i / kPeripherals) + round) % 2)
                                       : bw::Value::Float((float)(i + round * kBatch) * 0.25f));
        bw::Bytes f = bw::Frame(bw::kData, bw::Encode(m));
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

void BM_Board_ValueMessagesToPoints(benchmark::State& state) {
    Scratch scratch;
    SystemClock_Drive(1700000000000ull, 1000000);
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    TimeSeriesRegistry_Initialize();
    VirtualManager_Initialize();
    FileEEPROM eeprom{};
    FileEEPROM_Initialize(&eeprom, "hardware.dat");
    HardwareMemory memory{};
    HardwareMemory_Initialize(&memory, &eeprom, HardwareMemory_STORE_SIZE, HardwareMemory_FileRead, HardwareMemory_FileWrite);
    HWFS fs{};
    HWFS_Initialize(&fs, &memory);
    vUzuLink link{};
    vUzuLink_Initialize(&link, nullptr, nullptr, Read, Write, nullptr);
    Hardware* hw = nullptr;
    if (Hardware_InitializePtr(&link, &fs, &hw) != 0) {
        state.SkipWithError("no board record");
        return;
    }
    hw->device.peripheralCount = kPeripherals;
    Hardware_ConfigurePeripherals(hw);
    for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) {
        Peripheral* p = (Peripheral*)n->item;
        uint8_t type = p->index < 8 ? Peripheral_Type_DigitalInput : Peripheral_Type_AnalogInput;
        Peripheral_SetupType(p, type, nullptr);
        p->record = {1, type, (uint8_t)p->index, Peripheral_Direction_MRSW, 0xC0, {}, 0};
        snprintf(p->record.name, sizeof p->record.name, "%s%u", p->index < 8 ? "DI" : "AI", (unsigned)p->index);
        Peripheral_SyncVirtualPoint(p);
        p->syncState = Peripheral_SyncState_Synced;
    }
    hw->synced = 1;
    hw->syncTimerArmed = 1;
    bw::Bytes batches[2] = {Batch(0), Batch(1)};
    uint64_t round = 0, updates = 0;

    using Clock = std::chrono::steady_clock;
    double subject = 0, anchor = 0;
    uint32_t sink = 0;
    for (auto _ : state) {
        const bw::Bytes& bytes = batches[round++ % 2];
        g_in.insert(g_in.end(), bytes.begin(), bytes.end());
        uint32_t before = link.framesReceived;
        Clock::time_point t0 = Clock::now();
        while (!g_in.empty() || link.framesReceived - before < (uint32_t)kBatch) {
            SystemClock_Advance(1);
            uint64_t now = SystemMonotonicMS(nullptr);
            vUzuLink_Work(&link, now);
            Hardware_Work(hw, now);
            if (g_in.empty() && link.framesReceived - before < (uint32_t)kBatch && link.rx.cursor == 0) break;
        }
        Hardware_Work(hw, SystemMonotonicMS(nullptr));  // the last values onto their points
        Clock::time_point t1 = Clock::now();
        // Anchor: the least any receiver does with these bytes, the frame checks alone.
        for (size_t at = 0; at + 5 <= bytes.size();) {
            size_t len = (size_t)bytes[at + 1] << 8 | bytes[at + 2];
            sink += bw::Crc(&bytes[at], 3) + bw::Crc(&bytes[at + 5], len);
            at += 5 + len + 2;
        }
        Clock::time_point t2 = Clock::now();
        subject += std::chrono::duration<double>(t1 - t0).count();
        anchor += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        updates += kBatch;
    }
    benchmark::DoNotOptimize(sink);
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(hw->ioDevice, "AI15", &point) != 0 || point->value.type != ComValue_Type_FLOAT)
        state.SkipWithError("values did not reach the points");
    state.SetItemsProcessed((int64_t)updates);
    state.counters["x_anchor"] = anchor > 0 ? subject / anchor : 0;
    state.counters["us_per_msg"] = updates ? subject * 1e6 / (double)updates : 0;
    Hardware_DisposePtr(&hw);
    vUzuLink_Dispose(&link);
    FileEEPROM_Dispose(&eeprom);
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    SystemClock_UseReal();
}
BENCHMARK(BM_Board_ValueMessagesToPoints)->UseManualTime();


// The cloud's "point" "set" of the "IO" device's DO1, as the "VirtualDevice" session hands it
// to the point model, until the board stand-in logs that its output changed; the controller's
// "Hardware" service drives the board over the pty meanwhile.
void BM_Board_CloudWriteToStandIn(benchmark::State& state) {
    const std::string build = benchproc::BuildFolder(), boardPath = build + "/sim/board";
    if (access(boardPath.c_str(), X_OK) != 0) return state.SkipWithError("build the board stand-in first");
    const std::string dir = benchproc::MakeTempFolder();
    char cwd[4096];
    const std::string old = getcwd(cwd, sizeof cwd) ? cwd : "";
    if (dir.empty() || chdir(dir.c_str()) != 0) return state.SkipWithError("no temporary folder");
    Platform_SetRoot(dir.c_str());
    pid_t board = benchproc::Spawn({boardPath, "run", "--root", dir, "--log", dir + "/board.log"}, dir + "/board.out");
    int log = -1;
    for (int i = 0; i < 500 && log < 0; i++, usleep(10000)) {
        if (access((dir + "/tmp/board.state").c_str(), F_OK) == 0) log = open((dir + "/board.log").c_str(), O_RDONLY | O_CLOEXEC);
    }
    Args_Add("fw-server", "https://127.0.0.1:1");  // nothing leaves the machine
    StateMachineWorker_Initialize();
    Scheduler_Initialize();
    TimeSeriesRegistry_Initialize();
    VirtualManager_Initialize();
    Services_InitializeGlobal();
    HardwareService_Initialize();
    using Clock = std::chrono::steady_clock;
    VirtualPoint* point = nullptr;
    auto pump = [&](int ms, const std::function<bool()>& done) {
        for (Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
            StateMachineWorker_Work(nullptr);
            if (done()) return true;
        }
        return false;
    };
    const std::string id = ComID_ToString(&g_TuloCore.deviceId);
    bool ready = log >= 0 && pump(15000, [&] {
        return g_Hardware && g_Hardware->synced && g_Hardware->ioDevice &&
               VirtualDevice_GetPoint(g_Hardware->ioDevice, "DO1", &point) == 0 && g_Hardware->peerOnline;
    });
    pump(2000, [] { return false; });  // the peripheral records settle
    std::string seen;
    auto heard = [&](const char* line) {
        char buf[4096];
        ssize_t n;
        while ((n = read(log, buf, sizeof buf)) > 0) seen.append(buf, (size_t)n);
        size_t at = seen.find(line);
        if (at == std::string::npos) return false;
        seen.erase(0, at + strlen(line));
        return true;
    };
    heard("\x01");  // skip what the log holds so far
    seen.clear();
    // The anchor: one byte echoed by a child over loopback TCP, the same two-process hop as the
    // write to the board stand-in without either side's work.
    benchproc::EchoPeer echo;
    std::vector<double> subject, anchor;
    bool on = false;
    for (auto _ : state) {
        if (!ready) break;
        on = !on;
        ComMessage message;
        ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&message, "point");
        json_t* request = json_pack("{s:s, s:s, s:s}", "cmd", "set", "id", (id + ".DO1").c_str(), "value",
                                    on ? "BOOL(True)" : "BOOL(False)");
        json_t* reply = nullptr;
        Clock::time_point t0 = Clock::now();
        VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, SystemMonotonicMS(nullptr));
        const bool got = pump(5000, [&] { return heard(on ? "DO1 := 1\n" : "DO1 := 0\n"); });
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        json_decref(reply);
        json_decref(request);
        ComMessage_Dispose(&message);
        if (!got) {
            state.SkipWithError("the board stand-in did not see the write");
            break;
        }
        state.SetIterationTime(us / 1e6);
        subject.push_back(us);
        Clock::time_point a0 = Clock::now();
        if (!echo.RoundTrip("x")) {
            state.SkipWithError("the echo peer is gone");
            break;
        }
        anchor.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a0).count());
    }
    if (!ready) state.SkipWithError("the board did not come up");
    const double median = benchproc::Percentile(subject, 0.5), anchorMedian = benchproc::Percentile(anchor, 0.5);
    state.counters["median_us"] = median;
    state.counters["p99_us"] = benchproc::Percentile(subject, 0.99);
    state.counters["echo_median_us"] = anchorMedian;
    state.counters["echo_p99_us"] = benchproc::Percentile(anchor, 0.99);
    state.counters["x_anchor"] = anchorMedian > 0 ? median / anchorMedian : 0;
    HardwareService_Dispose();
    Services_DisposeGlobal();
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    Args_Dispose();
    if (log >= 0) close(log);
    benchproc::Stop(&board);
    if (!old.empty() && chdir(old.c_str()) != 0) state.SkipWithError("cannot return to the working folder");
    Platform_SetRoot(nullptr);
    benchproc::RemoveFolder(dir);
}
BENCHMARK(BM_Board_CloudWriteToStandIn)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
