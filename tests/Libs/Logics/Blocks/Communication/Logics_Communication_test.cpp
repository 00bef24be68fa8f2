// Logic applications that stack a message protocol of their own out of carrier, link and
// network blocks, talking to a peer stack over a pty and over a loopback TCP connection.
#include "Libs/Logics/Blocks/Communication/Logics_Communication.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Logics/LogicsTest.h"
#include "Libs/UDP/UDPFrameLink.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "support/NetNamespace.h"

namespace {

// The end of a stack that hands out queued methods and keeps the methods of what arrives.
struct Endpoint {
    std::vector<std::string> toSend;
    std::vector<std::string> received;
    std::vector<uint8_t> utc;  // when set: the next message sent is a "UTC" broadcast with this body
    static int Next(void* u, ComMessage* m, uint64_t)
    {
        auto* e = (Endpoint*)u;
        if (!e->utc.empty()) {
            m->type = ComMessage_Type_Service;
            ComValue_SetString(&m->method, "UTC", 0);
            Buffer_AddBuffer(&m->body, e->utc.data(), (uint32_t)e->utc.size());
            e->utc.clear();
            return 1;
        }
        if (e->toSend.empty()) return 0;
        m->type = ComMessage_Type_UnAck;
        ComValue_SetString(&m->method, e->toSend.front().c_str(), 0);
        Buffer_AddString(&m->body, "body");
        e->toSend.erase(e->toSend.begin());
        return 1;
    }
    static int Received(void* u, ComMessage* m, uint64_t)
    {
        ((Endpoint*)u)->received.push_back(ComValue_ToString_ex(&m->method));
        return 1;
    }
};

// The peer: a framed link and a network layer over a descriptor (the pty's other side, or
// the accepted TCP connection).
struct Peer {
    int fd = -1;
    vUzuLink link;
    vUzuNetwork network;
    Endpoint end;
    explicit Peer(int descriptor) : fd(descriptor)
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        vUzuLink_Initialize(&link, this, nullptr, Read, Write, nullptr);
        vUzuNetwork_Initialize(&network);
        link.upper = {0, &network, vUzuNetwork_NextMessage, vUzuNetwork_MessageReceived, nullptr};
        network.lower = {0, &link, vUzuLink_GetMaxSize};
        network.upper = {0, &end, Endpoint::Next, Endpoint::Received, nullptr};
    }
    ~Peer() { close(fd); }
    static int Read(void* h, uint8_t* b, int n, uint64_t)
    {
        ssize_t r = read(((Peer*)h)->fd, b, (size_t)n);
        return r > 0 ? (int)r : 0;
    }
    static int Write(void* h, const uint8_t* b, int n, uint64_t)
    {
        ssize_t r = write(((Peer*)h)->fd, b, (size_t)n);
        return r > 0 ? (int)r : 0;
    }
};

