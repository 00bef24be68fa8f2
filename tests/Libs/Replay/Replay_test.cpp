// The "STRING(Replay)" session and the replay sessions on a started core, over a logged series.
#include "Libs/Replay/Replay.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../NLog/CoreSessionProbe.h"
#include "../TimeSeries/SampleValues.h"
#include "Libs/Args.h"
#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x99};
constexpr const char* kClient = "UUID(12345678-1234-4234-8234-123456789abc)";
constexpr const char* kStranger = "UUID(87654321-1234-4234-8234-123456789abc)";
constexpr const char* kSeries = "5b0e8a52-6d1c-4b53-9a55-0c3f0e1d2a01";
constexpr const char* kMissing = "5b0e8a52-6d1c-4b53-9a55-0c3f0e1d2a02";
constexpr uint64_t kStart = 1700000000000ull;  // a whole second
constexpr uint64_t kInterval = 1000;

// A raw message as it leaves the controller.
struct Sent {
    uint32_t type;
    std::string method;
    std::vector<uint8_t> body;
};

std::vector<uint8_t> Bytes(const Buffer& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

class ReplayTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        UseLoopbackNetwork();
        TuloCore_Init(kMac);
        ASSERT_EQ(0, TimeSeriesRegistry_Initialize());
        ASSERT_EQ(0, Replay_Initialize());
        EXPECT_EQ(1, Replay_Initialize());
        ASSERT_NE(nullptr, g_Replay->session);
        ComValue_Parse(kClient, &client_);
    }
    void TearDown() override
    {
        Replay_Dispose();
        TimeSeriesRegistry_Dispose();
        TuloCore_Dispose();
        Args_Dispose();
        DrivenClockTest::TearDown();
    }

    // A DOUBLE series of unit "kWh" with samples at the given slots (value = slot).
    static void Log(const char* id, std::initializer_list<uint32_t> slots)
    {
        TimeSeries* ts = nullptr;
        ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(id, 1, &ts));
        ASSERT_EQ(0, TimeSeries_Create(ts, kStart, kInterval, ComValue_Type_DOUBLE));
        ASSERT_EQ(0, TimeSeries_SetUnit(ts, "kWh"));
        for (uint32_t s : slots) {
            uint64_t t = kStart + s * kInterval;
            ComValue v = Double(s);
            ASSERT_EQ(TimeSeriesSetResult_written, TimeSeries_SetValue(ts, &t, &v, 0));
        }
        ASSERT_EQ(0, TimeSeriesRegistry_Release(id, 1));
    }

    static int Ask(const char* method, const char* body, std::string* data, bool decrypted = true)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&m, method);
        ComValue_Parse(kClient, &m.src);
        m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
        json_t* in = body ? json_loads(body, 0, nullptr) : nullptr;
        json_t* out = nullptr;
        int r = Replay_MessageReceived(g_Replay, &m, in, &out, 0);
        *data = out ? CoreSession_Text(out) : "";
        json_decref(out);
        json_decref(in);
        ComMessage_Dispose(&m);
        return r;
    }

    ReplaySession* Open()
    {
        ReplaySession* s = Replay_NewSession(&client_);
        EXPECT_NE(nullptr, s);
        return s;
    }

    // A raw Request to the session, as the session layer hands it over.
    static int Raw(ReplaySession* s, const char* method, const std::vector<uint8_t>& body, uint64_t now,
                   const char* from = kClient, bool decrypted = true)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComMessage_SetMethodString(&m, method);
        ComValue_Parse(from, &m.src);
        m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
        Buffer_AddBuffer(&m.body, body.data(), uint32_t(body.size()));
        int r = ReplaySession_BinaryReceived(s, &m, now);
        ComMessage_Dispose(&m);
        return r;
    }
    static std::vector<uint8_t> LoadBody(const char* id, uint8_t version = 1)
    {
        uuid u{};
        uuid_Parse(&u, id);
        std::vector<uint8_t> b{version};
        b.insert(b.end(), u.bytes, u.bytes + 16);
        return b;
    }
    static std::vector<uint8_t> FrameBody(const char* id, uint64_t from, uint64_t to, uint8_t version = 1)
    {
        std::vector<uint8_t> b = LoadBody(id, version);
        for (uint64_t v : {from, to})
            for (int i = 7; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
        return b;
    }

    // What the controller queued for the client since the last call, oldest first.
    std::vector<Sent> Take()
    {
        std::vector<Sent> found;
        for (LinkedListNode* n = g_BusHandler->mainBus->transport->queue.first; n; n = n->next) {
            auto* m = static_cast<ComMessage*>(n->item);
            if (m->state == ComMessage_State_REMOVE || ComValue_Compare(&client_, &m->dst) != 0) continue;
            found.push_back({m->type, m->method.type == ComValue_Type_STRING ? m->method.value.STRING : "",
                             Bytes(m->body)});
            m->state = ComMessage_State_REMOVE;
        }
        return found;
    }
    // The one SetFrame answer's result byte.
    int SetFrameResult(ReplaySession* s, const std::vector<uint8_t>& body)
    {
        EXPECT_EQ(1, Raw(s, "SetFrame", body, kMonoStart));
        std::vector<Sent> sent = Take();
        if (sent.size() != 1 || sent[0].body.size() != 2) return 100;
        EXPECT_EQ(uint32_t(ComMessage_Type_Response), sent[0].type);
        EXPECT_EQ(1, sent[0].body[0]);
        return int8_t(sent[0].body[1]);
    }
    static int Readers(const char* id)
    {
        for (LinkedListNode* n = g_TimeSeriesRegistry ? g_TimeSeriesRegistry->first : nullptr; n; n = n->next) {
            auto* e = static_cast<TimeSeriesRegistryEntry*>(n->item);
            if (strcmp(e->id.text, id) == 0) return e->readers;
        }
        return 0;
    }

    TempRoot root_;
    ComValue client_{};
};

