// The mDNS browser: merging answers into its table, and browsing a real responder on a
// network of its own.
#include "Libs/UDP/Mdns_Browser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libs/UDP/DNSRecord.h"
#include "support/Network.h"
#include "support/NetNamespace.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kShelly = "_shelly._tcp.local";

// A response written with the builder's record calls.
struct Response {
    uint8_t buf[1232];
    DNS_Builder b;
    Response() { DNS_Builder_BeginResponse(&b, buf, sizeof buf, 0); }
    Response& Ptr(const char* service, const char* instance, uint32_t ttl = 120)
    {
        EXPECT_EQ(0, DNS_AppendPTR(&b, service, instance, ttl, 0));
        return *this;
    }
    Response& Srv(const char* instance, const char* host, uint16_t port, uint32_t ttl = 120)
    {
        EXPECT_EQ(0, DNS_AppendSRV(&b, instance, 0, 0, port, host, ttl, 1));
        return *this;
    }
    Response& Txt(const char* instance, const char* text, uint32_t ttl = 120)
    {
        EXPECT_EQ(0, DNS_AppendTXT(&b, instance, &text, 1, ttl, 1));
        return *this;
    }
    Response& A(const char* host, uint8_t last)
    {
        const uint8_t a[4] = {10, 77, 0, last};
        EXPECT_EQ(0, DNS_AppendA(&b, host, a, 120, 1));
        return *this;
    }
    Bytes Bytes_()
    {
        int n = DNS_Builder_Finish(&b);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    int Into(Mdns_Browser* m)
    {
        Bytes bytes = Bytes_();
        return Mdns_Browser_HandleResponse(m, bytes.data(), uint32_t(bytes.size()));
    }
};

// A browser that has asked for the Shelly service (its query went nowhere: not open).
class MdnsTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        Mdns_Browser_Init(&m);
        ASSERT_EQ(0, Mdns_Browser_Query(&m, kShelly));
    }
    std::string Instance(int i) { return "dev" + std::to_string(i) + "._shelly._tcp.local"; }
    Mdns_Browser m;
};

TEST_F(MdnsTable, OneResponseGivesTheWholeService)
{
    Mdns_Browser_Tick(&m, 1000);
    EXPECT_EQ(3, Response()
                     .A("DEV1.local", 9)  // before its SRV record, and in other letters
                     .Ptr(kShelly, "dev1._shelly._tcp.local")
                     .Srv("dev1._shelly._tcp.local", "dev1.local", 80)
                     .Txt("dev1._shelly._tcp.local", "gen=2")
                     .Into(&m));
    ASSERT_EQ(1, Mdns_Browser_Count(&m));
    const Mdns_BrowserEntry* e = Mdns_Browser_Get(&m, 0);
    EXPECT_STREQ("dev1._shelly._tcp.local", e->instance);
    EXPECT_STRCASEEQ("dev1.local", e->host);  // compressed against the A record's owner name
    EXPECT_EQ(80, e->port);
    EXPECT_EQ(1, e->hasIPv4);
    EXPECT_EQ((Bytes{10, 77, 0, 9}), Bytes(e->ipv4, e->ipv4 + 4));
    EXPECT_EQ((Bytes{5, 'g', 'e', 'n', '=', '2'}), Bytes(e->txt, e->txt + e->txtLength));
    EXPECT_EQ(1120u, e->expiry);
    EXPECT_EQ(e, Mdns_Browser_FindByHost(&m, "Dev1.Local"));

    // A goodbye (TTL 0) does not shorten it; it ages out at its expiry.
    Response().Ptr(kShelly, "dev1._shelly._tcp.local", 0).Into(&m);
    Mdns_Browser_Tick(&m, 1119);
    EXPECT_EQ(1, Mdns_Browser_Count(&m));
    Mdns_Browser_Tick(&m, 1120);
    EXPECT_EQ(0, Mdns_Browser_Count(&m));
    EXPECT_EQ(nullptr, Mdns_Browser_Get(&m, 0));
}