class CommunicationBlocks : public LogicsTest {
protected:
    // carrier: the first block (id 1); the link (2) and network (3) blocks are stacked on it.
    Logic* LoadStack(const std::string& carrier)
    {
        std::string doc = R"({"version": 3, "id": "net", "block": [)" + carrier + R"(,
            {"id": 2, "type": 1112, "uuid": "c0000000-0000-4000-8000-000000000002",
             "input": [{"type": "CARRIER_LINE", "name": "Carrier", "block": 1, "output": "Carrier"}]},
            {"id": 3, "type": 1121, "uuid": "c0000000-0000-4000-8000-000000000003",
             "input": [{"type": "NETWORK_LINE", "name": "Network", "block": 2, "output": "Network"}]}]})";
        Logic* logic = Load(doc.c_str());
        EXPECT_NE(nullptr, logic) << doc;
        if (!logic) return nullptr;
        // The test is the layer above the top network block.
        Logics_NetworkLine* top = Output<Logics_NetworkLine>(logic, 3, LogicValueType_NETWORK_LINE, "Network");
        EXPECT_NE(nullptr, top);
        if (top) top->upper = {0, &app, Endpoint::Next, Endpoint::Received, nullptr};
        return logic;
    }
    // One main-loop pass 10 ms later: the application's run, the priority tasks, the peer.
    void Pass(Logic* logic, Peer* peer)
    {
        SystemClock_Advance(10);
        uint64_t now = SystemMonotonicMS(nullptr);
        Logic_Work(logic, (double)now / 1000.0, -1);
        StateMachineWorker_Work(&now);
        if (peer) vUzuLink_Work(&peer->link, now);
    }
    bool PassUntil(Logic* logic, Peer* peer, const std::function<bool()>& done, int passes = 1000)
    {
        for (int i = 0; i < passes; i++) {
            Pass(logic, peer);
            if (done()) return true;
            usleep(500);
        }
        return false;
    }
    // Both ways, then the clock broadcast that the application's network must not take.
    void Exchange(Logic* logic, Peer* peer)
    {
        app.toSend = {"FromApp"};
        peer->end.toSend = {"FromPeer"};
        ASSERT_TRUE(PassUntil(logic, peer, [&] { return !app.received.empty() && !peer->end.received.empty(); }));
        EXPECT_EQ((std::vector<std::string>{"FromPeer"}), app.received);
        EXPECT_EQ((std::vector<std::string>{"FromApp"}), peer->end.received);

        uint64_t wall = SystemTimeMS(nullptr);
        uint32_t setCalls = SystemClock_SetTimeCalls();
        std::vector<uint8_t> body{2};
        for (int i = 7; i >= 0; i--) body.push_back(uint8_t((wall + 3600000) >> (8 * i)));
        peer->end.utc = body;
        peer->end.toSend = {"After"};
        ASSERT_TRUE(PassUntil(logic, peer, [&] { return app.received.size() == 2; }));
        EXPECT_EQ("After", app.received[1]);  // the broadcast went before it and was not passed up
        EXPECT_EQ(setCalls, SystemClock_SetTimeCalls());
        EXPECT_LT(SystemTimeMS(nullptr), wall + 3600000);
    }
    // A pty whose terminal side is "/dev/ttyUSB7" under the platform root: its master side, or -1.
    int SerialLine()
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || mkdir(root.file("dev").c_str(), 0755) != 0 ||
            symlink(ptsname(master), root.file("dev/ttyUSB7").c_str()) != 0) {
            if (master >= 0) close(master);
            return -1;
        }
        return master;
    }
    Endpoint app;
};

TEST_F(CommunicationBlocks, AnApplicationTalksOverASerialLine)
{
    int master = SerialLine();
    ASSERT_GE(master, 0);
    Peer peer(master);
    Logic* logic = LoadStack(R"({"id": 1, "type": 1101, "uuid": "c0000000-0000-4000-8000-000000000001",
                                 "constant": {"Port": "/dev/ttyUSB7", "Baud": 57600}})");
    ASSERT_NE(nullptr, logic);
    auto* serial = (Logics_SerialCarrier*)Logic_GetBlock(logic, 1)->instance;
    Logics_CarrierLine* line = Output<Logics_CarrierLine>(logic, 1, LogicValueType_CARRIER_LINE, "Carrier");
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(57600, line->getBaudRate(line->ctx));
    Exchange(logic, &peer);
    EXPECT_EQ(1, serial->port.open);
    Unload(logic);  // the link's task goes with its block; the port is closed by its own block
    for (int i = 0; i < 3; i++) {
        SystemClock_Advance(10);
        uint64_t now = SystemMonotonicMS(nullptr);
        StateMachineWorker_Work(&now);  // a task left behind would run on the freed link
    }
}

TEST_F(CommunicationBlocks, AnApplicationTalksOverTCP)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(0, bind(listener, (sockaddr*)&a, sizeof a));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, (sockaddr*)&a, &n));
    fcntl(listener, F_SETFL, O_NONBLOCK);
    Logic* logic = LoadStack(R"({"id": 1, "type": 1102, "uuid": "c0000000-0000-4000-8000-000000000001",
                                 "constant": {"Address": "127.0.0.1", "Port": )" +
                             std::to_string(ntohs(a.sin_port)) + "}}");
    ASSERT_NE(nullptr, logic);
    EXPECT_EQ(0, *Output<uint8_t>(logic, 1, LogicValueType_BOOL, "Error"));
    int accepted = -1;
    ASSERT_TRUE(PassUntil(logic, nullptr, [&] { return (accepted = accept(listener, nullptr, nullptr)) >= 0; }));
    close(listener);
    Peer peer(accepted);
    Exchange(logic, &peer);
}

