#include "Libs/Linux/Daemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

// This test program doubles as the daemon under test: started with TULO_DAEMON_HELPER set, it
// runs daemon mode before gtest ever sees it, with a short heartbeat timeout and the daemon log
// "daemon.log" in its working directory.
namespace {

const char* HelperMode() { return getenv("TULO_DAEMON_HELPER"); }
int Generation()
{
    const char* g = getenv("TULO_DAEMON_GENERATION");
    return g ? atoi(g) : 0;
}

uint64_t s_workStart;

int32_t HelperInit(void*)
{
    s_workStart = SystemMonotonicMS(nullptr);
    return strcmp(HelperMode(), "initfail") == 0 ? -1 : 0;
}

DaemonWorkResult HelperWork(void*)
{
    usleep(2000);
    if (strcmp(HelperMode(), "restart") == 0 && Generation() == 0 &&
        SystemMonotonicMS(nullptr) - s_workStart > 200)
        return DaemonWorkResult_Restart;
    return DaemonWorkResult_Continue;
}

__attribute__((constructor)) void DaemonHelper(int, char** argv, char**)
{
    if (!HelperMode()) return;
    NLog_Initialize();
    NLog_Sink_File_Initialize(2);
    DaemonConfig config{};
    config.name = "TuloCore";
    config.logPath = "daemon.log";
    config.heartbeatTimeoutMs = 2000;  // two heartbeats, so that a late one is no timeout
    config.onInit = HelperInit;
    config.onWork = HelperWork;
    DaemonResult r = Daemon_Init(&config);
    Daemon_Dispose();
    if (r == DaemonResult_Restart) {
        // As the controller's main does: run the program file again with its own arguments.
        setenv("TULO_DAEMON_GENERATION", std::to_string(Generation() + 1).c_str(), 1);
        execv(argv[0], argv);
        _exit(1);
    }
    _exit(r == DaemonResult_Stop ? 0 : 1);
}

class DaemonTest : public ::testing::Test {
protected:
    // Starts the daemon; the starter must end at once with status 0.
    void Start(const char* mode)
    {
        pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            setenv("TULO_DAEMON_HELPER", mode, 1);
            unsetenv("TULO_DAEMON_GENERATION");
            execl(SelfProgram(), SelfProgram(), (char*)nullptr);
            _exit(127);
        }
        ExpectExitZero(starter, 3000);
    }

    // A child of this process ends within ms with exit status 0.
    void ExpectExitZero(pid_t pid, int ms)
    {
        int status = -1;
        ASSERT_TRUE(ReapChild(pid, &status, ms)) << Log();
        ASSERT_TRUE(WIFEXITED(status)) << Log();
        EXPECT_EQ(0, WEXITSTATUS(status)) << Log();
    }

    std::string Log() { return ReadFileText(root_.file("daemon.log")); }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

    // Pids from the daemon's log lines "<prefix>(<pid>)<suffix>", in order.
    std::vector<pid_t> Pids(const std::string& prefix, const std::string& suffix)
    {
        std::vector<pid_t> out;
        std::string log = Log();
        for (size_t p = log.find(prefix + "("); p != std::string::npos; p = log.find(prefix + "(", p + 1)) {
            size_t open = p + prefix.size() + 1;
            size_t close = log.find(')', open);
            if (close == std::string::npos || log.compare(close + 1, suffix.size(), suffix) != 0) continue;
            if (p > 0 && log[p - 1] != ' ') continue;
            out.push_back(atoi(log.substr(open, close - open).c_str()));
        }
        return out;
    }
    std::vector<pid_t> Supervisors() { return Pids("TuloCoreHealth", ": Started\r\n"); }
    std::vector<pid_t> Workers() { return Pids("TuloCore", ": Started. ppid"); }

    // Waits until the n-th supervisor and its first worker are up.
    void Running(size_t n, pid_t* supervisor, pid_t* worker)
    {
        ASSERT_TRUE(WaitFor([&] { return Supervisors().size() >= n; }, 3000)) << Log();
        *supervisor = Supervisors()[n - 1];
        ASSERT_TRUE(WaitFor([&] { return !ChildProcesses(*supervisor).empty() && Workers().size() >= n; }, 3000))
            << Log();
        *worker = Workers().back();
        ASSERT_TRUE(WaitFor([&] { return ProcessName(*worker) == "TuloCore\n"; }, 2000));
    }

    // SIGRTMIN+1 to the supervisor ends the worker and then the supervisor, both with status 0.
    void StopAndExpectClean(pid_t supervisor, pid_t worker)
    {
        ASSERT_EQ(0, kill(supervisor, SIGRTMIN + 1));
        ExpectExitZero(supervisor, 5000);
        EXPECT_FALSE(ProcessAlive(worker));
        std::string w = "TuloCore(" + std::to_string(worker) + "): ";
        EXPECT_TRUE(Logged(w + "Stop signal received")) << Log();
        EXPECT_TRUE(Logged(w + "Exiting")) << Log();
        EXPECT_TRUE(Logged("child " + std::to_string(worker) + " ended (status 0)")) << Log();
        EXPECT_TRUE(Logged("Kill/shutdown detected! Exiting application")) << Log();
    }

    TempRoot root_;
    // The supervisor and orphaned workers become ours, and all are gone when the test ends
    // (before the folder is removed).
    ProcessReaper reaper_;
};

