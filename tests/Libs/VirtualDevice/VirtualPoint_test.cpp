#include "Libs/VirtualDevice/VirtualPoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/uuid.h"
#include "support/PointModelFixture.h"

class VirtualPointTest : public PointModelTest {};

TEST_F(VirtualPointTest, OwnerReadsTakeOverPendingValuesAndWritesLeavePendingAlone)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "In", "type": 7, "value": "I32(3)"}])J");
    VirtualPoint* p = Point(d, "In");
    ComValue v;
    // The first read after creation commits even though nothing arrived.
    EXPECT_EQ(0, VirtualPoint_GetValue(p, &v));
    EXPECT_EQ("I32(3)", Text(v));
    EXPECT_EQ(1, VirtualPoint_GetValue(p, &v));

    ComValue four = Value("I32(4)");
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, &four));
    EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &four));
    EXPECT_EQ(0, VirtualPoint_PeekValue(p, &v));
    EXPECT_EQ("I32(3)", Text(v)) << "a received value waits for the owner";
    EXPECT_EQ(0, VirtualPoint_GetValue(p, &v));
    EXPECT_EQ("I32(4)", Text(v));

    p->transmitNow = p->updateNow = 0;
    EXPECT_EQ(1, VirtualPoint_SetValue(p, &four));
    EXPECT_EQ(0, p->transmitNow + p->updateNow) << "an unchanged write sets no flag";
    ComValue nine = Value("I32(9)");
    EXPECT_EQ(0, VirtualPoint_SetValue(p, &nine));
    EXPECT_EQ(1, p->transmitNow);
    EXPECT_EQ(1, p->updateNow);
    EXPECT_EQ("I32(4)", Text(p->pending));
    EXPECT_EQ(-1, VirtualPoint_SetValue(p, nullptr));
    EXPECT_EQ(-1, VirtualPoint_PeekValue(p, nullptr));
}

TEST_F(VirtualPointTest, DescriptionIsReadWithItsDefaults)
{
    struct Case {
        const char* description;
        const char* name;
        uint32_t direction;
        const char* value;
        const char* unit;
    };
    const Case cases[] = {
        {R"J({"name": "A", "type": 11, "value": "DOUBLE(2.5)", "unit": "C"})J", "A", 0, "DOUBLE(2.5000)", "C"},
        // A value text of another type gives a zero of the declared type.
        {R"J({"name": "B", "type": 11, "value": "I32(7)", "direction": 1})J", "B", 1, "DOUBLE(0.0000)", ""},
        {R"J({"name": "C", "type": 99, "value": "I32(7)", "direction": 5})J", "C", 0, "NONE()", ""},
        {R"J({"name": "D", "type": 9, "value": "BOOL(True)"})J", "D", 0, "BOOL(True)", ""},
        {R"J({"type": 7})J", "No name!", 0, "I32(0)", ""},
    };
    VirtualDevice* d = NewDevice(kDev);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        VirtualPoint* p = nullptr;
        ASSERT_EQ(0, VirtualPoint_InitializePtr(d, json_loads(c.description, 0, nullptr), nullptr, nullptr, &p));
        EXPECT_STREQ(c.name, p->name);
        EXPECT_EQ(c.direction, p->direction);
        EXPECT_EQ(c.value, Text(p->value));
        EXPECT_EQ(c.value, Text(p->pending));
        EXPECT_STREQ(c.unit, p->unit);
        EXPECT_TRUE(json_is_object(p->settings));
        VirtualPoint_DisposePtr(&p);
        EXPECT_EQ(nullptr, p);
    }
    EXPECT_EQ(-1, VirtualDevice_CreatePoint(d, json_loads(R"J({"type": 7})J", 0, nullptr), nullptr));
}

