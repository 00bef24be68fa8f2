// sim/common/Control.h
// One command line to the router stand-in's control port (TCP, one answer line per command),
// for cloudctl and for tests that act as the cloud.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace wire {

// The answer line without its newline ("" when none came within timeoutMs); false when the
// port could not be reached or the line not sent.
inline bool ControlExchange(const std::string& host, uint16_t port, const std::string& line, std::string* answer,
                            int timeoutMs = 7000)
{
    answer->clear();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string l = line + "\n";
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                send(fd, l.data(), l.size(), MSG_NOSIGNAL) == ssize_t(l.size());
    char buf[4096];
    while (sent && answer->find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer->append(buf, size_t(n));
    }
    close(fd);
    *answer = answer->substr(0, answer->find('\n'));
    return sent;
}

}  // namespace wire
