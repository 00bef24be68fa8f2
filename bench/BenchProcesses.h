// The benchmarks that run the real programs (the router stand-in, the controller) beside them:
// loopback ports and connections, the router's one-line control answers, child processes in
// their own root folders, and the temporary folders those live in.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace benchproc {

// A port on 127.0.0.1 that was free a moment ago (type SOCK_STREAM or SOCK_DGRAM).
inline uint16_t FreePort(int type = SOCK_STREAM)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A TCP socket listening on a new port of 127.0.0.1 (*port), or -1.
inline int Listen(int backlog, uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A TCP connection to 127.0.0.1:port without Nagle's delay and with a 10 s receive time-out;
// -1 when nothing listens.
inline int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One answer line from a control connection ("" on time-out).
inline std::string ReadLine(int fd, std::string* pending)
{
    char buf[4096];
    while (pending->find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        pending->append(buf, size_t(n));
    }
    size_t nl = pending->find('\n');
    std::string line = pending->substr(0, nl);
    pending->erase(0, nl + 1);
    return line;
}

// One command line and its answer on a control connection ("" when none came).
inline std::string Ask(int fd, std::string* pending, const std::string& line)
{
    std::string l = line + "\n";
    if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) != ssize_t(l.size())) return "";
    return ReadLine(fd, pending);
}

// A program started with its arguments, its output in log. root: the child's working folder
// and platform root, when given, with the network interface set to loopback.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& root = "")
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (!root.empty()) {
        setenv("TULO_ROOT", root.c_str(), 1);
        setenv("TULO_IFACE", "lo", 1);
        if (chdir(root.c_str()) != 0) _exit(126);
    }
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// SIGTERM, and SIGKILL when the process has not ended a second later; reaped either way.
inline void Stop(pid_t* pid)
{
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(*pid, nullptr, WNOHANG) == *pid) {
            *pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

// The folder of this benchmark program, where the router stand-in (sim/router) and the
// controller (TuloController) are built beside it; "" when it cannot be told.
inline std::string BuildFolder()
{
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return "";
    std::string path(exe);
    return path.substr(0, path.rfind('/'));
}

// A new folder under /tmp ("" when it could not be made).
inline std::string MakeTempFolder()
{
    char templ[] = "/tmp/bench-tulo-XXXXXX";
    return mkdtemp(templ) ? std::string(templ) : std::string();
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void RemoveFolder(const std::string& dir)
{
    if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The controller's arguments for a router stand-in on routerPort, its resolver and time server
// pointed at loopback ports where nothing answers: nothing of a benchmark leaves the machine.
inline std::vector<std::string> ControllerArguments(const std::string& program, uint16_t routerPort)
{
    return {program,
            "rp-router=127.0.0.1",
            "rp-router-port=" + std::to_string(routerPort),
            "dns-server=127.0.0.1",
            "dns-port=" + std::to_string(FreePort(SOCK_DGRAM)),
            "ntp-server=127.0.0.1",
            "ntp-port=" + std::to_string(FreePort(SOCK_DGRAM))};
}

// The router stand-in, started on loopback in a new temporary folder; stopped, and the folder
// removed, when it goes (stop the controllers that live in the folder first).
struct RouterStandIn {
    std::string dir, controllerPath, error;
    pid_t pid = -1;
    uint16_t port = 0, control = 0;
    RouterStandIn()
    {
        std::string build = BuildFolder();
        std::string routerPath = build + "/sim/router";
        controllerPath = build + "/TuloController";
        if (build.empty() || access(routerPath.c_str(), X_OK) != 0 || access(controllerPath.c_str(), X_OK) != 0) {
            error = "build the router stand-in and the controller first";
            return;
        }
        dir = MakeTempFolder();
        if (dir.empty()) {
            error = "no temporary folder";
            return;
        }
        port = FreePort();
        control = FreePort();
        pid = Spawn({routerPath, "--quiet", "--bind", "127.0.0.1", "--port", std::to_string(port), "--control",
                     std::to_string(control)},
                    dir + "/router.log");
    }
    ~RouterStandIn()
    {
        Stop(&pid);
        RemoveFolder(dir);
    }
    RouterStandIn(const RouterStandIn&) = delete;
    RouterStandIn& operator=(const RouterStandIn&) = delete;
};

// A child process that echoes whatever its one connection sends, on loopback.
struct EchoPeer {
    pid_t pid = -1;
    int fd = -1;
    EchoPeer()
    {
        uint16_t port = 0;
        int listener = benchproc::Listen(1, &port);
        if (listener < 0) return;
        pid = fork();
        if (pid == 0) {
            int c = accept(listener, nullptr, nullptr);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[65536];
            for (;;) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0 || send(c, buf, size_t(n), 0) != n) _exit(0);
            }
        }
        close(listener);
        fd = Connect(port);
    }
    ~EchoPeer()
    {
        if (fd >= 0) close(fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // One round trip of `size` bytes; false when the peer is gone.
    bool RoundTrip(const std::string& message)
    {
        if (send(fd, message.data(), message.size(), 0) != ssize_t(message.size())) return false;
        char buf[65536];
        for (size_t got = 0; got < message.size();) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
};

// The value at quantile q (0..1) of v.
inline double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace benchproc
