// The Shelly device stand-ins on a network of the test's own, answered by the controller's own
// web client and mDNS browser: both generations' paths, their state, the three challenges,
// cut-off requests and the announcements.
#include <gtest/gtest.h>

#include <string>

#include "../Libs/HTTP/HTTPOutcome.h"
#include "../Libs/Shelly/ShellyStandIns.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/UDP/Mdns_Browser.h"
#include "support/TestSupport.h"

namespace {

using namespace shellysim;

class ShellyStandIn : public DrivenClockTest {
protected:
    void SetUp() override
    {
        std::string why = EnterPrivateNetwork();
        if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
            StateMachineWorker_Dispose();
            DrivenClockTest::TearDown();
        }
    }
    // A GET through the controller's client; the outcome once its callback came.
    HTTPOutcome Fetch(const std::string& url, int authType = 0, const char* password = "secret")
    {
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, url, &o);
        c.authType = authType;
        snprintf(c.userName, sizeof c.userName, "admin");
        snprintf(c.password, sizeof c.password, "%s", password);
        EXPECT_EQ(0, SimpleHTTPClient_GET(&c));
        EXPECT_TRUE(WaitFor([&] {
            StateMachineWorker_Work(nullptr);
            return o.finished();
        }, 10000));
        return o;
    }
    TempRoot root_;
    StandIns sim_;
};

TEST_F(ShellyStandIn, BothGenerationsSwitchAndReportTheirChannels)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.11,gen=1,type=SHSW-25,channels=2,power=40",
                            "address=10.77.0.12,gen=2,mac=A8032AB1C0DE,profile=switch"},
                           root_.file("shelly.log")))
        << sim_.Log();
    HTTPOutcome id1 = Fetch("http://10.77.0.11/shelly");
    EXPECT_EQ(200, id1.status);
    EXPECT_NE(std::string::npos, id1.body.find("\"type\": \"SHSW-25\"")) << id1.body;
    EXPECT_EQ(std::string::npos, id1.body.find("\"gen\""));  // first-generation devices do not send it
    HTTPOutcome id2 = Fetch("http://10.77.0.12/shelly");
    for (const char* field : {"\"gen\": 2", "\"mac\": \"A8032AB1C0DE\"", "\"model\": \"SNSW-001X16EU\"",
                              "\"app\": \"Plus1\"", "\"profile\": \"switch\"", "\"auth_en\": false"})
        EXPECT_NE(std::string::npos, id2.body.find(field)) << field << " in " << id2.body;

    EXPECT_EQ(200, Fetch("http://10.77.0.11/relay/1?turn=on").status);
    EXPECT_EQ((std::vector<bool>{false, true}), ReadState("10.77.0.11").outputs);
    HTTPOutcome status = Fetch("http://10.77.0.11/status");
    EXPECT_NE(std::string::npos, status.body.find("\"relays\": [{\"ison\": false")) << status.body;
    EXPECT_NE(std::string::npos, status.body.find("{\"power\": 40.0")) << status.body;
    EXPECT_EQ(200, Fetch("http://10.77.0.11/relay/1?turn=toggle").status);
    EXPECT_EQ(404, Fetch("http://10.77.0.11/relay/2?turn=on").status);

    EXPECT_EQ("{\"was_on\": false}", Fetch("http://10.77.0.12/rpc/Switch.Set?id=0&on=true").body);
    EXPECT_NE(std::string::npos, Fetch("http://10.77.0.12/rpc/Switch.GetStatus?id=0").body.find("\"output\": true"));
    ASSERT_TRUE(SetOutput("10.77.0.12", 0, false));  // switched off at the wall
    EXPECT_NE(std::string::npos, Fetch("http://10.77.0.12/rpc/Switch.GetStatus?id=0").body.find("\"output\": false"));
    EXPECT_EQ(400, Fetch("http://10.77.0.12/rpc/Switch.Set?id=0&on=maybe").status);
    EXPECT_EQ(400, Fetch("http://10.77.0.12/rpc/Switch.GetStatus?id=3").status);

    State s = ReadState("10.77.0.12");
    EXPECT_EQ(2, CountRequests(s, "/rpc/Switch.Set"));
    EXPECT_EQ(2, CountRequests(s, "/rpc/Switch.GetStatus?id=0"));
}

