#include "Libs/Modbus/ModbusDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Modbus/ModbusFrame.h"
#include "Libs/Modbus/ModbusFixture.h"
#include "support/Processes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A daemon record that counts as connected over one end of a socket pair, so that what it sends
// can be read back byte for byte.
struct WiredDaemon {
    ModbusDaemon d;
    int peer = -1;
    WiredDaemon()
    {
        memset(&d, 0, sizeof(d));
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        d.socket = sv[0];
        d.pid = -1;
        d.state = ModbusDaemonState_connected;
        peer = sv[1];
    }
    ~WiredDaemon()
    {
        if (d.socket >= 0) close(d.socket);
        close(peer);
    }
    Bytes Read()
    {
        uint8_t buf[512];
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
};

TEST(ModbusFrame, SentFramesAreByteForByteTheWireFormat)
{
    WiredDaemon w;
    uint8_t p[64];
    const uint16_t two[] = {0x1234, 0xABCD};
    ModbusFrame_Subscribe(p, sizeof(p), 1, 3, 100, 2, 1000);
    ASSERT_EQ(0, ModbusDaemon_SendSubscribe(&w.d, p));
    EXPECT_EQ((Bytes{1, 0, 10, 1, 3, 0, 100, 0, 2, 0, 0, 0x03, 0xE8}), w.Read());
    ModbusFrame_Unsubscribe(p, sizeof(p), 247, 4, 0xFFFF, 1);
    ASSERT_EQ(0, ModbusDaemon_SendUnsubscribe(&w.d, p));
    EXPECT_EQ((Bytes{2, 0, 6, 247, 4, 0xFF, 0xFF, 0, 1}), w.Read());
    ModbusFrame_Write(p, sizeof(p), 2, 16, 0x0102, two, 2);
    ASSERT_EQ(0, ModbusDaemon_SendWrite(&w.d, p));
    EXPECT_EQ((Bytes{3, 0, 10, 2, 16, 1, 2, 0, 2, 0x12, 0x34, 0xAB, 0xCD}), w.Read());
    ModbusFrame_SetRegister(p, sizeof(p), 3, 7, two, 1);
    ASSERT_EQ(0, ModbusDaemon_SendSetRegister(&w.d, p));
    EXPECT_EQ((Bytes{7, 0, 7, 3, 0, 7, 0, 1, 0x12, 0x34}), w.Read());
}

TEST(ModbusFrame, SendWhileNotConnectedIsLostAndAFailedSendKillsTheLink)
{
    WiredDaemon w;
    uint8_t p[ModbusFrame_SUBSCRIBE];
    ModbusFrame_Subscribe(p, sizeof(p), 1, 3, 0, 1, 1000);
    w.d.state = ModbusDaemonState_connecting;
    EXPECT_EQ(-1, ModbusDaemon_SendSubscribe(&w.d, p));
    EXPECT_TRUE(w.Read().empty());
    w.d.state = ModbusDaemonState_connected;
    shutdown(w.peer, SHUT_RD);
    shutdown(w.d.socket, SHUT_WR);
    EXPECT_EQ(-2, ModbusDaemon_SendSubscribe(&w.d, p));
    EXPECT_EQ((uint32_t)ModbusDaemonState_dead, w.d.state);
    EXPECT_EQ(-1, w.d.socket);
}

TEST(ModbusFrame, ReadChecksTheCountAgainstTheLength)
{
    struct Case { uint8_t type; Bytes payload; int result; };
    const Case cases[] = {
        {4, {1, 3, 0, 100, 0, 2, 0, 1, 0, 2}, 0},
        {4, {1, 3, 0, 100, 0, 3, 0, 1, 0, 2}, -1},   // says three words, carries two
        {4, {1, 3, 0, 100, 0, 1, 0, 1, 0, 2}, -1},   // carries more than it says
        {4, {1, 3, 0}, -1},
        {8, {3, 0, 5, 0, 1, 0x80, 0}, 0},
        {8, {3, 0, 5, 0, 2, 0x80, 0}, -1},
        {5, {1, 3, 0, 1, 2}, 0},
        {5, {1, 3, 0, 1}, -1},
        {6, {0, 1}, 0},
        {6, {0}, -1},
        {9, {}, 0},  // unknown types are the handler's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " length " << c.payload.size());
        ModbusFrameRun run{};
        EXPECT_EQ(c.result, ModbusFrame_Read(c.type, c.payload.data(), (uint16_t)c.payload.size(), &run));
    }
    const Bytes value = {9, 4, 0xFF, 0xFF, 0, 2, 0xBE, 0xEF, 0, 1};
    ModbusFrameRun run{};
    ASSERT_EQ(0, ModbusFrame_Read(4, value.data(), (uint16_t)value.size(), &run));
    EXPECT_EQ(9, run.slaveId);
    EXPECT_EQ(4, run.function);
    EXPECT_EQ(0xFFFF, run.address);
    EXPECT_EQ(0xBEEF, ModbusFrame_Word(&run, 0));
    EXPECT_EQ(1, ModbusFrame_Word(&run, 1));
}

class ModbusSocketName : public ::testing::Test {
protected:
    TempRoot root_;
};

TEST_F(ModbusSocketName, FollowsTheModeInThePrivateFolder)
{
    static const std::string longHost(64, 'h');
    const char* kLongHost = longHost.c_str();
    struct Case { uint32_t mode; const char* key; int32_t port; const char* file; };
    const Case cases[] = {
        {ModbusDaemonMode_masterRTU, "/dev/ttyUSB0", 0, "modbus_master_ttyUSB0.sock"},
        {ModbusDaemonMode_masterRTU, "ttyS1", 0, "modbus_master_ttyS1.sock"},
        {ModbusDaemonMode_masterTCP, "192.168.1.20", 502, "modbus_master_192.168.1.20_502.sock"},
        {ModbusDaemonMode_slaveRTU, "/dev/ttyUSB2", 0, "modbus_slave_ttyUSB2.sock"},
        {ModbusDaemonMode_slaveTCP, "0.0.0.0", 1502, "modbus_slave_0.0.0.0_1502.sock"},
        {ModbusDaemonMode_masterTCP, "../../etc/x", 502, nullptr},     // not a host
        {ModbusDaemonMode_masterTCP, "a b", 502, nullptr},
        {ModbusDaemonMode_masterRTU, "/dev/", 0, nullptr},
        {ModbusDaemonMode_masterRTU, "/dev/..", 0, nullptr},
        {ModbusDaemonMode_masterTCP, kLongHost, 502, nullptr},
    };
    const std::string folder = root_.path() + ModbusDaemon_SOCKET_FOLDER;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        char out[ModbusDaemon_MAX_SOCKET + 1];
        int r = ModbusDaemon_SocketPath(c.mode, c.key, c.port, out, sizeof(out));
        if (!c.file) {
            EXPECT_EQ(-1, r);
            continue;
        }
        ASSERT_EQ(0, r);
        EXPECT_EQ(folder + "/" + c.file, out);
    }
}