// The samples of a "Frame" body: {time, slot value} in order; checks the header and the count.
std::vector<std::pair<uint64_t, double>> Samples(const std::vector<uint8_t>& body)
{
    std::vector<std::pair<uint64_t, double>> out;
    Buffer b{};
    Buffer_Allocate(&b, uint32_t(body.size()) + 1, 0);
    Buffer_AddBuffer(&b, body.data(), uint32_t(body.size()));
    uint8_t version = 0, count = 0;
    Buffer_ReadUInt8(&b, &version);
    Buffer_ReadUInt8(&b, &count);
    EXPECT_EQ(1, version);
    for (int i = 0; i < count; i++) {
        uint64_t t = 0;
        ComValue v{};
        EXPECT_EQ(0, Buffer_ReadUInt64(&b, &t));
        EXPECT_EQ(0, Buffer_ReadComValue(&b, &v));
        EXPECT_EQ(ComValue_Type_DOUBLE, v.type);
        out.push_back({t, v.value.DOUBLE});
    }
    EXPECT_EQ(0u, b.unread) << "the count covers the whole body";
    Buffer_Free(&b);
    return out;
}

TEST_F(ReplayTest, JsonSessionRefusesAndAnswersAsItsSisters)
{
    std::string data;
    EXPECT_EQ(-1, Ask("Discover", nullptr, &data, false));  // not decrypted
    EXPECT_EQ("", data);
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    EXPECT_EQ(-403, Ask("NewSession", nullptr, &data));
    EXPECT_EQ("", data);
    g_OwnerTrust.lock = OwnerTrustLock_None;
    EXPECT_EQ(0u, g_Replay->sessions.count);

    EXPECT_EQ(0, Ask("Discover", nullptr, &data));
    EXPECT_EQ(R"({"name":"Replay","version":1})", data);
    EXPECT_EQ(-1, Ask("Dance", nullptr, &data));
    EXPECT_EQ(R"("Unknown method")", data);
}

