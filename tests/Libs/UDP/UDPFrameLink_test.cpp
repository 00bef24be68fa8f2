// The UDP frame links on a network of their own: what goes on the wire, what is taken from it,
// and two links talking.
#include "Libs/UDP/UDPFrameLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/crc.h"
#include "support/NetNamespace.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kGroup = "239.255.77.1";
constexpr uint16_t kPort = 47241;

// The layer above a link: hands out queued payloads, keeps what arrives.
struct Upper {
    std::vector<Bytes> toSend;
    std::vector<Bytes> received;
    static int Next(void* u, ComMessage* m, uint64_t)
    {
        auto* self = (Upper*)u;
        if (self->toSend.empty()) return 0;
        const Bytes& b = self->toSend.front();
        if (!b.empty()) Buffer_AddBufferFill(&m->body, b.data(), (uint32_t)b.size());
        self->toSend.erase(self->toSend.begin());
        return 1;
    }
    static int Received(void* u, ComMessage* m, uint64_t)
    {
        ((Upper*)u)->received.emplace_back(m->body.data, m->body.data + m->body.length);
        return 1;
    }
    void Attach(UDPFrameLink* l) { l->upper = {0, this, Next, Received, nullptr}; }
};

// A plain socket of the test on the link's port.
struct Peer {
    int fd = -1;
    explicit Peer(const char* group)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        bind(fd, (sockaddr*)&a, sizeof a);
        if (group) {
            ip_mreq m{};
            inet_pton(AF_INET, group, &m.imr_multiaddr);
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        }
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    void Send(const char* to, const Bytes& b)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        inet_pton(AF_INET, to, &a.sin_addr);
        ASSERT_EQ((ssize_t)b.size(), sendto(fd, b.data(), b.size(), 0, (sockaddr*)&a, sizeof a));
    }
    Bytes Receive()
    {
        uint8_t buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? Bytes{} : Bytes(buf, buf + n);
    }
};

// The links create their tasks on the worker, which frees them.
class WithWorker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, StateMachineWorker_Initialize()); }
    void TearDown() override { StateMachineWorker_Dispose(); }
};

class UDPFrameLinkTest : public WithWorker {
protected:
    void SetUp() override
    {
        WithWorker::SetUp();
        std::string why = EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
    }
    // Steps every link until done() or 2 s have passed.
    bool Pump(const std::vector<UDPFrameLink*>& links, const std::function<bool()>& done)
    {
        for (int i = 0; i < 2000; i++) {
            for (UDPFrameLink* l : links) Step(l);
            if (done()) return true;
            usleep(1000);
        }
        return false;
    }
    void Step(UDPFrameLink* l)
    {
        now += 1;
        if (l->bindAddress.sin_addr.s_addr == htonl(INADDR_BROADCAST)) UDPBroadcast_Work((UDPBroadcast*)l, now);
        else UDPMulticast_Work((UDPMulticast*)l, now);
    }
    void Open(UDPFrameLink* l)
    {
        for (int i = 0; i < 5; i++) Step(l);
        ASSERT_GE(l->state, UDPFrameLink_State_Receive);
        ASSERT_LE(l->state, UDPFrameLink_State_Send);
    }
    // A multicast link on the group with up above it, its sockets open.
    UDPMulticast* OpenMulticast(Upper* up)
    {
        UDPMulticast* link = nullptr;
        EXPECT_EQ(0, UDPMulticast_InitializePtr(kGroup, kPort, &link));
        if (!link) return nullptr;
        up->Attach(link);
        Open(link);
        return link;
    }
    uint64_t now = 1000;
};

TEST_F(UDPFrameLinkTest, SendsOneFramePerDatagramByteForByte)
{
    Upper up;
    Peer peer(kGroup);
    UDPMulticast* link = OpenMulticast(&up);
    ASSERT_NE(nullptr, link);
    up.toSend = {Bytes{}, Bytes{0x42}};
    ASSERT_TRUE(Pump({link}, [&] { return up.toSend.empty(); }));
    EXPECT_EQ((Bytes{0xFF, 0x00, 0x00, 0x00, 0x3F}), peer.Receive());
    EXPECT_EQ((Bytes{0xFF, 0x00, 0x01, 0x11, 0xB6, 0x42, 0x91, 0x6E}), peer.Receive());
    EXPECT_EQ(200, UDPMulticast_GetMaxSize(link, nullptr));
    UDPMulticast_DisposePtr(&link);
    EXPECT_EQ(nullptr, link);
}