TEST_F(ModbusSocketName, AHostTooLongForTheSocketIsRefusedNotShared)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    // Two hosts that differ only past the length a socket address holds would share one name.
    std::string stem(63 - 4, 'a');
    ModbusDaemon a, b;
    char out[ModbusDaemon_MAX_SOCKET + 1];
    if (ModbusDaemon_SocketPath(ModbusDaemonMode_masterTCP, (stem + ".one").c_str(), 502, out, sizeof(out)) != 0) {
        EXPECT_EQ(-2, ModbusDaemon_InitializeTCP(&a, (stem + ".one").c_str(), 502, "/bin/true", nullptr, nullptr,
                                                 nullptr));
        EXPECT_EQ(-2, ModbusDaemon_InitializeTCP(&b, (stem + ".two").c_str(), 502, "/bin/true", nullptr, nullptr,
                                                 nullptr));
    } else {
        GTEST_SKIP() << "the temporary root is short enough for any host";
    }
    EXPECT_EQ(-2, ModbusDaemon_Initialize(&a, std::string(64, 't').c_str(), 9600, 'N', 8, 1, "/bin/true", nullptr,
                                          nullptr, nullptr));
    StateMachineWorker_Dispose();
}

struct Seen {
    std::vector<Bytes> frames;
    std::vector<int> ready;
};

void OnMessage(const uint8_t* frame, const uint8_t*, void* user)
{
    uint16_t length = ModbusFrame_Get16(frame + 1);
    ((Seen*)user)->frames.emplace_back(frame, frame + 3 + length);
}
void OnReady(int ready, void* user) { ((Seen*)user)->ready.push_back(ready); }

class ModbusSupervisor : public ModbusTest {
protected:
    void Start(const char* program = nullptr)
    {
        // A master towards a port nobody listens on: the stand-in runs, its Modbus side stays down.
        ASSERT_EQ(0, ModbusDaemon_InitializeTCP(&d_, "127.0.0.1", 9, program ? program : ModbusStandIn().c_str(),
                                                OnMessage, OnReady, &seen_));
        started_ = true;
    }
    void TearDown() override
    {
        if (started_) ModbusDaemon_Dispose(&d_);
        ModbusTest::TearDown();
    }
    bool Connected() { return d_.state == ModbusDaemonState_connected; }
    std::vector<uint8_t> Types()
    {
        std::vector<uint8_t> t;
        for (const Bytes& f : seen_.frames)
            if (f[0] != ModbusDaemonMessageType_Status) t.push_back(f[0]);
        return t;
    }
    ModbusDaemon d_;
    Seen seen_;
    bool started_ = false;
};

