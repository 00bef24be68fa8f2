#include "Libs/TCP/TCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/Socket.h"
#include "Libs/Tulo_DNSClient.h"
#include "Libs/UDP/UDPClient.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

// A listening socket of the test on loopback.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    int Accept() { return accept(fd, nullptr, nullptr); }
};

// Retries an operation that may give 0 while the connection settles.
template <typename F>
int Eventually(F f)
{
    int r = 0;
    for (int i = 0; i < 200 && r == 0; i++) {
        r = f();
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return r;
}

TEST(TCPClient, ConnectsToLoopbackAndMovesBytesBothWays)
{
    Listener l;
    TCPClient* c = nullptr;
    ASSERT_EQ(0, TCPClient_InitializePtr("localhost", l.port, &c));
    EXPECT_EQ(0, TCPClient_Connect(c));  // no resolver needed for localhost
    EXPECT_EQ(TCPClient_State_Connected, c->state);
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(5, Eventually([&] { return TCPClient_Write(c, reinterpret_cast<const uint8_t*>("hello"), 5); }));
    char got[8] = {};
    EXPECT_EQ(5, recv(peer, got, sizeof got, 0));
    EXPECT_STREQ("hello", got);

    uint8_t buf[16];
    EXPECT_EQ(0, TCPClient_Read(c, buf, sizeof buf));  // nothing yet, no blocking
    send(peer, "ok", 2, 0);
    EXPECT_EQ(2, Eventually([&] { return TCPClient_Read(c, buf, sizeof buf); }));
    EXPECT_STREQ("127.0.0.1", Socket_PeerString(c->socket));

    // A peer that closes reads as 0 through the plain read, -2 through the telling one.
    close(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, TCPClient_Read(c, buf, sizeof buf));
    EXPECT_EQ(-2, Socket_ReadEx(c->socket, buf, sizeof buf));

    EXPECT_EQ(1, TCPClient_Disconnect(c));
    EXPECT_EQ(nullptr, c->socket);
    EXPECT_EQ(-1, TCPClient_Read(c, buf, sizeof buf));
    TCPClient_DisposePtr(&c);
    EXPECT_EQ(nullptr, c);
}

TEST(TCPClient, RefusedConnectionShowsOnTheNextReadOrWrite)
{
    uint16_t port = FreeLoopbackPort(SOCK_STREAM);  // nobody listens
    TCPClient c;
    ASSERT_EQ(0, TCPClient_Initialize(&c, "127.0.0.1", port));
    EXPECT_EQ(0, TCPClient_Connect(&c));
    uint8_t b = 0;
    int r = Eventually([&] { return TCPClient_Write(&c, &b, 1); });
    EXPECT_EQ(-1, r);
    EXPECT_EQ(Socket_State_Error, c.socket->state);
    // The owner reconnects: a fresh socket each time.
    TCPClient_Disconnect(&c);
    EXPECT_EQ(0, TCPClient_Connect(&c));
    EXPECT_NE(nullptr, c.socket);
    TCPClient_Dispose(&c);
}

TEST(TCPClient, UnresolvableNameFailsAndPendingNameWaits)
{
    TCPClient c;
    ASSERT_EQ(0, TCPClient_Initialize(&c, "device.invalid", 80));
    EXPECT_EQ(3, TCPClient_Connect(&c));  // no resolver: failed, never blocking
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    uint16_t silent = FreeLoopbackPort(SOCK_DGRAM);
    ASSERT_EQ(0, Tulo_DNSClient_Initialize(INADDR_LOOPBACK, silent));
    EXPECT_EQ(2, TCPClient_Connect(&c));
    EXPECT_EQ(2, TCPClient_Connect(&c));
    EXPECT_EQ(nullptr, c.socket);
    Tulo_DNSClient_Dispose();
    StateMachineWorker_Dispose();
    TCPClient_Dispose(&c);
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
int NoDelay(int fd)
{
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 ? v : -1;
}
void NoWork(StateMachineTask*, uint64_t) {}

// Every kind of socket: close-on-exec and non-blocking, TCP without Nagle, and watched by the
// loop from open to close.
TEST(Socket, EveryKindIsCloseOnExecAndWatchedWhileOpen)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    Listener l;
    TCPClient tcp;
    ASSERT_EQ(0, TCPClient_Initialize(&tcp, "127.0.0.1", l.port));
    ASSERT_EQ(0, TCPClient_Connect(&tcp));
    UDPClient udp;
    ASSERT_EQ(0, UDPClient_Initialize(&udp, "127.0.0.1", FreeLoopbackPort(SOCK_DGRAM)));
    ASSERT_EQ(0, UDPClient_Connect(&udp));
    TempRoot root;
    int unixListener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", root.file("s.sock").c_str());
    ASSERT_EQ(0, bind(unixListener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(unixListener, 1));
    Socket* local = nullptr;
    ASSERT_EQ(0, Socket_ConnectUnixPtr(a.sun_path, SOCK_STREAM, &local));

    struct Case { const char* kind; Socket* socket; int noDelay; };
    const Case kCases[] = {{"tcp", tcp.socket, 1}, {"udp", udp.socket, -1}, {"unix", local, -1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.kind);
        int fd = Socket_GetFD(c.socket);
        EXPECT_TRUE(CloseOnExec(fd));
        EXPECT_TRUE(NonBlocking(fd));
        if (c.noDelay > 0) {
            EXPECT_EQ(1, NoDelay(fd));
        }
        EXPECT_EQ(1, StateMachineWorker_WatchFD(fd));  // already watched
        Socket_Disconnect(c.socket);
        EXPECT_EQ(1, StateMachineWorker_UnwatchFD(fd));  // no longer
    }
    Socket_DisposePtr(&local);
    close(unixListener);
    UDPClient_Dispose(&udp);
    TCPClient_Dispose(&tcp);
    StateMachineWorker_Dispose();
}

// A socket found empty is asked again after the loop saw input on it; bytes are never left
// waiting, whether the loop looked in between or the reader asks without it.
TEST(Socket, BytesAfterAnEmptyReadArriveWithOrWithoutTheLoop)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_NE(nullptr, StateMachineWorker_CreateTask(nullptr, NoWork, "Idle", nullptr));
    Listener l;
    TCPClient c;
    ASSERT_EQ(0, TCPClient_Initialize(&c, "127.0.0.1", l.port));
    ASSERT_EQ(0, TCPClient_Connect(&c));
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    uint8_t buf[16];
    for (bool loop : {true, false, true}) {
        SCOPED_TRACE(loop);
        EXPECT_EQ(0, TCPClient_Read(&c, buf, sizeof buf));
        if (loop) StateMachineWorker_Work(nullptr);  // looks at the descriptors: nothing new
        EXPECT_EQ(0, TCPClient_Read(&c, buf, sizeof buf));
        ASSERT_EQ(2, send(peer, "ok", 2, 0));
        EXPECT_EQ(2, Eventually([&] {
            if (loop) StateMachineWorker_Work(nullptr);
            return TCPClient_Read(&c, buf, sizeof buf);
        }));
    }
    close(peer);
    TCPClient_Dispose(&c);
    StateMachineWorker_Dispose();
}

TEST(Socket, UnixPathsAndNullsAreRefused)
{
    Socket* s = nullptr;
    EXPECT_EQ(-1, Socket_ConnectUnixPtr(nullptr, SOCK_STREAM, &s));
    EXPECT_EQ(-1, Socket_ConnectUnixPtr(std::string(108, 'x').c_str(), SOCK_STREAM, &s));
    EXPECT_EQ(-3, Socket_ConnectUnixPtr("/nonexistent/tulo.sock", SOCK_STREAM, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_STREQ("", Socket_PeerString(nullptr));
    EXPECT_EQ(-1, Socket_GetFD(nullptr));
    uint8_t b;
    EXPECT_EQ(-1, Socket_Read(nullptr, &b, 1));
}

}  // namespace
