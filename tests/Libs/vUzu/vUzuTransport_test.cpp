#include "Libs/vUzu/vUzuTransport.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Libs/SystemTime.h"
#include "Libs/crc.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "support/ComValueText.h"
#include "support/TestSupport.h"
#include "support/vUzuPipeStack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A stack whose owner keeps what it receives and may answer it.
struct Stack : PipeStack {
    ComValue id;
    std::vector<ComMessage> delivered;  // messages the owner above received
    bool answer = false;                // the owner answers every Request
    int answerProto = ComMessage_ProtoType_NONE;

    static int Received(void* u, ComMessage* m, uint64_t)
    {
        Stack* s = (Stack*)u;
        ComMessage copy = *m;
        copy.body = {};  // the body lives in the link's frame
        s->delivered.push_back(copy);
        if (s->answer && m->type == ComMessage_Type_Request) {
            ComMessage* r = nullptr;
            EXPECT_EQ(0, vUzuTransport_CreateReponseMessage(&s->transport, 8, m, &r));
            r->proto = (uint32_t)s->answerProto;
            Buffer_AddUInt8(&r->body, 0x2A);
            EXPECT_EQ(0, vUzuTransport_SendMessage(&s->transport, r, 1000, 0));
        }
        return 1;
    }

    void Init(Pipe* i, Pipe* o, const char* idText)
    {
        id = ParsedComValue(idText);
        Join(i, o, this, Received);
    }
    void Dispose() { vUzuTransport_Dispose(&transport); }
};

struct Event {
    uint32_t event;
    uint64_t at;  // ms since the test started
};

struct Watcher {
    std::vector<Event> events;
    int responseResult = 0;
    uint64_t start = 0;
    static int Callback(void* u, uint32_t event, ComMessage*, ComMessage*, uint64_t now)
    {
        Watcher* w = (Watcher*)u;
        w->events.push_back({event, now - w->start});
        return event == ComMessage_Event_RESPONSE ? w->responseResult : 0;
    }
    std::vector<uint32_t> Kinds() const
    {
        std::vector<uint32_t> k;
        for (const Event& e : events) k.push_back(e.event);
        return k;
    }
    int Count(uint32_t event) const
    {
        int n = 0;
        for (const Event& e : events) n += e.event == event;
        return n;
    }
};

class TransportTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        a.Init(&ba, &ab, "UUID(aaaaaaaa-0000-0000-0000-000000000001)");
        b.Init(&ab, &ba, "UUID(bbbbbbbb-0000-0000-0000-000000000002)");
        watcher.start = SystemMonotonicMS(nullptr);
        Pump(50);  // both links open and exchange keepalives
    }
    void TearDown() override
    {
        a.Dispose();
        b.Dispose();
        DrivenClockTest::TearDown();
    }
    void Pump(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            SystemClock_Advance(10);
            uint64_t now = SystemMonotonicMS(nullptr);
            a.Work(now);
            b.Work(now);
        }
    }
    ComMessage* Send(uint32_t type, uint64_t timeout, int retries, bool toB = true)
    {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, vUzuTransport_CreateMessage(&a.transport, type, 16, &m));
        m->src = a.id;
        if (toB) m->dst = b.id;
        ComValue_SetString(&m->method, "Read", 0);
        Buffer_AddUInt8(&m->body, 7);
        EXPECT_EQ(0, ComMessage_SetCallback(m, Watcher::Callback, &watcher));
        EXPECT_EQ(0, vUzuTransport_SendMessage(&a.transport, m, timeout, retries));
        return m;
    }
    Pipe ab, ba;
    Stack a, b;
    Watcher watcher;
};