TEST_F(ModbusSupervisor, ConnectsToItsChildAndDisposeLeavesNoProcessBehind)
{
    REQUIRE_MODBUS_STANDIN();
    Start();
    ASSERT_TRUE(Pump(&d_, [&] { return Connected(); }));
    EXPECT_EQ(std::vector<int>{1}, seen_.ready);
    EXPECT_EQ(1, ModbusDaemon_IsReady(&d_));
    // The child got the command line of its mode and made its socket in the private folder.
    // The stand-in may write its log line just after it accepted the connection.
    const std::string line = "master tcp on " + root_.path() + "/var/run/modbus/";
    EXPECT_TRUE(WaitFor([&] { return StandInLog().find(line) != std::string::npos; }, 30000)) << StandInLog();
    struct stat st;
    ASSERT_EQ(0, stat((root_.path() + ModbusDaemon_SOCKET_FOLDER).c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    pid_t pid = d_.pid;
    ModbusDaemon_Dispose(&d_);
    started_ = false;
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));  // reaped: no zombie left, nothing to signal
    EXPECT_EQ(ECHILD, errno);
    EXPECT_NE(0, access(d_.socketPath, F_OK));
}

// A controller killed outright (as a supervisor kills a silent worker) takes its daemon with it:
// the next worker starts its own, which must not share the bus with one that nobody drives.
TEST_F(ModbusSupervisor, TheDaemonEndsWithAControllerThatIsKilled)
{
    REQUIRE_MODBUS_STANDIN();
    int told[2];
    ASSERT_EQ(0, pipe2(told, O_CLOEXEC));
    const std::string program = ModbusStandIn();
    pid_t controller = fork();
    ASSERT_GE(controller, 0);
    if (controller == 0) {
        close(told[0]);
        pid_t daemon = -1;
        if (ModbusDaemon_InitializeTCP(&d_, "127.0.0.1", 9, program.c_str(), OnMessage, OnReady, &seen_) == 0 &&
            Pump(&d_, [&] { return Connected(); }, 20000))
            daemon = d_.pid;
        if (write(told[1], &daemon, sizeof daemon) != (ssize_t)sizeof daemon) _exit(1);
        for (;;) pause();
    }
    close(told[1]);
    pid_t daemon = -1;
    ASSERT_EQ((ssize_t)sizeof daemon, read(told[0], &daemon, sizeof daemon));
    close(told[0]);
    ASSERT_GT(daemon, 0) << StandInLog();
    EXPECT_TRUE(ProcessAlive(daemon));
    kill(controller, SIGKILL);
    int status = 0;
    ASSERT_TRUE(ReapChild(controller, &status, 10000));
    EXPECT_TRUE(WaitFor([&] { return !ProcessAlive(daemon); }, 10000)) << "the daemon " << daemon << " outlived its controller";
}

TEST_F(ModbusSupervisor, BrokenChildrenAreFoundDeadAndRestarted)
{
    REQUIRE_MODBUS_STANDIN();
    struct Case { const char* fault; const char* program; bool connectsFirst; };
    const Case cases[] = {
        {"exit", nullptr, false},
        {nullptr, "/nonexistent/ModbusDaemon", false},  // exec fails: the child ends with status 1
        {"close", nullptr, true},
        {"die-mid-frame", nullptr, true},
        {"oversize", nullptr, true},
        {"badcount", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : c.program);
        g_LogLines.clear();
        seen_ = Seen();
        ModbusFault fault(c.fault ? c.fault : "");
        Start(c.program);
        ASSERT_TRUE(Pump(&d_, [&] { return LogCount("Dead. Restarting in 2000ms (attempt 1)") == 1; }));
        EXPECT_EQ(-1, d_.pid);
        EXPECT_EQ(c.connectsFirst ? std::vector<int>({1, 0}) : std::vector<int>(), seen_.ready);
        EXPECT_TRUE(Types().empty());  // nothing half-read or out of sync reaches the owner
        // Whatever child is left is named, so that a failure says which process it was.
        std::string left;
        EXPECT_TRUE(WaitFor([&] {
            left.clear();
            for (pid_t k : ChildProcesses(getpid())) left += ReadFileText("/proc/" + std::to_string(k) + "/stat") + "\n";
            return left.empty();
        }, 5000)) << left;
        ModbusDaemon_Dispose(&d_);
        started_ = false;
    }
}

