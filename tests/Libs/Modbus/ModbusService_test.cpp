#include "Libs/Modbus/ModbusService.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Modbus/ModbusDevice.h"
#include "Libs/Modbus/ModbusFixture.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Services/Service.h"

namespace {

class ModbusDaemonPath : public ::testing::Test {
protected:
    std::string Program(const char* name, mode_t mode)
    {
        std::string path = root_.file(name);
        EXPECT_TRUE(WriteFileText(path, "#!/bin/sh\n"));
        chmod(path.c_str(), mode);
        return path;
    }
    TempRoot root_;
};

TEST_F(ModbusDaemonPath, OnlyAnExecutableNobodyElseMayChangeIsTaken)
{
    const std::string good = Program("good", 0755);
    const std::string shared = Program("shared", 0775);
    const std::string open = Program("open", 0757);
    const std::string plain = Program("plain", 0644);
    struct Case { std::string path; bool taken; };
    const Case cases[] = {
        {good, true}, {shared, false}, {open, false}, {plain, false}, {"good", false},
        {root_.path(), false}, {root_.file("missing"), false}, {"/" + std::string(300, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ModbusService h{};
        snprintf(h.program, sizeof(h.program), "before");
        json_t* answer = ModbusService_Configure(&h, json_pack("{s:s}", "daemon_path", c.path.c_str()));
        EXPECT_EQ(c.taken, answer != nullptr);
        EXPECT_EQ(c.taken ? c.path : std::string("before"), h.program);
        json_decref(answer);
    }
    // Without the key the default stays, and it lies under the platform root.
    ModbusService h{};
    json_t* answer = ModbusService_Configure(&h, json_object());
    EXPECT_STREQ(ModbusService_DEFAULT_PROGRAM, json_string_value(json_object_get(answer, "daemon_path")));
    EXPECT_EQ(root_.path() + ModbusService_DEFAULT_PROGRAM, h.program);
    // The answer is what the next start configures the service with: taken, the same default.
    snprintf(h.program, sizeof(h.program), "before");
    json_t* stored = answer;
    answer = ModbusService_Configure(&h, json_incref(stored));
    json_decref(stored);
    ASSERT_NE(nullptr, answer);
    EXPECT_STREQ(ModbusService_DEFAULT_PROGRAM, json_string_value(json_object_get(answer, "daemon_path")));
    EXPECT_EQ(root_.path() + ModbusService_DEFAULT_PROGRAM, h.program);
    json_decref(answer);
    answer = ModbusService_Configure(&h, json_pack("{s:i}", "daemon_path", 5));
    EXPECT_EQ(nullptr, answer);
}

// An unowned unit takes another daemon from its cloud (an owned one from a verified owner alone:
// the scope table of the ownership tests).
TEST_F(ModbusDaemonPath, AnUnownedUnitTakesItFromTheCloud)
{
    ModbusService h{};
    Service service{};
    service.user = &h;
    h.service = &service;
    ComMessage message;
    memset(&message, 0, sizeof(message));
    ComValue_SetString(&message.method, "write_config", 0);
    json_t* data = nullptr;
    json_t* change = json_pack("{s:s}", "daemon_path", Program("good", 0755).c_str());
    EXPECT_NE(-403, ModbusService_MessageReceived(&service, &message, change, &data, 0));
    json_t* same = json_pack("{s:s}", "daemon_path", ModbusService_DEFAULT_PROGRAM);
    EXPECT_NE(-403, ModbusService_MessageReceived(&service, &message, same, &data, 0));
    json_decref(change);
    json_decref(same);
    json_decref(data);
}

// ---- against real Modbus peers ----

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bind(fd, (sockaddr*)&a, sizeof(a));
    getsockname(fd, (sockaddr*)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// log: the stand-in's log file; out: where standard output goes ("" discards it).
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const std::string& out = "")
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!log.empty()) setenv("MODBUSD_LOG", log.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        int to = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(to < 0 ? null : to, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a command to its end; its standard output.
std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    return out;
}

class ModbusEndToEnd : public ModbusTest {
protected:
    void SetUp() override
    {
        ModbusTest::SetUp();
        REQUIRE_MODBUS_STANDIN();
        if (RunCommand("command -v mbpoll").empty()) GTEST_SKIP() << "needs mbpoll";
        SystemClock_UseReal();  // real peers keep real time
        ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal(ModbusStandIn().c_str()));
        ASSERT_EQ(0, MBS_Register());
    }
    void TearDown() override
    {
        ModbusService_Stop(nullptr);
        for (pid_t pid : peers_) {
            kill(pid, SIGTERM);
            int status;
            ReapChild(pid, &status, 3000);
        }
        ModbusTest::TearDown();
    }
    // A libmodbus slave on loopback (the stand-in as a slave nobody drives): its port.
    uint16_t RemoteSlave(const std::string& extra = "")
    {
        for (int attempt = 0; attempt < 5; attempt++) {
            uint16_t port = FreePort();
            std::string log = root_.file("peer" + std::to_string(port) + ".log");
            pid_t pid = Spawn({ModbusStandIn(), "--slave", "--tcp", "127.0.0.1", std::to_string(port), "0", "0",
                               "300", "0", root_.file("peer.sock")},
                              log);
            peers_.push_back(pid);
            if (WaitFor([&] { return ReadFileText(log).find("serving") != std::string::npos; }, 3000)) return port;
        }
        ADD_FAILURE() << "no loopback port for the remote slave";
        return 0;
    }
    // The pymodbus slave of tests/fixtures on loopback, its write requests logged to writes_:
    // its port once it takes connections, 0 when pymodbus is missing.
    uint16_t PymodbusSlave(const std::vector<std::string>& registers)
    {
        if (system("/usr/bin/python3 -c 'import pymodbus' 2>/dev/null") != 0) return 0;
        for (int attempt = 0; attempt < 5; attempt++) {
            uint16_t port = FreePort();
            std::vector<std::string> args{"/usr/bin/python3", std::string(TULO_SOURCE_DIR) + "/tests/fixtures/modbus-slave.py",
                                          std::to_string(port)};
            args.insert(args.end(), registers.begin(), registers.end());
            writes_ = root_.file("pymodbus" + std::to_string(port) + ".log");
            pid_t pid = Spawn(args, "", writes_);
            peers_.push_back(pid);
            if (WaitFor([&] { return Accepts(port) || waitpid(pid, nullptr, WNOHANG) == pid; }, 5000) && Accepts(port))
                return port;
        }
        ADD_FAILURE() << "the pymodbus slave did not start";
        return 0;
    }
    static bool Accepts(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, (sockaddr*)&a, sizeof(a)) == 0;
        close(fd);
        return ok;
    }
    // The write lines the pymodbus slave printed.
    std::vector<std::string> Writes() const
    {
        std::vector<std::string> lines;
        std::string all = ReadFileText(writes_);
        for (size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            if (all.compare(at, 6, "write ") == 0) lines.push_back(all.substr(at, end - at));
        return lines;
    }
    VirtualDevice* Create(const std::string& data)
    {
        json_t* d = json_loads(("{\"id\":\"" + std::string(kDev) + "\",\"name\":\"m\",\"model\":\"MBS\",\"data\":" +
                                data + "}").c_str(), 0, nullptr);
        EXPECT_NE(nullptr, d);
        VirtualDevice* device = nullptr;
        EXPECT_EQ(0, VirtualManager_CreateDevice("MBS", d, &device));
        json_decref(d);
        return device;
    }
    // The main loop with the service's turn, until done holds.
    bool Loop(const std::function<bool()>& done, int ms = 10000)
    {
        return WaitFor([&] {
            for (int i = 0; i < 50; i++) {
                StateMachineWorker_Work(nullptr);
                ModbusService_Work(nullptr, 0);
            }
            return done();
        }, ms);
    }
    std::string Now(VirtualDevice* d, const char* point)
    {
        ComValue v;
        VirtualPoint_PeekValue(Point(d, point), &v);
        return ComValue_ToString(&v);
    }
    // mbpoll as a remote master on loopback; values to write follow the host.
    static std::string Mbpoll(uint16_t port, const std::string& args, const std::string& values = "")
    {
        return RunCommand("mbpoll -m tcp -p " + std::to_string(port) + " -a 1 -0 -1 -q " + args + " 127.0.0.1 " +
                          values + " 2>&1");
    }
    static std::string Lines()
    {
        std::string all;
        for (const std::string& l : g_LogLines) all += l + "\n";
        return all;
    }
    std::vector<pid_t> peers_;
    std::string writes_;
};

TEST_F(ModbusEndToEnd, PointsFollowAPolledSlaveAndWritesReachItWhole)
{
    uint16_t port = RemoteSlave();
    ASSERT_NE(0, port);
    std::string wrote = Mbpoll(port, "-t 4 -r 100", "1 2");
    ASSERT_NE(std::string::npos, wrote.find("Written 2 references")) << wrote;
    VirtualDevice* d = Create(R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":)" + std::to_string(port) +
        R"(,"points":[{"name":"t","direction":1,"type":3,"combine":"uint32_be","poll_interval":100,
                      "registers":[{"address":100},{"address":101}]},
                     {"name":"w","direction":0,"type":7,"combine":"int32_be","registers":[{"address":110},{"address":111}]}]})");
    ASSERT_TRUE(Loop([&] { return Now(d, "t") == "UI32(65538)"; })) << Now(d, "t") << StandInLog() << Lines();
    Mbpoll(port, "-t 4 -r 101", "9");
    ASSERT_TRUE(Loop([&] { return Now(d, "t") == "UI32(65545)"; })) << Now(d, "t");
    ComValue v = Value("I32(-3)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(Point(d, "w"), &v));
    const std::string peerLog = root_.file("peer" + std::to_string(port) + ".log");
    ASSERT_TRUE(Loop([&] { return ReadFileText(peerLog).find("fc=16 addr=110 count=2 first=65535") != std::string::npos; }))
        << ReadFileText(peerLog);
    std::string read = Mbpoll(port, "-t 4 -r 110 -c 2");
    EXPECT_NE(std::string::npos, read.find("-3")) << read;
}

