// The forecast poller: the exact request, the figures of an answer, the interval's clamp, the
// next poll, freshness, the error flag, the service "Weather", and one fetch from nginx.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Spotprice/SpotpriceTestSupport.h"
#include "Libs/Weather/Weather.h"
#include "Libs/Weather/WeatherService.h"

using namespace spottest;

namespace {

constexpr const char* kNames =
    "temperature_2m,apparent_temperature,relative_humidity_2m,pressure_msl,rain,snowfall,wind_speed_10m,"
    "wind_direction_10m,visibility,cloud_cover,uv_index,precipitation_probability";

std::string Query(const char* lat, const char* lon, const char* zone)
{
    return std::string("/v1/forecast?latitude=") + lat + "&longitude=" + lon + "&current=" + kNames + "&hourly=" +
           kNames + "&forecast_days=1&timezone=" + zone + "&timeformat=unixtime&wind_speed_unit=ms";
}

// An answer as the service gives it: every name current and hourly, with the changes given.
std::string Answer(uint64_t time, const char* interval = "900", const char* temperatureHourly = "[1, 2, 3]",
                   bool temperatureNow = true)
{
    std::string current = "{\"time\": " + std::to_string(time) + ", \"interval\": " + interval;
    std::string hourly = "{\"time\": [1, 2, 3]";
    for (int i = 0; i < Weather_VARIABLE_COUNT + 1; i++) {
        const char* name = i < Weather_VARIABLE_COUNT ? Weather_TypeVariable[i] : Weather_PROBABILITY;
        if (i || temperatureNow) current += std::string(", \"") + name + "\": " + std::to_string(10 * i + 5);
        hourly += std::string(", \"") + name + "\": " +
                  (i ? "[" + std::to_string(i) + ", " + std::to_string(3 * i) + ", null]" : temperatureHourly);
    }
    return "{\"latitude\": 59.33, \"current\": " + current + "}, \"hourly\": " + hourly + "}}";
}

class WeatherTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        SystemClock_SetWall(kNow * 1000);
        config_ = json_pack("{s:{s:f, s:f}, s:{s:s}}", "location", "lat", 59.3293, "lon", 18.0686, "timezone",
                            "region", "Europe/Stockholm");
        g_TuloCore.config = config_;
    }
    void TearDown() override
    {
        while (g_Weather) Weather_DisposeGlobal(g_Weather->subscribers.first->item);
        for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
        g_TuloCore.config = nullptr;
        json_decref(config_);
        Args_Dispose();
        PointModelTest::TearDown();
    }
    int Parse(const std::string& body) { return Weather_Parse(g_Weather, body.c_str(), (uint32_t)body.size()); }

    static constexpr uint64_t kNow = 1768478400;  // 2026-01-15 12:00 UTC, seconds
    json_t* config_ = nullptr;
    int subscriber_ = 0;
};