TEST_F(VirtualPointTest, ReceivedValuesAreConvertedIntoThePointsTypeOrRefused)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "D", "type": 11}, {"name": "S", "type": 12}])J");
    VirtualPoint* dbl = Point(d, "D");
    struct Case {
        const char* value;
        int result;
        const char* pending;
    };
    const Case cases[] = {
        {"I32(1)", 0, "DOUBLE(1.0000)"},
        {"I32(1)", 1, "DOUBLE(1.0000)"},   // the same number again changes nothing
        {"FLOAT(2.50)", 0, "DOUBLE(2.5000)"},
        {"STRING(x)", -1, "DOUBLE(2.5000)"},
        {"BOOL(True)", -1, "DOUBLE(2.5000)"},
        {"DOUBLE(3.0)", 0, "DOUBLE(3.0000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ComValue v = Value(c.value);
        EXPECT_EQ(c.result, VirtualPoint_ReceivedValue(dbl, &v));
        EXPECT_EQ(c.pending, Text(dbl->pending));
    }
    EXPECT_EQ(-1, VirtualPoint_ReceivedValue(dbl, nullptr));
    EXPECT_EQ(1, LogCount("Non-pulse virtual point cannot receive NULL value"));

    ComValue number = Value("I32(5)");
    EXPECT_EQ(-1, VirtualPoint_ReceivedValue(Point(d, "S"), &number));
    dbl->dirtyLevel = 0;
    ComValue seven = Value("DOUBLE(7.0)");
    EXPECT_EQ(0, VirtualPoint_WriteValue(dbl, &seven));
    EXPECT_EQ(VirtualDirtyLevel_written, dbl->dirtyLevel);
    EXPECT_EQ(1, VirtualPoint_WriteValue(dbl, &seven));
}

TEST_F(VirtualPointTest, DirtyLevelOnlyRisesUntilTheFileIsWritten)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1}])J");
    VirtualPoint* p = Point(d, "O");
    json_t* s = json_pack("{s:i}", "k", 1);
    EXPECT_EQ(0, VirtualPoint_SetSettings(p, s));
    json_decref(s);
    ComValue v = Value("I32(2)");
    EXPECT_EQ(0, VirtualPoint_SetValue(p, &v));
    EXPECT_EQ(VirtualDirtyLevel_settings, p->dirtyLevel) << "a later value change must not delay the settings";
    Pass();
    EXPECT_EQ(0, p->dirtyLevel) << "levels 3 to 5 are written in the same turn";
    EXPECT_NE(std::string::npos, ReadFileText(root_.file(std::string("virtual/") + kDev + ".TEST")).find("\"k\": 1"));

    json_t* array = json_array();
    EXPECT_EQ(-2, VirtualPoint_SetSettings(p, array));
    json_decref(array);
    EXPECT_EQ(-1, VirtualPoint_SetSettings(nullptr, nullptr));
    EXPECT_EQ(0, VirtualPoint_SetSettings(p, nullptr));
    EXPECT_EQ(0u, json_object_size(VirtualPoint_GetSettings(p)));
}

TEST_F(VirtualPointTest, PulseStartsOnAnEdgeToThePulseValueAndEndsAfter250MsOfTheMonotonicClock)
{
    VirtualDevice* d = NewDevice(kDev, R"J([
        {"name": "P", "type": 9, "direction": 1, "pulse": "BOOL(True)", "default": "BOOL(False)"},
        {"name": "Q", "type": 9, "direction": 1, "pulse": "BOOL(True)"}])J");
    VirtualPoint* p = Point(d, "P");
    ComValue on = Value("BOOL(True)"), off = Value("BOOL(False)");
    EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &on)) << "the last input starts as the pulse value";
    EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &off));
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, &on));
    EXPECT_EQ("BOOL(True)", Text(p->pending));
    EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &on)) << "no edge";

    // A step of the wall clock neither stretches nor drops the pulse.
    SystemClock_SetWall(kWallStart - 3600000);
    Pass(249);
    EXPECT_EQ("BOOL(True)", Text(p->pending));
    Pass(1);
    EXPECT_EQ("BOOL(False)", Text(p->pending));
    EXPECT_EQ(0u, p->pulseEnd);

    EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, nullptr)) << "null always pulses";
    EXPECT_EQ("BOOL(True)", Text(p->pending));

    // Without a default the pulse falls back to a zero of the point's type.
    VirtualPoint* q = Point(d, "Q");
    EXPECT_EQ(0, VirtualPoint_ReceivedValue(q, nullptr));
    Pass(250);
    EXPECT_EQ("BOOL(False)", Text(q->pending));
    ComValue v;
    VirtualPoint_GetValue(q, &v);
    EXPECT_EQ(ComValue_Type_BOOL, v.type);
}

