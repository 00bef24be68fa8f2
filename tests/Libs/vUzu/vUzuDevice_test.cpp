// tests/Libs/vUzu/vUzuDevice_test.cpp
#include "Libs/vUzu/vUzuDevice.h"

#include <jansson.h>

#include "Libs/Encryption/ComKey.h"
#include "TuloCore.h"
#include "Libs/vUzu/vUzuPair.h"

using namespace pair;

namespace {

const char* kTypeA = "11111111-2222-4333-8444-555555555555";
const char* kTypeB = "66666666-7777-4888-8999-aaaaaaaaaaaa";

struct Captured {
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<ComValue> ids;
    std::vector<uint32_t> types;
};

int Capture(void* user, ComMessage* m, uint64_t)
{
    Captured* c = static_cast<Captured*>(user);
    c->bodies.emplace_back(Buffer_GetReadPtr(&m->body), Buffer_GetReadPtr(&m->body) + m->body.unread);
    c->ids.push_back(m->id);
    c->types.push_back(m->type);
    return 1;
}

class DeviceTest : public PairTest {
protected:
    ComMessage* NewMessage(vUzuDevice* d, uint32_t type, const char* method, const ComValue& dst, uint32_t body)
    {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, vUzuDevice_CreateMessage(d, type, -1, &m));
        if (method)
            ComMessage_SetMethodString(m, method);
        m->dst = dst;
        m->function = U8(7);
        for (uint32_t i = 0; i < body; i++)
            Buffer_AddUInt8(&m->body, (uint8_t)(i * 31 + 7));
        return m;
    }
    // A hand-made segment from A's id into B's transport; B's answers are collected by Pump.
    void InjectSegment(uint16_t segmentId, uint32_t address, uint32_t size, const std::vector<uint8_t>& body,
                       const char* src = kIdA)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, 600);
        m.proto = ComMessage_ProtoType_VUZU;
        m.src = Uuid(src);
        m.dst = Uuid(kIdB);
        m.network = Uuid(kNetwork);
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.UI16 = (uint16_t)(segmentId * 10);
        m.segment.id.type = ComValue_Type_UI16;
        m.segment.id.size = 2;
        m.segment.id.value.UI16 = segmentId;
        m.segment.address = address;
        m.segment.size = size;
        m.state = ComMessage_State_RECEIVED;
        Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        vUzuTransport_MessageReceived(&tb, &m, Now());
        ComMessage_Dispose(&m);
    }
    // B's answers to injected segments leave through B's queue; nothing is sent back to A.
    std::vector<std::vector<uint8_t>> AnswersOfB()
    {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < 64; i++) {
            ComMessage staging;
            ComMessage_Initialize(&staging, 0, 600);
            int got = vUzuTransport_NextMessage(&tb, &staging, Now());
            if (got == 1 && staging.type == ComMessage_Type_SegmentResponse)
                out.emplace_back(staging.body.data, staging.body.data + staging.body.length);
            ComMessage_Dispose(&staging);
            if (got != 1)
                break;
        }
        return out;
    }
    static std::vector<uint8_t> RequestBody(uint8_t type, uint16_t id)
    {
        return {1, type, ComValue_Type_UI16, (uint8_t)(id >> 8), (uint8_t)id, 0, 0, 0x4e, 0x20};
    }
};

}  // namespace