// A valid frame of 500 payload bytes.
Bytes Frame(const Bytes& payload)
{
    Bytes f{0xFF, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
    uint16_t h = crc16(0xFFFF, f.data(), 3);
    f.push_back((uint8_t)(h >> 8));
    f.push_back((uint8_t)h);
    f.insert(f.end(), payload.begin(), payload.end());
    if (!payload.empty()) {
        uint16_t c = crc16(0xFFFF, payload.data(), (uint32_t)payload.size());
        f.push_back((uint8_t)(c >> 8));
        f.push_back((uint8_t)c);
    }
    return f;
}

TEST_F(UDPFrameLinkTest, DeliversValidFramesAndDropsDamagedOnes)
{
    Upper up;
    Peer peer(nullptr);
    UDPMulticast* link = OpenMulticast(&up);
    ASSERT_NE(nullptr, link);

    Bytes ten = Frame(Bytes(10, 7));
    Bytes badBody = ten;
    badBody[15] ^= 1;
    Bytes keepalive = Frame({});
    keepalive[0] = 0xAA;
    Bytes big = Frame(Bytes(500, 1));
    Bytes oversized = big;
    oversized.resize(600, 0);  // a whole frame in front of more bytes: not a frame
    struct Case {
        const char* what;
        Bytes datagram;
        bool delivered;
    };
    const Case cases[] = {
        {"empty frame", Frame({}), true},
        {"largest frame", big, true},
        {"length 10 in 16 bytes", Bytes(ten.begin(), ten.end() - 1), false},
        {"wrong payload check", badBody, false},
        {"keepalive", keepalive, false},
        {"header check", Bytes{0xFF, 0x00, 0x00, 0x00, 0x00}, false},
        {"four bytes", Bytes{0xFF, 0, 0, 0}, false},
        {"no bytes", Bytes{}, false},
        {"oversized datagram", oversized, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        up.received.clear();
        uint32_t dropped = link->droppedDatagrams;
        peer.Send(kGroup, c.datagram);
        ASSERT_TRUE(Pump({link}, [&] { return !up.received.empty() || link->droppedDatagrams != dropped; }));
        if (c.delivered) {
            ASSERT_EQ(1u, up.received.size());
            EXPECT_EQ(Bytes(c.datagram.begin() + 5, c.datagram.end() - (c.datagram.size() > 5 ? 2 : 0)),
                      up.received[0]);
        } else {
            EXPECT_TRUE(up.received.empty());
            EXPECT_EQ(dropped + 1, link->droppedDatagrams);
        }
    }
    UDPMulticast_DisposePtr(&link);
}

// Two controllers on one segment: each hears the other, neither hears itself.
TEST_F(UDPFrameLinkTest, TwoLinksExchangeFramesAndDropTheirOwn)
{
    for (bool multicast : {true, false}) {
        SCOPED_TRACE(multicast ? "multicast" : "broadcast");
        UDPFrameLink* a = nullptr;
        UDPFrameLink* b = nullptr;
        if (multicast) {
            ASSERT_EQ(0, UDPMulticast_InitializePtr(kGroup, kPort, (UDPMulticast**)&a));
            ASSERT_EQ(0, UDPMulticast_InitializePtr(kGroup, kPort, (UDPMulticast**)&b));
        } else {
            ASSERT_EQ(0, UDPBroadcast_InitializePtr("", kPort, (UDPBroadcast**)&a));
            ASSERT_EQ(0, UDPBroadcast_InitializePtr("", kPort, (UDPBroadcast**)&b));
        }
        Upper ua, ub;
        ua.Attach(a);
        ub.Attach(b);
        Open(a);
        Open(b);
        ua.toSend = {Bytes{1, 2, 3}};
        ASSERT_TRUE(Pump({a, b}, [&] { return !ub.received.empty(); }));
        ub.toSend = {Bytes{4, 5}};
        ASSERT_TRUE(Pump({a, b}, [&] { return !ua.received.empty(); }));
        Pump({a, b}, [&] { return a->ownDatagrams > 0 && b->ownDatagrams > 0; });
        EXPECT_EQ((std::vector<Bytes>{{1, 2, 3}}), ub.received);
        EXPECT_EQ((std::vector<Bytes>{{4, 5}}), ua.received);
        EXPECT_EQ(1u, a->ownDatagrams);
        EXPECT_EQ(1u, b->ownDatagrams);
        EXPECT_EQ(0u, a->droppedDatagrams + b->droppedDatagrams);
        if (multicast) {
            UDPMulticast_DisposePtr((UDPMulticast**)&a);
            UDPMulticast_DisposePtr((UDPMulticast**)&b);
        } else {
            UDPBroadcast_DisposePtr((UDPBroadcast**)&a);
            UDPBroadcast_DisposePtr((UDPBroadcast**)&b);
        }
    }
}

using UDPMulticastGroup = WithWorker;
TEST_F(UDPMulticastGroup, OnlyDottedGroupAddressesAreTaken)
{
    struct Case {
        const char* group;
        int result;
    };
    const Case cases[] = {
        {"239.255.77.1", 0}, {"224.0.0.251", 0}, {"239.255.255.255", 0}, {"223.255.255.255", -2}, {"240.0.0.1", -2},
        {"192.168.1.10", -2}, {"239.1.2.256", -2}, {"239.1.2", -2}, {"group", -2}, {"", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        UDPMulticast* link = nullptr;
        EXPECT_EQ(c.result, UDPMulticast_InitializePtr(c.group, kPort, &link));
        EXPECT_EQ(c.result == 0, link != nullptr);
        UDPMulticast_DisposePtr(&link);
    }
    UDPMulticast* link = nullptr;
    EXPECT_EQ(-2, UDPMulticast_InitializePtr(nullptr, kPort, &link));
}

TEST_F(UDPFrameLinkTest, BindFailureIsRetriedAfterThePause)
{
    // A socket on the port without address sharing keeps the link's bind from succeeding.
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ASSERT_EQ(0, bind(blocker, (sockaddr*)&a, sizeof a));
    UDPMulticast* link = nullptr;
    ASSERT_EQ(0, UDPMulticast_InitializePtr(kGroup, kPort, &link));
    for (int i = 0; i < 3; i++) UDPMulticast_Work(link, now);
    EXPECT_EQ(UDPFrameLink_State_Wait, link->state);
    EXPECT_EQ(UDPFrameLink_Error_Bind, link->errorStage);
    EXPECT_EQ(EADDRINUSE, link->errorNumber);
    close(blocker);
    UDPMulticast_Work(link, now + 3999);
    EXPECT_EQ(UDPFrameLink_State_Wait, link->state);
    now += 4000;
    for (int i = 0; i < 5; i++) UDPMulticast_Work(link, now);
    EXPECT_EQ(UDPFrameLink_State_Receive, link->state);
    EXPECT_GE(link->rxSocket, 0);
    UDPMulticast_DisposePtr(&link);
}

TEST_F(UDPFrameLinkTest, FailedSendIsCountedNotHidden)
{
    UDPBroadcast* link = nullptr;
    ASSERT_EQ(0, UDPBroadcast_InitializePtr("", kPort, &link));
    Upper up;
    up.Attach(link);
    Open(link);
    ASSERT_TRUE(RunIp({"route", "del", "default"}));
    up.toSend = {Bytes{9}};
    Pump({link}, [&] { return up.toSend.empty(); });
    Step(link);
    Step(link);
    EXPECT_TRUE(RunIp({"route", "add", "default", "dev", "tulo0"}));
    EXPECT_EQ(1u, link->sendFailures);
    EXPECT_FALSE(link->tx.ready);
    EXPECT_GE(link->state, UDPFrameLink_State_Receive);  // a failed send does not reopen the link
    UDPBroadcast_DisposePtr(&link);
}

}  // namespace
