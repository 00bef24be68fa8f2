#include "Libs/TCP/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"

namespace {

char g_PeerText[Socket_PEER_TEXT];

Socket* NewSocket()
{
    auto* s = static_cast<Socket*>(WAllocator_Alloc(sizeof(Socket)));
    if (!s) return nullptr;
    memset(s, 0, sizeof *s);
    s->fd = -1;
    return s;
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

void Watch(Socket* s) { s->watched = StateMachineWorker_WatchFD(s->fd) >= 0; }

}  // namespace

int Socket_SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    return 0;
}

int Socket_InitializeAddr(Socket* s, int family, int type, int protocol, const sockaddr* peer, socklen_t length,
                          const int* existingFd)
{
    memset(s, 0, sizeof *s);
    s->fd = -1;
    if (existingFd) {
        s->fd = *existingFd;
        s->state = Socket_State_Open;
        Watch(s);
        return 0;
    }
    s->fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (s->fd < 0) return -1;
    if (peer && length >= 1 && length <= Socket_MAX_ADDRESS) {
        memcpy(s->peer, peer, length);
        s->peerLength = length;
    }
    if (type == SOCK_STREAM && (family == AF_INET || family == AF_INET6)) {
        // Frames go out in several sends; with Nagle on, the tail of each would wait for the
        // peer's delayed acknowledgement (some 40 ms). A failure only costs that delay.
        int one = 1;
        (void)setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (s->peerLength) (void)connect(s->fd, reinterpret_cast<const sockaddr*>(s->peer), s->peerLength);
    s->state = Socket_State_Connecting;
    // The loop's sleep ends when bytes arrive; an unwatched socket is still read on every pass.
    Watch(s);
    return 0;
}

int Socket_InitializeAddrPtr(int family, int type, int protocol, const sockaddr* peer, socklen_t length,
                             const int* existingFd, Socket** out)
{
    Socket* s = NewSocket();
    if (!s) return -1;
    if (Socket_InitializeAddr(s, family, type, protocol, peer, length, existingFd) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int Socket_Initialize(Socket* s, int type, int protocol, uint32_t address, uint16_t port, const int* existingFd)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return Socket_InitializeAddr(s, AF_INET, type, protocol, reinterpret_cast<sockaddr*>(&a), sizeof a, existingFd);
}

int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, const int* existingFd, Socket** out)
{
    Socket* s = NewSocket();
    if (!s) return -1;
    if (Socket_Initialize(s, type, protocol, address, port, existingFd) != 0) {
        WAllocator_Free(s);
        return -2;
    }
    *out = s;
    return 0;
}

int Socket_ConnectUnixPtr(const char* path, int type, Socket** out)
{
    if (!path || !out || strlen(path) >= sizeof(sockaddr_un::sun_path)) return -1;
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -2;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -3;
    }
    Socket_SetNonBlocking(fd);
    Socket* s = NewSocket();
    if (!s) {
        close(fd);
        return -4;
    }
    s->fd = fd;
    s->state = Socket_State_Open;
    Watch(s);
    memcpy(s->peer, &a, sizeof a);
    s->peerLength = sizeof a;
    *out = s;
    return 0;
}

const char* Socket_PeerString(const Socket* s)
{
    g_PeerText[0] = 0;
    if (!s) return g_PeerText;
    const auto* a = reinterpret_cast<const sockaddr*>(s->peer);
    if (s->peerLength == 0) {
        snprintf(g_PeerText, sizeof g_PeerText, "unknown");
    } else if (a->sa_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, g_PeerText, sizeof g_PeerText))
            g_PeerText[0] = 0;
    } else if (a->sa_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, g_PeerText, sizeof g_PeerText))
            g_PeerText[0] = 0;
    } else if (a->sa_family == AF_UNIX) {
        const char* path = reinterpret_cast<const sockaddr_un*>(a)->sun_path;
        snprintf(g_PeerText, sizeof g_PeerText, "%s", *path ? path : "unix:unnamed");
    } else {
        snprintf(g_PeerText, sizeof g_PeerText, "unknown");
    }
    return g_PeerText;
}

int Socket_GetFD(const Socket* s) { return s ? s->fd : -1; }

int Socket_ReadEx(Socket* s, uint8_t* buffer, int n)
{
    if (!s || s->fd < 0) return -1;
    // Tasks read on every pass; a socket found empty is asked again only once the loop saw new
    // input (or a close or an error) on it, which saves the idle loop a system call per pass.
    if (s->drained && StateMachineWorker_InputLooks() != s->drainedAt && StateMachineWorker_TakeInput(s->fd) == 0)
        return 0;
    s->drained = 0;
    ssize_t r = recv(s->fd, buffer, size_t(n), 0);
    if (r > 0) {
        s->state = Socket_State_Open;
        StateMachineWorker_NoteTraffic();
        return int(r);
    }
    if (r == 0) {
        // A datagram socket reads 0 for an empty datagram; only a stream ends this way.
        int type = 0;
        socklen_t len = sizeof type;
        getsockopt(s->fd, SOL_SOCKET, SO_TYPE, &type, &len);
        if (n > 0 && type == SOCK_STREAM) return -2;
        return 0;
    }
    if (WouldBlock(errno)) {
        s->drained = s->watched && errno != EINTR;  // an interrupted read may have left bytes
        s->drainedAt = StateMachineWorker_InputLooks();
        return 0;
    }
    s->state = Socket_State_Error;
    return -1;
}

int Socket_Read(Socket* s, uint8_t* buffer, int n)
{
    int r = Socket_ReadEx(s, buffer, n);
    return r == -2 ? 0 : r;
}

int Socket_Write(Socket* s, const uint8_t* data, int n)
{
    if (!s || s->fd < 0) return -1;
    ssize_t r = send(s->fd, data, size_t(n), MSG_NOSIGNAL);
    if (r > 0) StateMachineWorker_NoteTraffic();  // the rest of a long message follows on the next passes
    if (r >= 0) return int(r);
    if (WouldBlock(errno)) return 0;
    s->state = Socket_State_Error;
    return -1;
}

int Socket_PendingError(const Socket* s)
{
    if (!s || s->fd < 0) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    return err;
}

int Socket_Disconnect(Socket* s)
{
    if (!s) return 1;
    if (s->fd >= 0) {
        if (s->watched) StateMachineWorker_UnwatchFD(s->fd);
        close(s->fd);
    }
    s->fd = -1;
    s->watched = 0;
    s->drained = 0;
    s->state = Socket_State_Closed;
    return 1;
}

void Socket_Dispose(Socket* s) { Socket_Disconnect(s); }

void Socket_DisposePtr(Socket** s)
{
    if (!s || !*s) return;
    Socket_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}