TEST_F(DeviceTest, DiscoverListsSessionsOpenToTheRequester)
{
    vUzuSession *open = nullptr, *mine = nullptr, *other = nullptr;
    ComValue fn1 = U8(1), fn2 = U8(2), fn3 = U8(3), ch = U8(9);
    ComValue a = Uuid(kIdA), stranger = Uuid(kNetwork);
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, kTypeA, &fn1, nullptr, nullptr, &open));
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, kTypeB, &fn2, &ch, &a, &mine));
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, kTypeA, &fn3, nullptr, &stranger, &other));

    json_t* saved = g_TuloCore.config;
    g_TuloCore.config = json_pack("{s:s,s:i}", "name", "Boiler", "area", 4);
    ComMessage* m = NewMessage(da, ComMessage_Type_ServiceRequest, "Discover", Uuid(kIdB), 0);
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
    Pump();
    json_decref(g_TuloCore.config);
    g_TuloCore.config = saved;
    std::vector<Frame> answers = FramesOf('B', ComMessage_Type_ServiceResponse);
    ASSERT_EQ(1u, answers.size());

    std::vector<uint8_t> expected = {1};
    ComValue b = Uuid(kIdB);
    expected.insert(expected.end(), b.value.UUID, b.value.UUID + 16);
    for (const char* text : {"Boiler", "4"})
        expected.insert(expected.end(), text, text + strlen(text) + 1);
    uuid t;
    uuid_Parse(&t, kTypeA);
    expected.insert(expected.end(), t.bytes, t.bytes + 16);
    expected.insert(expected.end(), {ComValue_Type_UI8, 1, ComValue_Type_NONE});
    uuid_Parse(&t, kTypeB);
    expected.insert(expected.end(), t.bytes, t.bytes + 16);
    expected.insert(expected.end(), {ComValue_Type_UI8, 2, ComValue_Type_UI8, 9});
    EXPECT_EQ(expected, answers[0].body);
}

TEST_F(DeviceTest, LargeRequestTravelsInSegmentsAndArrivesWhole)
{
    Captured got;
    db->upper.user = &got;
    db->upper.MessageReceived = Capture;
    ComMessage* m = NewMessage(da, ComMessage_Type_Request, "Big", Uuid(kIdB), 1200);
    std::vector<uint8_t> sent(m->body.data, m->body.data + 1200);
    ComValue sentId = m->id;
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 4000, 0));
    EXPECT_EQ(ComMessage_State_SEGMENTED, m->state);
    Run(500);

    std::vector<Frame> segments = FramesOf('A', ComMessage_Type_SegmentRequest);
    struct Expect { uint32_t address, size, data; };
    const Expect plan[] = {{0, 1200, 0}, {1, 0, 479}, {480, 0, 479}, {959, 0, 242}, {1, 1200, 0}};
    ASSERT_EQ(5u, segments.size());
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan[i].address, segments[i].address);
        EXPECT_EQ(plan[i].size, segments[i].size);
        EXPECT_EQ(1, segments[i].body[0]);
        if (plan[i].data) {
            EXPECT_EQ(plan[i].data + 1, segments[i].body.size());
        }
    }
    ASSERT_EQ(1u, got.bodies.size()) << "delivered exactly once";
    EXPECT_EQ(sent, got.bodies[0]);
    EXPECT_EQ(0, ComValue_Compare(&sentId, &got.ids[0]));
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, got.types[0]);
}