TEST_F(MdnsTable, AnAddressFromAnEarlierDatagramIsNotKept)
{
    Response().A("dev1.local", 9).Into(&m);
    Response().Srv("dev1._shelly._tcp.local", "dev1.local", 80).Into(&m);
    ASSERT_EQ(1, Mdns_Browser_Count(&m));
    EXPECT_EQ(0, Mdns_Browser_Get(&m, 0)->hasIPv4);
}

TEST_F(MdnsTable, EntriesMadeBeforeTheFirstTickCountFromIt)
{
    Response().Ptr(kShelly, "dev1._shelly._tcp.local", 120).Into(&m);
    Mdns_Browser_Tick(&m, 50000);
    ASSERT_EQ(1, Mdns_Browser_Count(&m));
    EXPECT_EQ(50120u, Mdns_Browser_Get(&m, 0)->expiry);
}

// Only the services asked for enter the table, so others' records cannot push ours out.
TEST_F(MdnsTable, OtherServicesRecordsAreNotTaken)
{
    Mdns_Browser_Tick(&m, 10);
    for (int i = 0; i < Mdns_Browser_ENTRIES; i++) Response().Ptr(kShelly, Instance(i).c_str(), 100 + i).Into(&m);
    ASSERT_EQ(16, Mdns_Browser_Count(&m));
    EXPECT_EQ(0, Response()
                     .Ptr("_http._tcp.local", "printer._http._tcp.local")
                     .Ptr(kShelly, "printer._http._tcp.local")  // a PTR that names another service's instance
                     .Srv("printer._http._tcp.local", "printer.local", 631)
                     .Txt("printer._ipp._tcp.local", "x=1")
                     .Into(&m));
    for (int i = 0; i < Mdns_Browser_ENTRIES; i++) EXPECT_STREQ(Instance(i).c_str(), Mdns_Browser_Get(&m, i)->instance);

    // A seventeenth instance of the service replaces the one that would expire first.
    Response().Ptr(kShelly, Instance(16).c_str(), 500).Into(&m);
    ASSERT_EQ(16, Mdns_Browser_Count(&m));
    EXPECT_STREQ(Instance(16).c_str(), Mdns_Browser_Get(&m, 0)->instance);
    EXPECT_STREQ(Instance(1).c_str(), Mdns_Browser_Get(&m, 1)->instance);
}

TEST_F(MdnsTable, AMalformedRecordKeepsWhatCameBefore)
{
    Response r;
    r.Ptr(kShelly, "dev1._shelly._tcp.local").Srv("dev1._shelly._tcp.local", "dev1.local", 80);
    Bytes bytes = r.Bytes_();
    bytes.resize(bytes.size() - 3);  // the SRV record cut short
    EXPECT_EQ(1, Mdns_Browser_HandleResponse(&m, bytes.data(), uint32_t(bytes.size())));
    ASSERT_EQ(1, Mdns_Browser_Count(&m));
    EXPECT_EQ(0, Mdns_Browser_Get(&m, 0)->port);
    EXPECT_EQ(-1, Mdns_Browser_HandleResponse(nullptr, bytes.data(), 1));
}

// A datagram cut inside a record: what came before counts, the cut record (here the host's
// address) does not, and nothing past the end is read (the copy has exactly the bytes kept).
TEST_F(MdnsTable, ARecordCutByTheEndOfTheDatagramIsIgnored)
{
    Response r;
    r.Ptr(kShelly, "dev1._shelly._tcp.local").Srv("dev1._shelly._tcp.local", "dev1.local", 80).A("dev1.local", 9);
    Bytes whole = r.Bytes_();
    for (size_t cut : {1, 2, 4, 11, 14}) {
        SCOPED_TRACE(cut);
        Mdns_Browser_Init(&m);
        ASSERT_EQ(0, Mdns_Browser_Query(&m, kShelly));
        std::unique_ptr<uint8_t[]> exact(new uint8_t[whole.size() - cut]);
        memcpy(exact.get(), whole.data(), whole.size() - cut);
        EXPECT_EQ(2, Mdns_Browser_HandleResponse(&m, exact.get(), uint32_t(whole.size() - cut)));
        ASSERT_EQ(1, Mdns_Browser_Count(&m));
        EXPECT_EQ(80, Mdns_Browser_Get(&m, 0)->port);
        EXPECT_EQ(0, Mdns_Browser_Get(&m, 0)->hasIPv4);
    }
}

