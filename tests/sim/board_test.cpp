// tests/sim/board_test.cpp
// The controller's board link against the board stand-in over a pseudo-terminal: the port the
// controller opens is "/dev/ttyUSB4" under the platform root, where the stand-in links its pty.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Serial.h"
#include "Libs/vUzu/vUzuLink.h"
#include "support/PointModelFixture.h"
#include "support/Processes.h"
#include "TuloCore.h"

namespace {

class BoardStandIn : public PointModelTest {
protected:
    pid_t board = -1;
    Serial serial{};
    FileEEPROM eeprom{};
    HardwareMemory memory{};
    HWFS fs{};
    vUzuLink link{};
    Hardware* hw = nullptr;

    void SetUp() override {
        PointModelTest::SetUp();
        std::string root = root_.path();
        board = fork();
        if (board == 0) {
            std::string exe = std::string(TULO_SIM_DIR) + "/board", log = root + "/board.log";
            execl(exe.c_str(), exe.c_str(), "run", "--root", root.c_str(), "--log", log.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(board, 0);
        ASSERT_TRUE(WaitFor([&] { return access((root + "/tmp/board.state").c_str(), F_OK) == 0; }, 5000));
        SystemClock_SetWall(kWallStart + 86400000ull);  // the controller's clock is ahead of the board's stamps
        if (ByService()) {
            ASSERT_EQ(0, Services_InitializeGlobal());
            ASSERT_EQ(0, HardwareService_Initialize());
            ASSERT_TRUE(Until([&] { return g_Hardware != nullptr; }, 3000));
            hw = g_Hardware;
            return;
        }
        ASSERT_EQ(0, Serial_Initialize(&serial, "/dev/ttyUSB4", 115200, 'n', 8, 1));
        ASSERT_EQ(0, Serial_Open(&serial));
        vUzuLink_Initialize(&link, &serial, nullptr, Read, Write, nullptr);
        ASSERT_GE(FileEEPROM_Initialize(&eeprom, "hardware.dat"), 0);
        HardwareMemory_Initialize(&memory, &eeprom, HardwareMemory_STORE_SIZE, HardwareMemory_FileRead, HardwareMemory_FileWrite);
        memory.sync = HardwareMemory_FileSync;
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
        ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &hw));
    }
    void TearDown() override {
        if (ByService()) {
            HardwareService_Dispose();
            Services_DisposeGlobal();
            hw = nullptr;
        }
        Hardware_DisposePtr(&hw);
        vUzuLink_Dispose(&link);
        Serial_Dispose(&serial);
        FileEEPROM_Dispose(&eeprom);
        if (board > 0) {
            kill(board, SIGTERM);
            int status;
            ReapChild(board, &status, 5000);
        }
        PointModelTest::TearDown();
    }
    virtual bool ByService() const { return false; }
    static int Read(void* s, uint8_t* buf, int cap, uint64_t) { return Serial_Read((Serial*)s, buf, cap); }
    static int Write(void* s, const uint8_t* b, int n, uint64_t) { return Serial_Write((Serial*)s, b, n); }