TEST_F(VirtualPointTest, ConnectionsHoldSixteenExactTexts)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1}])J");
    VirtualPoint* p = Point(d, "O");
    std::vector<std::string> texts;
    for (int i = 0; i < 17; i++) texts.push_back(Destination(kDev2, ("P" + std::to_string(i)).c_str()));
    for (int i = 0; i < 16; i++) ASSERT_EQ(0, VirtualPoint_Connect(p, texts[i].c_str())) << i;
    EXPECT_EQ(-1, VirtualPoint_Connect(p, texts[16].c_str()));
    EXPECT_EQ(1, VirtualPoint_Connect(p, texts[3].c_str()));
    EXPECT_EQ(1, VirtualPoint_IsConnected(p, nullptr));
    EXPECT_EQ(0, VirtualPoint_IsConnected(p, Destination(kDev2, "P").c_str()));
    EXPECT_EQ(1, VirtualPoint_Disconnect(p, Destination(kDev2, "P").c_str()));
    for (int i = 0; i < 16; i++) ASSERT_EQ(0, VirtualPoint_Disconnect(p, texts[i].c_str())) << i;
    EXPECT_EQ(0, p->connected);
    EXPECT_EQ(0, VirtualPoint_IsConnected(p, nullptr));
}

TEST_F(VirtualPointTest, InputsPollTheirConnectionsEverySecondAndIgnoreOtherValues)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1},
                                          {"name": "In", "type": 7}])J");
    VirtualPoint* out = Point(d, "O");
    VirtualPoint* in = Point(d, "In");
    ASSERT_EQ(0, VirtualPoint_Connect(in, Destination(kDev, "O").c_str()));
    Pass();  // the poll period starts
    ComValue five = Value("I32(5)");
    EXPECT_EQ(2, VirtualPoint_ReceivedValue(in, &five)) << "a connected input is fed by its connections only";
    VirtualPoint_SetValue(out, &five);
    Pass(999);
    EXPECT_EQ("I32(0)", Text(in->pending));
    Pass(1);
    EXPECT_EQ("I32(5)", Text(in->pending));
    ComValue v;
    EXPECT_EQ(0, VirtualPoint_GetValue(in, &v));
    EXPECT_EQ("I32(5)", Text(v));

    // A source that does not exist is reported; one on another controller without a fresh value is not.
    ASSERT_EQ(0, VirtualPoint_Connect(in, Destination(kDev, "Missing").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(in, Destination(kDev2, "Remote").c_str()));
    g_LogLines.clear();
    Pass(1000);
    EXPECT_EQ(1, LogCount("VirtualDevice_ReceivePoint(" + std::string(kDev) + ".In) failed with error code: -2"));
    EXPECT_EQ(0, LogCount(kDev2));
}

// A connection to a point that does not exist is polled every second and pushed to every two
// seconds, but each line is written once a minute per point, with the count of those left out.
TEST_F(VirtualPointTest, MissingConnectionIsReportedOnceAMinuteWithACount)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1},
                                          {"name": "In", "type": 7}])J");
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "In"), Destination(kDev, "Missing").c_str()));
    ASSERT_EQ(0, VirtualPoint_Connect(Point(d, "O"), Destination(kDev, "Gone").c_str()));
    g_LogLines.clear();
    Pass();
    for (int i = 0; i < 1500; i++) Pass(100);  // 150 s
    const std::string poll = "VirtualDevice_ReceivePoint(" + std::string(kDev) + ".In) failed with error code: -2";
    const std::string push = "VirtualDevice_TransmitPoint(" + std::string(kDev) + ".O) to " + Destination(kDev, "Gone") +
                             " failed with error code: -4";
    EXPECT_EQ(3, LogCount(poll));
    EXPECT_EQ(1, LogCount(poll + " (from " + Destination(kDev, "Missing") + "; 0 more not logged)"));
    EXPECT_EQ(2, LogCount("; 59 more not logged)"));
    EXPECT_EQ(3, LogCount(push));
    EXPECT_EQ(2, LogCount(push + " (29 more not logged)"));
    // An input pushes to its connections too: its own line, counted apart.
    EXPECT_EQ(3, LogCount("VirtualDevice_TransmitPoint(" + std::string(kDev) + ".In) to "));
    EXPECT_EQ(9u, g_LogLines.size()) << "nothing else is logged for them";
}

