#include "support/Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Libs/Args.h"
#include "Libs/Linux/Platform.h"

uint16_t FreeLoopbackPort(int type)
{
    int fd = socket(AF_INET, type, 0);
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

bool WaitForTcpPort(uint16_t port, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath)
{
    Stop();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!logPath.empty()) {
            int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                close(fd);
            }
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    return true;
}

void ChildProcess::Stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> LoopbackArguments()
{
    return {"rp-router=127.0.0.1", "rp-router-port=" + std::to_string(FreeLoopbackPort(SOCK_STREAM)),
            "dns-server=127.0.0.1", "dns-port=" + std::to_string(FreeLoopbackPort(SOCK_DGRAM)),
            "ntp-server=127.0.0.1", "ntp-port=" + std::to_string(FreeLoopbackPort(SOCK_DGRAM))};
}

void UseLoopbackNetwork()
{
    Platform_SetInterface("lo");
    for (const std::string& a : LoopbackArguments()) {
        size_t eq = a.find('=');
        Args_Add(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str());
    }
}