TEST_F(WeatherTest, TheQueryCarriesTheLocationAndAnEncodedTimeZone)
{
    struct Case {
        const char* region;
        const char* sent;
    };
    const std::string long63(63, 'a'), long64(64, 'a');
    const Case cases[] = {
        {"Europe/Stockholm", "Europe/Stockholm"},
        {"Etc/GMT+1", "Etc/GMT%2B1"},
        {"America/Port-au-Prince", "America/Port-au-Prince"},
        {"Europe/Stock holm", "auto"},
        {"Europe/Stockholm&x=1", "auto"},
        {"", "auto"},
        {nullptr, "auto"},
        {long63.c_str(), long63.c_str()},
        {long64.c_str(), "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region ? c.region : "null");
        char out[1100];
        int n = Weather_BuildQuery(out, sizeof out, 59.3293, 18.0686, c.region);
        EXPECT_EQ(Query("59.3293", "18.0686", c.sent), out);
        EXPECT_EQ((int)strlen(out), n);
    }
    char out[1100];
    Weather_BuildQuery(out, sizeof out, -33.86786, -151.2, "auto");
    EXPECT_EQ(Query("-33.8679", "-151.2000", "auto"), out);
    EXPECT_EQ(-1, Weather_BuildQuery(out, 100, 1, 1, "auto"));
}

TEST_F(WeatherTest, AnAnswerGivesCurrentValuesAndTheDaysHourlyFigures)
{
    ASSERT_EQ(0, Weather_InitializeGlobal(&subscriber_));
    float f = -1;
    EXPECT_EQ(WeatherResult_notAvailable, Weather_GetValue(0, 0, &f));
    EXPECT_EQ(-1.0f, f);
    // A text among the hourly temperatures is skipped; the current temperature is missing.
    ASSERT_EQ(0, Parse(Answer(kNow - 300, "900", "[1, \"n/a\", 3]", false)));
    EXPECT_EQ(WeatherResult_notAvailable, Weather_GetValue(WeatherVariable_temperature_2m, WeatherStatistic_current, &f));
    struct Case {
        unsigned variable, statistic;
        float value;
    };
    const Case cases[] = {
        {0, WeatherStatistic_max, 3}, {0, WeatherStatistic_min, 1}, {0, WeatherStatistic_avg, 2},
        {0, WeatherStatistic_sum, 4}, {10, WeatherStatistic_current, 105}, {10, WeatherStatistic_max, 30},
        {10, WeatherStatistic_sum, 40}, {3, WeatherStatistic_avg, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.variable << "/" << c.statistic);
        EXPECT_EQ(WeatherResult_fresh, Weather_GetValue(c.variable, c.statistic, &f));
        EXPECT_FLOAT_EQ(c.value, f);
    }
    // The probability's sum is its maximum.
    float max = 0, sum = 0;
    EXPECT_EQ(0, Weather_GetProbability(WeatherStatistic_max, &max));
    EXPECT_EQ(0, Weather_GetProbability(WeatherStatistic_sum, &sum));
    EXPECT_FLOAT_EQ(33.0f, max);
    EXPECT_EQ(max, sum);
    EXPECT_EQ(0, Weather_GetProbability(WeatherStatistic_current, nullptr));
    EXPECT_EQ(WeatherResult_badIndex, Weather_GetValue(11, 0, &f));
    EXPECT_EQ(WeatherResult_badIndex, Weather_GetValue(0, 5, &f));
    EXPECT_EQ(WeatherResult_badIndex, Weather_GetProbability(5, &f));
    EXPECT_EQ(kNow - 300, Weather_GetTime());
    EXPECT_EQ(0, Weather_HasError());

    // Freshness ends 2 x interval + 60 s after the forecast time; the figures stay.
    SystemClock_SetWall((kNow - 300 + 2 * 900 + 60) * 1000);
    EXPECT_EQ(1, Weather_IsFresh());
    SystemClock_SetWall((kNow - 300 + 2 * 900 + 61) * 1000);
    EXPECT_EQ(0, Weather_IsFresh());
    EXPECT_EQ(WeatherResult_stale, Weather_GetValue(0, WeatherStatistic_max, &f));
    EXPECT_FLOAT_EQ(3.0f, f);
}

// Figures past the float range would be kept as infinities: they are refused like texts, with one
// line per answer that counts them.
TEST_F(WeatherTest, FiguresAFloatCannotHoldAreRefused)
{
    ASSERT_EQ(0, Weather_InitializeGlobal(&subscriber_));
    struct Case {
        const char* hourly;  // the temperatures
        int valid;           // max, min, sum valid
        float max, min, sum;
        int refused;
    };
    const Case cases[] = {
        {"[1, 1e39, 3]", 1, 3, 1, 4, 1},
        {"[1.5e300, -1.5e300]", 0, 0, 0, 0, 2},
        {"[3e38, 3e38]", 1, 3e38f, 3e38f, NAN, 0},  // each holds; their sum does not
        {"[-2.5, 3.4e38]", 1, 3.4e38f, -2.5f, 3.4e38f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hourly);
        g_LogLines.clear();
        ASSERT_EQ(0, Parse(Answer(kNow, "900", c.hourly)));
        float f = 0;
        const std::pair<int, float> figures[] = {
            {WeatherStatistic_max, c.max}, {WeatherStatistic_min, c.min}, {WeatherStatistic_sum, c.sum}};
        for (auto [statistic, value] : figures) {
            SCOPED_TRACE(statistic);
            bool valid = c.valid && !std::isnan(value);
            EXPECT_EQ(valid ? WeatherResult_fresh : WeatherResult_notAvailable,
                      Weather_GetValue(WeatherVariable_temperature_2m, statistic, &f));
            if (valid) {
                EXPECT_FLOAT_EQ(value, f);
            }
        }
        EXPECT_EQ(c.refused ? 1 : 0, LogCount("Weather_Parse: " + std::to_string(c.refused) +
                                              " figure(s) that are no finite float refused"));
    }
    // A current figure likewise.
    std::string answer = Answer(kNow);
    const std::string five = "\"temperature_2m\": 5,";
    answer.replace(answer.find(five), five.size(), "\"temperature_2m\": 1e39,");
    g_LogLines.clear();
    ASSERT_EQ(0, Parse(answer));
    float f = 0;
    EXPECT_EQ(WeatherResult_notAvailable, Weather_GetValue(WeatherVariable_temperature_2m, WeatherStatistic_current, &f));
    EXPECT_EQ(1, LogCount("Weather_Parse: 1 figure(s) that are no finite float refused"));
}

TEST_F(WeatherTest, TheIntervalIsClampedAndBrokenAnswersChangeNothing)
{
    ASSERT_EQ(0, Weather_InitializeGlobal(&subscriber_));
    EXPECT_EQ(900u, Weather_GetInterval());
    struct Case {
        const char* interval;
        uint64_t taken;
    };
    const Case cases[] = {{"10", 60}, {"7200", 3600}, {"600", 600}, {"\"x\"", 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        ASSERT_EQ(0, Parse(Answer(kNow, c.interval)));
        EXPECT_EQ(c.taken, Weather_GetInterval());
    }
    struct Broken {
        std::string body;
        int result;
        const char* logged;
    };
    const Broken broken[] = {
        {"<html>", -1, nullptr},
        {"{\"current\": {\"time\": 5}}", -2, "Weather_Parse: Response is missing 'current'/'hourly'"},
        {"{\"current\": {\"time\": 0}, \"hourly\": {}}", -3, "Weather_Parse: Response is missing 'current/time'"},
        {"{\"current\": {}, \"hourly\": {}}", -3, "Weather_Parse: Response is missing 'current/time'"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.body);
        g_LogLines.clear();
        EXPECT_EQ(b.result, Parse(b.body));
        if (b.logged) {
            EXPECT_EQ(1, LogCount(b.logged));
        }
        EXPECT_EQ(kNow, Weather_GetTime());
        EXPECT_EQ(900u, Weather_GetInterval());
    }
}

TEST(WeatherNextPoll, FollowsTheForecastsNextUpdate)
{
    constexpr uint64_t now = 1768478400;
    struct Case {
        uint64_t forecast, interval, delay;
    };
    const Case cases[] = {
        {now - 300, 900, 615},   // 15 s after the next quarter hour
        {now - 900, 900, 60},    // overdue: in a minute
        {now - 5000, 900, 60},
        {now, 900, 915},
        {now + 10000, 900, 1800},  // a forecast time ahead of the clock: at most 2 x interval
        {now, 60, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.forecast << " " << c.interval);
        EXPECT_EQ(c.delay, Weather_NextPollDelay(c.forecast, c.interval, now));
    }
}

TEST_F(WeatherTest, WithoutPollerTheGettersSaySo)
{
    float f = 7;
    EXPECT_EQ(WeatherResult_noPoller, Weather_GetValue(0, 0, &f));
    EXPECT_EQ(WeatherResult_noPoller, Weather_GetProbability(0, &f));
    EXPECT_EQ(7.0f, f);
    EXPECT_EQ(0u, Weather_GetTime());
    EXPECT_EQ(900u, Weather_GetInterval());
    EXPECT_EQ(0, Weather_HasError());
    EXPECT_EQ(0, Weather_IsFresh());
    EXPECT_EQ(-1, Weather_InitializeGlobal(nullptr));
    ASSERT_EQ(0, Weather_InitializeGlobal(&subscriber_));
    ASSERT_EQ(0, Weather_InitializeGlobal(&subscriber_));
    Weather_DisposeGlobal(&subscriber_);
    EXPECT_NE(nullptr, g_Weather);
    Weather_DisposeGlobal(&subscriber_);
    EXPECT_EQ(nullptr, g_Weather);
}

TEST_F(WeatherTest, NoLocationOrAnUnsetClockSetTheErrorWithoutARequest)
{
    // Nothing listens there: a request that slipped through would fail, not leave the machine.
    Args_Add(Weather_ARG_URL, ("http://127.0.0.1:" + std::to_string(FreeLoopbackPort(SOCK_STREAM))).c_str());
    json_object_set_new(json_object_get(config_, "location"), "lon", json_real(0));
    ASSERT_EQ(0, Weather_InitializeGlobal(&subscriber_));
    SystemClock_Advance(91000);
    for (int i = 0; i < 8; i++) StateMachineWorker_Work(nullptr);
    EXPECT_EQ(1, LogCount("Weather_Work: No valid location (lat/lon) in config"));
    EXPECT_EQ(1, Weather_HasError());
    EXPECT_EQ(0, g_Weather->fetchInFlight);

    g_Weather->error = 0;
    SystemClock_SetWall(1000);
    for (int poll = 1; poll <= 10; poll++) {
        SystemClock_Advance(61000);
        for (int i = 0; i < 8; i++) StateMachineWorker_Work(nullptr);
        EXPECT_EQ(poll >= 10, Weather_HasError()) << poll;
    }
    EXPECT_EQ(10, g_Weather->implausibleClockCount);
}

class WeatherFetchTest : public WithNginx<WeatherTest> {
protected:
    void SetUp() override
    {
        WithNginx::SetUp();
        ASSERT_EQ(0, system(("mkdir -p " + server_->Www("/v1")).c_str()));
        Args_Add(Weather_ARG_URL, server_->BaseUrl().c_str());
    }
};

TEST_F(WeatherFetchTest, TheServiceKeepsThePollerThatFetchesTheForecast)
{
    // The forecast is 300 s old when it arrives (after the first delay of at most 90 s).
    ASSERT_TRUE(WriteFileText(server_->Www("/v1/forecast"), Answer(kNow + 91 - 300)));
    json_object_set_new(json_object_get(config_, "timezone"), "region", json_string("Etc/GMT+1"));
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, WeatherService_Initialize());
    Service* service = nullptr;
    ASSERT_EQ(0, Services_Get(WeatherService_UUID, &service));
    EXPECT_EQ(0, service->enabled);
    EXPECT_EQ(1, service->Work(service->user, 0));
    ASSERT_EQ(0, service->Start(service->user));
    ASSERT_NE(nullptr, g_Weather);

    SystemClock_Advance(91000);  // past the random first delay
    ASSERT_TRUE(httppeers::Pump([&] { return Weather_GetTime() != 0; }));
    EXPECT_TRUE(server_->Await("GET " + Query("59.3293", "18.0686", "Etc/GMT%2B1") + " HTTP/1.1", 1));
    float f = 0;
    EXPECT_EQ(WeatherResult_fresh, Weather_GetValue(WeatherVariable_uv_index, WeatherStatistic_current, &f));
    EXPECT_FLOAT_EQ(105.0f, f);
    // The answer set the next poll: 15 s after the forecast's next quarter hour.
    EXPECT_EQ(SystemMonotonicMS(nullptr) + 615000, g_Weather->pollingTask->resumeAt);

    // A server error: the flag, and another try in a minute.
    ASSERT_EQ(0, remove(server_->Www("/v1/forecast").c_str()));
    SystemClock_Advance(616000);
    ASSERT_TRUE(httppeers::Pump([&] { return Weather_HasError() == 1; }));
    EXPECT_EQ(1, LogCount("Weather_Callback: Fetch failed: Not Found"));
    EXPECT_EQ(SystemMonotonicMS(nullptr) + 60000, g_Weather->pollingTask->resumeAt);

    WeatherService_Dispose();
    EXPECT_EQ(nullptr, g_Weather);
    EXPECT_EQ(1, Services_Get(WeatherService_UUID, &service));
    Services_DisposeGlobal();
}

}  // namespace
