// The controller program itself, in the foreground and in daemon mode.
#include <fcntl.h>
#include <signal.h>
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
            setenv("TULO_IFACE", "lo", 1);
            int out = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            if (keys) {
                dup2(fds[0], STDIN_FILENO);
                close(fds[1]);
            }
            std::vector<std::string> args = LoopbackArguments();
            if (argument) args.insert(args.begin(), argument);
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

}  // namespace
