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

#include "../Libs/HTTP/HTTPPeers.h"
#include "../../sim/board/BoardWire.h"
#include "Libs/Args.h"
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
#include "support/Network.h"
#include "support/PointModelFixture.h"
#include "support/Processes.h"
#include "TuloCore.h"

namespace {

namespace bw = boardwire;

std::string ImageText(const bw::Bytes& b) { return std::string(b.begin(), b.end()); }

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
        ASSERT_TRUE(WaitFor([&] { return access((root + "/tmp/board.state").c_str(), F_OK) == 0; }, 30000));
        SystemClock_SetWall(kWallStart + 86400000ull);  // the controller's clock is ahead of the board's stamps
        // The board asks for its latest firmware: a loopback server, where none listens unless a
        // test starts one.
        Args_Add(VarnelBootloaderClient_ARG_SERVER, FirmwareServer().c_str());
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
        Args_Dispose();
        PointModelTest::TearDown();
    }
    virtual bool ByService() const { return false; }
    virtual std::string FirmwareServer() { return "https://127.0.0.1:1"; }
    static int Read(void* s, uint8_t* buf, int cap, uint64_t) { return Serial_Read((Serial*)s, buf, cap); }
    static int Write(void* s, const uint8_t* b, int n, uint64_t) { return Serial_Write((Serial*)s, b, n); }

    // Real time passes for the stand-in; the controller's driven clocks follow it as it passes,
    // so that both sides agree on every time-out however loaded the machine is.
    bool Until(const std::function<bool()>& done, int ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            StateMachineWorker_Work(nullptr);  // the service's task, or the updater's web requests
            if (!ByService()) {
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
    // The cloud's request through the "VirtualDevice" API: the reply's code.
    int Cloud(const char* method, const std::string& body, json_t** reply = nullptr) {
        ComMessage message;
        ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&message, method);
        json_t* request = json_loads(body.c_str(), 0, nullptr);
        json_t* answer = nullptr;
        int code = VirtualManager_JSON_Received(g_VirtualManager, &message, request, &answer, SystemMonotonicMS(nullptr));
        if (reply) *reply = answer;
        else json_decref(answer);
        json_decref(request);
        ComMessage_Dispose(&message);
        return code;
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
        json_t* reply = nullptr;
        int code = Cloud(method, body, &reply);
        std::string value = json_string_value(json_object_get(reply, "value")) ? json_string_value(json_object_get(reply, "value")) : "";
        json_decref(reply);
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

// The stand-in's firmware updated over its board link with images from nginx over https,
// started by the cloud through the "IO" device.
class FirmwareStandIn : public ServiceStandIn {
protected:
    httppeers::NginxSite site;
    ChildProcess nginx;
    std::string www;
    std::string devId;

    std::string FirmwareServer() override {
        EXPECT_TRUE(httppeers::HaveNginx()) << "nginx is not installed (Debian package nginx)";
        const std::string dir = root_.file("nginx");
        www = dir + "/www/devices/" + TuloCore_DEVICE_TYPE_UUID + "/hw1/firmware/VRN-IO/v2/production/stable";
        const bool ok = site.Prepare(dir) && system(("mkdir -p " + www + " " + root_.file("etc/ssl/certs")).c_str()) == 0 &&
                        WriteFileText(root_.file("etc/ssl/certs/ca-certificates.crt"), ReadFileText(dir + "/ca.crt")) &&
                        Serve({5}) && site.Launch(nginx);
        EXPECT_TRUE(ok) << ReadFileText(dir + "/error.log");
        return "https://localhost:" + std::to_string(site.httpsPort);
    }
    // The version list names these images; each image file is written as given.
    bool Serve(const std::vector<uint32_t>& versions) {
        std::string list = R"({"list": [{"name": "beta", "dir": true})";
        for (uint32_t v : versions) list += R"(, {"name": ")" + std::to_string(v) + R"(.qzf", "dir": false})";
        return WriteFileText(www + "/index.html", list + "]}");
    }
    bool Image(const bw::ImageSpec& spec) {
        return WriteFileText(www + "/" + std::to_string(spec.version) + ".qzf", ImageText(bw::BuildImage(spec)));
    }
    static bw::ImageSpec Version(uint32_t v, bool badDigest = false) {
        bw::ImageSpec s;
        s.version = v;
        s.chunks = 24;
        s.badDigest = badDigest;
        return s;
    }
    int Start(uint32_t version) {
        return Cloud("firmwareStart", R"({"id": ")" + devId + R"(", "version": )" + std::to_string(version) + "}");
    }
    bool Ended(uint32_t state) { return hw->client->state == state; }
    // Jumps the controller's clocks past a state's 15 s, as the stand-in's silence would take.
    void Skip(uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 500) {
            SystemClock_Advance(500);
            StateMachineWorker_Work(nullptr);
        }
    }
    std::string BoardLog() { return ReadFileText(root_.file("board.log")); }
    static bool Logged(const std::string& text) {
        for (const std::string& l : g_LogLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void Ready() {
        devId = ComID_ToString(&g_TuloCore.deviceId);
        ASSERT_NE(nullptr, hw->client);
        ASSERT_TRUE(Until([&] { return hw->peerOnline == 1 && Synced() && hw->identity.fwVersion == 5; }, 8000));
        // The board's record asks for the latest: the list is read once and names 5, the running one.
        ASSERT_TRUE(Until([&] { return hw->identity.fwLatest == 5 && Ended(VarnelBootloaderClient_State_Idle); }, 5000));
    }
};

TEST_F(FirmwareStandIn, TheCloudUpdatesTheBoardToTheLatestFirmware) {
    Ready();
    ASSERT_TRUE(Image(Version(9)) && Serve({5, 9, 7}));
    ASSERT_EQ(0, Start(0));
    ASSERT_TRUE(Until([&] { return Ended(VarnelBootloaderClient_State_Programing); }, 5000))
        << VarnelBootloaderClient_StateName(hw->client->state);
    EXPECT_EQ(1, VarnelBootloaderClient_OwnsLink(hw->client));  // no values or records meanwhile
    json_t* status = nullptr;
    ASSERT_EQ(0, Cloud("firmwareStatus", R"({"id": ")" + devId + R"("})", &status));
    EXPECT_STREQ("Programing", json_string_value(json_object_get(status, "stateStr")));
    EXPECT_EQ(9, json_integer_value(json_object_get(status, "target")));
    json_decref(status);

    ASSERT_TRUE(Until([&] { return hw->identity.fwVersion == 9 && Ended(VarnelBootloaderClient_State_Idle); }, 20000))
        << VarnelBootloaderClient_StateName(hw->client->state) << "\n" << BoardLog();
    EXPECT_NE(std::string::npos, Board("show").find("firmware VRN-IO v2 version 9 application")) << Board("show");
    const std::string log = BoardLog();
    EXPECT_NE(std::string::npos, log.find("board: bootloader: erased the application"));
    EXPECT_NE(std::string::npos, log.find("board: bootloader: verify matches"));
    EXPECT_NE(std::string::npos, log.find("board: bootloader: reboot into the application, version 9"));
    EXPECT_TRUE(Logged("version 9 verified, rebooting the MCU"));
    ASSERT_EQ(0, Cloud("firmwareStatus", R"({"id": ")" + devId + R"("})", &status));
    EXPECT_EQ(0, json_integer_value(json_object_get(status, "state")));
    EXPECT_EQ(9, json_integer_value(json_object_get(status, "current")));
    EXPECT_EQ(9, json_integer_value(json_object_get(status, "latest")));
    EXPECT_EQ(0, json_integer_value(json_object_get(status, "error")));
    EXPECT_EQ(100.0, json_real_value(json_object_get(status, "progress")));
    json_decref(status);

    // The application runs again: the board's inputs reach their points.
    ASSERT_TRUE(Until([&] { return hw->peerOnline == 1; }, 3000));
    Board("set DI1 1");
    EXPECT_TRUE(Until([&] { return Find("DI1") && Find("DI1")->value.value.BOOL == 1; }, 5000));
}

TEST_F(FirmwareStandIn, ABadImageALostAcknowledgementAndASilentBoardEachEndClearly) {
    Ready();
    // A bad image on the server: refused before the board is touched.
    ASSERT_TRUE(Image(Version(9, true)) && Serve({5, 9}));
    ASSERT_EQ(0, Start(9));
    ASSERT_TRUE(Until([&] { return Ended(VarnelBootloaderClient_State_ERRORWAIT); }, 5000));
    EXPECT_EQ(20, hw->client->error);
    EXPECT_TRUE(Logged("does not fit this MCU (-123)"));
    EXPECT_EQ(std::string::npos, BoardLog().find("erased"));
    EXPECT_EQ(5u, hw->identity.fwVersion);

    // Lost acknowledgements: the chunks go again and the image is verified.
    ASSERT_TRUE(Image(Version(9)));
    Board("fault drop-ack 3");
    Skip(16000);
    ASSERT_TRUE(Ended(VarnelBootloaderClient_State_Idle));
    ASSERT_EQ(0, Start(9));
    ASSERT_TRUE(Until([&] { return hw->identity.fwVersion == 9 && Ended(VarnelBootloaderClient_State_Idle); }, 20000))
        << VarnelBootloaderClient_StateName(hw->client->state) << "\n" << BoardLog();
    EXPECT_NE(std::string::npos, BoardLog().find("again"));
    EXPECT_TRUE(Logged("RETRY"));

    // The board stops answering half way: the round ends with a timeout, and the board, back in
    // its bootloader, gets the cached image on the next round.
    ASSERT_TRUE(Image(Version(11)) && Serve({5, 9, 11}));
    Board("fault stop-at 50");
    ASSERT_EQ(0, Start(11));
    ASSERT_TRUE(Until([&] { return BoardLog().find("stops answering") != std::string::npos; }, 10000)) << BoardLog();
    Skip(16000);
    ASSERT_TRUE(Until([&] { return Ended(VarnelBootloaderClient_State_ERRORWAIT); }, 2000))
        << VarnelBootloaderClient_StateName(hw->client->state);
    EXPECT_EQ(5, hw->client->error);
    EXPECT_TRUE(Logged("VarnelBootloaderClient TIMEOUT! (Programing)"));
    EXPECT_TRUE(Logged("VarnelBootloaderClient_State_Error: 5"));
    Board("fault off");
    Skip(16000);
    ASSERT_TRUE(Until([&] { return hw->identity.fwVersion == 11 && Ended(VarnelBootloaderClient_State_Idle); }, 20000))
        << VarnelBootloaderClient_StateName(hw->client->state) << "\n" << BoardLog();
    EXPECT_NE(std::string::npos, Board("show").find("version 11 application"));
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
    ASSERT_TRUE(WaitFor([&] { ssize_t r = read(master, got + n, sizeof got - n); if (r > 0) n += (size_t)r; return n >= sizeof bytes; }, 10000));
    EXPECT_EQ(0, memcmp(bytes, got, sizeof bytes));
    ASSERT_EQ((ssize_t)sizeof bytes, write(master, bytes, sizeof bytes));
    n = 0;
    ASSERT_TRUE(WaitFor([&] { int r = Serial_Read(&s, got + n, (int)(sizeof got - n)); if (r > 0) n += (size_t)r; return n >= sizeof bytes; }, 10000));
    EXPECT_EQ(0, memcmp(bytes, got, sizeof bytes));
    Serial_Dispose(&s);
    close(master);
}

}  // namespace
