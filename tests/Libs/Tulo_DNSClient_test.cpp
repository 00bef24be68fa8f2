#include "Libs/Tulo_DNSClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Name(const std::string& dotted)
{
    Bytes b;
    size_t start = 0;
    while (start <= dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(uint8_t(dot - start));
        b.insert(b.end(), dotted.begin() + long(start), dotted.begin() + long(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, uint16_t(v >> 16)); Put16(b, uint16_t(v)); }

struct Record { uint16_t type; uint32_t ttl; Bytes data; };

// A response to the question `name` with the given answers, every answer name pointing at the
// question's name.
Bytes Response(uint16_t id, const std::string& name, const std::vector<Record>& answers, uint16_t flags = 0x8180)
{
    Bytes b;
    Put16(b, id);
    Put16(b, flags);
    Put16(b, 1);
    Put16(b, uint16_t(answers.size()));
    Put16(b, 0);
    Put16(b, 0);
    Bytes n = Name(name);
    b.insert(b.end(), n.begin(), n.end());
    Put16(b, 1);
    Put16(b, 1);
    for (const Record& r : answers) {
        Put16(b, 0xC00C);
        Put16(b, r.type);
        Put16(b, 1);
        Put32(b, r.ttl);
        Put16(b, uint16_t(r.data.size()));
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

Record A(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t ttl = 60) { return {1, ttl, {a, b, c, d}}; }

class DNSClientTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        Tulo_DNSClient_Dispose();
        StateMachineWorker_Dispose();
        if (server_ >= 0) close(server_);
        DrivenClockTest::TearDown();
    }

    // A socket of the test playing the resolver's server.
    void StartScripted()
    {
        server_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len);
        timeval tv{1, 0};
        setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(0, Tulo_DNSClient_Initialize(INADDR_LOOPBACK, ntohs(a.sin_port)));
    }

    // The next query the client sent; empty after a second without one.
    Bytes ReceiveQuery()
    {
        uint8_t buf[2048];
        socklen_t len = sizeof client_;
        ssize_t n = recvfrom(server_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &len);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    void Reply(const Bytes& b)
    {
        sendto(server_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
    }
    static uint16_t IdOf(const Bytes& query) { return query.size() >= 2 ? uint16_t(query[0] << 8 | query[1]) : 0; }

    // Polls the resolver's task for about ms of driven time, with real time for datagrams.
    void Pump(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Tulo_DNSClient_Work(g_Tulo_DNSClient->task, SystemMonotonicMS(nullptr));
            SystemClock_Advance(100);
        }
    }
    // Pumps until host resolves to anything but Pending, at most ~3 s of real time.
    Tulo_DNSClient_Result Await(const char* host, uint32_t* address)
    {
        Tulo_DNSClient_Result r = Tulo_DNSClient_Resolve(host, address);
        for (int i = 0; i < 300 && r == Tulo_DNSClient_Result_Pending; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Tulo_DNSClient_Work(g_Tulo_DNSClient->task, SystemMonotonicMS(nullptr));
            SystemClock_Advance(100);
            r = Tulo_DNSClient_Resolve(host, address);
        }
        return r;
    }

    int server_ = -1;
    sockaddr_in client_{};
};

TEST(DNSQuery, ExampleComByteForByte)
{
    const uint8_t expected[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',
                                0,    0x00, 0x01, 0x00, 0x01};
    uint8_t out[300];
    ASSERT_EQ(int(sizeof expected), Tulo_DNSClient_BuildQuery("example.com", 0x1234, out, sizeof out));
    EXPECT_EQ(Bytes(expected, expected + sizeof expected), Bytes(out, out + sizeof expected));
    EXPECT_EQ(int(sizeof expected), Tulo_DNSClient_BuildQuery("example.com.", 0x1234, out, sizeof out));

    const std::string label64(64, 'a');
    const std::string name255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(63, 'd');
    for (const std::string& bad : {std::string(""), std::string("a..b"), std::string(".a"), label64 + ".com", name255}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(-1, Tulo_DNSClient_BuildQuery(bad.c_str(), 1, out, sizeof out));
    }
    EXPECT_EQ(-1, Tulo_DNSClient_BuildQuery("example.com", 1, out, 20));  // too small a buffer
}

TEST(DNSParse, MalformedDatagramsAreRefused)
{
    Bytes good = Response(9, "a.test", {A(1, 2, 3, 4)});
    Tulo_DNSClient_Answer a;
    ASSERT_EQ(0, Tulo_DNSClient_ParseResponse(good.data(), int(good.size()), &a));
    EXPECT_EQ(0x01020304u, a.address);

    struct Case { const char* what; Bytes bytes; };
    Bytes truncated(good.begin(), good.end() - 2);
    Bytes query = good;
    query[2] &= 0x7F;  // QR clear
    Bytes forward = good;
    forward[good.size() - 16] = 0xC0, forward[good.size() - 15] = 0x40;  // answer name points past itself
    Bytes self = Response(9, "a.test", {});
    self.resize(12);
    Put16(self, 0xC00C);  // question name points at itself
    Put16(self, 1);
    Put16(self, 1);
    Bytes longData = good;
    longData[good.size() - 6] = 0x01;  // data length 0x104 past the end
    Bytes header(good.begin(), good.begin() + 11);
    Bytes longName;
    {
        std::string n;
        for (int i = 0; i < 5; i++) n += std::string(60, 'x') + ".";
        n += "y";
        longName = Response(9, n, {});
    }
    const Case cases[] = {{"truncated answer", truncated}, {"query, not a response", query},
                          {"forward pointer", forward},    {"self pointer", self},
                          {"data past the end", longData}, {"short header", header},
                          {"name over 255", longName}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-1, Tulo_DNSClient_ParseResponse(c.bytes.data(), int(c.bytes.size()), &a));
    }
}

TEST(DNSParse, BadALengthCountsOnlyWithoutAGoodARecord)
{
    const Record shortA = {1, 60, {1, 2}}, longA = {1, 60, {1, 2, 3, 4, 5}};
    struct Case { const char* what; std::vector<Record> answers; uint8_t hasA; uint32_t address; uint16_t bad; };
    const Case cases[] = {
        {"bad, then good", {shortA, A(1, 2, 3, 4)}, 1, 0x01020304u, 0},
        {"good, then bad", {A(5, 6, 7, 8), shortA}, 1, 0x05060708u, 0},
        {"two bad", {shortA, longA}, 0, 0, 2},
        {"bad only", {longA}, 0, 0, 5},
        {"bad, good, bad", {longA, A(9, 9, 9, 9), shortA}, 1, 0x09090909u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = Response(3, "a.test", c.answers);
        Tulo_DNSClient_Answer a;
        ASSERT_EQ(0, Tulo_DNSClient_ParseResponse(b.data(), int(b.size()), &a));
        EXPECT_EQ(c.hasA, a.hasA);
        EXPECT_EQ(c.address, a.address);
        EXPECT_EQ(c.bad, a.badALength);
    }
}

std::vector<std::string>& Warnings()
{
    static std::vector<std::string> lines;
    return lines;
}
void CaptureWarnings(NLogSink*, const NLogEntry* e)
{
    if (e->tag && std::string(e->tag) == "Tulo_DNSClient" && e->level == NLog_WRN) Warnings().emplace_back(e->message);
}

TEST_F(DNSClientTest, WrongALengthIsLoggedOnlyForARefusedAnswer)
{
    static NLogSink sink = {"capture", 0, CaptureWarnings, nullptr, nullptr};
    NLog_Initialize();
    NLog_AddSink(&sink);
    Warnings().clear();
    StartScripted();
    uint32_t address = 0;
    ASSERT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("odd.test", &address));
    uint16_t id = IdOf(ReceiveQuery());
    Reply(Response(id, "odd.test", {{1, 60, {7, 7}}}));
    Pump(300);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("odd.test", &address));
    EXPECT_EQ(std::vector<std::string>{"Warning! Wrong A type answer data length! > 2"}, Warnings());

    Warnings().clear();
    Reply(Response(id, "odd.test", {{1, 60, {7, 7}}, A(10, 0, 0, 9)}));
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Await("odd.test", &address));
    EXPECT_EQ(0x0A000009u, address);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(DNSClientTest, LiteralsResolveWithoutQuery)
{
    StartScripted();
    uint32_t address = 0;
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Tulo_DNSClient_Resolve("localhost", &address));
    EXPECT_EQ(0x7F000001u, address);
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Tulo_DNSClient_Resolve("192.168.1.20", &address));
    EXPECT_EQ(0xC0A80114u, address);
    timeval tv{0, 100000};
    setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_TRUE(ReceiveQuery().empty());
}

