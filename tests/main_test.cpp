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
    // Starts the program in the temporary root with stdin from a pipe (*keys, when given) and
    // stdout and stderr in "out.txt".
    pid_t Run(const char* argument, int* keys)
    {
        int fds[2] = {-1, -1};
        if (keys && pipe(fds) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            setenv("TULO_ROOT", root_.path().c_str(), 1);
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
    std::string Output() { return ReadFileText(root_.file("out.txt")); }
    void ExpectExitZero(pid_t pid, int ms)
    {
        int status = -1;
        ASSERT_TRUE(ReapChild(pid, &status, ms)) << Output();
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
    pid_t pid = Run(nullptr, &keys);
    ASSERT_GT(pid, 0);
    usleep(200 * 1000);
    EXPECT_TRUE(ProcessAlive(pid));  // nothing but q ends it
    ASSERT_EQ(3, write(keys, "xsq", 3));
    ExpectExitZero(pid, 5000);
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