TEST_F(ReplayTest, ListShowsNamedSeriesWithTheirHints)
{
    Log(kSeries, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    Log(kMissing, {0});  // no name: left out
    ASSERT_EQ(0, TimeSeriesMeta_Set(kSeries, "Boiler energy", "Main meter"));
    ASSERT_EQ(0, TimeSeriesMeta_Set(kMissing, nullptr, "no name"));
    std::string data;
    const std::string id = std::string(R"("id":")") + kSeries + "\"";
    EXPECT_EQ(0, Ask("SetInsights", ("{" + id + R"(,"x":2,"y":0.5})").c_str(), &data));
    EXPECT_EQ(R"({"ok":true})", data);
    EXPECT_EQ(0, Ask("SetVisual", ("{" + id + R"(,"visual":"bars"})").c_str(), &data));

    ASSERT_EQ(0, Ask("List", nullptr, &data));
    EXPECT_EQ(std::string(R"({"items":[{"description":"Main meter","end":)") + std::to_string(kStart + 16000) +
                  R"(,"id":")" + kSeries + R"(","insights":{"x":2.0,"y":0.5},"interval":1000,"name":"Boiler energy",)" +
                  R"("start":)" + std::to_string(kStart) + R"(,"type":11,"unit":"kWh","visual":"bars"}]})",
              data);

    EXPECT_EQ(0, Ask("ClearInsights", ("{" + id + "}").c_str(), &data));
    EXPECT_EQ(0, Ask("SetVisual", ("{" + id + R"(,"visual":""})").c_str(), &data));  // clears
    ASSERT_EQ(0, Ask("List", nullptr, &data));
    EXPECT_EQ(std::string::npos, data.find("insights")) << data;
    EXPECT_EQ(std::string::npos, data.find("visual")) << data;
}

// Only a canonical uuid names a metadata file; whatever else the id holds reaches no path.
TEST_F(ReplayTest, HintsTakeOnlyCanonicalIds)
{
    Log(kSeries, {0});
    struct Case {
        const char* method;
        const char* body;
        const char* answer;
    };
    const std::string upper = "5B0E8A52-6D1C-4B53-9A55-0C3F0E1D2A01";
    const Case cases[] = {
        {"SetInsights", R"({"x":1})", "Missing id"},
        {"SetInsights", R"({"id":"../../etc/passwd","x":1})", "Failed to store insights placement"},
        {"SetInsights", R"({"id":"5B0E8A52-6D1C-4B53-9A55-0C3F0E1D2A01","x":1})", "Failed to store insights placement"},
        {"ClearInsights", R"({"id":"5b0e8a52-6d1c-4b53-9a55-0c3f0e1d2a01.json"})", "Failed to clear insights placement"},
        {"SetVisual", R"({"id":"x","visual":"line"})", "Failed to store visual"},
        {"SetVisual", R"({"id":"5b0e8a52-6d1c-4b53-9a55-0c3f0e1d2a01","visual":"pie"})", "Unknown visual"},
        {"SetVisual", R"({"id":"5b0e8a52-6d1c-4b53-9a55-0c3f0e1d2a01","visual":7})", "Unknown visual"},
        {"ClearVisual", R"({"id":7})", "Missing id"},
        {"ClearVisual", R"({"id":" 5b0e8a52-6d1c-4b53-9a55-0c3f0e1d2a01"})", "Failed to clear visual"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string data;
        EXPECT_EQ(-1, Ask(c.method, c.body, &data));
        EXPECT_EQ(std::string("\"") + c.answer + "\"", data);
    }
    EXPECT_EQ("", ReadFileText(root_.file(std::string("TS/") + kSeries + ".json")));
}

// 27 bytes and the unit with its NUL; a series that is not stored answers {1, -1}; a series
// loaded again holds one reader reference, and the session's end releases it.
TEST_F(ReplayTest, LoadAnswersTheSeriesHeaderByteForByte)
{
    Log(kSeries, {0, 1, 2, 3, 4, 5, 6, 7, 8});
    ReplaySession* s = Open();
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, Raw(s, "load", LoadBody(kSeries), kMonoStart));
    std::vector<Sent> sent = Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(uint32_t(ComMessage_Type_Response), sent[0].type);
    std::vector<uint8_t> expected = {1, 0};
    for (uint64_t v : {kStart, kStart + 16000, kInterval})
        for (int i = 7; i >= 0; i--) expected.push_back(uint8_t(v >> (8 * i)));
    expected.push_back(ComValue_Type_DOUBLE);
    for (char c : std::string("kWh")) expected.push_back(uint8_t(c));
    expected.push_back(0);
    EXPECT_EQ(27u + 4u, expected.size());
    EXPECT_EQ(expected, sent[0].body);

    for (int i = 0; i < 3; i++) EXPECT_EQ(1, Raw(s, "load", LoadBody(kSeries), kMonoStart));
    EXPECT_EQ(3u, Take().size());
    EXPECT_EQ(1, Readers(kSeries));
    EXPECT_EQ(1u, s->loaded.count);

    EXPECT_EQ(1, Raw(s, "load", LoadBody(kMissing), kMonoStart));
    sent = Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ((std::vector<uint8_t>{1, 0xff}), sent[0].body);
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kMissing, nullptr)) << "nothing stays held";
    EXPECT_EQ("", ReadFileText(root_.file(std::string("TS/") + kMissing + ".ts")));

    // Another version, or a short uuid: no answer.
    EXPECT_EQ(1, Raw(s, "load", LoadBody(kSeries, 2), kMonoStart));
    EXPECT_EQ(1, Raw(s, "load", {1, 0x5b, 0x0e}, kMonoStart));
    EXPECT_TRUE(Take().empty());

    LinkedList_Remove(&g_Replay->sessions, s);
    ReplaySession_Dispose(s);
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kSeries, nullptr)) << "released";
}

