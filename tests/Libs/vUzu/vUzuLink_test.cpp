#include "Libs/vUzu/vUzuLink.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "FrameBytes.h"
#include "Libs/crc.h"

namespace {

// A byte-stream device in memory: what the peer sent waits in `incoming`, what the link wrote
// collects in `written`.
struct Device {
    std::deque<uint8_t> incoming;
    Bytes written;
    int openResult = 0;
    int opens = 0, closes = 0;
    int writeLimit = 1 << 20;  // bytes accepted per write call
};

int Open(void* h)
{
    Device* d = (Device*)h;
    d->opens++;
    return d->openResult;
}
int Read(void* h, uint8_t* buf, int cap, uint64_t)
{
    Device* d = (Device*)h;
    int n = 0;
    while (n < cap && !d->incoming.empty()) {
        buf[n++] = d->incoming.front();
        d->incoming.pop_front();
    }
    return n;
}
int Write(void* h, const uint8_t* bytes, int count, uint64_t)
{
    Device* d = (Device*)h;
    int n = count < d->writeLimit ? count : d->writeLimit;
    d->written.insert(d->written.end(), bytes, bytes + n);
    return n;
}
void Close(void* h) { ((Device*)h)->closes++; }

struct Upper {
    std::vector<Bytes> received;
    std::deque<Bytes> toSend;
    static int Next(void* u, ComMessage* out, uint64_t)
    {
        Upper* up = (Upper*)u;
        if (up->toSend.empty()) return 0;
        Bytes b = up->toSend.front();
        up->toSend.pop_front();
        return Buffer_AddBuffer(&out->body, b.data(), (uint32_t)b.size()) == 0 ? 1 : 0;
    }
    static int Received(void* u, ComMessage* m, uint64_t)
    {
        Upper* up = (Upper*)u;
        EXPECT_EQ((uint32_t)ComMessage_State_RECEIVED, m->state);
        up->received.emplace_back(m->body.readPtr, m->body.readPtr + m->body.unread);
        return 1;
    }
};

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vUzuLink_Initialize(&link, &dev, Open, Read, Write, Close);
        link.upper.user = &up;
        link.upper.NextMessage = Upper::Next;
        link.upper.MessageReceived = Upper::Received;
    }
    void Feed(const Bytes& b) { dev.incoming.insert(dev.incoming.end(), b.begin(), b.end()); }
    Device dev;
    Upper up;
    vUzuLink link;
    uint64_t now = 10000;
};

TEST(vUzuFrame, KeepaliveAndDataVectors)
{
    vUzuLinkBuffer b{};
    vUzuLink_PrepareBuffer(&b, vUzuLink_FrameType_KEEPALIVE);
    EXPECT_EQ(Bytes({0xAA, 0x00, 0x00, 0xBA, 0x61}), Bytes(b.frame, b.frame + b.length));
    vUzuLink_ResetBuffer(&b);
    b.frame[5] = 0x01;
    b.length = 1;
    vUzuLink_PrepareBuffer(&b, vUzuLink_FrameType_DATA);
    EXPECT_EQ(Bytes({0xFF, 0x00, 0x01, 0x11, 0xB6, 0x01, 0xE1, 0xF1}), Bytes(b.frame, b.frame + b.length));
    EXPECT_EQ(1, b.ready);
    uint16_t n = 0;
    EXPECT_EQ(1, vUzuFrame_Check(b.frame, b.length, &n));
    EXPECT_EQ(1, n);
}

TEST(vUzuFrame, CheckOfWholeDatagrams)
{
    Bytes good = Frame(0xFF, Bytes(10, 7));
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
    };
    Bytes badBody = good;
    badBody[8] ^= 1;
    Bytes badHead = good;
    badHead[3] ^= 1;
    Bytes trailing = good;
    trailing.push_back(0);
    const Case cases[] = {
        {"good", good, 1},
        {"short", Bytes(good.begin(), good.begin() + 4), -4},
        {"cut payload", Bytes(good.begin(), good.end() - 1), -4},
        {"trailing byte", trailing, -4},
        {"payload check", badBody, -2},
        {"header check", badHead, -1},
        {"unknown type", Bytes({0x12, 0, 0, 0, 0}), -5},
        {"too long", Frame(0xFF, Bytes(501, 1)), -3},
    };
    for (const Case& c : cases) {
        uint16_t n = 0;
        EXPECT_EQ(c.result, vUzuFrame_Check(c.bytes.data(), (int)c.bytes.size(), &n)) << c.what;
    }
}

