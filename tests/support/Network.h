// tests/support/Network.h
// Helpers for tests that talk to real servers on loopback: free ports, a child process that is
// stopped and reaped when the test ends, and waiting for a port to listen.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A port on 127.0.0.1 that was free a moment ago (type SOCK_STREAM or SOCK_DGRAM).
uint16_t FreeLoopbackPort(int type);
// True once a TCP connect to 127.0.0.1:port succeeds, false after ms.
bool WaitForTcpPort(uint16_t port, int ms);

// A program started with its arguments; killed (SIGTERM, then SIGKILL) and reaped on Stop or
// destruction. Its standard output and error go to logPath when given.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool Start(const std::vector<std::string>& argv, const std::string& logPath = "");
    void Stop();
    bool Running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The controller's network settings pointed at loopback ports where nothing listens (router,
// resolver, time server), so that a test that starts the core sends nothing off this machine.
// UseLoopbackNetwork adds them to the arguments (Args_Dispose removes them again) and names
// loopback (lo) the interface whose address the core takes, so that no test depends on the
// machine's interface names; LoopbackArguments gives them as command-line arguments for the
// program, which a test starts with TULO_IFACE=lo in its environment.
void UseLoopbackNetwork();
std::vector<std::string> LoopbackArguments();
