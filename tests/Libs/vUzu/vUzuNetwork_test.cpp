#include "Libs/vUzu/vUzuNetwork.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "support/ComValueText.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A message received from a link: its body wraps the frame payload.
struct Incoming {
    Bytes bytes;
    ComMessage m;
    explicit Incoming(Bytes b) : bytes(std::move(b))
    {
        bytes.reserve(1);
        ComMessage_Clear(&m);
        m.state = ComMessage_State_RECEIVED;
        Buffer_Set(&m.body, bytes.data(), (uint32_t)bytes.size());
        Buffer_ForwardWrite(&m.body, (uint32_t)bytes.size());
    }
};

struct Above {
    int received = 0;
    Bytes body;
    ComMessage last;
    const ComMessage* toSend = nullptr;
    static int Received(void* u, ComMessage* m, uint64_t)
    {
        Above* a = (Above*)u;
        a->received++;
        a->last = *m;
        a->body.assign(m->body.readPtr, m->body.readPtr + m->body.unread);
        return 1;
    }
    static int Next(void* u, ComMessage* out, uint64_t)
    {
        Above* a = (Above*)u;
        if (!a->toSend) return 0;
        ComMessage_Copy(out, a->toSend);
        a->toSend = nullptr;
        return 1;
    }
};

class NetworkTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        vUzuNetwork_Initialize(&net);
        net.upper.user = &above;
        net.upper.MessageReceived = Above::Received;
        net.upper.NextMessage = Above::Next;
    }
    Bytes Build(const ComMessage& m)
    {
        uint8_t area[ComMessage_MAX_SIZE];
        ComMessage frame;
        ComMessage_Clear(&frame);
        Buffer_Set(&frame.body, area, sizeof area);
        above.toSend = &m;
        EXPECT_EQ(1, vUzuNetwork_NextMessage(&net, &frame, 0));
        return Bytes(area, area + frame.body.length);
    }
    vUzuNetwork net;
    Above above;
};

TEST_F(NetworkTest, MinimalHeaderVector)
{
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_UnAck;
    m.proto = ComMessage_ProtoType_VUZU;
    m.sequence = ParsedComValue("UI64(0)");
    EXPECT_EQ(Bytes({0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}), Build(m));
    EXPECT_EQ(16, vUzuNetwork_GetHeaderSize(&m));
    ComValue_Clear(&m.sequence);  // a missing sequence goes out as UI64 0
    EXPECT_EQ(Bytes({0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}), Build(m));
    EXPECT_EQ(16, vUzuNetwork_GetHeaderSize(&m));
    EXPECT_EQ(ComValue_Type_UI64, m.sequence.type);
    EXPECT_EQ(500 - 16, vUzuNetwork_GetMaxSize(&net, &m));
}

TEST_F(NetworkTest, EveryFieldSurvivesTheRoundTrip)
{
    uint8_t bodyArea[32];
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, bodyArea, sizeof bodyArea);
    m.type = ComMessage_Type_Request;
    m.proto = ComMessage_ProtoType_VUZU;
    m.content = ComMessage_Content_JSON;
    m.hops = 2;
    m.highSpeed = 1;
    m.id = ParsedComValue("UI16(77)");
    m.sequence = ParsedComValue("UI64(123456789)");
    m.network = ParsedComValue("UUID(00112233-4455-6677-8899-aabbccddeeff)");
    m.src = ParsedComValue("UUID(10112233-4455-6677-8899-aabbccddeeff)");
    m.dst = ParsedComValue("UUID(20112233-4455-6677-8899-aabbccddeeff)");
    m.function = ParsedComValue("STRING(Core)");
    m.channel = ParsedComValue("UI8(5)");
    m.method = ParsedComValue("STRING(Read)");
    m.segment.id = ParsedComValue("UI16(9)");
    m.segment.address = 480;
    m.segment.size = 1200;
    m.cryptography.RSA_Signed = 1;
    m.cryptography.AES_Encrypted = 1;
    const uint8_t payload[] = {0xDE, 0xAD};
    Buffer_AddBuffer(&m.body, payload, 2);

    Bytes wire = Build(m);
    EXPECT_EQ((int)wire.size() - 2, vUzuNetwork_GetHeaderSize(&m));
    EXPECT_EQ(3, wire[3]);  // hops + 1
    Incoming in(wire);
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &in.m, 5555));
    ASSERT_EQ(1, above.received);
    const ComMessage& r = above.last;
    EXPECT_EQ(Bytes({0xDE, 0xAD}), above.body);
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, r.type);
    EXPECT_EQ((uint32_t)ComMessage_Content_JSON, r.content);
    EXPECT_EQ(3, r.hops);
    EXPECT_EQ(1, r.highSpeed);
    EXPECT_EQ(5555u, r.time);
    for (auto [a, b] : {std::pair{&r.id, &m.id}, {&r.sequence, &m.sequence}, {&r.network, &m.network},
                        {&r.src, &m.src}, {&r.dst, &m.dst}, {&r.function, &m.function},
                        {&r.channel, &m.channel}, {&r.method, &m.method}, {&r.segment.id, &m.segment.id}})
        EXPECT_EQ(0, ComValue_Compare(a, b)) << ComValue_ToString(b);
    EXPECT_EQ(480u, r.segment.address);
    EXPECT_EQ(1200u, r.segment.size);
    EXPECT_EQ(1, r.cryptography.RSA_Signed);
    EXPECT_EQ(0, r.cryptography.RSA_Encrypted);
    EXPECT_EQ(1, r.cryptography.AES_Encrypted);
}