TEST_F(LinkTest, ReceivesGoodFramesBetweenGarbageAndBrokenOnes)
{
    link.tx.enabled = 1;
    Bytes badHeader = Frame(0xAA, {});
    badHeader[4] ^= 0xFF;
    Bytes badBody = Frame(0xFF, {9, 9, 9});
    badBody[6] ^= 0x40;
    Feed({0x00, 0x13, 0x37});           // garbage before a frame type byte
    Feed(Frame(0xFF, {1, 2, 3}));
    Feed(badHeader);                    // skipped, the next frame is still found
    Feed(Frame(0xFF, {4}));
    Feed(badBody);
    Feed(Frame(0xFF, Bytes(500, 5)));   // the largest payload
    Feed(Frame(0xFF, {}));              // an empty data frame is delivered with an empty body
    Feed(Bytes({0xFF, 0x01, 0xF5, 0, 0}));  // length 501 with a wrong check: refused
    Feed(Frame(0xFF, {6}));
    for (int i = 0; i < 4; i++) vUzuLink_Work(&link, now += 10);
    ASSERT_EQ(5u, up.received.size());
    EXPECT_EQ(Bytes({1, 2, 3}), up.received[0]);
    EXPECT_EQ(Bytes({4}), up.received[1]);
    EXPECT_EQ(Bytes(500, 5), up.received[2]);
    EXPECT_TRUE(up.received[3].empty());
    EXPECT_EQ(Bytes({6}), up.received[4]);
    EXPECT_EQ(5u, link.framesReceived);
}

TEST_F(LinkTest, OversizedLengthIsRefusedAndHuntingGoesOn)
{
    // A valid header announcing 501 bytes is abandoned; the frame inside its "payload" is found.
    Bytes head = {0xFF, 0x01, 0xF5};
    uint16_t h = crc16(0xFFFF, head.data(), 3);
    head.push_back((uint8_t)(h >> 8));
    head.push_back((uint8_t)h);
    Feed(head);
    Feed(Frame(0xFF, {42}));
    vUzuLink_Work(&link, now);
    ASSERT_EQ(1u, up.received.size());
    EXPECT_EQ(Bytes({42}), up.received[0]);
}

TEST_F(LinkTest, SendsDataThenOneKeepalivePerSecondOfSilence)
{
    up.toSend.push_back({0x01});
    vUzuLink_Work(&link, now);  // opens; its send timer is due, so a keepalive goes first
    EXPECT_EQ(Bytes({0xAA, 0x00, 0x00, 0xBA, 0x61}), dev.written);
    dev.written.clear();
    vUzuLink_Work(&link, now + 1);
    EXPECT_EQ(Bytes({0xFF, 0x00, 0x01, 0x11, 0xB6, 0x01, 0xE1, 0xF1}), dev.written);
    dev.written.clear();
    for (int t = 0; t <= 3000; t += 100) vUzuLink_Work(&link, now + 100 + t);  // up to 3100 ms after the data
    const Bytes keepalive = {0xAA, 0x00, 0x00, 0xBA, 0x61};
    Bytes three;
    for (int i = 0; i < 3; i++) three.insert(three.end(), keepalive.begin(), keepalive.end());
    EXPECT_EQ(three, dev.written);
}

TEST_F(LinkTest, SlowDeviceGetsTheFrameOverSeveralPasses)
{
    dev.writeLimit = 3;
    up.toSend.push_back(Bytes(10, 0x55));
    up.toSend.push_back({0x66});
    for (int i = 0; i < 12; i++) vUzuLink_Work(&link, now += 10);
    Bytes expected = Frame(0xAA, {});
    Bytes first = Frame(0xFF, Bytes(10, 0x55));
    expected.insert(expected.end(), first.begin(), first.end());
    Bytes second = Frame(0xFF, {0x66});
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, dev.written);
}