TEST_F(ShellyStandIn, ChallengesAskForTheirSchemeAndCheckThePassword)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.21,gen=1,auth=basic", "address=10.77.0.22,gen=2,auth=digest-md5",
                            "address=10.77.0.23,gen=2,auth=digest-sha256"},
                           root_.file("shelly.log")))
        << sim_.Log();
    struct Case {
        const char* url;
        int authType;
        const char* how;
    };
    constexpr Case kCases[] = {
        {"http://10.77.0.21/relay/0?turn=on", SimpleHTTPClient_AuthType_Basic, "basic"},
        {"http://10.77.0.22/rpc/Switch.Set?id=0&on=true", SimpleHTTPClient_AuthType_Auto, "digest-md5"},
        {"http://10.77.0.23/rpc/Switch.Set?id=0&on=true", SimpleHTTPClient_AuthType_Auto, "digest-sha256"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.url);
        std::string address = std::string(c.url).substr(7, 10);
        EXPECT_EQ(200, Fetch(std::string("http://") + address + "/shelly").status);  // never challenged
        EXPECT_EQ(401, Fetch(c.url, c.authType, "wrong").status);
        EXPECT_EQ((std::vector<bool>{false}), ReadState(address).outputs);
        EXPECT_EQ(200, Fetch(c.url, c.authType).status);
        State s = ReadState(address);
        EXPECT_EQ((std::vector<bool>{true}), s.outputs);
        ASSERT_FALSE(s.requests.empty());
        EXPECT_EQ(c.how, s.requests.back().auth);
    }
}

TEST_F(ShellyStandIn, DelaysAndResetsAreServedAsConfigured)
{
    ASSERT_TRUE(sim_.Start({"address=10.77.0.31,gen=2,reset=1"}, root_.file("shelly.log"))) << sim_.Log();
    HTTPOutcome cut = Fetch("http://10.77.0.31/shelly");
    EXPECT_EQ(SimpleHTTPClient_Event_Error, cut.event);
    EXPECT_EQ(200, Fetch("http://10.77.0.31/shelly").status);
    ASSERT_TRUE(Configure("10.77.0.31", "delay=300&mac=0011223344AA"));
    Answer late = Get("10.77.0.31", "/shelly", 80, 100);
    EXPECT_EQ(-1, late.status);
    Answer slow = Get("10.77.0.31", "/shelly", 80, 3000);
    EXPECT_NE(std::string::npos, slow.body.find("\"mac\": \"0011223344AA\"")) << slow.body;
    State s = ReadState("10.77.0.31");
    ASSERT_EQ(4u, s.requests.size());
    EXPECT_EQ("-", s.requests[0].auth);
}

TEST_F(ShellyStandIn, AnnouncesEachGenerationUnderItsServices)
{
    if (!HaveZeroconf()) GTEST_SKIP() << "python3 with the zeroconf library is not installed (scripts/deps)";
    ASSERT_TRUE(sim_.Start({"address=10.77.0.41,gen=1,mac=98CDAC1F03D1,mdns=1",
                            "address=10.77.0.42,gen=2,mac=A8032AB1C0DE,mdns=1"},
                           root_.file("shelly.log"), NetNamespace_ADDRESS))
        << sim_.Log();
    Mdns_Browser m;
    Mdns_Browser_Init(&m);
    ASSERT_EQ(0, Mdns_Browser_OpenSocket(&m));
    Mdns_Browser_Tick(&m, 100);
    auto found = [&](const char* host) {
        Mdns_BrowserEntry* e = Mdns_Browser_FindByHost(&m, host);
        return e && e->hasIPv4 ? e : nullptr;
    };
    int t = 0;
    EXPECT_TRUE(WaitFor([&] {
        if (t++ % 50 == 0) {
            Mdns_Browser_Query(&m, "_shelly._tcp.local");
            Mdns_Browser_Query(&m, "_http._tcp.local");
        }
        Mdns_Browser_Poll(&m);
        return Mdns_Browser_Count(&m) == 3 && found("shelly1-1F03D1.local") && found("shellyplus1-a8032ab1c0de.local");
    }, 15000));
    int shellyService = 0;
    for (int i = 0; i < Mdns_Browser_Count(&m); i++) {
        Mdns_BrowserEntry* e = Mdns_Browser_Get(&m, i);
        char address[16];
        inet_ntop(AF_INET, e->ipv4, address, sizeof address);
        EXPECT_STREQ(strstr(e->host, "shelly1-") ? "10.77.0.41" : "10.77.0.42", address) << e->instance;
        EXPECT_EQ(80, e->port);
        shellyService += strstr(e->instance, "._shelly._tcp.local") != nullptr;
    }
    EXPECT_EQ(1, shellyService);  // the first generation announces only "_http._tcp"
    Mdns_Browser_CloseSocket(&m);
}

}  // namespace