TEST_F(DNSClientTest, OnlyAMatchingResponseCounts)
{
    StartScripted();
    uint32_t address = 0;
    ASSERT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("example.com", &address));
    Bytes q = ReceiveQuery();
    ASSERT_FALSE(q.empty());
    uint8_t expected[64];
    int n = Tulo_DNSClient_BuildQuery("example.com", IdOf(q), expected, sizeof expected);
    EXPECT_EQ(Bytes(expected, expected + n), q);
    uint16_t id = IdOf(q);

    Reply(Response(uint16_t(id + 1), "example.com", {A(6, 6, 6, 6)}));       // another id
    Reply(Response(id, "evil.example", {A(6, 6, 6, 7)}));                    // another question
    Reply(Response(id, "example.com", {A(6, 6, 6, 8)}, 0x0100));             // a query, not a response
    Reply(Response(id, "example.com", {A(6, 6, 6, 9)}, 0x8182));             // server failure
    Pump(600);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("example.com", &address));

    Reply(Response(id, "EXAMPLE.com", {{5, 60, Name("cdn.example.net")}, A(93, 184, 216, 34)}));
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Await("example.com", &address));
    EXPECT_EQ(0x5DB8D822u, address);
}

TEST_F(DNSClientTest, ShortTtlIsKeptTenSecondsThenRefreshed)
{
    StartScripted();
    uint32_t address = 0;
    Tulo_DNSClient_Resolve("short.test", &address);
    Bytes q = ReceiveQuery();
    Reply(Response(IdOf(q), "short.test", {A(10, 0, 0, 1, 0)}));
    ASSERT_EQ(Tulo_DNSClient_Result_Resolved, Await("short.test", &address));
    SystemClock_Advance(9000);
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Tulo_DNSClient_Resolve("short.test", &address));
    SystemClock_Advance(2000);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("short.test", &address));
    Bytes again = ReceiveQuery();
    ASSERT_FALSE(again.empty());
}