TEST_F(VirtualPointTest, ChangesArePushedToConnectionsWithin50Ms)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 7, "direction": 1},
                                          {"name": "T", "type": 11, "direction": 1}])J");
    VirtualPoint* out = Point(d, "O");
    VirtualPoint* target = Point(d, "T");
    ASSERT_EQ(0, VirtualPoint_Connect(out, Destination(kDev, "T").c_str()));
    Pass();  // first push at once
    ComValue seven = Value("I32(7)");
    VirtualPoint_SetValue(out, &seven);
    Pass(49);
    EXPECT_EQ("DOUBLE(0.0000)", Text(target->pending));
    Pass(1);
    EXPECT_EQ("DOUBLE(7.0000)", Text(target->pending));

    // Unchanged values are pushed again every 2 s, so a lost push heals.
    ComValue zero = Value("DOUBLE(0.0)");
    VirtualPoint_ReceivedValue(target, &zero);
    Pass(1999);
    EXPECT_EQ("DOUBLE(0.0000)", Text(target->pending));
    Pass(1);
    EXPECT_EQ("DOUBLE(7.0000)", Text(target->pending));
}

TEST_F(VirtualPointTest, PointViewListsWhatTheCloudShows)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "P", "type": 9, "direction": 1, "unit": "x",
                                            "pulse": "BOOL(True)", "value": "BOOL(False)"}])J");
    VirtualPoint* p = Point(d, "P");
    VirtualPoint_Connect(p, Destination(kDev2, "A").c_str());
    json_t* view = VirtualPoint_GetData(p);
    char* text = json_dumps(view, JSON_COMPACT);
    EXPECT_EQ(std::string(R"J({"name":"P","direction":1,"type":9,"isPulse":true,"value":"BOOL(False)","unit":"x",)J"
                          R"J("settings":{},"connections":[")J") + kDev2 + R"J(.A"],"logUUID":null})J",
              text);
    free(text);
    json_decref(view);
}

TEST_F(VirtualPointTest, LoggedPointWritesItsSeriesFoundByTheUuidRule)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "L", "type": 11, "direction": 1, "unit": "kWh",
                                            "logInterval": 60000}])J");
    VirtualPoint* p = Point(d, "L");
    uuid expected;
    uuid_GenerateHash(&expected, (std::string("cdb-") + kDev + "-L").c_str());
    ASSERT_NE(nullptr, p->logSeries);
    EXPECT_STREQ(expected.text, p->logUuid.text);
    TimeSeries* series = nullptr;
    ASSERT_EQ(0, TimeSeriesRegistry_Find(expected.text, &series));
    EXPECT_EQ(60000u, series->interval);
    EXPECT_STREQ("kWh", series->unit);

    ComValue v = Value("DOUBLE(1.5)");
    VirtualPoint_SetValue(p, &v);
    Pass();
    uint64_t boundary = (kWallStart / 60000 + 1) * 60000;
    SystemClock_Advance(boundary - SystemTimeMS(nullptr));
    Pass();
    Pass(60000);  // unchanged values are written at every interval too
    for (uint64_t t : {boundary, boundary + 60000}) {
        ComValue got;
        uint64_t at = t;
        ASSERT_EQ(0, TimeSeries_GetValue(series, &at, &got, 0)) << t;
        EXPECT_EQ("DOUBLE(1.5000)", Text(got));
    }
    json_t* view = VirtualPoint_GetData(p);
    EXPECT_STREQ(expected.text, json_string_value(json_object_get(view, "logUUID")));
    json_decref(view);
}

namespace {
// The sample of a series at a slot time, as text; "" when there is none.
std::string SampleAt(TimeSeries* series, uint64_t t)
{
    ComValue got;
    if (TimeSeries_GetValue(series, &t, &got, 0) != 0) return "";
    return ComValue_ToString(&got);
}
}  // namespace

