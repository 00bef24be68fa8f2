// The controller program itself, in the foreground and in daemon mode.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace {

class ProgramTest : public ::testing::Test {
protected:
    // Starts the program in the temporary root with stdin from a pipe (*keys, when given), or
    // from a terminal whose keyboard *keys is, and stdout and stderr in "out.txt".
    pid_t Run(const char* argument, int* keys, bool terminal = false)
    {
        int fds[2] = {-1, -1};
        if (keys && terminal && OpenTerminal(fds) != 0) return -1;
        if (keys && !terminal && pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TULO_ROOT", root_.path().c_str(), 1);
            setenv("TULO_IFACE", "lo", 0);  // unless the test names another
            int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            if (keys) {
                dup2(fds[0], STDIN_FILENO);
                close(fds[1]);
            }
            std::vector<std::string> args = LoopbackArguments();
            if (argument) args.insert(args.begin(), argument);
            args.insert(args.end(), extra_.begin(), extra_.end());
            std::vector<char*> argv{(char*)TULO_PROGRAM_PATH};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(TULO_PROGRAM_PATH, argv.data());
            _exit(127);
        }
        if (keys) {
            close(fds[0]);
            *keys = fds[1];
        }
        return pid;
    }
    // fds[0] the terminal's side that the program reads, fds[1] its keyboard.
    static int OpenTerminal(int fds[2])
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return -1;
        const char* name = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
        int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0) {
            close(master);
            return -1;
        }
        fds[0] = slave;
        fds[1] = master;
        return 0;
    }
    std::string Output() { return ReadFileText(root_.file("out.txt")); }
    // The board store is whole once its format is written: the "Hardware" service's start is past.
    bool StoreMounted()
    {
        struct stat st;
        return stat(root_.file("hardware.dat").c_str(), &st) == 0 && st.st_size == 32768;
    }
    void ExpectExitZero(pid_t pid, int ms)
    {
        int status = -1;
        // The first start makes the device's 2048-bit key, which takes seconds under an emulator.
        ASSERT_TRUE(ReapChild(pid, &status, Emulator() ? 4 * ms : ms)) << Output();
        ASSERT_TRUE(WIFEXITED(status)) << Output();
        EXPECT_EQ(0, WEXITSTATUS(status)) << Output();
    }
    // The only child of parent that carries name, once there is one.
    pid_t Named(pid_t parent, const std::string& name, pid_t other = 0)
    {
        pid_t found = 0;
        WaitFor([&] {
            for (pid_t p : ChildProcesses(parent))
                if (p != other && ProcessName(p) == name + "\n") found = p;
            return found != 0;
        }, 3000);
        return found;
    }

    TempRoot root_;
    ProcessReaper reaper_;
    std::vector<std::string> extra_;  // further arguments, after the loopback ones
};

TEST_F(ProgramTest, ForegroundEndsWithStatusZeroOnQ)
{
    int keys = -1;
    pid_t pid = Run(nullptr, &keys, true);
    ASSERT_GT(pid, 0);
    usleep(200 * 1000);
    EXPECT_TRUE(ProcessAlive(pid));  // nothing but q ends it
    ASSERT_EQ(3, write(keys, "xsq", 3));  // keys typed without Enter, all at once
    ExpectExitZero(pid, 5000);
    close(keys);
}

// Without a board the "Hardware" service still starts and opens its store; the keys keep coming
// from the terminal all the while, so q typed afterwards ends the program.
TEST_F(ProgramTest, ForegroundKeepsItsTerminalOnceTheHardwareServiceRuns)
{
    int keys = -1;
    pid_t pid = Run(nullptr, &keys, true);
    ASSERT_GT(pid, 0);
    const std::string terminal = ptsname(keys);
    const std::string input = "/proc/" + std::to_string(pid) + "/fd/0";
    auto standardInput = [&] {
        char link[256] = {};
        ssize_t n = readlink(input.c_str(), link, sizeof(link) - 1);
        return n > 0 ? std::string(link, (size_t)n) : std::string();
    };
    // Descriptor 0 is looked at on every poll, from the child's switch to the terminal until q.
    ASSERT_TRUE(WaitFor([&] { return standardInput() == terminal; }, 5000));
    std::string wrong;
    auto watch = [&] {
        std::string now = standardInput();
        if (now != terminal && wrong.empty()) wrong = now.empty() ? "(closed)" : now;
    };
    ASSERT_TRUE(WaitFor([&] {
        watch();
        return StoreMounted();
    }, Emulator() ? 40000 : 10000)) << Output();
    // Then six seconds of the service running without its board, before q is typed.
    WaitFor([&] {
        watch();
        return false;
    }, 6000);
    EXPECT_EQ("", wrong);
    EXPECT_EQ(terminal, standardInput());
    ASSERT_EQ(1, write(keys, "q", 1));
    ExpectExitZero(pid, 5000);
    close(keys);
}