TEST_F(ReplayTest, LoadedSeriesPerSessionAreBounded)
{
    ReplaySession* s = Open();
    ASSERT_NE(nullptr, s);
    char id[uuid_TEXT_SIZE];
    for (int i = 0; i <= ReplaySession_MAX_LOADED; i++) {
        snprintf(id, sizeof id, "5b0e8a52-6d1c-4b53-9a55-0c3f0e1d3%03x", i);
        Log(id, {0});
        TimeSeries* ts = ReplaySession_Load(s, id);
        if (i < ReplaySession_MAX_LOADED)
            EXPECT_NE(nullptr, ts) << i;
        else
            EXPECT_EQ(nullptr, ts);
    }
    EXPECT_EQ(uint32_t(ReplaySession_MAX_LOADED), s->loaded.count);
    EXPECT_EQ(0, Readers(id));
}

TEST_F(ReplayTest, SetFrameResults)
{
    Log(kSeries, {0, 1});
    Log(kMissing, {0});
    ReplaySession* s = Open();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, ReplaySession_Load(s, kSeries));
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        int result;
    };
    std::vector<uint8_t> shortBody = FrameBody(kSeries, kStart, kStart + 1000);
    shortBody.pop_back();
    const Case cases[] = {
        {"empty", {}, -2},
        {"version 2", FrameBody(kSeries, kStart, kStart + 1000, 2), -1},
        {"short", shortBody, -2},
        {"to before from", FrameBody(kSeries, kStart + 1000, kStart), -3},
        {"not loaded here", FrameBody(kMissing, kStart, kStart + 1000), -3},
        {"one slot", FrameBody(kSeries, kStart + 1, kStart + 999), -3},
        {"far too many slots", FrameBody(kSeries, 0, ~0ull), -3},
        {"neighbouring slots", FrameBody(kSeries, kStart + 999, kStart + 1000), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, SetFrameResult(s, c.body));
    }
    EXPECT_EQ(kStart, s->rangeStart);
    EXPECT_EQ(kStart + 2000, s->rangeEnd);
    EXPECT_EQ(2u, s->walk.slots);
    EXPECT_EQ(1, s->active);
}

// Nine slots with slot 3 empty: one frame in the walk's order without it, the "EndFrame" 100 ms
// later, and nothing in between.
TEST_F(ReplayTest, FramesComeCoarseToFineAndEndWithEndFrame)
{
    Log(kSeries, {0, 1, 2, 4, 5, 6, 7, 8});
    ReplaySession* s = Open();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, ReplaySession_Load(s, kSeries));
    ASSERT_EQ(0, SetFrameResult(s, FrameBody(kSeries, kStart + 10, kStart + 8500)));
    uint64_t now = kMonoStart;
    ASSERT_EQ(0, ReplaySession_Work(s, now));
    std::vector<Sent> sent = Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(uint32_t(ComMessage_Type_UnAck), sent[0].type);
    EXPECT_EQ("Frame", sent[0].method);
    std::vector<std::pair<uint64_t, double>> got = Samples(sent[0].body);
    std::vector<std::pair<uint64_t, double>> want;
    for (uint32_t slot : {0, 8, 4, 2, 6, 1, 5, 7}) want.push_back({kStart + slot * kInterval, double(slot)});
    EXPECT_EQ(want, got);

    EXPECT_EQ(0, ReplaySession_Work(s, now + 99));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(0, ReplaySession_Work(s, now + 100));
    sent = Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("EndFrame", sent[0].method);
    EXPECT_EQ((std::vector<uint8_t>{1}), sent[0].body);
    EXPECT_EQ(0, s->active);
    EXPECT_EQ(0, ReplaySession_Work(s, now + 1000));
    EXPECT_TRUE(Take().empty());
}