TEST_F(ModbusSupervisor, FramesAreDeliveredWholeWhetherSplitOrJoined)
{
    REQUIRE_MODBUS_STANDIN();
    {
        ModbusFault fault("split");
        Start();
        ASSERT_TRUE(Pump(&d_, [&] { return Types().size() == 1; }));
        EXPECT_EQ((Bytes{4, 0, 10, 1, 3, 0, 100, 0, 2, 0, 1, 0, 2}), seen_.frames.back());
        ModbusDaemon_Dispose(&d_);
    }
    seen_ = Seen();
    ModbusFault fault("join");
    Start();
    ASSERT_TRUE(Pump(&d_, [&] { return seen_.frames.size() >= 4; }));
    std::vector<uint8_t> all;
    for (const Bytes& f : seen_.frames) all.push_back(f[0]);
    // The stand-in's own Status comes after the scripted frames; an empty frame has no payload.
    EXPECT_EQ((std::vector<uint8_t>{4, 6, 4, 9}), std::vector<uint8_t>(all.begin(), all.begin() + 4));
    EXPECT_EQ((Bytes{4, 0, 8, 1, 3, 0, 102, 0, 1, 0, 7}), seen_.frames[2]);
    EXPECT_EQ((Bytes{9, 0, 0}), seen_.frames[3]);
}

TEST_F(ModbusSupervisor, ALateSocketIsWaitedForAndAStrangerOnItIsRefused)
{
    REQUIRE_MODBUS_STANDIN();
    ModbusFault fault("exec-late=1500");
    Start();
    ASSERT_TRUE(Pump(&d_, [&] { return d_.state == ModbusDaemonState_connecting; }));
    // Somebody else listens on the name before the child does.
    int stranger = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", d_.socketPath);
    ASSERT_EQ(0, bind(stranger, (sockaddr*)&addr, sizeof(addr)));
    ASSERT_EQ(0, listen(stranger, 4));
    ASSERT_TRUE(Pump(&d_, [&] { return LogCount("the socket's peer is not the child") > 0; }));
    EXPECT_EQ((uint32_t)ModbusDaemonState_connecting, d_.state);
    close(stranger);
    ASSERT_TRUE(Pump(&d_, [&] { return Connected(); }, 8000));
    EXPECT_EQ(0, LogCount("Dead."));
}

TEST_F(ModbusSupervisor, TheChildInheritsNoDescriptorOfTheController)
{
    REQUIRE_MODBUS_STANDIN();
    int leaky = open(root_.file("leaky").c_str(), O_CREAT | O_WRONLY, 0600);  // not close-on-exec
    ASSERT_GE(leaky, 3);
    ModbusFault fault("fds=" + root_.file("fds"));
    Start();
    ASSERT_TRUE(Pump(&d_, [&] { return Connected(); }));
    EXPECT_EQ("0\n1\n2\n", ReadFileText(root_.file("fds")));
    close(leaky);
}

class ModbusBackoff : public ModbusTest {};

TEST_F(ModbusBackoff, GrowsToSixtySecondsAndAConnectionResetsIt)
{
    REQUIRE_MODBUS_STANDIN();
    ModbusDaemon d;
    Seen seen;
    ASSERT_EQ(0, ModbusDaemon_InitializeTCP(&d, "127.0.0.1", 9, "/nonexistent/ModbusDaemon", OnMessage, OnReady,
                                            &seen));
    const uint64_t waits[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int i = 0; i < 7; i++) {
        std::string line = "Dead. Restarting in " + std::to_string(waits[i]) + "ms (attempt " + std::to_string(i + 1) + ")";
        SCOPED_TRACE(line);
        ASSERT_TRUE(Pump(&d, [&] { return d.state == ModbusDaemonState_dead; }));
        EXPECT_EQ(1, LogCount(line));
        // The task waits out the back-off on the driven clock.
        EXPECT_EQ(SystemMonotonicMS(nullptr) + waits[i], d.task->resumeAt);
        SystemClock_Advance(waits[i]);
        ModbusDaemon_Work(&d);
        EXPECT_EQ((uint32_t)ModbusDaemonState_start, d.state);
    }
    snprintf(d.program, sizeof(d.program), "%s", ModbusStandIn().c_str());
    ASSERT_TRUE(Pump(&d, [&] { return d.state == ModbusDaemonState_connected; }));
    EXPECT_EQ(2000u, d.backoff);
    EXPECT_EQ(0u, d.attempts);
    ModbusDaemon_Dispose(&d);
}

}  // namespace