TEST(MdnsBrowser, ClosedBrowserRefusesWork)
{
    Mdns_Browser m;
    Mdns_Browser_Init(&m);
    EXPECT_EQ(-1, Mdns_Browser_Poll(&m));
    EXPECT_EQ(0, Mdns_Browser_Query(&m, kShelly));
    EXPECT_EQ(-2, Mdns_Browser_Query(&m, "a..local"));
    for (const char* s : {"_a._tcp.local", "_b._tcp.local", "_c._tcp.local"}) EXPECT_EQ(0, Mdns_Browser_Query(&m, s));
    EXPECT_EQ(-3, Mdns_Browser_Query(&m, "_e._tcp.local"));
    EXPECT_EQ(-1, Mdns_Browser_OpenSocket(nullptr));
    EXPECT_EQ(0, Mdns_Browser_Count(nullptr));
}

// ---- on a network of its own, against a real responder ----

class MdnsOnLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
        Mdns_Browser_Init(&m);
        ASSERT_EQ(0, Mdns_Browser_OpenSocket(&m));
    }
    void TearDown() override { Mdns_Browser_CloseSocket(&m); }
    // Queries once a second and polls until done() or ms pass.
    bool Browse(const std::function<bool()>& done, int ms)
    {
        for (int t = 0; t < ms; t += 20) {
            if (t % 1000 == 0) Mdns_Browser_Query(&m, kShelly);
            Mdns_Browser_Poll(&m);
            if (done()) return true;
            usleep(20000);
        }
        return false;
    }
    Mdns_Browser m;
};

// The python interpreter that has the zeroconf library, or "".
std::string ZeroconfPython()
{
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        std::string cmd = std::string(p) + " -c 'import zeroconf' 2>/dev/null";
        if (system(cmd.c_str()) == 0) return p;
    }
    return "";
}

TEST_F(MdnsOnLink, QueryGoesOutByteForByte)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ASSERT_EQ(0, bind(fd, (sockaddr*)&a, sizeof a));
    ip_mreq mr{};
    inet_pton(AF_INET, "224.0.0.251", &mr.imr_multiaddr);
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr));
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_LE(1, Mdns_Browser_Query(&m, kShelly));
    uint8_t buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    const Bytes expected{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7,   '_', 's', 'h', 'e', 'l', 'l', 'y', 4,
                         '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
    ASSERT_GT(n, 0);
    EXPECT_EQ(expected, Bytes(buf, buf + n));
}

TEST_F(MdnsOnLink, FindsAPublishedServiceAndForgetsItWhenGone)
{
    std::string python = ZeroconfPython();
    if (python.empty()) GTEST_SKIP() << "python3 with the zeroconf library is not installed (scripts/deps)";
    ChildProcess responder;
    ASSERT_TRUE(responder.Start({python, std::string(TULO_SOURCE_DIR) + "/tests/fixtures/mdns-responder.py",
                                 NetNamespace_ADDRESS, std::string(kShelly), "shellyplug-s-1", "shellyplug-s-1.local",
                                 "8080", "30", "gen=2", "app=PlugS"}));
    Mdns_Browser_Tick(&m, 100);
    ASSERT_TRUE(Browse([&] { Mdns_BrowserEntry* e = Mdns_Browser_FindByHost(&m, "shellyplug-s-1.local");
                             return e && e->hasIPv4 && e->txtLength > 0; },
                       15000));
    Mdns_BrowserEntry* e = Mdns_Browser_FindByHost(&m, "shellyplug-s-1.local");
    EXPECT_STREQ("shellyplug-s-1._shelly._tcp.local", e->instance);
    EXPECT_EQ(8080, e->port);
    char address[16];
    inet_ntop(AF_INET, e->ipv4, address, sizeof address);
    EXPECT_STREQ(NetNamespace_ADDRESS, address);
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, DNS_TXT_Find(e->txt, e->txtLength, "app", &v, &n));
    EXPECT_EQ("PlugS", std::string((const char*)v, n));
    EXPECT_EQ(130u, e->expiry);

    responder.Stop();  // it says goodbye; the entry then ages out with its TTL
    Browse([] { return false; }, 300);
    Mdns_Browser_Tick(&m, 129);
    EXPECT_EQ(1, Mdns_Browser_Count(&m));
    Mdns_Browser_Tick(&m, 131);
    Browse([] { return false; }, 1100);
    EXPECT_EQ(0, Mdns_Browser_Count(&m));
}