// A long range goes out one frame per 100 ms, each within the transport's room, every stored
// slot once.
TEST_F(ReplayTest, LongRangeIsPacedAndSizedToTheTransport)
{
    const uint32_t n = 300;
    TimeSeries* ts = nullptr;
    ASSERT_EQ(TimeSeriesAcquireResult_newFile, TimeSeriesRegistry_Acquire(kSeries, 1, &ts));
    ASSERT_EQ(0, TimeSeries_Create(ts, kStart, kInterval, ComValue_Type_DOUBLE));
    for (uint32_t i = 0; i < n; i++) {
        uint64_t t = kStart + i * kInterval;
        ComValue v = Double(i);
        ASSERT_EQ(TimeSeriesSetResult_written, TimeSeries_SetValue(ts, &t, &v, 0));
    }
    ReplaySession* s = Open();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, ReplaySession_Load(s, kSeries));  // a reader beside the writer
    ASSERT_EQ(0, SetFrameResult(s, FrameBody(kSeries, kStart, kStart + (n - 1) * kInterval)));

    // The room the transport gives a frame's header (method, channel, addresses).
    ComMessage* probe = nullptr;
    ASSERT_EQ(0, vUzuSession_CreateMessage(s->session, &client_, ComMessage_Type_UnAck, "Frame", -1, &probe));
    const uint32_t room = uint32_t(vUzuTransport_GetMaxSize(g_BusHandler->mainBus->transport, probe)) - 12;
    vUzuSession_DestroyMessage(s->session, probe);
    Take();
    std::vector<int> seen(n, 0);
    uint64_t now = kMonoStart;
    int frames = 0;
    int partial = 0;
    bool ended = false;
    for (int pass = 0; pass < 200 && !ended; pass++, now += 50) {
        ASSERT_EQ(0, ReplaySession_Work(s, now));
        for (const Sent& m : Take()) {
            if (m.method == "EndFrame") {
                ended = true;
                continue;
            }
            ASSERT_EQ("Frame", m.method);
            EXPECT_EQ(0, pass % 2) << "one frame per 100 ms";
            EXPECT_LE(m.body.size(), room);
            if (frames > 0 && seen[n - 1] == 0) ADD_FAILURE() << "the ends come first";
            // Full up to the last sample's room (17 bytes: time, type, double).
            if (m.body.size() + 17 + 32 <= room) partial++;
            frames++;
            for (auto& [t, v] : Samples(m.body)) {
                ASSERT_EQ(0u, (t - kStart) % kInterval);
                uint64_t slot = (t - kStart) / kInterval;
                ASSERT_LT(slot, n);
                EXPECT_EQ(double(slot), v);
                seen[slot]++;
            }
        }
    }
    EXPECT_TRUE(ended);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(1, seen[i]) << "slot " << i;
    EXPECT_GT(frames, 5);
    EXPECT_LE(partial, 1) << "only the last frame may be short";
    ASSERT_EQ(0, TimeSeriesRegistry_Release(kSeries, 1));
}

// The first pass sets the deadline; a "Heartbeat" moves it on; once it passes, the task ends the
// session and its series are released.
TEST_F(ReplayTest, SessionEndsSixtySecondsAfterTheLastHeartbeat)
{
    Log(kSeries, {0});
    ReplaySession* s = Open();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, ReplaySession_Load(s, kSeries));
    vUzuSession* core = g_TuloCore.coreSession->session;
    const int32_t children = core->children.count;
    uint64_t t0 = kMonoStart;
    Replay_Work(g_Replay->task, t0);
    EXPECT_EQ(t0 + 60000, s->heartbeatDeadline);
    EXPECT_EQ(1, Raw(s, "Heartbeat", {}, t0 + 30000));
    std::vector<Sent> sent = Take();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(uint32_t(ComMessage_Type_Response), sent[0].type);
    EXPECT_EQ((std::vector<uint8_t>{1}), sent[0].body);
    Replay_Work(g_Replay->task, t0 + 89999);
    EXPECT_EQ(1u, g_Replay->sessions.count);
    Replay_Work(g_Replay->task, t0 + 90000);
    EXPECT_EQ(0u, g_Replay->sessions.count);
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kSeries, nullptr));
    EXPECT_EQ(children - 1, core->children.count);
}