TEST_F(DeviceTest, DirectSendUpToTheRoomOtherwiseSegmented)
{
    room = 488;
    struct Case { uint32_t body; bool segmented; uint32_t type; int result; bool dst; };
    const Case cases[] = {
        {476, false, ComMessage_Type_Request, 0, true},
        {477, true, ComMessage_Type_Request, 0, true},
        {477, true, ComMessage_Type_UnAck, 0, true},
        {477, false, ComMessage_Type_Request, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ComMessage* m = NewMessage(da, c.type, "X", c.dst ? Uuid(kIdB) : ComValue{}, c.body);
        ASSERT_EQ(c.result, vUzuDevice_SendMessage(da, m, 1000, 0));
        if (c.result != 0) {
            EXPECT_EQ(ComMessage_State_INIT, m->state);
            vUzuDevice_DestroyMessage(da, m);
            continue;
        }
        EXPECT_EQ(c.segmented, m->state == ComMessage_State_SEGMENTED);
        if (c.type == ComMessage_Type_UnAck) {
            EXPECT_EQ((uint32_t)ComMessage_Type_Ack, m->type) << "a segmented UnAck becomes an Ack";
        }
        Run(300);
    }
}

TEST_F(DeviceTest, ReceiverBoundsWhatAPeerCanMakeItHold)
{
    // An announced size above the cap is refused as too large.
    InjectSegment(1, 0, vUzuSegmentReceiver_MAX_SIZE + 1, RequestBody(ComMessage_Type_Request, 1));
    std::vector<std::vector<uint8_t>> answers = AnswersOfB();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 1, vUzuSegmentSender_DeniedReason_TooLarge}), answers[0]);
    EXPECT_EQ(0, db->receivers.count);

    // A few transfers at a time per source.
    for (uint16_t id = 10; id < 10 + vUzuSegmentReceiver_MAX_PER_SOURCE + 1; id++)
        InjectSegment(id, 0, 100, RequestBody(ComMessage_Type_Request, id));
    answers = AnswersOfB();
    ASSERT_EQ((size_t)vUzuSegmentReceiver_MAX_PER_SOURCE + 1, answers.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 0}), answers[0]);
    EXPECT_EQ((std::vector<uint8_t>{0, 1, vUzuSegmentSender_DeniedReason_OutOfMemory}), answers.back());
    EXPECT_EQ(vUzuSegmentReceiver_MAX_PER_SOURCE, db->receivers.count);

    // Data outside the announced body is not stored.
    std::vector<uint8_t> data(1, 1);
    data.resize(11, 0xEE);
    InjectSegment(10, 95, 0, data);  // offset 94 + 10 bytes > 100
    answers = AnswersOfB();
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ((std::vector<uint8_t>{3}), answers[0]);
}

TEST_F(DeviceTest, TransferWithHolesIsNotDelivered)
{
    Captured got;
    db->upper.user = &got;
    db->upper.MessageReceived = Capture;
    InjectSegment(5, 0, 20, RequestBody(ComMessage_Type_Request, 5));
    std::vector<uint8_t> data(11, 0x42);
    data[0] = 1;
    InjectSegment(5, 1, 0, data);  // bytes 0..9 of 20
    InjectSegment(5, 1, 20, {1});  // confirm
    std::vector<std::vector<uint8_t>> answers = AnswersOfB();
    ASSERT_EQ(3u, answers.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 10}), answers[1]);
    EXPECT_NE(0, answers[2][0]) << "the confirm of an incomplete body is refused";
    EXPECT_TRUE(got.bodies.empty());

    // The same body complete, with a segment repeated, arrives once and unchanged.
    InjectSegment(6, 0, 20, RequestBody(ComMessage_Type_Request, 6));
    InjectSegment(6, 1, 0, data);
    InjectSegment(6, 1, 0, data);
    InjectSegment(6, 11, 0, data);
    InjectSegment(6, 1, 20, {1});
    InjectSegment(6, 1, 20, {1});
    answers = AnswersOfB();
    ASSERT_EQ(6u, answers.size());
    EXPECT_EQ((std::vector<uint8_t>{0}), answers[4]);
    EXPECT_EQ((std::vector<uint8_t>{0}), answers[5]);
    ASSERT_EQ(1u, got.bodies.size());
    EXPECT_EQ(std::vector<uint8_t>(20, 0x42), got.bodies[0]);
    EXPECT_EQ(6, got.ids[0].value.UI16) << "the id announced in the request, not the segment's own";
}

TEST_F(DeviceTest, SilentReceiverIsRemoved)
{
    InjectSegment(7, 0, 20, RequestBody(ComMessage_Type_Request, 7));
    AnswersOfB();
    ASSERT_EQ(1, db->receivers.count);
    // The announced step is 20000 ms.
    SystemClock_Advance(20001);
    for (int i = 0; i < 4; i++)
        vUzuDevice_Work(db, Now());
    EXPECT_EQ(0, db->receivers.count);
}

