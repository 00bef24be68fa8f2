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

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Serial.h"
#include "Libs/vUzu/vUzuLink.h"
#include "support/PointModelFixture.h"
#include "support/Processes.h"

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
        ASSERT_EQ(0, Serial_Initialize(&serial, "/dev/ttyUSB4", 115200, 'n', 8, 1));
        ASSERT_EQ(0, Serial_Open(&serial));
        vUzuLink_Initialize(&link, &serial, nullptr, Read, Write, nullptr);
        ASSERT_GE(FileEEPROM_Initialize(&eeprom, "hardware.dat"), 0);
        HardwareMemory_Initialize(&memory, &eeprom, HardwareMemory_STORE_SIZE, HardwareMemory_FileRead, HardwareMemory_FileWrite);
        memory.sync = HardwareMemory_FileSync;
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
        SystemClock_SetWall(kWallStart + 86400000ull);  // the controller's clock is ahead of the board's stamps
        ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &hw));
    }
    void TearDown() override {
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
    static int Read(void* s, uint8_t* buf, int cap, uint64_t) { return Serial_Read((Serial*)s, buf, cap); }
    static int Write(void* s, const uint8_t* b, int n, uint64_t) { return Serial_Write((Serial*)s, b, n); }

    // Real time passes for the stand-in; the controller's driven clocks follow it as it passes,
    // so that both sides agree on every time-out however loaded the machine is.
    bool Until(const std::function<bool()>& done, int ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            vUzuLink_Work(&link, SystemMonotonicMS(nullptr));
            Hardware_Work(hw, SystemMonotonicMS(nullptr));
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