// Another device on the replay channel, or a body the session layer did not decrypt, is not heard.
TEST_F(ReplayTest, RawMessagesOnlyFromTheRequesterAndDecrypted)
{
    Log(kSeries, {0, 1});
    std::string data;
    ASSERT_EQ(0, Ask("NewSession", nullptr, &data));
    ASSERT_EQ(1u, g_Replay->sessions.count);
    auto* s = static_cast<ReplaySession*>(g_Replay->sessions.first->item);
    EXPECT_EQ(std::string(R"({"id":")") + s->id.text + "\"}", data);
    EXPECT_EQ(0, ComValue_Compare(&client_, &s->requester));
    EXPECT_EQ(0, ComValue_Compare(&client_, &s->session->remoteId));
    EXPECT_EQ(ComValue_Type_UUID, s->session->channel.type);
    EXPECT_EQ(0, memcmp(s->id.bytes, s->session->channel.value.UUID, 16));

    EXPECT_EQ(0, Raw(s, "load", LoadBody(kSeries), kMonoStart, kStranger));
    EXPECT_EQ(0, Raw(s, "Heartbeat", {}, kMonoStart + 70000, kStranger));
    EXPECT_EQ(0, Raw(s, "load", LoadBody(kSeries), kMonoStart, kClient, false));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(0u, s->loaded.count);
    EXPECT_EQ(0u, s->heartbeatDeadline);
}

TEST_F(ReplayTest, OpenSessionsAreBounded)
{
    std::string data;
    for (int i = 0; i < Replay_MAX_SESSIONS; i++) ASSERT_EQ(0, Ask("NewSession", nullptr, &data)) << i;
    EXPECT_EQ(-1, Ask("NewSession", nullptr, &data));
    EXPECT_EQ(R"("Failed to start replay session")", data);
    EXPECT_EQ(uint32_t(Replay_MAX_SESSIONS), g_Replay->sessions.count);
}

// The cloud as a peer on the controller's network: its own transport joined to "MainBus", a
// session to "STRING(Replay)" and one to the replay channel, both encrypted.
struct Peer {
    struct Answer {
        int responses = 0;
        std::vector<uint8_t> body;
        std::string json;
    };
    std::vector<Sent> streamed;  // what reached the replay channel's session unasked
    vUzuTransport* transport = nullptr;
    BridgeInterface* side = nullptr;
    vUzuDevice* device = nullptr;
    ComValue id{}, controller{};