TEST_F(TransportTest, RequestGetsItsResponseAndEnds)
{
    b.answer = true;
    ComMessage* request = Send(ComMessage_Type_Request, 8000, 4);
    const uint16_t id = request->id.value.UI16;
    Pump(500);
    ASSERT_EQ(1u, b.delivered.size());
    EXPECT_EQ((uint32_t)ComMessage_Type_Request, b.delivered[0].type);
    EXPECT_EQ(id, b.delivered[0].id.value.UI16);
    EXPECT_EQ(0, ComValue_Compare(&a.id, &b.delivered[0].src));
    EXPECT_EQ(1, b.delivered[0].hops);
    EXPECT_EQ(std::vector<uint32_t>({ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}),
              watcher.Kinds());
    EXPECT_EQ(0, a.transport.queue.count);
}

TEST_F(TransportTest, VuzuResponsesAreConfirmedAutomatically)
{
    b.answer = true;
    b.answerProto = ComMessage_ProtoType_VUZU;
    Send(ComMessage_Type_Request, 8000, 0);
    Pump(300);
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_RESPONSE));
    // A confirmed B's answer, so B's Response is gone long before its own timeout.
    EXPECT_EQ(0, b.transport.queue.count);
    EXPECT_EQ(0, a.transport.queue.count);
}

TEST_F(TransportTest, UnansweredRequestIsRepeatedThenTimesOut)
{
    ab.drop = true;
    Send(ComMessage_Type_Request, 8000, 4);
    Pump(8200);
    EXPECT_EQ(std::vector<uint32_t>({ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESENT,
                                     ComMessage_Event_RESENT, ComMessage_Event_TIMEOUT, ComMessage_Event_REMOVED}),
              watcher.Kinds());
    for (int i = 1; i < 4; i++) {
        uint64_t gap = watcher.events[i].at - watcher.events[i - 1].at;
        EXPECT_NEAR(2000.0, (double)gap, 30.0);
    }
    EXPECT_NEAR(8000.0, (double)(watcher.events[4].at - watcher.events[0].at), 30.0);
    EXPECT_GT(watcher.events[5].at, watcher.events[4].at);  // REMOVED on the next pass
}

// Timeouts that do not divide by the retries still end with TIMEOUT before REMOVED.
TEST_F(TransportTest, UnevenRetriesStillEndWithTimeout)
{
    struct Case {
        uint64_t timeout;
        int retries;
    };
    for (Case c : {Case{1000, 3}, Case{1000, 7}, Case{250, 2}, Case{0, 3}}) {
        SCOPED_TRACE(c.timeout);
        watcher.events.clear();
        ab.drop = true;
        Send(ComMessage_Type_Request, c.timeout, c.retries);
        Pump(c.timeout + 500);
        ASSERT_GE(watcher.events.size(), 3u);
        EXPECT_EQ(ComMessage_Event_TIMEOUT, watcher.events[watcher.events.size() - 2].event);
        EXPECT_EQ(ComMessage_Event_REMOVED, watcher.events.back().event);
        EXPECT_EQ(c.retries, watcher.Count(ComMessage_Event_SENT) + watcher.Count(ComMessage_Event_RESENT));
    }
}

TEST_F(TransportTest, MessagesWithoutAnswerEndAfterTheirSends)
{
    Send(ComMessage_Type_UnAck, 1000, 0);
    Pump(200);
    EXPECT_EQ(std::vector<uint32_t>({ComMessage_Event_SENT, ComMessage_Event_REMOVED}), watcher.Kinds());
    EXPECT_EQ(1u, b.delivered.size());

    watcher.events.clear();
    b.delivered.clear();
    Send(ComMessage_Type_UnAck, 3000, 3);
    Pump(3300);
    EXPECT_EQ(std::vector<uint32_t>({ComMessage_Event_SENT, ComMessage_Event_RESENT, ComMessage_Event_RESENT,
                                     ComMessage_Event_DONE, ComMessage_Event_REMOVED}),
              watcher.Kinds());
    EXPECT_EQ(3u, b.delivered.size());
}

TEST_F(TransportTest, TimeoutBelow100IsRaisedTo100)
{
    ab.drop = true;
    ComMessage* m = Send(ComMessage_Type_Request, 0, 0);
    EXPECT_EQ(100u, m->timeout);
    EXPECT_EQ(1, vUzuTransport_SendMessage(&a.transport, m, 100, 0));  // no longer INIT
    Pump(90);
    EXPECT_EQ(0, watcher.Count(ComMessage_Event_TIMEOUT));
    Pump(30);
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_TIMEOUT));
}

