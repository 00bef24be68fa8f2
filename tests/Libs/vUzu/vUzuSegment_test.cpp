// tests/Libs/vUzu/vUzuSegment_test.cpp
#include <jansson.h>

#include <cstring>

#include "Libs/JSON/jansson_extend.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuPair.h"
#include "support/JSONBodies.h"

using namespace pair;

namespace {

// Answers of B to hand-made segments, by their first bytes.
struct Answers {
    int accepted = 0;  // {0, 0}
    int refused = 0;   // {0, 1, reason}
    int unexpected = 0;  // {6}
    int other = 0;
};

class SegmentTest : public PairTest {
protected:
    void SetUp() override
    {
        PairTest::SetUp();
        WAllocator_GetStats(&start);
        WAllocator_ResetPeak();
    }
    // Any peer may send this to B, and the source is the sender's to choose.
    void Request(uint32_t source, uint16_t segmentId, uint32_t size, uint8_t type)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_SegmentRequest, 64);
        m.proto = ComMessage_ProtoType_VUZU;
        m.src = Uuid(kIdA);
        memcpy(m.src.value.UUID, &source, sizeof source);
        m.dst = Uuid(kIdB);
        m.network = Uuid(kNetwork);
        m.id.type = m.segment.id.type = ComValue_Type_UI16;
        m.id.size = m.segment.id.size = 2;
        m.id.value.UI16 = m.segment.id.value.UI16 = segmentId;
        m.segment.size = size;
        m.state = ComMessage_State_RECEIVED;
        // u8 1, the type, the id as UI16, the step: 120 s
        const uint8_t body[] = {1, type, ComValue_Type_UI16, (uint8_t)(segmentId >> 8), (uint8_t)segmentId, 0, 1, 0xD4, 0xC0};
        Buffer_AddBuffer(&m.body, body, sizeof body);
        vUzuTransport_MessageReceived(&tb, &m, Now());
        ComMessage_Dispose(&m);
    }
    // B's answers wait a second for their confirmations, which nobody sends here: after that
    // second they leave B's queue.
    void CollectAnswers()
    {
        for (;;) {
            ComMessage out;
            ComMessage_Initialize(&out, 0, 600);
            int got = vUzuTransport_NextMessage(&tb, &out, Now());
            const uint8_t* b = out.body.data;
            if (got == 1 && out.type == ComMessage_Type_SegmentResponse) {
                if (out.body.length == 2 && b[0] == 0 && b[1] == 0)
                    answers.accepted++;
                else if (out.body.length == 3 && b[0] == 0 && b[1] == 1)
                    answers.refused++;
                else if (out.body.length == 1 && b[0] == 6)
                    answers.unexpected++;
                else
                    answers.other++;
            }
            ComMessage_Dispose(&out);
            if (got != 1)
                break;
        }
        SystemClock_Advance(1001);
        vUzuTransport_Work(&tb, Now());
        vUzuTransport_Work(&tb, Now());
    }
    uint64_t Held()
    {
        uint64_t held = 0;
        for (LinkedListNode* n = db->receivers.first; n; n = n->next)
            held += vUzuSegmentReceiver_HeldBytes(static_cast<vUzuSegmentReceiver*>(n->item));
        return held;
    }
    WAllocator_Stats Stats()
    {
        WAllocator_Stats s;
        WAllocator_GetStats(&s);
        return s;
    }
    WAllocator_Stats start;
    Answers answers;
};

}  // namespace

// 2000 requests for 64 KiB bodies from 2000 sources: the device takes what its budget holds,
// refuses the rest as out of memory, and frees every receiver in the pass that ends it.
TEST_F(SegmentTest, FloodOfTransferRequestsStaysWithinTheDeviceBudget)
{
    const uint32_t size = vUzuSegmentReceiver_MAX_SIZE;
    const int fits = (int)(vUzuSegmentReceiver_MAX_BYTES / (size + vUzuSegmentReceiver_FlagBytes(size)));
    for (uint32_t i = 0; i < 2000; i++) {
        Request(i, (uint16_t)(i + 1), size, ComMessage_Type_Request);
        if (i % 50 == 49)
            CollectAnswers();
    }
    CollectAnswers();
    EXPECT_EQ(fits, answers.accepted);
    EXPECT_EQ(2000 - fits, answers.refused);
    EXPECT_EQ(fits, db->receivers.count);
    EXPECT_LE(Held(), (uint64_t)vUzuSegmentReceiver_MAX_BYTES);
    // The bodies, and 50 answers at a time in the queue.
    EXPECT_LT(Stats().peak - start.inUse, (uint64_t)vUzuSegmentReceiver_MAX_BYTES + 256 * 1024);
    EXPECT_LT(Stats().peak, 8u * 1024 * 1024);

    // Silent for their step: all of them go in the same two passes.
    SystemClock_Advance(120000);
    vUzuDevice_Work(db, Now());
    vUzuDevice_Work(db, Now());
    EXPECT_EQ(0, db->receivers.count);
    EXPECT_LT(Stats().inUse, start.inUse + 16 * 1024);

    // Sixteen transfers of small bodies at once, whatever their sources; the next is refused.
    answers = {};
    for (uint32_t i = 0; i < vUzuSegmentReceiver_MAX_PER_DEVICE + 1; i++)
        Request(5000 + i, (uint16_t)(3000 + i), 100, ComMessage_Type_Request);
    CollectAnswers();
    EXPECT_EQ(vUzuSegmentReceiver_MAX_PER_DEVICE, answers.accepted);
    EXPECT_EQ(1, answers.refused);
}