TEST_F(NetworkTest, MalformedHeadersAreRefusedWithTheirCode)
{
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"version 0", {0x00, 0xFF, 0xFF, 1, 2, 3}, 0},
        {"no flags", {0x01, 0x02}, -1},
        {"short fixed part", {0x01, 0x02, 0x00, 0x01, 0x05}, -2},
        {"content 3", {0x01, 0x00, 0x00, 0x01, 0x05, 0x01, 0x03}, -3},
        {"id missing", {0x01, 0x01, 0x00, 0x01, 0x05, 0x01, 0x00}, -4},
        {"sequence cut", {0x01, 0x02, 0x00, 0x01, 0x05, 0x01, 0x00, 0x04, 0x00}, -5},
        {"method type 18", {0x01, 0x80, 0x00, 0x01, 0x05, 0x01, 0x00, 0x12}, -11},
        {"segment address missing", {0x01, 0x00, 0x01, 0x01, 0x05, 0x01, 0x00, 0x01, 0x07}, -13},
        {"crypto byte missing", {0x01, 0x00, 0x04, 0x01, 0x05, 0x01, 0x00}, -15},
        {"crypto byte 2", {0x01, 0x00, 0x04, 0x01, 0x05, 0x01, 0x00, 0x02, 0x01}, -16},
        {"crypto bits missing", {0x01, 0x00, 0x04, 0x01, 0x05, 0x01, 0x00, 0x01}, -17},
        {"crypto bits 8", {0x01, 0x00, 0x04, 0x01, 0x05, 0x01, 0x00, 0x01, 0x08}, -18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Incoming in(c.bytes);
        EXPECT_EQ(c.result, vUzuNetwork_MessageReceived(&net, &in.m, 0));
    }
    EXPECT_EQ(0, above.received);
}

Bytes TimeBroadcast(bool withSrc, uint8_t kind, uint64_t ms)
{
    // Service, method STRING "UTC", no network and no dst.
    Bytes b = {0x01, (uint8_t)(0x80 | (withSrc ? 0x08 : 0)), 0x00, 0x01, 0x01, 0x01, 0x00};
    if (withSrc) b.insert(b.end(), {0x01, 0x07});
    b.insert(b.end(), {0x0C, 'U', 'T', 'C', 0x00, kind});
    for (int i = 7; i >= 0; i--) b.push_back((uint8_t)(ms >> (8 * i)));
    return b;
}

TEST_F(NetworkTest, TimeBroadcastSetsTheClockOnlyWhereAccepted)
{
    const uint64_t at = 1800000000123ull;
    Incoming off(TimeBroadcast(false, 2, at));
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &off.m, 0));
    EXPECT_EQ(kWallStart, SystemTimeMS(nullptr));  // layers are created with acceptance off
    EXPECT_EQ(0, above.received);                  // and still take the broadcast in

    net.acceptTime = 1;  // the cloud link and the board link turn it on
    Incoming on(TimeBroadcast(false, 2, at));
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &on.m, 0));
    EXPECT_EQ(at, SystemTimeMS(nullptr));
    EXPECT_EQ(0, above.received);

    Bytes asDouble = TimeBroadcast(false, 1, 0);
    asDouble.resize(asDouble.size() - 8);
    const double d = 1900000000456.75;
    uint64_t bits;
    memcpy(&bits, &d, 8);
    for (int i = 7; i >= 0; i--) asDouble.push_back((uint8_t)(bits >> (8 * i)));
    Incoming dbl(asDouble);
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &dbl.m, 0));
    EXPECT_EQ(1900000000456ull, SystemTimeMS(nullptr));

    Incoming kind3(TimeBroadcast(false, 3, at));
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &kind3.m, 0));
    Bytes shortBody = TimeBroadcast(false, 2, at);
    shortBody.resize(shortBody.size() - 1);
    Incoming cut(shortBody);
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &cut.m, 0));
    EXPECT_EQ(1900000000456ull, SystemTimeMS(nullptr));  // neither changed the clock

    Incoming fromPeer(TimeBroadcast(true, 2, 1));  // with a src it is an ordinary message
    EXPECT_EQ(1, vUzuNetwork_MessageReceived(&net, &fromPeer.m, 0));
    EXPECT_EQ(1, above.received);
    EXPECT_EQ(1900000000456ull, SystemTimeMS(nullptr));
}

TEST_F(NetworkTest, BodyThatDoesNotFitIsNotSent)
{
    std::vector<uint8_t> big(495, 1);
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, big.data(), (uint32_t)big.size());
    Buffer_ForwardWrite(&m.body, (uint32_t)big.size());
    uint8_t area[ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, area, sizeof area);
    testing::internal::CaptureStdout();  // the failed build dumps the frame
    EXPECT_EQ(-14, vUzuNetwork_BuildMessage(&net, &frame, &m));
    above.toSend = &m;
    Buffer_Reset(&frame.body);
    EXPECT_EQ(0, vUzuNetwork_NextMessage(&net, &frame, 0));
    testing::internal::GetCapturedStdout();
}

}  // namespace