// A link on a carrier without a device refuses to run (it has nothing to call); one without a
// carrier waits and offers nothing.
TEST_F(CommunicationBlocks, ALinkNeedsAWorkingCarrier)
{
    Logic* logic = LoadStack(R"({"id": 1, "type": 1101, "uuid": "c0000000-0000-4000-8000-000000000001",
                                 "constant": {"Port": "/dev/ttyUSB7", "DataBits": 9}})");
    ASSERT_NE(nullptr, logic);
    Logics_CarrierLine* line = Output<Logics_CarrierLine>(logic, 1, LogicValueType_CARRIER_LINE, "Carrier");
    EXPECT_EQ(nullptr, line->read);
    EXPECT_EQ(nullptr, line->open);
    Pass(logic, nullptr);
    Pass(logic, nullptr);
    EXPECT_EQ(1, *Output<uint8_t>(logic, 2, LogicValueType_BOOL, "Error"));
    auto* link = (Logics_vUzuDataLinkBlock*)Logic_GetBlock(logic, 2)->instance;
    EXPECT_EQ(nullptr, link->task);
    EXPECT_EQ(1, CountLines("ERR SerialCarrier"));
    EXPECT_EQ(1, CountLines("ERR vUzuDataLink"));
    Unload(logic);

    logic = Load(R"({"version": 3, "id": "alone", "block": [
        {"id": 2, "type": 1112, "uuid": "c0000000-0000-4000-8000-000000000002"}]})");
    ASSERT_NE(nullptr, logic);
    Pass(logic, nullptr);
    EXPECT_EQ(0, *Output<uint8_t>(logic, 2, LogicValueType_BOOL, "Error"));
    EXPECT_EQ(nullptr, ((Logics_vUzuDataLinkBlock*)Logic_GetBlock(logic, 2)->instance)->task);
    EXPECT_EQ(nullptr, Output<Logics_NetworkLine>(logic, 2, LogicValueType_NETWORK_LINE, "Network")->lower.GetMaxSize);
}

TEST_F(CommunicationBlocks, DisableTXStopsAndResumesSending)
{
    int master = SerialLine();
    ASSERT_GE(master, 0);
    Peer peer(master);
    Logic* logic = LoadStack(R"({"id": 1, "type": 1101, "uuid": "c0000000-0000-4000-8000-000000000001",
                                 "constant": {"Port": "/dev/ttyUSB7"}})");
    ASSERT_NE(nullptr, logic);
    uint8_t disable = 1;
    ASSERT_TRUE(Feed(Logic_GetBlock(logic, 2), LogicValueType_BOOL, "DisableTX", &disable));
    app.toSend = {"Held"};
    Pass(logic, &peer);  // the link is made; the input counts from the next run
    Pass(logic, &peer);
    uint32_t frames = peer.link.framesReceived;
    for (int i = 0; i < 300; i++) Pass(logic, &peer);  // 3 s: no data, not even a keepalive
    EXPECT_TRUE(peer.end.received.empty());
    EXPECT_EQ(frames, peer.link.framesReceived);
    disable = 0;
    ASSERT_TRUE(PassUntil(logic, &peer, [&] { return !peer.end.received.empty(); }));
    EXPECT_EQ("Held", peer.end.received[0]);
}