TEST_F(LinkTest, HoldDiscardsOutputButKeepsReceiving)
{
    link.hold = 1;
    up.toSend.push_back({0x01});
    Feed(Frame(0xFF, {7}));
    vUzuLink_Work(&link, now);
    vUzuLink_Work(&link, now + 2000);
    EXPECT_TRUE(dev.written.empty());
    EXPECT_EQ(1u, up.received.size());
    EXPECT_EQ(0, link.tx.ready);
}

TEST_F(LinkTest, FlowControlOneMessagePerGrant)
{
    vUzuLink_Work(&link, now);  // open
    dev.written.clear();
    Feed(Frame(0xAB, {}));  // the peer asks for flow control
    up.toSend.push_back({0x01});
    up.toSend.push_back({0x02});
    vUzuLink_Work(&link, now += 10);
    EXPECT_EQ(1, link.flowMode);
    EXPECT_EQ(Frame(0xAC, {}), dev.written);  // the grant it owes, before any data
    dev.written.clear();
    vUzuLink_Work(&link, now += 10);
    EXPECT_EQ(Frame(0xAB, {}), dev.written);  // it asks for a grant of its own
    dev.written.clear();
    vUzuLink_Work(&link, now += 10);
    EXPECT_TRUE(dev.written.empty());  // no data without a grant
    Feed(Frame(0xAC, {}));
    vUzuLink_Work(&link, now += 10);
    EXPECT_EQ(Frame(0xFF, {0x01}), dev.written);
    dev.written.clear();
    vUzuLink_Work(&link, now += 10);
    vUzuLink_Work(&link, now += 10);
    EXPECT_TRUE(dev.written.empty() || dev.written == Frame(0xAB, {}));  // the second waits for a new grant
    EXPECT_EQ(1u, up.toSend.size());
}

TEST_F(LinkTest, SilentDeviceIsClosedAndReopenedAfterSixSeconds)
{
    std::vector<int> states;
    link.stateUser = &states;
    link.stateChanged = [](void* u, int closed, uint64_t) { ((std::vector<int>*)u)->push_back(closed); };
    vUzuLink_Work(&link, now);
    EXPECT_EQ(1, dev.opens);
    vUzuLink_Work(&link, now + 5999);
    EXPECT_EQ(0, dev.closes);
    Feed(Frame(0xAA, {}));  // a valid frame moves the deadline
    vUzuLink_Work(&link, now + 5999);
    vUzuLink_Work(&link, now + 6000);
    EXPECT_EQ(0, dev.closes);
    vUzuLink_Work(&link, now + 5999 + 6000);
    EXPECT_EQ(1, dev.closes);
    EXPECT_EQ(2, dev.opens);
    EXPECT_EQ(1, link.isOpen);
    EXPECT_EQ(std::vector<int>({0, 1, 0}), states);
}

TEST_F(LinkTest, OpenStillPendingIsAskedAgainEveryPass)
{
    dev.openResult = 2;
    for (int i = 0; i < 3; i++) vUzuLink_Work(&link, now + i);
    EXPECT_EQ(3, dev.opens);
    EXPECT_EQ(0, link.isOpen);
    dev.openResult = 0;
    vUzuLink_Work(&link, now + 3);
    EXPECT_EQ(1, link.isOpen);
    dev.openResult = 1;
    vUzuLink_Work(&link, now + 10000);  // timed out: closed, and reopening fails
    EXPECT_EQ(0, link.isOpen);
    int opens = dev.opens;
    vUzuLink_Work(&link, now + 10000 + 5999);
    EXPECT_EQ(opens, dev.opens);  // the next attempt waits 6 s
    vUzuLink_Work(&link, now + 10000 + 6000);
    EXPECT_EQ(opens + 1, dev.opens);
}

TEST_F(LinkTest, BothDirectionsOffClosesTheDevice)
{
    vUzuLink_Work(&link, now);
    link.rx.enabled = 0;
    link.tx.enabled = 0;
    vUzuLink_Work(&link, now + 1);
    EXPECT_EQ(0, link.isOpen);
    EXPECT_EQ(1, dev.closes);
}

}  // namespace