// A first start on a development machine, without board, display or GPIO lines, with no
// service configured yet: what is merely absent is said once as a warning, nothing as an error.
TEST_F(ProgramTest, AFirstStartWithoutTheUnitsPeripheralsLogsNoError)
{
    int keys = -1;
    pid_t pid = Run(nullptr, &keys, true);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return StoreMounted(); }, Emulator() ? 40000 : 10000)) << Output();
    // A few retries of the board's port.
    usleep(3000 * 1000);
    ASSERT_EQ(1, write(keys, "q", 1));
    ExpectExitZero(pid, 5000);
    close(keys);
    std::string out = Output();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(0u, count("{ERR}")) << out;
    EXPECT_EQ(1u, count("{WRN}{Serial} Opening of the serialport \"/dev/ttyUSB4\" failed: no such device")) << out;
    EXPECT_EQ(1u, count("{WRN}{SysfsGpio} No GPIO lines here")) << out;
    EXPECT_LE(1u, count("{INF}{Services} Service_LoadConfig(")) << out;
    EXPECT_EQ(1u, count("{INF}{HWFS} HWFS: a new store, formatting it")) << out;
}

// Standard input that is no terminal (the daemon's /dev/null, a pipe) is not a keyboard: the
// loop does not ask it for keys at all.
TEST_F(ProgramTest, ForegroundIgnoresStandardInputThatIsNoTerminal)
{
    int keys = -1;
    pid_t pid = Run(nullptr, &keys);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(1, write(keys, "q", 1));
    usleep(500 * 1000);
    EXPECT_TRUE(ProcessAlive(pid)) << Output();
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_TRUE(ReapChild(pid, &status, 5000));
    close(keys);
}

TEST_F(ProgramTest, DaemonModeRunsSupervisorAndWorkerUntilStopped)
{
    pid_t starter = Run("daemon", nullptr);
    ASSERT_GT(starter, 0);
    ExpectExitZero(starter, 3000);
    pid_t supervisor = Named(getpid(), "TuloCoreHealth");
    ASSERT_NE(0, supervisor);
    pid_t worker = Named(supervisor, "TuloCore");
    ASSERT_NE(0, worker);

    // The operator's SIGRTMIN+2 to the supervisor replaces the worker.
    ASSERT_EQ(0, kill(supervisor, SIGRTMIN + 2));
    pid_t replacement = Named(supervisor, "TuloCore", worker);
    ASSERT_NE(0, replacement);
    EXPECT_FALSE(ProcessAlive(worker));

    ASSERT_EQ(0, kill(supervisor, SIGRTMIN + 1));
    ExpectExitZero(supervisor, 8000);
    EXPECT_FALSE(ProcessAlive(replacement));
}

// --help says what the program takes and starts nothing.
TEST_F(ProgramTest, HelpPrintsTheArgumentsAndStartsNothing)
{
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        pid_t pid = Run(help, nullptr);
        ASSERT_GT(pid, 0);
        ExpectExitZero(pid, 3000);
        std::string out = Output();
        for (const char* said : {"daemon", "rp-router=HOST", "rp-router-port=PORT", "fw-server=URL", "TULO_ROOT",
                                 "TULO_IFACE", "TULO_DISCOVERY"})
            EXPECT_NE(std::string::npos, out.find(said)) << said << "\n" << out;
        EXPECT_NE(0, access(root_.file("config.json").c_str(), F_OK)) << "the controller started";
    }
}

// Without its identity interface the daemon's starter says which interface it asked, how to
// choose another and which have a MAC, and fails instead of leaving a worker that never starts.
// An argument the program does not know is named.
TEST_F(ProgramTest, DaemonWithoutItsInterfaceSaysWhichAndFails)
{
    const char* before = getenv("TULO_IFACE");
    const std::string saved = before ? before : "";
    setenv("TULO_IFACE", "nosuch0", 1);
    extra_ = {"bogus-switch=1"};
    pid_t starter = Run("daemon", nullptr);
    if (before) setenv("TULO_IFACE", saved.c_str(), 1);
    else unsetenv("TULO_IFACE");
    ASSERT_GT(starter, 0);
    int status = -1;
    ASSERT_TRUE(ReapChild(starter, &status, 5000)) << Output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << Output();
    std::string out = Output();
    EXPECT_NE(std::string::npos, out.find("Failed to get MAC from nosuch0")) << out;
    EXPECT_NE(std::string::npos, out.find("TULO_IFACE=NAME chooses another")) << out;
    EXPECT_NE(std::string::npos, out.find("Interfaces with a MAC here:")) << out;
    EXPECT_NE(std::string::npos, out.find("{WRN}{main} Unknown argument \"bogus-switch\"")) << out;
    EXPECT_EQ(0, Named(getpid(), "TuloCoreHealth")) << "a supervisor was left";
}

}  // namespace