    // Real time passes for the stand-in; the controller's driven clocks follow it as it passes,
    // so that both sides agree on every time-out however loaded the machine is.
    bool Until(const std::function<bool()>& done, int ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            if (ByService()) {
                StateMachineWorker_Work(nullptr);
            } else {
                vUzuLink_Work(&link, SystemMonotonicMS(nullptr));
                Hardware_Work(hw, SystemMonotonicMS(nullptr));
            }
            if (done()) return true;
            usleep(5000);
            Clock::time_point now = Clock::now();
            SystemClock_Advance((uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last += std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        }
        return false;
    }
    std::string Board(const std::string& args) {
        std::string out;
        FILE* p = popen((std::string(TULO_SIM_DIR) + "/board " + args + " --root " + root_.path()).c_str(), "r");
        if (!p) return out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    }
    VirtualPoint* Find(const char* name) {
        VirtualPoint* p = nullptr;
        return hw->ioDevice && VirtualDevice_GetPoint(hw->ioDevice, name, &p) == 0 ? p : nullptr;
    }
    bool Synced() {
        if (!hw->synced || hw->peripherals.count == 0) return false;
        for (LinkedListNode* n = hw->peripherals.first; n; n = n->next)
            if (((Peripheral*)n->item)->syncState != Peripheral_SyncState_Synced) return false;
        return true;
    }
};

TEST_F(BoardStandIn, PresenceRecordsInputsOutputsSilenceAndCount) {
    ASSERT_TRUE(Until([&] { return hw->peerOnline == 1; }, 3000));
    ASSERT_TRUE(Until([&] { return Synced(); }, 8000));
    EXPECT_EQ(10, hw->device.peripheralCount);
    EXPECT_EQ(1700000000000ull, hw->device.saveTime);  // the board's count came with its record
    EXPECT_EQ(0, hw->device.fwTarget);
    ASSERT_NE(nullptr, Find("DI1"));
    ASSERT_NE(nullptr, Find("INT/RTC"));
    ASSERT_NE(nullptr, Hardware_SearchPeripheral(hw, 2, 1, 1));

    // An input set from a second terminal reaches its point.
    EXPECT_EQ("", Board("set DI1 1"));
    EXPECT_TRUE(Until([&] { return Find("DI1")->value.value.BOOL == 1; }, 3000));
    Board("set AI1 21.5");
    EXPECT_TRUE(Until([&] { return Find("AI1")->value.type == ComValue_Type_FLOAT && Find("AI1")->value.value.FLOAT == 21.5f; }, 3000));

    // A point write reaches the board's output.
    ComValue on = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(Find("DO1"), &on));
    EXPECT_TRUE(Until([&] { return Board("show").find("DO1                  output 1") != std::string::npos; }, 3000))
        << Board("show");

    // Silent, then back.
    Board("fault silence");
    EXPECT_TRUE(Until([&] { return hw->peerOnline == 0; }, 5000));
    EXPECT_EQ(1, link.hold);
    Board("fault off");
    EXPECT_TRUE(Until([&] { return hw->peerOnline == 1; }, 3000));
    EXPECT_EQ(0, link.hold);

    // A corrupt frame is dropped; the link carries on.
    Board("fault corrupt");
    EXPECT_TRUE(Until([&] { return link.rxStats.checkFailures + link.rxStatsLast.checkFailures > 0; }, 3000));
    Until([&] { return false; }, 1000);
    EXPECT_EQ(1, hw->peerOnline);