TEST_F(TransportTest, QueueKeepsPlacesForServiceMessages)
{
    ComMessage* m = nullptr;
    for (int i = 0; i < 224; i++) ASSERT_EQ(0, vUzuTransport_CreateMessage(&a.transport, ComMessage_Type_UnAck, 0, &m));
    EXPECT_EQ(1, vUzuTransport_CreateMessage(&a.transport, ComMessage_Type_Request, 0, &m));
    ComMessage request;
    ComMessage_Initialize(&request, ComMessage_Type_Request, 0);
    EXPECT_EQ(1, vUzuTransport_CreateReponseMessage(&a.transport, 0, &request, &m));
    for (int i = 224; i < 256; i++)
        ASSERT_EQ(0, vUzuTransport_CreateMessage(&a.transport, ComMessage_Type_ServiceRequest, 0, &m)) << i;
    EXPECT_EQ(1, vUzuTransport_CreateMessage(&a.transport, ComMessage_Type_Service, 0, &m));
    EXPECT_EQ(256, a.transport.queue.count);
    // Unsent INIT messages stay until their creator sends or destroys them.
    for (LinkedListNode* n = a.transport.queue.first; n; n = n->next)
        vUzuTransport_DestroyMessage(&a.transport, (ComMessage*)n->item);
    Pump(20);
    EXPECT_EQ(0, a.transport.queue.count);
    ComMessage_Dispose(&request);
}

TEST_F(TransportTest, CallbackResultDecidesTheRequestsFate)
{
    // 2: the request keeps waiting and a second answer with the same id is matched again.
    watcher.responseResult = 2;
    b.answer = true;
    ComMessage* request = Send(ComMessage_Type_Request, 4000, 0);
    Pump(200);
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ((uint32_t)ComMessage_State_WAITING, request->state);
    ComMessage* again = nullptr;
    ASSERT_EQ(0, vUzuTransport_CreateReponseMessage(&b.transport, 0, &b.delivered[0], &again));
    vUzuTransport_SendMessage(&b.transport, again, 1000, 0);
    Pump(200);
    EXPECT_EQ(2, watcher.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ((uint32_t)ComMessage_State_WAITING, request->state);
    Pump(4000);
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_TIMEOUT));

    // Without a dst the request waits for more answers until a callback returns 1.
    watcher.events.clear();
    watcher.responseResult = 0;
    request = Send(ComMessage_Type_Request, 4000, 0, false);
    Pump(200);
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ((uint32_t)ComMessage_State_WAITING, request->state);
    watcher.responseResult = 1;
    ASSERT_EQ(0, vUzuTransport_CreateReponseMessage(&b.transport, 0, &b.delivered.back(), &again));
    vUzuTransport_SendMessage(&b.transport, again, 1000, 0);
    Pump(200);
    EXPECT_EQ(2, watcher.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ(0, watcher.Count(ComMessage_Event_TIMEOUT));
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_REMOVED));
}

TEST_F(TransportTest, AnswersNobodyWaitsForAreDropped)
{
    ComMessage stray;
    ComMessage_Initialize(&stray, ComMessage_Type_Response, 0);
    stray.id = ParsedComValue("UI16(999)");
    stray.dst = a.id;
    stray.src = b.id;
    EXPECT_EQ(0, vUzuTransport_MessageReceived(&a.transport, &stray, 0));
    EXPECT_TRUE(a.delivered.empty());
    // Anything else nobody takes gives -3.
    a.transport.upper.MessageReceived = nullptr;
    stray.type = ComMessage_Type_UnAck;
    EXPECT_EQ(-3, vUzuTransport_MessageReceived(&a.transport, &stray, 0));
    ComMessage_Dispose(&stray);
}