TEST_F(DNSClientTest, UnansweredRefreshServesTheOldAddressUntilAnAnswer)
{
    StartScripted();
    uint32_t address = 0;
    Tulo_DNSClient_Resolve("old.test", &address);
    Reply(Response(IdOf(ReceiveQuery()), "old.test", {A(10, 0, 0, 2, 10)}));
    ASSERT_EQ(Tulo_DNSClient_Result_Resolved, Await("old.test", &address));

    SystemClock_Advance(11000);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("old.test", &address));
    ReceiveQuery();  // left unanswered
    Pump(10500);
    address = 0;
    EXPECT_EQ(Tulo_DNSClient_Result_Stale, Tulo_DNSClient_Resolve("old.test", &address));
    EXPECT_EQ(0x0A000002u, address);
    Bytes latest = ReceiveQuery();
    Reply(Response(IdOf(latest), "old.test", {A(10, 0, 0, 3, 60)}));
    Pump(300);
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Tulo_DNSClient_Resolve("old.test", &address));
    EXPECT_EQ(0x0A000003u, address);
}

TEST_F(DNSClientTest, UnansweredFirstQueryFailsAndIsAskedAgain)
{
    StartScripted();
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("gone.test", nullptr));
    Bytes first = ReceiveQuery();
    Pump(10500);
    EXPECT_EQ(Tulo_DNSClient_EntryState_Failed, g_Tulo_DNSClient->entries[0].state);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("gone.test", nullptr));
    Bytes second = ReceiveQuery();
    ASSERT_FALSE(second.empty());
    // The first query's id no longer resolves the name.
    Reply(Response(IdOf(first), "gone.test", {A(1, 1, 1, 1)}));
    Pump(300);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("gone.test", nullptr));
}