// A point starts its log only once the wall clock is set: a series begun at a 1970 clock would
// refuse every sample after the clock is set.
TEST_F(VirtualPointTest, LogStartsOnceTheWallClockIsSet)
{
    g_SystemTimeMS_IsSet = 0;
    SystemClock_SetWall(10000);
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "L", "type": 11, "direction": 1, "logInterval": 60000,
                                            "value": "DOUBLE(2.5)"}])J");
    VirtualPoint* p = Point(d, "L");
    Pass(60000);
    EXPECT_EQ(nullptr, p->logSeries);
    TimeSeries* series = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Find(p->logUuid.text, &series)) << "nothing was made on the unset clock";

    uint64_t set = kWallStart;
    ASSERT_EQ(0, SetSystemTimeMS(&set));
    Pass();
    ASSERT_NE(nullptr, p->logSeries);
    EXPECT_EQ(kWallStart / 60000 * 60000, p->logSeries->start);
    uint64_t boundary = (kWallStart / 60000 + 1) * 60000;
    Pass(boundary - kWallStart);
    EXPECT_EQ("DOUBLE(2.5000)", SampleAt(p->logSeries, boundary));
    EXPECT_EQ(0, LogCount("refused"));
}

// The next sample follows a step of the wall clock to the boundary of the clock as it now stands.
TEST_F(VirtualPointTest, LogFollowsAStepOfTheWallClock)
{
    const uint64_t hour = 3600000;
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "L", "type": 11, "direction": 1, "logInterval": 3600000,
                                            "value": "DOUBLE(1.0)"}])J");
    VirtualPoint* p = Point(d, "L");
    ASSERT_NE(nullptr, p->logSeries);
    uint64_t boundary = (kWallStart / hour + 1) * hour;
    Pass();
    Pass(boundary - kWallStart);
    EXPECT_EQ("DOUBLE(1.0000)", SampleAt(p->logSeries, boundary));

    // Forward by 40 minutes: the next boundary is 20 minutes away, not an hour.
    SystemClock_SetWall(SystemTimeMS(nullptr) + 40 * 60000);
    Pass();
    Pass(20 * 60000 - 1);
    EXPECT_EQ("", SampleAt(p->logSeries, boundary + hour));
    Pass(1);
    EXPECT_EQ("DOUBLE(1.0000)", SampleAt(p->logSeries, boundary + hour));

    // Back by half an hour: the boundary just logged comes again in 30 minutes, not in an hour.
    ComValue two = Value("DOUBLE(2.0)");
    VirtualPoint_SetValue(p, &two);
    SystemClock_SetWall(SystemTimeMS(nullptr) - 30 * 60000);
    Pass();
    Pass(30 * 60000);
    EXPECT_EQ("DOUBLE(2.0000)", SampleAt(p->logSeries, boundary + hour));
}

TEST_F(VirtualPointTest, LogSeriesOfAnotherTypeIsReportedOnce)
{
    uuid id;
    uuid_GenerateHash(&id, (std::string("cdb-") + kDev + "-L").c_str());
    TimeSeries* series = nullptr;
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(id.text, 1, &series));
    ASSERT_EQ(0, TimeSeries_Create(series, 0, 60000, ComValue_Type_STRING));
    ASSERT_EQ(0, TimeSeriesRegistry_Release(id.text, 1));

    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "L", "type": 7, "direction": 1, "logInterval": 60000}])J");
    ASSERT_NE(nullptr, Point(d, "L")->logSeries);
    EXPECT_EQ(1, LogCount("has type 12 and interval 60000 ms"));
    for (int i = 0; i < 4; i++) Pass(60000);
    EXPECT_EQ(1, LogCount("TimeSeries_SetValue failed"));
}

