// The booking block against a scripted booking server on loopback, with driven clocks: the
// request it sends, the outputs a reply gives across the booking's life, the clamp of the
// server's heat level, and servers that fail.
#include "Libs/Logics/Blocks/Scheduling/Logics_ZYTBokning.h"

#include <string>

#include "Libs/HTTP/HTTPPeers.h"
#include "Libs/Logics/Blocks/BlockTest.h"
#include "Libs/SystemTime.h"

namespace {

using httppeers::Pump;
using httppeers::Reply;
using httppeers::ScriptedServer;

std::string Answer(const std::string& body, int status = 200)
{
    return "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class ZYTBokningTest : public BlockTest {
protected:
    static constexpr uint32_t kNow = uint32_t(kWallStart / 1000);
    static constexpr double kMono = double(kMonoStart / 1000);

    // A block polling server (closed port when null) with the given extra constants.
    LogicBlock* MakeFor(const ScriptedServer* server, const std::string& extra = "", int port = 0)
    {
        std::string c = R"({"Address": "127.0.0.1", "Port": )" +
                        std::to_string(server ? server->port() : port) + R"(, "UpdateInterval": 60)" + extra + "}";
        LogicBlock* b = Make(LogicBlockType_ZYTBokning, c.c_str());
        if (b) {
            Dec("SetpHigh", &high);
            Dec("SetpLow", &low);
        }
        return b;
    }
    Logics_ZYTBokning* Self() { return (Logics_ZYTBokning*)block->instance; }
    // Runs the block at monotonic second t and waits for the answer of the request it started.
    bool Poll(double t, ScriptedServer* server)
    {
        Run(t, 1);
        if (!Self()->inFlight) return false;
        return Pump([&] { return !Self()->inFlight; }, server);
    }
    void ExpectNoBooking()
    {
        EXPECT_EQ(0, B("HasBooking"));
        EXPECT_EQ(0, B("Active"));
        EXPECT_EQ(4294967295.0, D("TimeToStart"));
        EXPECT_EQ(4294967295.0, D("TimeToEnd"));
        EXPECT_EQ("Ingen bokning", S("NextTitle"));
    }
    double high = 21, low = 17;
};

TEST_F(ZYTBokningTest, RequestIsJSONBuiltFromTheConstantsOnTheMonotonicSchedule)
{
    struct Case { const char* url; const char* path; };
    const Case cases[] = {{"api/next", "/api/next"}, {"/api/next", "/api/next"}, {"", "/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ScriptedServer server([](const std::string&, int) { return Reply{Answer(R"({"success": 1})")}; });
        // A uuid with quotes and a backslash cannot change the body's shape.
        ASSERT_NE(nullptr, MakeFor(&server, std::string(R"(, "UUID": "ab\"c\\d", "URL": ")") + c.url + "\""));
        Run(kMono + 1, 1);
        server.Poll();
        EXPECT_EQ(0, Self()->inFlight);
        // A step of the wall clock neither brings the request forward nor holds it back.
        SystemClock_SetWall(kWallStart + 86400000ull);
        ASSERT_TRUE(Poll(kMono + 2, &server));
        SystemClock_SetWall(kWallStart);
        ASSERT_EQ(1u, server.requests().size());
        const std::string& req = server.requests()[0];
        EXPECT_EQ(0u, req.find(std::string("POST ") + c.path + " HTTP/1.1\r\n")) << req;
        EXPECT_NE(std::string::npos, req.find("Host: 127.0.0.1")) << req;
        EXPECT_EQ(std::string::npos, req.find("Content-Type")) << req;
        std::string body = req.substr(req.find("\r\n\r\n") + 4);
        EXPECT_EQ(R"({"method":"getNext","uuid":"ab\"c\\d"})", body);
        // The next one is due a whole interval after the start of this one.
        Run(kMono + 61, 1);
        EXPECT_EQ(0, Self()->inFlight);
        ASSERT_TRUE(Poll(kMono + 62, &server));
        EXPECT_EQ(2u, server.requests().size());
    }
}

TEST_F(ZYTBokningTest, BookingComesRunsIsCancelledAndPasses)
{
    std::string reply;
    ScriptedServer server([&](const std::string&, int) { return Reply{Answer(reply)}; });
    ASSERT_NE(nullptr, MakeFor(&server, R"(, "UUID": "room-1")"));
    Run(kMono, 1);
    ExpectNoBooking();

    reply = R"({"success": 0, "start": )" + std::to_string(kNow + 3700) + R"(, "end": )" +
            std::to_string(kNow + 7300) + R"(, "heat": -1})";
    ASSERT_TRUE(Poll(kMono + 2, &server));
    Run(kMono + 2, 1);
    EXPECT_EQ(1, B("HasBooking"));
    EXPECT_EQ(0, B("Active"));
    EXPECT_EQ(3700, D("TimeToStart"));
    EXPECT_EQ(7300, D("TimeToEnd"));
    EXPECT_EQ("Extern bokning", S("NextTitle"));
    EXPECT_EQ("Bokad om: 1h 1m 40s", S("InfoText"));
    EXPECT_EQ(low, D("NextSetpoint"));
    SystemClock_Advance(1000);
    Run(kMono + 3, 1);
    EXPECT_EQ("Bokad om: 1h 1m 39s", S("InfoText"));

    // Once started the setpoint is kept even when its input changes.
    SystemClock_SetWall((kNow + 3701) * 1000ull);
    low = 16;
    Run(kMono + 4, 1);
    EXPECT_EQ(1, B("Active"));
    EXPECT_EQ(0, D("TimeToStart"));
    EXPECT_EQ(3599, D("TimeToEnd"));
    EXPECT_EQ("Avslutas om 59m 59s", S("InfoText"));
    EXPECT_EQ(17, D("NextSetpoint"));

    // Cancelled by the server: everything but the text and the setpoint returns.
    reply = R"({"success": 1})";
    ASSERT_TRUE(Poll(kMono + 62, &server));
    Run(kMono + 63, 1);
    ExpectNoBooking();
    EXPECT_EQ("Avslutas om 59m 59s", S("InfoText"));
    EXPECT_EQ(17, D("NextSetpoint"));

    // A titled booking that then passes its end.
    reply = R"({"success": 0, "title": "Styrelsem\u00f6te", "start": )" + std::to_string(kNow + 3800) +
            R"(, "end": )" + std::to_string(kNow + 3900) + "}";
    ASSERT_TRUE(Poll(kMono + 122, &server));
    Run(kMono + 123, 1);
    EXPECT_EQ("Styrelsem\xc3\xb6te", S("NextTitle"));
    EXPECT_EQ(high, D("NextSetpoint"));
    SystemClock_SetWall((kNow + 3901) * 1000ull);
    Run(kMono + 124, 1);
    ExpectNoBooking();
    EXPECT_EQ("", S("InfoText"));
    EXPECT_EQ(high, D("NextSetpoint"));
}

TEST_F(ZYTBokningTest, HeatLevelChoosesTheSetpointWithinTheLimit)
{
    ASSERT_NE(nullptr, MakeFor(nullptr, "", 9));
    double clean = 15, s[5] = {14, 13, 12, 11, 10}, max = 21.5;
    Dec("SetpClean", &clean);
    const char* names[] = {"Setpoint1", "Setpoint2", "Setpoint3", "Setpoint4", "Setpoint5"};
    for (int i = 0; i < 5; i++) Dec(names[i], &s[i]);
    struct Case { int32_t heat; double want; };
    const Case unlimited[] = {{-9, 21}, {-8, 10}, {-6, 12}, {-4, 14}, {-3, 15}, {-2, 21}, {-1, 17}, {0, 21},
                              // Without SetpMax the default setpoint is the limit of a positive level.
                              {18, 18}, {25, 21}, {INT32_MAX, 21}};
    for (const Case& c : unlimited) EXPECT_EQ(c.want, Logics_ZYTBokning_Setpoint(Self(), c.heat)) << c.heat;
    Dec("SetpMax", &max);
    const Case limited[] = {{18, 18}, {25, 21.5}, {INT32_MAX, 21.5}, {-3, 15}};
    for (const Case& c : limited) EXPECT_EQ(c.want, Logics_ZYTBokning_Setpoint(Self(), c.heat)) << c.heat;

    // A named input that is not wired falls back to SetpHigh.
    ASSERT_NE(nullptr, MakeFor(nullptr, "", 9));
    EXPECT_EQ(21, Logics_ZYTBokning_Setpoint(Self(), -3));
    EXPECT_EQ(21, Logics_ZYTBokning_Setpoint(Self(), -8));
}

TEST_F(ZYTBokningTest, FailingServersLeaveTheBookingAndAreLogged)
{
    std::string reply;
    bool silent = false;
    ScriptedServer server([&](const std::string&, int) { return Reply{silent ? "" : Answer(reply), !silent}; });
    ASSERT_NE(nullptr, MakeFor(&server, R"(, "UUID": "room-1")"));
    reply = R"({"success": 0, "start": )" + std::to_string(kNow + 100) + R"(, "end": )" +
            std::to_string(kNow + 200) + R"(, "heat": 99})";
    ASSERT_TRUE(Poll(kMono + 2, &server));
    Run(kMono + 2, 1);
    ASSERT_EQ(100, D("TimeToStart"));
    EXPECT_EQ(high, D("NextSetpoint"));

    struct Case { const char* what; std::string reply; const char* line; };
    const Case cases[] = {
        {"not JSON", "<html>busy</html>", "ERR ZYTBokning JSON error: "},
        {"error code", R"({"success": 7})",
         "ERR ZYTBokning Logics_ZYTBokning: Failed to fetch data. Server responded with error: 7"},
        {"end before start", R"({"success": 0, "start": 5000, "end": 10})", "ERR ZYTBokning"},
        {"no times", R"({"success": 0, "heat": -1})", nullptr},
    };
    double t = kMono + 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogicsTestLines().clear();
        // The log throttle lets one line a period through.
        SystemClock_Advance(Logics_ZYTBokning_LOG_PERIOD_MS);
        SystemClock_SetWall(kWallStart);
        reply = c.reply;
        t += 60;
        ASSERT_TRUE(Poll(t, &server));
        Run(t, 1);
        EXPECT_EQ(100, D("TimeToStart"));
        EXPECT_EQ(200, D("TimeToEnd"));
        if (c.line) {
            ASSERT_EQ(1u, LogicsTestLines().size());
            EXPECT_EQ(0u, LogicsTestLines()[0].find(c.line)) << LogicsTestLines()[0];
        }
    }

