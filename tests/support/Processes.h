// tests/support/Processes.h
// Helpers for tests that start real processes: waiting, names from /proc, and a guard that
// adopts every orphan a test leaves behind and makes sure all of them are gone at the end.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Polls done every 20 ms; false when ms passed first.
bool WaitFor(const std::function<bool()>& done, int ms);
// The name in /proc/PID/comm with its newline, "" when there is no such process.
std::string ProcessName(pid_t pid);
// Running or stopped; false for a zombie or a pid that is gone.
bool ProcessAlive(pid_t pid);
// The processes whose parent is parent.
std::vector<pid_t> ChildProcesses(pid_t parent);
// Waits up to ms for a child of this process to end; its wait status in *status.
bool ReapChild(pid_t pid, int* status, int ms);
// The file that runs this test program again: under an emulator its wrapper, which the kernel
// can execute, else /proc/self/exe.
const char* SelfProgram();
// The emulator this program runs under (its file), nullptr when it runs natively.
const char* Emulator();

// While one exists, this process is the subreaper of everything it starts: a daemon's
// supervisor or an orphaned worker becomes its child and can be waited for. On destruction every
// remaining child is killed (by pid) and reaped, round by round, until none is left.
class ProcessReaper {
public:
    ProcessReaper();
    ~ProcessReaper();
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;
};