// A new device must not zero a plant's setpoints: only a point with a value of its own (here
// from the device's data) is written at the start; the others once a value arrives.
TEST_F(ModbusEndToEnd, ANewMasterWritesOnlyValuesFromOutside)
{
    uint16_t port = PymodbusSlave({"100=42", "110=1234"});
    if (port == 0) GTEST_SKIP() << "needs python3-pymodbus (scripts/deps)";
    VirtualDevice* d = Create(R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":)" + std::to_string(port) +
        R"J(,"points":[{"name":"r","direction":1,"type":2,"poll_interval":100,"modbus_address":100},
                      {"name":"a","direction":0,"type":2,"modbus_address":110},
                      {"name":"b","direction":0,"type":7,"combine":"int32_be","registers":[{"address":111},{"address":112}]},
                      {"name":"f","direction":0,"type":10,"combine":"float32_le","registers":[{"address":113},{"address":114}]},
                      {"name":"c","direction":0,"type":9,"modbus_function":1,"modbus_address":5},
                      {"name":"s","direction":0,"type":2,"value":"UI16(5)","modbus_address":120}]})J");
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(Loop([&] { return Now(d, "r") == "UI16(42)"; })) << Now(d, "r") << StandInLog();
    Loop([] { return false; }, 1000);  // the bus has been up for a second: time enough to have written
    EXPECT_EQ((std::vector<std::string>{"write fc=6 addr=120 values=[5]"}), Writes());
    std::string read = Mbpoll(port, "-t 4 -r 110");
    EXPECT_NE(std::string::npos, read.find("1234")) << read;

    ComValue v = Value("UI16(7)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(Point(d, "a"), &v));
    ASSERT_TRUE(Loop([&] { return Writes().size() == 2; })) << StandInLog();
    Loop([] { return false; }, 300);
    EXPECT_EQ((std::vector<std::string>{"write fc=6 addr=120 values=[5]", "write fc=6 addr=110 values=[7]"}), Writes());
}

