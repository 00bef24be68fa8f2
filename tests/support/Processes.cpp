#include "support/Processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/TestSupport.h"

bool WaitFor(const std::function<bool()>& done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ProcessName(pid_t pid) { return ReadFileText("/proc/" + std::to_string(pid) + "/comm"); }

// State letter and parent pid from /proc/PID/stat; false when it cannot be read.
static bool ProcessStat(pid_t pid, char* state, pid_t* ppid)
{
    std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    int parent = 0;
    if (p == std::string::npos || sscanf(stat.c_str() + p + 1, " %c %d", state, &parent) != 2) return false;
    *ppid = parent;
    return true;
}

bool ProcessAlive(pid_t pid)
{
    char state = 0;
    pid_t ppid = 0;
    return ProcessStat(pid, &state, &ppid) && state != 'Z';
}

std::vector<pid_t> ChildProcesses(pid_t parent)
{
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        pid_t pid = atoi(e->d_name);
        char state = 0;
        pid_t ppid = 0;
        if (pid > 0 && ProcessStat(pid, &state, &ppid) && ppid == parent) out.push_back(pid);
    }
    closedir(proc);
    return out;
}

bool ReapChild(pid_t pid, int* status, int ms)
{
    return WaitFor([&] { return waitpid(pid, status, WNOHANG) == pid; }, ms);
}

const char* SelfProgram()
{
    const char* wrapper = getenv("TULO_SELF_PROGRAM");
    return wrapper && *wrapper ? wrapper : "/proc/self/exe";
}

const char* Emulator()
{
    const char* emulator = getenv("TULO_EMULATOR");
    return emulator && *emulator ? emulator : nullptr;
}

ProcessReaper::ProcessReaper()
{
    // An emulator that refuses the request made its test programs subreapers before they started.
    const char* made = getenv("TULO_SUBREAPER");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 && !(made && *made)) ADD_FAILURE() << "PR_SET_CHILD_SUBREAPER";
}

ProcessReaper::~ProcessReaper()
{
    // Killing a supervisor hands its worker to us, so the next round finds it.
    for (int round = 0; round < 50; round++) {
        std::vector<pid_t> kids = ChildProcesses(getpid());
        if (kids.empty()) break;
        for (pid_t k : kids) kill(k, SIGKILL);
        for (pid_t k : kids) waitpid(k, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// Every test program links this in place of the C library's kill: a pid of 0 or below would
// signal the test's whole process group (ctest, the script that runs it, CI itself) or every
// process of the user, which a helper that failed before it learnt a child's pid would do.
// Tests signal only processes they started, by pid.
extern "C" int kill(pid_t pid, int sig)
{
    if (pid <= 0) {
        fprintf(stderr, "test support: kill(%d, %d) refused: a test signals only the processes it started\n",
                (int)pid, sig);
        errno = ESRCH;
        return -1;
    }
    return (int)syscall(SYS_kill, pid, sig);
}