    // The board grows to 12 peripherals: applied, and the new ones are synced too.
    Board("count 12");
    EXPECT_TRUE(Until([&] { return hw->peripherals.count == 12 && Synced(); }, 8000));
    EXPECT_NE(nullptr, Find("DI12"));
}

TEST_F(BoardStandIn, ASlowAnswerIsAskedAgainUntilItComesInTime) {
    ASSERT_TRUE(Until([&] { return Synced() && hw->peerOnline; }, 8000));
    Peripheral* p = Hardware_SearchPeripheralByName(hw, "AO1");
    ASSERT_NE(nullptr, p);
    Board("fault slow 1500");  // later than the 1000 ms a "Peripheral" request waits
    snprintf(p->record.name, sizeof p->record.name, "Valve");
    p->record.saveTime = SystemTimeMS(nullptr);
    p->syncState = Peripheral_SyncState_NeedsSync;
    Peripheral_SyncVirtualPoint(p);  // as the "IO" model's edit does
    EXPECT_FALSE(Until([&] { return p->syncState == Peripheral_SyncState_Synced; }, 2500));
    Board("fault off");
    EXPECT_TRUE(Until([&] { return p->syncState == Peripheral_SyncState_Synced; }, 5000));
    EXPECT_TRUE(Until([&] { return Board("show").find("Valve") != std::string::npos; }, 2000)) << Board("show");
    EXPECT_NE(nullptr, Find("Valve"));
}

TEST_F(BoardStandIn, EepromResetComesBackInStepWithTheBoard) {
    ASSERT_TRUE(Until([&] { return Synced() && hw->peerOnline; }, 8000));
    ASSERT_EQ(0, Hardware_Reset(hw));
    ASSERT_TRUE(Until([&] { return hw->eraseState == Hardware_EraseState_Rebooting; }, 6000));
    EXPECT_EQ(0u, hw->device.saveTime);
    ASSERT_TRUE(Until([&] { return hw->eraseState == Hardware_EraseState_Done ||
                                   hw->eraseState == Hardware_EraseState_Failed; }, 15000));
    EXPECT_EQ((uint32_t)Hardware_EraseState_Done, hw->eraseState) << Hardware_EraseError_Str[hw->eraseError];
    EXPECT_EQ(0u, hw->device.saveTime);
    EXPECT_EQ(10, hw->peripherals.count);
    EXPECT_NE(nullptr, Find("DO1"));
}

// The same board, brought up by the "Hardware" service as the controller starts it.
class ServiceStandIn : public BoardStandIn {
protected:
    bool ByService() const override { return true; }
    uint64_t RealNowMs() {
        return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

TEST_F(ServiceStandIn, TheServiceDrivesTheBoardAndStartsAgainAfterStop) {
    ASSERT_NE(nullptr, g_HardwareService);
    EXPECT_EQ(1, g_HardwareService->service->running);
    ASSERT_TRUE(Until([&] { return hw->peerOnline == 1 && Synced(); }, 8000));
    ASSERT_NE(nullptr, hw->ioDevice);
    json_t* peripherals = json_object_get(json_object_get(hw->ioDevice->document, "data"), "peripherals");
    EXPECT_EQ(10u, json_array_size(peripherals));

    Board("set DI1 1");
    EXPECT_TRUE(Until([&] { return Find("DI1")->value.value.BOOL == 1; }, 3000));
    ComValue on = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(Find("DO2"), &on));
    EXPECT_TRUE(Until([&] { return Board("show").find("DO2                  output 1") != std::string::npos; }, 3000))
        << Board("show");
    Board("fault silence");
    EXPECT_TRUE(Until([&] { return hw->peerOnline == 0; }, 5000));
    Board("fault off");
    EXPECT_TRUE(Until([&] { return hw->peerOnline == 1; }, 3000));

    // Stopped, the board record and its device are gone; started again, all of it comes back.
    ASSERT_EQ(0, Service_Stop(g_HardwareService->service));
    EXPECT_EQ(nullptr, g_Hardware);
    VirtualDevice* device = nullptr;
    EXPECT_NE(0, VirtualManager_GetDeviceByID(ComID_ToString(&g_TuloCore.deviceId), &device));
    ASSERT_EQ(0, Service_Start(g_HardwareService->service));
    ASSERT_EQ(0, HardwareService_Start());  // a second start changes nothing
    hw = g_Hardware;
    ASSERT_NE(nullptr, hw);
    EXPECT_TRUE(Until([&] { return hw->peerOnline == 1 && Synced(); }, 8000));
    EXPECT_TRUE(Until([&] { return Find("DI1") && Find("DI1")->value.value.BOOL == 1; }, 6000));
}

TEST_F(ServiceStandIn, TheBoardsClockStandsInOnlyWithoutAnNtpAnswer) {
    ASSERT_TRUE(Until([&] { return hw->peerOnline == 1 && Synced(); }, 8000));
    HardwareMaster* master = &g_HardwareService->master;
    Peripheral* rtc = Hardware_SearchPeripheralByName(hw, "INT/RTC");
    ASSERT_NE(nullptr, rtc);
    // The controller's clock was never set and stands a day off: the board's clock (the machine's
    // real time here) is taken when no NTP answer came.
    g_SystemTimeMS_IsSet = 0;
    ASSERT_TRUE(Until([&] { return rtc->remote.type == ComValue_Type_UI64; }, 6000));
    HardwareMaster_NTP_Callback(nullptr, SystemMonotonicMS(nullptr), 1, master, 0);
    uint64_t now = SystemTimeMS(nullptr), real = RealNowMs();
    EXPECT_LT(now > real ? now - real : real - now, 10000u);

    // An NTP answer sets the clock, and the board's older time never pulls it back.
    const uint64_t ntp = real + 3600000ull;
    HardwareMaster_NTP_Callback(nullptr, SystemMonotonicMS(nullptr), 0, master, ntp);
    EXPECT_GE(SystemTimeMS(nullptr), ntp);
    EXPECT_EQ(1, g_SystemTimeMS_IsSet);
    rtc->remote.type = ComValue_Type_NONE;
    ASSERT_TRUE(Until([&] { return rtc->remote.type == ComValue_Type_UI64; }, 6000));
    HardwareMaster_NTP_Callback(nullptr, SystemMonotonicMS(nullptr), 1, master, 0);
    EXPECT_GE(SystemTimeMS(nullptr), ntp);
}

// The unit's main road: the cloud writes an output point of the "IO" device and the board's
// output follows; an input changed on the board reaches the point and the cloud's update queue.
TEST_F(ServiceStandIn, TheCloudDrivesAnOutputAndSeesAnInput) {
    ASSERT_TRUE(Until([&] { return hw->peerOnline == 1 && Synced(); }, 8000));
    const std::string id = ComID_ToString(&g_TuloCore.deviceId);
    auto ask = [&](const std::string& body, const char* method = "point") {
        ComMessage message;
        ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&message, method);
        json_t* request = json_loads(body.c_str(), 0, nullptr);
        json_t* reply = nullptr;
        int code = VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, SystemMonotonicMS(nullptr));
        std::string value = json_string_value(json_object_get(reply, "value")) ? json_string_value(json_object_get(reply, "value")) : "";
        json_decref(reply);
        json_decref(request);
        ComMessage_Dispose(&message);
        return std::to_string(code) + " " + value;
    };
    EXPECT_EQ("0 BOOL(True)", ask(R"({"cmd": "set", "id": ")" + id + R"J(.DO1", "value": "BOOL(True)"})J"));
    EXPECT_TRUE(Until([&] { return Board("show").find("DO1                  output 1") != std::string::npos; }, 3000))
        << Board("show");