TEST_F(ModbusEndToEnd, ARemoteMasterReadsAndWritesTheControllersTables)
{
    uint16_t port = FreePort();
    VirtualDevice* d = Create(R"({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":)" + std::to_string(port) +
        R"J(,"points":[{"name":"o","direction":1,"type":2,"modbus_address":5},
                      {"name":"i","direction":0,"type":2,"value":"UI16(77)","modbus_address":6}]})J");
    auto* s = (ModbusSlaveDevice*)d->modelData;
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(Loop([&] { return ModbusDaemon_IsReady(&s->daemon) == 1; }));
    std::string read;
    ASSERT_TRUE(Loop([&] { return (read = Mbpoll(port, "-t 4 -r 6")).find("77") != std::string::npos; })) << read;
    Mbpoll(port, "-t 4 -r 5", "4321");
    ASSERT_TRUE(Loop([&] { return Now(d, "o") == "UI16(4321)"; })) << Now(d, "o");
}

TEST_F(ModbusEndToEnd, RtuOverAPseudoTerminalPair)
{
    if (RunCommand("command -v socat").empty()) GTEST_SKIP() << "needs socat";
    const std::string a = root_.file("ttyA"), b = root_.file("ttyB");
    peers_.push_back(Spawn({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, ""));
    ASSERT_TRUE(WaitFor([&] { return access(a.c_str(), F_OK) == 0 && access(b.c_str(), F_OK) == 0; }, 3000));
    const std::string log = root_.file("rtu-peer.log");
    peers_.push_back(Spawn({ModbusStandIn(), "--slave", a, "9600", "N", "8", "1", "0", "0", "100", "0",
                            root_.file("rtu-peer.sock")},
                           log));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(log).find("serving") != std::string::npos; }, 3000));
    // The output point comes first: a word goes to the first point that has its register.
    VirtualDevice* d = Create(R"({"type":"master","port":")" + b + R"J(","baud":9600,"slave_id":1,"points":[
        {"name":"r","direction":1,"type":2,"poll_interval":200,"modbus_address":20},
        {"name":"w","direction":0,"type":2,"value":"UI16(99)","modbus_address":20}]})J");
    ASSERT_TRUE(Loop([&] { return Now(d, "r") == "UI16(99)"; }, 15000)) << Now(d, "r") << ReadFileText(log) << StandInLog();
    EXPECT_NE(std::string::npos, ReadFileText(log).find("remote write fc=6 addr=20 count=1 first=99"));
}

}  // namespace