// A Response that answers nothing of this device is refused before its body is allocated, and
// the receivers of a whole batch are gone within the two passes that follow it.
TEST_F(SegmentTest, ResponseNobodyWaitsForHoldsNoBody)
{
    for (uint32_t i = 0; i < 2000; i++) {
        Request(i, (uint16_t)(i + 1), vUzuSegmentReceiver_MAX_SIZE, ComMessage_Type_Response);
        EXPECT_EQ(0u, Held());
        if (i % 50 == 49) {
            CollectAnswers();
            ASSERT_EQ(0, db->receivers.count);
        }
    }
    // Of every 50, sixteen fill the device's receivers; the others find no room.
    EXPECT_EQ(40 * vUzuSegmentReceiver_MAX_PER_DEVICE, answers.unexpected);
    EXPECT_EQ(2000 - 40 * vUzuSegmentReceiver_MAX_PER_DEVICE, answers.refused);
    EXPECT_LT(Stats().peak - start.inUse, 256u * 1024);
}

int KeepAnswer(void* user, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
{
    if (event == ComMessage_Event_RESPONSE && answer)
        *static_cast<uint32_t*>(user) = answer->body.unread;
    return 0;
}

int AnswerLarge(void* user, ComMessage* request, uint64_t)
{
    vUzuDevice* d = static_cast<vUzuDevice*>(user);
    ComMessage* response = nullptr;
    if (request->type != ComMessage_Type_Request || vUzuDevice_CreateResponseMessage(d, -1, request, &response) != 0)
        return 0;
    response->proto = ComMessage_ProtoType_VUZU;
    for (int i = 0; i < 1200; i++)
        Buffer_AddUInt8(&response->body, (uint8_t)i);
    EXPECT_EQ(0, vUzuDevice_SendMessage(d, response, 5000, 0));
    return 1;
}

// The answer a request waits for still arrives when it is too large for one frame.
TEST_F(SegmentTest, SegmentedResponseReachesItsWaitingRequest)
{
    db->upper.user = db;
    db->upper.MessageReceived = AnswerLarge;
    ComMessage* request = nullptr;
    ASSERT_EQ(0, vUzuDevice_CreateMessage(da, ComMessage_Type_Request, -1, &request));
    request->dst = Uuid(kIdB);
    Buffer_AddUInt8(&request->body, 1);
    uint32_t got = 0;
    ComMessage_SetCallback(request, KeepAnswer, &got);
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, request, 10000, 0));
    Run(3000);
    EXPECT_EQ(1200u, got);
    EXPECT_EQ(0, da->receivers.count);
}

int CountJSON(void* user, ComMessage*, json_t*, json_t**, uint64_t)
{
    ++*static_cast<int*>(user);
    return 0;
}

std::vector<uint8_t> EmptyArraysCompressed(uint32_t length)
{
    std::string text = JSONBodies_EmptyArrays(length);
    return JSONBodies_Compressed(text, (uint32_t)text.size());
}

// What a controller's message stack holds while a peer floods it with transfer requests and
// then sends it JSON bodies that inflate to 4 MiB or nest 64 KiB deep: under 8 MiB of heap,
// and a plain request afterwards still reaches its session.
TEST_F(SegmentTest, ControllerHeapStaysUnder8MiBThroughFloodAndBombs)
{
    jansson_UseAllocator();
    int handled = 0;
    vUzuSession* core = nullptr;
    ComValue fn = U8(7);
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, nullptr, &fn, nullptr, nullptr, &core));
    core->upper.user = &handled;
    core->upper.JSONMessageReceived = reinterpret_cast<void*>(CountJSON);

    // Made before the heap is watched: the test's own 4 MiB text is not the controller's.
    std::vector<std::vector<uint8_t>> bombs = {EmptyArraysCompressed(4 * 1024 * 1024),
                                               EmptyArraysCompressed(ComMessage_JSON_MAX_SIZE)};
    bombs.push_back(bombs[0]);
    bombs.back()[3] = 0xFF, bombs.back()[4] = 0xFF;  // announces 64 KiB, inflates beyond
    bombs.back()[1] = bombs.back()[2] = 0;
    WAllocator_ResetPeak();

    for (uint32_t i = 0; i < 2000; i++) {
        Request(i, (uint16_t)(i + 1), vUzuSegmentReceiver_MAX_SIZE, ComMessage_Type_Request);
        if (i % 50 == 49)
            Run(1000, 250);
    }
    EXPECT_GT(Held(), (uint64_t)vUzuSegmentReceiver_MAX_BYTES * 9 / 10) << "the flood holds what it may";
    for (const std::vector<uint8_t>& body : bombs) {
        ComMessage* m = nullptr;
        ASSERT_EQ(0, vUzuDevice_CreateMessage(da, ComMessage_Type_Request, -1, &m));
        m->dst = Uuid(kIdB);
        m->function = fn;
        m->content = ComMessage_Content_JSON;
        Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
        ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 10000, 0));
        Run(3000);
    }
    // With 32-bit pointers the nesting costs half as much and parses within the budget.
    const int nestingParses = sizeof(void*) < 8 ? 1 : 0;
    EXPECT_EQ(nestingParses, handled);

    json_t* ping = json_pack("{s:i}", "ping", 1);
    ComMessage* m = nullptr;
    ASSERT_EQ(0, vUzuDevice_CreateMessage(da, ComMessage_Type_Request, -1, &m));
    m->dst = Uuid(kIdB);
    m->function = fn;
    ASSERT_EQ(0, ComMessage_SetJSON(m, ping));
    json_decref(ping);
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 10000, 0));
    Run(1000);
    EXPECT_EQ(nestingParses + 1, handled);

    WAllocator_Stats s = Stats();
    EXPECT_LT(s.peak, 8u * 1024 * 1024);
    if (!nestingParses) {
        EXPECT_GT(s.refused, start.refused) << "a parse ran out of its budget";
    }
}