    // A server that never answers: the block looks again every 10 s until the client gives up.
    silent = true;
    t += 60;
    Run(t, 1);
    ASSERT_EQ(1, Self()->inFlight);
    Run(t + 60, 1);
    EXPECT_EQ(t + 70, Self()->nextRequest);
    SystemClock_Advance(Logics_ZYTBokning_TIMEOUT_MS + 1000);
    SystemClock_SetWall(kWallStart);
    ASSERT_TRUE(Pump([&] { return !Self()->inFlight; }, &server));
    EXPECT_EQ(100, D("TimeToStart"));
    // Disposed while a request runs: the late answer finds no block.
    Run(t + 70, 1);
    ASSERT_EQ(1, Self()->inFlight);
    Unload(logic);
    logic = nullptr;
    SystemClock_Advance(Logics_ZYTBokning_TIMEOUT_MS + 1000);
    for (int i = 0; i < 50; i++) StateMachineWorker_Work(nullptr);
}

TEST_F(ZYTBokningTest, NoUuidOrRefusedAddressMakesNoRequest)
{
    ASSERT_NE(nullptr, MakeFor(nullptr, "", 9));
    Run(kMono + 2, 1);
    EXPECT_EQ(0, Self()->inFlight);
    EXPECT_EQ(1, CountLines("WRN ZYTBokning Warning! No Schedule-UUID set for Logics_ZYTBokning!"));
    EXPECT_EQ(kMono + 62, Self()->nextRequest);

    // An address that the client refuses is tried again after 10 s.
    ASSERT_NE(nullptr, Make(LogicBlockType_ZYTBokning, R"({"Address": "bad host", "UUID": "x"})"));
    Run(kMono + 2, 1);
    EXPECT_EQ(0, Self()->inFlight);
    EXPECT_EQ(kMono + 12, Self()->nextRequest);
}

}  // namespace