TEST_F(DaemonTest, NamesAndStopSignal)
{
    Start("run");
    pid_t supervisor = 0, worker = 0;
    Running(1, &supervisor, &worker);
    EXPECT_EQ("TuloCoreHealth\n", ProcessName(supervisor));
    EXPECT_EQ("TuloCore\n", ProcessName(worker));
    EXPECT_NE(getpgid(0), getpgid(supervisor));  // a session of its own
    // Neither SIGTERM nor SIGHUP ends either process.
    for (pid_t p : {supervisor, worker}) {
        kill(p, SIGTERM);
        kill(p, SIGHUP);
    }
    StopAndExpectClean(supervisor, worker);
    // The program's own log, where a user looks, holds the start and the stop.
    std::string health = "TuloCoreHealth(" + std::to_string(supervisor) + "): ";
    std::string log = ReadFileText(root_.file("N_cur.log"));
    EXPECT_NE(std::string::npos, log.find(health + "Started (SIGRTMIN+1")) << log;
    EXPECT_NE(std::string::npos, log.find(health + "Stopped")) << log;
}

TEST_F(DaemonTest, WorkRequestingRestartReexecutesTheProgram)
{
    Start("restart");
    pid_t first = 0, worker = 0;
    Running(1, &first, &worker);
    // The supervisor returns Restart and runs the program again, which starts daemon mode anew:
    // the re-executed process is the new starter and exits once it has forked.
    ExpectExitZero(first, 6000);
    EXPECT_TRUE(Logged("TuloCore(" + std::to_string(worker) + "): Work requested restart")) << Log();
    EXPECT_TRUE(Logged("Restart health requested")) << Log();
    EXPECT_TRUE(Logged("Restarting health process")) << Log();

    pid_t second = 0, worker2 = 0;
    Running(2, &second, &worker2);
    EXPECT_NE(first, second);
    EXPECT_NE(worker, worker2);
    StopAndExpectClean(second, worker2);
}

TEST_F(DaemonTest, SilentWorkerIsKilledAndReplacedWhateverForeignHeartbeatsSay)
{
    Start("run");
    pid_t supervisor = 0, worker = 0;
    Running(1, &supervisor, &worker);
    ASSERT_EQ(0, kill(worker, SIGSTOP));
    // Heartbeats from a process that is not the worker must not keep the silent worker alive.
    ASSERT_TRUE(WaitFor([&] {
        kill(supervisor, SIGUSR1);
        return Workers().size() >= 2;
    }, 8000)) << Log();
    EXPECT_TRUE(Logged("Child signal timeout!")) << Log();
    EXPECT_TRUE(Logged("killing pid " + std::to_string(worker))) << Log();
    EXPECT_TRUE(Logged("child " + std::to_string(worker) + " ended (status -9)")) << Log();
    EXPECT_FALSE(ProcessAlive(worker));
    pid_t replacement = Workers().back();
    EXPECT_NE(worker, replacement);
    ASSERT_TRUE(WaitFor([&] { return ProcessName(replacement) == "TuloCore\n"; }, 2000));
    StopAndExpectClean(supervisor, replacement);
}

TEST_F(DaemonTest, ForeignControlSignalsAreIgnored)
{
    Start("run");
    pid_t supervisor = 0, worker = 0;
    Running(1, &supervisor, &worker);
    // A restart request is the worker's to make, and only the supervisor may stop the worker.
    kill(supervisor, SIGRTMIN);
    kill(worker, SIGRTMIN + 2);
    kill(worker, SIGRTMIN + 1);
    kill(worker, SIGUSR1);
    usleep(1500 * 1000);
    EXPECT_TRUE(ProcessAlive(supervisor));
    EXPECT_TRUE(ProcessAlive(worker));
    EXPECT_FALSE(Logged("Restart health requested")) << Log();
    EXPECT_FALSE(Logged("Stop signal received")) << Log();
    EXPECT_EQ(1u, Workers().size()) << Log();
    StopAndExpectClean(supervisor, worker);
}

TEST_F(DaemonTest, WorkerEndsWhenItsSupervisorIsGone)
{
    Start("run");
    pid_t supervisor = 0, worker = 0;
    Running(1, &supervisor, &worker);
    ASSERT_EQ(0, kill(supervisor, SIGKILL));
    int status = -1;
    ASSERT_TRUE(ReapChild(supervisor, &status, 2000));
    // The orphaned worker is ours now; it notices within a heartbeat interval and exits cleanly.
    ExpectExitZero(worker, 3000);
    EXPECT_TRUE(Logged("Supervisor " + std::to_string(supervisor) + " is gone")) << Log();
}

TEST_F(DaemonTest, WorkerWhoseInitFailsIsReplacedAtTheDeadline)
{
    Start("initfail");
    ASSERT_TRUE(WaitFor([&] { return Workers().size() >= 2; }, 8000)) << Log();
    std::vector<pid_t> w = Workers();
    for (pid_t p : {w[0], w[1]})
        EXPECT_TRUE(Logged("TuloCore(" + std::to_string(p) + "): onInit failed (-1)")) << Log();
    EXPECT_TRUE(Logged("child " + std::to_string(w[0]) + " ended (status 0)")) << Log();
    pid_t supervisor = Supervisors()[0];
    ASSERT_EQ(0, kill(supervisor, SIGRTMIN + 1));
    ExpectExitZero(supervisor, 8000);
}

}  // namespace

// A helper that failed before it learnt a child's pid must not take ctest or CI down with it.
TEST(DaemonTestSupport, SignalsReachOnlyProcessesNamedByPid)
{
    EXPECT_EQ(-1, kill(0, 0));
    EXPECT_EQ(ESRCH, errno);
    EXPECT_EQ(-1, kill(-1, 0));
    EXPECT_EQ(0, kill(getpid(), 0));
}