// Twenty points logging every second share each boundary: a pass writes at most its share of
// them, the rest follow in the next passes, and every sample lands in the slot of its boundary,
// also one that waited until the next boundary had passed.
TEST_F(VirtualPointTest, ASharedLogBoundaryIsSpreadOverPassesAndNoSlotIsSkipped)
{
    constexpr int kPoints = 20;
    std::string points = "[";
    for (int i = 0; i < kPoints; i++)
        points += std::string(i ? "," : "") + R"J({"name": "L)J" + std::to_string(i) +
                  R"J(", "type": 11, "direction": 1, "logInterval": 1000, "value": "DOUBLE()J" + std::to_string(i) + ")\"}";
    VirtualDevice* d = NewDevice(kDev, (points + "]").c_str());
    std::vector<TimeSeries*> series;
    for (int i = 0; i < kPoints; i++) series.push_back(Point(d, ("L" + std::to_string(i)).c_str())->logSeries);
    auto written = [&](uint64_t slot) {
        int n = 0;
        for (int i = 0; i < kPoints; i++) {
            std::string s = SampleAt(series[i], slot);
            n += !s.empty();
            if (!s.empty()) {
                EXPECT_EQ("DOUBLE(" + std::to_string(i) + ".0000)", s) << i;
            }
        }
        return n;
    };
    Pass();
    const uint64_t boundary = (SystemTimeMS(nullptr) / 1000 + 1) * 1000;
    Pass(boundary - SystemTimeMS(nullptr));
    EXPECT_EQ(VirtualManager_LOG_TURNS_PER_PASS, written(boundary));
    Pass(3);
    EXPECT_EQ(2 * VirtualManager_LOG_TURNS_PER_PASS, written(boundary));
    Pass(3);
    EXPECT_EQ(kPoints, written(boundary));

    // Passes so rare that the second half of one boundary is written after the next one.
    Pass(1000);
    EXPECT_EQ(VirtualManager_LOG_TURNS_PER_PASS, written(boundary + 1000));
    Pass(1000);
    for (int i = 0; i < 12; i++) Pass(100);
    for (uint64_t slot : {boundary + 1000, boundary + 2000, boundary + 3000}) EXPECT_EQ(kPoints, written(slot)) << slot;
    EXPECT_EQ(0, written(boundary - 1000));

    // One pass a boundary cannot keep up with twenty points: the oldest samples go first, so
    // that the points late in the list are served as often as the first ones.
    const uint64_t from = (SystemTimeMS(nullptr) / 1000 + 1) * 1000;
    Pass(from - SystemTimeMS(nullptr));
    for (int i = 0; i < 10; i++) Pass(1000);
    for (int i = 0; i < kPoints; i++) {
        int n = 0;
        for (uint64_t slot = from; slot <= from + 10000; slot += 1000) n += !SampleAt(series[i], slot).empty();
        EXPECT_GE(n, 3) << i;
    }
    EXPECT_EQ(0, ErrorCount("TimeSeries_SetValue failed"));
}

// A point with nothing due is not worked on until its first step is due, and everything that
// makes a step due earlier wakes it at once.
TEST_F(VirtualPointTest, AnIdlePointSleepsUntilItsFirstStepIsDue)
{
    VirtualDevice* d = NewDevice(kDev, R"J([{"name": "O", "type": 11, "direction": 1},
                                            {"name": "P", "type": 3, "direction": 0, "pulse": "BOOL(True)"}])J");
    VirtualPoint* o = Point(d, "O");
    VirtualPoint* p = Point(d, "P");
    Pass();
    const uint64_t now = SystemMonotonicMS(nullptr);
    EXPECT_EQ(now + VirtualPoint_RETRANSMIT_MS, o->wakeAt);  // the push of an unchanged value
    EXPECT_EQ(now + VirtualPoint_POLL_MS, p->wakeAt);        // the poll period of an input
    Pass(VirtualPoint_POLL_MS - 1);
    EXPECT_EQ(now, p->lastPoll);
    Pass(1);
    EXPECT_EQ(now + VirtualPoint_POLL_MS, p->lastPoll);

    struct Case {
        const char* what;
        void (*wake)(VirtualPoint* o, VirtualPoint* p);
        bool pulse;
    };
    const Case cases[] = {
        {"owner write", [](VirtualPoint* o, VirtualPoint*) {
             ComValue v = ParsedComValue("DOUBLE(7.0)");
             VirtualPoint_SetValue(o, &v);
         }, false},
        {"connection", [](VirtualPoint* o, VirtualPoint*) { VirtualPoint_Connect(o, "00000000-0000-4000-8000-0000000000aa.y"); }, false},
        {"disconnection", [](VirtualPoint* o, VirtualPoint*) { VirtualPoint_Disconnect(o, "00000000-0000-4000-8000-0000000000aa.y"); }, false},
        {"pulse", [](VirtualPoint*, VirtualPoint* p) { VirtualPoint_ReceivedValue(p, nullptr); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pass(10);
        VirtualPoint* target = c.pulse ? p : o;
        ASSERT_GT(target->wakeAt, SystemMonotonicMS(nullptr));
        c.wake(o, p);
        EXPECT_EQ(0u, target->wakeAt);
    }
    // The pulse ends 250 ms after it began, on the pass that reaches its end.
    Pass(VirtualPoint_PULSE_MS - 1);
    EXPECT_NE(0u, p->pulseEnd);
    Pass(1);
    EXPECT_EQ(0u, p->pulseEnd);
}