// Over a UDP group on a network of its own, with a plain link and network layer as the peer;
// the layers above are offered room for segments that fit a 200-byte frame.
TEST_F(CommunicationBlocks, AnApplicationTalksOverAUDPGroup)
{
    std::string why = EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
    Logic* logic = Load(R"({"version": 3, "id": "udp", "block": [
        {"id": 1, "type": 1114, "uuid": "c0000000-0000-4000-8000-000000000001",
         "constant": {"GroupIP": "239.255.77.2", "Port": 47300}},
        {"id": 2, "type": 1121, "uuid": "c0000000-0000-4000-8000-000000000002",
         "input": [{"type": "NETWORK_LINE", "name": "Network", "block": 1, "output": "Network"}]}]})");
    ASSERT_NE(nullptr, logic);
    Logics_NetworkLine* top = Output<Logics_NetworkLine>(logic, 2, LogicValueType_NETWORK_LINE, "Network");
    ASSERT_NE(nullptr, top);
    top->upper = {0, &app, Endpoint::Next, Endpoint::Received, nullptr};

    UDPMulticast* peerLink = nullptr;
    ASSERT_EQ(0, UDPMulticast_InitializePtr("239.255.77.2", 47300, &peerLink));
    vUzuNetwork peerNet;
    vUzuNetwork_Initialize(&peerNet);
    Endpoint peer;
    peerLink->upper = {0, &peerNet, vUzuNetwork_NextMessage, vUzuNetwork_MessageReceived, nullptr};
    peerNet.lower = {0, peerLink, UDPMulticast_GetMaxSize};
    peerNet.upper = {0, &peer, Endpoint::Next, Endpoint::Received, nullptr};

    app.toSend = {"FromApp"};
    peer.toSend = {"FromPeer"};
    bool done = false;
    for (int i = 0; i < 2000 && !done; i++) {
        SystemClock_Advance(10);
        uint64_t now = SystemMonotonicMS(nullptr);
        Logic_Work(logic, (double)now / 1000.0, -1);
        UDPMulticast_Work(peerLink, now);
        done = !app.received.empty() && !peer.received.empty();
        usleep(500);
    }
    EXPECT_EQ((std::vector<std::string>{"FromPeer"}), app.received);
    EXPECT_EQ((std::vector<std::string>{"FromApp"}), peer.received);
    ComMessage m;
    ComMessage_Clear(&m);
    int room = top->lower.GetMaxSize(top->lower.user, &m);
    EXPECT_GT(room, 0);
    EXPECT_LT(room, UDPFrameLink_MAX_SIZE);
    UDPMulticast_DisposePtr(&peerLink);
    Unload(logic);
}

TEST_F(CommunicationBlocks, UDPDataLinkMakesTheLinkItsConstantsName)
{
    struct Case {
        const char* constants;
        bool multicast;
        uint16_t port;
        uint8_t error;
    };
    const Case cases[] = {
        {R"({"GroupIP": "239.255.77.1", "Port": 5000})", true, 5000, 0},
        {R"({"GroupIP": "", "Port": 5000})", false, 5000, 0},
        {R"({"Port": 70000})", false, 70000 % 65536, 0},
        {R"({})", false, 47241, 0},
        {R"({"GroupIP": "10.0.0.1"})", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.constants);
        LogicsTestLines().clear();
        std::string doc = R"({"version": 3, "id": "udp", "block": [{"id": 1, "type": 1114,
            "uuid": "c0000000-0000-4000-8000-000000000001", "constant": )" +
                          std::string(c.constants) + "}]}";
        Logic* logic = Load(doc.c_str());
        ASSERT_NE(nullptr, logic);
        auto* u = (Logics_UDPDataLink*)Logic_GetBlock(logic, 1)->instance;
        EXPECT_EQ(c.error, u->error);
        if (c.error) {
            EXPECT_EQ(nullptr, u->multicast);
            EXPECT_EQ(nullptr, u->broadcast);
            EXPECT_EQ(1, CountLines("ERR UDPDataLink LogicsUDPDataLink: Failed to initialize UDPMulticast client! "
                                    "Errorcode: -2"));
        } else {
            UDPFrameLink* link = c.multicast ? (UDPFrameLink*)u->multicast : (UDPFrameLink*)u->broadcast;
            ASSERT_NE(nullptr, link);
            EXPECT_EQ(c.port, link->port);
            EXPECT_EQ(c.multicast, link->destination.sin_addr.s_addr != htonl(INADDR_BROADCAST));
        }
        Unload(logic);
    }
}

}  // namespace