TEST_F(DeviceTest, SignAnswersWithTheDeviceKeyEvenAt2048Bits)
{
    // The device key of B at 2048 bits: its signature needs the length byte 0.
    ComPrivateKey big;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&big, nullptr, 1));
    ASSERT_EQ(0, ComPrivateKey_Generate(&big, ComKey_Size_2048, kIdB, 1));
    Folder_CreateRecursive(Platform_Path("/etc/tulo/certs"));
    ASSERT_EQ(0, ComPrivateKey_Save(&big));
    ComPublicKey pub;
    ComPublicKey_Initialize(&pub, nullptr, 0);
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&big, &pub));

    const uint8_t challenge[] = {1, 8, 'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g'};
    ComMessage* m = NewMessage(da, ComMessage_Type_ServiceRequest, "Sign", Uuid(kIdB), 0);
    Buffer_Reset(&m->body);
    Buffer_AddBuffer(&m->body, challenge, sizeof challenge);
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
    Pump();
    std::vector<Frame> answers = FramesOf('B', ComMessage_Type_ServiceResponse);
    ASSERT_EQ(1u, answers.size());
    const std::vector<uint8_t>& body = answers[0].body;
    ASSERT_EQ(2u + 256u, body.size());
    EXPECT_EQ(0, body[0]);
    EXPECT_EQ(0, body[1]) << "256 travels as 0";
    EXPECT_EQ(0, ComKey_VerifySignature(ComPublicKey_GetKey(&pub), challenge + 2, 8, body.data() + 2, 256));

    // A first byte other than 1 is neither answered nor offered to a session.
    Captured got;
    vUzuSession* s = nullptr;
    ComValue fn = U8(7);
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, nullptr, &fn, nullptr, nullptr, &s));
    s->upper.user = &got;
    s->upper.MessageReceived = Capture;
    frames.clear();
    m = NewMessage(da, ComMessage_Type_ServiceRequest, "Sign", Uuid(kIdB), 0);
    Buffer_Reset(&m->body);
    Buffer_AddBuffer(&m->body, "\x02\x01x", 3);
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
    Pump();
    EXPECT_TRUE(FramesOf('B', ComMessage_Type_ServiceResponse).empty());
    EXPECT_TRUE(got.bodies.empty());
    ComPrivateKey_Dispose(&big);
    ComPublicKey_Dispose(&pub);
}

TEST_F(DeviceTest, SignPastThePeerKeyBudgetIsRefusedWithItsCode)
{
    Keys::Install(false, true);
    auto Ask = [&] {
        ComMessage* m = NewMessage(da, ComMessage_Type_ServiceRequest, "Sign", Uuid(kIdB), 0);
        const uint8_t challenge[] = {1, 3, 'a', 'b', 'c'};
        Buffer_AddBuffer(&m->body, challenge, sizeof challenge);
        EXPECT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
    };
    for (int i = 0; i <= Auth_Client_PEER_KEY_USES_PER_SECOND; i++)
        Ask();
    Pump();
    std::vector<Frame> answers = FramesOf('B', ComMessage_Type_ServiceResponse);
    ASSERT_EQ((size_t)Auth_Client_PEER_KEY_USES_PER_SECOND + 1, answers.size());
    for (int i = 0; i < Auth_Client_PEER_KEY_USES_PER_SECOND; i++)
        EXPECT_EQ(2u + 128u, answers[i].body.size()) << i;
    EXPECT_EQ(std::vector<uint8_t>{(uint8_t)vUzuDevice_SIGN_BUSY}, answers.back().body);
    frames.clear();
    SystemClock_Advance(1000);
    Ask();
    Pump();
    answers = FramesOf('B', ComMessage_Type_ServiceResponse);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(0, answers[0].body[0]);
}

TEST_F(DeviceTest, EncryptedMessagesReachTheSessionWithoutChannel)
{
    Captured got;
    vUzuSession* s = nullptr;
    ComValue fn = U8(7);
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, nullptr, &fn, nullptr, nullptr, &s));
    s->upper.user = &got;
    s->upper.MessageReceived = Capture;
    for (int aes : {0, 1}) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_UnAck, 16);
        m.function = U8(7);
        m.channel = U8(5);
        m.src = Uuid(kIdA);
        m.cryptography.AES_Encrypted = (uint8_t)aes;
        EXPECT_EQ(aes, vUzuDevice_MessageReceived(db, &m, Now()));
        ComMessage_Dispose(&m);
    }
}