    auto queued = [&](const std::string& source, const char* value) {
        const VirtualManager* m = g_VirtualManager;
        for (uint32_t i = 0, k = m->ringHead; i < m->ringCount; i++, k = (k + 1) % VirtualManager_RING_SIZE)
            if (source == m->ring[k].source && strcmp(m->ring[k].value, value) == 0) return true;
        return false;
    };
    ask("{}", "heartbeat");  // the cloud listens
    Board("set DI2 1");
    EXPECT_TRUE(Until([&] { return queued(id + ".DI2", "BOOL(True)"); }, 3000));
    EXPECT_EQ("0 BOOL(True)", ask(R"({"cmd": "get", "id": ")" + id + R"(.DI2"})"));
}

// The board port is fully raw: the bytes a terminal would translate or act on pass unchanged.
TEST(BoardPort, RawBytesPassBothWays) {
    TempRoot root;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    ASSERT_EQ(0, mkdir(root.file("dev").c_str(), 0777));
    ASSERT_EQ(0, symlink(ptsname(master), root.file("dev/ttyUSB4").c_str()));
    Serial s{};
    ASSERT_EQ(0, Serial_Initialize(&s, "/dev/ttyUSB4", 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&s));
    termios tio;
    ASSERT_EQ(0, tcgetattr(master, &tio));
    cfmakeraw(&tio);
    ASSERT_EQ(0, tcsetattr(master, TCSANOW, &tio));
    const uint8_t bytes[] = {0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF, 0x03, 0x04};
    ASSERT_EQ((int)sizeof bytes, Serial_Write(&s, bytes, sizeof bytes));
    uint8_t got[16];
    size_t n = 0;
    ASSERT_TRUE(WaitFor([&] { ssize_t r = read(master, got + n, sizeof got - n); if (r > 0) n += (size_t)r; return n >= sizeof bytes; }, 2000));
    EXPECT_EQ(0, memcmp(bytes, got, sizeof bytes));
    ASSERT_EQ((ssize_t)sizeof bytes, write(master, bytes, sizeof bytes));
    n = 0;
    ASSERT_TRUE(WaitFor([&] { int r = Serial_Read(&s, got + n, (int)(sizeof got - n)); if (r > 0) n += (size_t)r; return n >= sizeof bytes; }, 2000));
    EXPECT_EQ(0, memcmp(bytes, got, sizeof bytes));
    Serial_Dispose(&s);
    close(master);
}

}  // namespace