TEST_F(DNSClientTest, ExpiredEntriesMakeRoomForNewNames)
{
    StartScripted();
    for (int i = 0; i < Tulo_DNSClient_ENTRIES; i++) {
        std::string host = "h" + std::to_string(i) + ".test";
        ASSERT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve(host.c_str(), nullptr));
        Reply(Response(IdOf(ReceiveQuery()), host, {A(10, 0, 1, uint8_t(i), 30)}));
        uint32_t address = 0;
        ASSERT_EQ(Tulo_DNSClient_Result_Resolved, Await(host.c_str(), &address));
    }
    EXPECT_EQ(Tulo_DNSClient_Result_Failed, Tulo_DNSClient_Resolve("more.test", nullptr));  // all live
    SystemClock_Advance(31000);
    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("more.test", nullptr));
    EXPECT_FALSE(ReceiveQuery().empty());
}

class DNSClientDnsmasqTest : public DNSClientTest {
protected:
    void SetUp() override
    {
        DNSClientTest::SetUp();
        // dnsmasq also listens on TCP at its port and ends at once when that one is taken (the
        // free UDP port may be another program's TCP port), so a port counts once it answers.
        for (int attempt = 0; attempt < 5 && !port_; attempt++) {
            uint16_t port = FreeLoopbackPort(SOCK_DGRAM);
            ASSERT_TRUE(dnsmasq_.Start({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                        "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                        "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                                        "--pid-file=", "--host-record=device.test,10.1.2.3",
                                        "--cname=alias.test,device.test", "--address=/missing.test/",
                                        "--local-ttl=60"},
                                       "dnsmasq.log"));
            if (Answers(port)) port_ = port;
            else dnsmasq_.Stop();
        }
        ASSERT_NE(0, port_) << ReadFileText(root_.file("dnsmasq.log"));
        ASSERT_EQ(0, Tulo_DNSClient_Initialize(INADDR_LOOPBACK, port_));
    }
    // True once dnsmasq answers a query on port, false when it ended (its port was taken) or
    // stayed silent for ~30 s: a dnsmasq still alive is only slow to start on a loaded machine.
    bool Answers(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        uint8_t query[64], answer[512];
        int n = Tulo_DNSClient_BuildQuery("device.test", 7, query, sizeof query);
        bool answered = false;
        for (int i = 0; i < 300 && !answered && ProcessAlive(dnsmasq_.pid()); i++) {
            sendto(fd, query, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            answered = recv(fd, answer, sizeof answer, 0) > 0;
        }
        close(fd);
        return answered;
    }
    TempRoot root_;
    uint16_t port_ = 0;
    ChildProcess dnsmasq_;
};

TEST_F(DNSClientDnsmasqTest, ResolvesNamesAndChainsAndFailsUnknownNamesAtOnce)
{
    uint32_t address = 0;
    ASSERT_EQ(Tulo_DNSClient_Result_Resolved, Await("device.test", &address));
    EXPECT_EQ(0x0A010203u, address);
    address = 0;
    EXPECT_EQ(Tulo_DNSClient_Result_Resolved, Await("alias.test", &address));  // CNAME, then A
    EXPECT_EQ(0x0A010203u, address);

    EXPECT_EQ(Tulo_DNSClient_Result_Pending, Tulo_DNSClient_Resolve("missing.test", &address));
    Tulo_DNSClient_Result r = Tulo_DNSClient_Result_Pending;
    uint64_t start = SystemMonotonicMS(nullptr);
    for (int i = 0; i < 300 && r == Tulo_DNSClient_Result_Pending; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Tulo_DNSClient_Work(g_Tulo_DNSClient->task, SystemMonotonicMS(nullptr));
        SystemClock_Advance(100);
        for (const Tulo_DNSClientEntry& e : g_Tulo_DNSClient->entries)
            if (e.host && std::string(e.host) == "missing.test" && e.state == Tulo_DNSClient_EntryState_Failed)
                r = Tulo_DNSClient_Result_Failed;
    }
    EXPECT_EQ(Tulo_DNSClient_Result_Failed, r);
    EXPECT_LT(SystemMonotonicMS(nullptr) - start, uint64_t(Tulo_DNSClient_QUERY_TIMEOUT_MS));  // NXDOMAIN, no time-out
}

}  // namespace