    static int OnAnswer(void* user, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
    {
        if (event != ComMessage_Event_RESPONSE || !answer) return 0;
        auto* a = static_cast<Answer*>(user);
        a->responses++;
        a->body = Bytes(answer->body);
        if (answer->content == ComMessage_Content_JSON) {
            json_t* j = ComMessage_ReadJSON(answer);
            a->json = j ? CoreSession_Text(j) : "";
            json_decref(j);
        }
        return 1;
    }
    static int OnStream(void* user, ComMessage* m, uint64_t)
    {
        static_cast<Peer*>(user)->streamed.push_back(
            {m->type, m->method.type == ComValue_Type_STRING ? m->method.value.STRING : "", Bytes(m->body)});
        return 1;
    }
    void Join()
    {
        Bridge* bus = g_BusHandler->mainBus;
        ASSERT_EQ(0, vUzuTransport_InitializePtr(&transport));
        ASSERT_EQ(0, Bridge_CreateInterface(bus, "Peer", 1, &side));
        side->upper.user = transport;
        side->upper.NextMessage = vUzuTransport_NextMessage;
        side->upper.MessageReceived = vUzuTransport_MessageReceived;
        transport->lower.user = bus;
        transport->lower.GetMaxSize = Bridge_GetMaxSize;
        ComValue_Parse(kClient, &id);
        ComID_ToComValue(&g_TuloCore.deviceId, &controller);
        ASSERT_EQ(0, vUzuTransport_CreateDevice(transport, &id, &g_TuloCore.networkId, &device));
    }
    void Leave()
    {
        Bridge_DestroyInterface(g_BusHandler->mainBus, &side);
        vUzuTransport_DisposePtr(&transport);
    }
    // Runs both sides (the replay task too) on the driven clock until done or ms have passed.
    void Pump(int ms, const std::function<bool()>& done)
    {
        for (int t = 0; t < ms && !done(); t += 5) {
            SystemClock_Advance(5);
            uint64_t now = SystemMonotonicMS(nullptr);
            vUzuTransport_Work(transport, now);
            Bridge_Work(g_BusHandler->mainBus, now);
            Replay_Work(g_Replay->task, now);
        }
    }
    vUzuSession* Open(const ComValue& channel)
    {
        ComValue function{};
        ComValue_SetString(&function, "Core", 1);
        vUzuSession* s = nullptr;
        EXPECT_EQ(0, vUzuDevice_CreateSession(device, nullptr, &function, &channel, &controller, &s));
        if (!s) return nullptr;
        EXPECT_EQ(0, vUzuSession_Encrypt(s));
        Pump(5000, [&] { return s->encryptState == vUzuSession_EncryptState_Established; });
        EXPECT_EQ(vUzuSession_EncryptState_Established, s->encryptState);
        return s;
    }
    Answer Request(vUzuSession* s, const char* method, const std::vector<uint8_t>* raw)
    {
        Answer a;
        ComMessage* m = nullptr;
        if (raw) {
            EXPECT_EQ(0, vUzuSession_CreateMessage(s, nullptr, ComMessage_Type_Request, method, -1, &m));
            if (m) Buffer_AddBuffer(&m->body, raw->data(), uint32_t(raw->size()));
        } else {
            EXPECT_EQ(0, vUzuSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, method, nullptr, &m));
        }
        if (!m) return a;
        EXPECT_EQ(0, vUzuSession_SendMessage(s, m, 4000, 0, OnAnswer, &a));
        Pump(3000, [&] { return a.responses > 0; });
        return a;
    }
};

TEST_F(ReplayTest, ReplayStreamsALoggedSeries)
{
    Log(kSeries, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(peer.Join());
    ComValue channel{};
    ComValue_Parse("STRING(Replay)", &channel);
    vUzuSession* control = peer.Open(channel);
    ASSERT_NE(nullptr, control);
    Peer::Answer opened = peer.Request(control, "NewSession", nullptr);
    ASSERT_EQ(1, opened.responses);
    ASSERT_EQ(1u, g_Replay->sessions.count);
    auto* s = static_cast<ReplaySession*>(g_Replay->sessions.first->item);
    EXPECT_EQ(std::string(R"({"code":0,"data":{"id":")") + s->id.text + "\"}}", opened.json);

    channel.type = ComValue_Type_UUID;
    channel.size = 16;
    memcpy(channel.value.UUID, s->id.bytes, 16);
    vUzuSession* replay = peer.Open(channel);
    ASSERT_NE(nullptr, replay);
    replay->upper.user = &peer;
    replay->upper.MessageReceived = Peer::OnStream;

    std::vector<uint8_t> body = LoadBody(kSeries);
    Peer::Answer loaded = peer.Request(replay, "load", &body);
    ASSERT_EQ(1, loaded.responses);
    ASSERT_GE(loaded.body.size(), 27u);
    EXPECT_EQ(0, loaded.body[1]);
    EXPECT_EQ(ComValue_Type_DOUBLE, loaded.body[26]);
    body = FrameBody(kSeries, kStart, kStart + 10 * kInterval);
    Peer::Answer framed = peer.Request(replay, "SetFrame", &body);
    EXPECT_EQ((std::vector<uint8_t>{1, 0}), framed.body);
    peer.Pump(3000, [&] { return !peer.streamed.empty() && peer.streamed.back().method == "EndFrame"; });

    std::vector<double> values;
    for (const Sent& m : peer.streamed)
        if (m.method == "Frame")
            for (auto& [t, v] : Samples(m.body)) {
                EXPECT_EQ(kStart + uint64_t(v) * kInterval, t);
                values.push_back(v);
            }
    EXPECT_EQ((std::vector<double>{0, 10, 8, 4, 2, 6, 1, 3, 5, 7, 9}), values);
    ASSERT_FALSE(peer.streamed.empty());
    EXPECT_EQ("EndFrame", peer.streamed.back().method);

    vUzuDevice_DestroySession(peer.device, replay);
    vUzuDevice_DestroySession(peer.device, control);
    peer.Leave();
}

}  // namespace