// A TXT of about 1.1 kB puts the host's address past the first 1232 bytes of the answer; the
// address must still be found. Only the first Mdns_Browser_MAX_TXT bytes of the TXT are kept.
TEST_F(MdnsOnLink, FindsTheAddressAfterALargeTxt)
{
    std::string python = ZeroconfPython();
    if (python.empty()) GTEST_SKIP() << "python3 with the zeroconf library is not installed (scripts/deps)";
    std::vector<std::string> args{python, std::string(TULO_SOURCE_DIR) + "/tests/fixtures/mdns-responder.py",
                                  NetNamespace_ADDRESS, std::string(kShelly), "shellypro-2", "shellypro-2.local",
                                  "8081", "30", "app=Pro2"};
    for (char k = 'a'; k <= 'e'; k++) args.push_back(std::string(1, k) + "=" + std::string(240, k));
    ChildProcess responder;
    ASSERT_TRUE(responder.Start(args));
    Mdns_Browser_Tick(&m, 100);
    Browse([&] { Mdns_BrowserEntry* e = Mdns_Browser_FindByHost(&m, "shellypro-2.local");
                 return e && e->hasIPv4; },
           15000);
    Mdns_BrowserEntry* e = Mdns_Browser_FindByHost(&m, "shellypro-2.local");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(8081, e->port);
    ASSERT_EQ(1, e->hasIPv4);
    char address[16];
    inet_ntop(AF_INET, e->ipv4, address, sizeof address);
    EXPECT_STREQ(NetNamespace_ADDRESS, address);
    EXPECT_EQ(uint32_t(Mdns_Browser_MAX_TXT), e->txtLength);
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, DNS_TXT_Find(e->txt, e->txtLength, "app", &v, &n));
    EXPECT_EQ("Pro2", std::string((const char*)v, n));
}

// An answer from a source outside the unit's subnets counts only when it was sent with TTL 255,
// as every sender on the link does and no router passes on.
TEST_F(MdnsOnLink, OffLinkAnswersAreRefused)
{
    ASSERT_TRUE(RunIp({"addr", "add", "198.51.100.7/32", "dev", "lo"}));
    Mdns_Browser_Tick(&m, 100);
    Mdns_Browser_Query(&m, kShelly);
    for (int ttl : {64, 255}) {
        SCOPED_TRACE(ttl);
        std::string instance = "far" + std::to_string(ttl) + "._shelly._tcp.local";
        Bytes answer = Response().Ptr(kShelly, instance.c_str()).Srv(instance.c_str(), "far.local", 80).Bytes_();
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "198.51.100.7", &from.sin_addr);
        ASSERT_EQ(0, bind(fd, (sockaddr*)&from, sizeof from));
        // Out through tulo0 although the source address is on lo.
        ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "tulo0", 6));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        ASSERT_EQ((ssize_t)answer.size(), sendto(fd, answer.data(), answer.size(), 0, (sockaddr*)&to, sizeof to));
        close(fd);
        uint32_t refused = m.refused;
        for (int i = 0; i < 100 && Mdns_Browser_Count(&m) == 0 && m.refused == refused; i++) {
            Mdns_Browser_Poll(&m);
            usleep(10000);
        }
        if (ttl == 255) {
            EXPECT_EQ(refused, m.refused);
            EXPECT_EQ(1, Mdns_Browser_Count(&m));
        } else {
            EXPECT_EQ(refused + 1, m.refused);
            EXPECT_EQ(0, Mdns_Browser_Count(&m));
        }
    }
    RunIp({"addr", "del", "198.51.100.7/32", "dev", "lo"});
}

}  // namespace