TEST_F(TransportTest, GarbageAndTruncatedFramesBetweenGoodOnes)
{
    b.answer = true;
    ab.bytes.insert(ab.bytes.end(), {0x00, 0x13, 0x37, 0xFF, 0x00, 0x01, 0x00, 0x00});  // noise, a bad header
    Send(ComMessage_Type_Request, 3000, 0);
    Pump(100);
    // A frame cut short with a good header swallows the start of the next frame as its payload;
    // that frame is lost and the transport's resend brings the request through.
    uint8_t cut[] = {0xFF, 0x00, 0x03, 0, 0, 0x01};
    uint16_t check = crc16(0xFFFF, cut, 3);
    cut[3] = (uint8_t)(check >> 8);
    cut[4] = (uint8_t)check;
    ab.bytes.insert(ab.bytes.end(), cut, cut + sizeof cut);
    Send(ComMessage_Type_Request, 3000, 3);
    Pump(1300);
    EXPECT_EQ(2, watcher.Count(ComMessage_Event_RESPONSE));
    EXPECT_EQ(2u, b.delivered.size());
}

TEST_F(TransportTest, AckIsConfirmedByTheReceivingTransport)
{
    Send(ComMessage_Type_Ack, 3000, 0);
    Pump(300);
    EXPECT_EQ(1u, b.delivered.size());
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_CONFIRMED));
    EXPECT_EQ(1, watcher.Count(ComMessage_Event_REMOVED));
    EXPECT_EQ(0, watcher.Count(ComMessage_Event_TIMEOUT));
}

struct Heard {
    std::string name;
    static int Received(void* u, ComMessage*, uint64_t)
    {
        Heard* h = (Heard*)u;
        h->log->push_back(h->name);
        return 1;
    }
    std::vector<std::string>* log;
};

TEST_F(TransportTest, DevicesHearTheirNetworkAndIdButNeverThemselves)
{
    const ComValue net = ParsedComValue("UI8(1)"), other = ParsedComValue("UI8(2)");
    const ComValue ids[] = {ParsedComValue("UI16(100)"), ParsedComValue("UI16(200)"), ParsedComValue("UI16(300)")};
    const ComValue* nets[] = {&net, &net, &other};
    std::vector<std::string> log;
    Heard heard[3];
    for (int i = 0; i < 3; i++) {
        vUzuDevice* d = nullptr;
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&b.transport, &ids[i], nets[i], &d));
        heard[i].name = std::string(1, (char)('A' + i));
        heard[i].log = &log;
        d->upper.user = &heard[i];
        d->upper.MessageReceived = Heard::Received;
    }
    struct Case {
        const char* what;
        const ComValue* dst;
        const ComValue* src;
        const ComValue* network;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"to A", &ids[0], &a.id, &net, {"A"}},
        {"to C on the wrong network", &ids[2], &a.id, &net, {}},
        {"to every device of the network from B", nullptr, &ids[1], &net, {"A"}},
        {"without a network", nullptr, &a.id, nullptr, {"A", "B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_UnAck, 8);
        if (c.dst) m.dst = *c.dst;
        m.src = *c.src;
        if (c.network) m.network = *c.network;
        vUzuTransport_MessageReceived(&b.transport, &m, 0);
        EXPECT_EQ(c.heard, log);
        ComMessage_Dispose(&m);
    }
    vUzuDevice* found = nullptr;
    EXPECT_EQ(0, vUzuTransport_GetDevice(&b.transport, &ids[1], &net, &found));
    vUzuTransport_RemoveDevice(&b.transport, &found);
    EXPECT_EQ(nullptr, found);
    Pump(20);
    EXPECT_EQ(2, b.transport.devices.count);
}

TEST_F(TransportTest, SegmentIdsCountFromOneAndWrap)
{
    ComValue id;
    vUzuTransport_GetNextSegmentID(&a.transport, &id);
    EXPECT_STREQ("UI16(1)", ComValue_ToString(&id));
    a.transport.segmentId.value.UI16 = 65535;
    vUzuTransport_GetNextSegmentID(&a.transport, &id);
    EXPECT_STREQ("UI16(0)", ComValue_ToString(&id));
}

}  // namespace
