#include "Libs/vUzu/DataLink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "FrameBytes.h"
#include "Libs/NLog/NLog.h"
#include "Libs/crc.h"

namespace {

struct Connection {
    std::deque<uint8_t> incoming;
    Bytes written;
    std::deque<int> connectResults;  // results of the next connect calls; 0 once empty
    int connects = 0, disconnects = 0, works = 0;
};

int Connect(void* c)
{
    Connection* k = (Connection*)c;
    k->connects++;
    if (k->connectResults.empty()) return 0;
    int r = k->connectResults.front();
    k->connectResults.pop_front();
    return r;
}
int Read(void* c, uint8_t* buf, int cap)
{
    Connection* k = (Connection*)c;
    int n = 0;
    while (n < cap && !k->incoming.empty()) {
        buf[n++] = k->incoming.front();
        k->incoming.pop_front();
    }
    return n;
}
int Write(void* c, const uint8_t* bytes, int count)
{
    Connection* k = (Connection*)c;
    k->written.insert(k->written.end(), bytes, bytes + count);
    return count;
}
void Work(void* c, uint64_t) { ((Connection*)c)->works++; }
void Disconnect(void* c) { ((Connection*)c)->disconnects++; }

struct Upper {
    std::vector<Bytes> received;
    std::deque<Bytes> toSend;
    int room = 0;
    static int Next(void* u, ComMessage* out, uint64_t)
    {
        Upper* up = (Upper*)u;
        up->room = (int)out->body.capacity;
        if (up->toSend.empty()) return 0;
        Bytes b = up->toSend.front();
        up->toSend.pop_front();
        return Buffer_AddBuffer(&out->body, b.data(), (uint32_t)b.size()) == 0 ? 1 : 0;
    }
    static int Received(void* u, ComMessage* m, uint64_t)
    {
        ((Upper*)u)->received.emplace_back(m->body.readPtr, m->body.readPtr + m->body.unread);
        return 1;
    }
};

class DataLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DataLink_Initialize(&link);
        DataLink_IO io = {&conn, Connect, Read, Write, nullptr, Work, Disconnect};
        DataLink_Setup(&link, &io);
        link.upper.user = &up;
        link.upper.NextMessage = Upper::Next;
        link.upper.MessageReceived = Upper::Received;
    }
    void TearDown() override { DataLink_Dispose(&link); }
    void Step(uint64_t at) { DataLink_Work(&link, at); }
    void Feed(const Bytes& b) { conn.incoming.insert(conn.incoming.end(), b.begin(), b.end()); }
    Connection conn;
    Upper up;
    DataLink link;
};

TEST_F(DataLinkTest, ConnectsSendsAndReceivesOffering500Bytes)
{
    Step(1000);  // Idle -> Connecting
    EXPECT_EQ(DataLink_State_Connecting, link.state);
    Step(1001);  // connected
    EXPECT_EQ(DataLink_State_Connected, link.state);
    EXPECT_EQ(2, conn.works);
    up.toSend.push_back({0x01});
    Step(1002);  // prepares the data frame
    EXPECT_EQ(500, up.room);
    Step(1003);  // writes it
    EXPECT_EQ(Bytes({0xFF, 0x00, 0x01, 0x11, 0xB6, 0x01, 0xE1, 0xF1}), conn.written);

    Feed(Frame(0xFF, {}));  // an empty data frame is not delivered
    Feed({0x42, 0x42});
    Feed(Frame(0xFF, {7, 8}));
    Step(1004);
    ASSERT_EQ(1u, up.received.size());
    EXPECT_EQ(Bytes({7, 8}), up.received[0]);
    EXPECT_EQ(500, DataLink_GetMaxSize(&link, nullptr));
}

TEST_F(DataLinkTest, LargeFramesAreWrittenIn200ByteSteps)
{
    Step(0);
    Step(1);
    up.toSend.push_back(Bytes(480, 3));
    Step(2);
    Step(3);
    EXPECT_EQ(200u, conn.written.size());
    Step(4);
    Step(5);
    EXPECT_EQ(Frame(0xFF, Bytes(480, 3)), conn.written);
}

TEST_F(DataLinkTest, KeepaliveEveryTwoSecondsWithoutData)
{
    Step(0);
    Step(1);
    for (uint64_t t = 2; t < 4500; t += 50) Step(t);
    Feed(Frame(0xAA, {}));
    const Bytes k = {0xAA, 0x00, 0x00, 0xBA, 0x61};
    Bytes three;
    for (int i = 0; i < 3; i++) three.insert(three.end(), k.begin(), k.end());
    EXPECT_EQ(three, conn.written);  // at about 0, 2000 and 4000 ms
}

TEST_F(DataLinkTest, SilenceTimesOutDisconnectsAndReconnects)
{
    Step(0);
    Step(1);  // connected at 1, deadline 6001
    Step(6000);
    EXPECT_EQ(DataLink_State_Connected, link.state);
    Step(6001);
    EXPECT_EQ(DataLink_State_Timeout, link.state);
    Step(6002);
    EXPECT_EQ(DataLink_State_Disconnect, link.state);
    Step(6050);  // still waiting the 100 ms
    EXPECT_EQ(DataLink_State_Disconnect, link.state);
    Step(6102);
    EXPECT_EQ(DataLink_State_Disconnected, link.state);
    EXPECT_EQ(1, conn.disconnects);
    Step(6103);
    EXPECT_EQ(DataLink_State_Idle, link.state);
    Step(7000);
    EXPECT_EQ(DataLink_State_Idle, link.state);  // 1000 ms before reconnecting
    Step(7103);
    EXPECT_EQ(DataLink_State_Connecting, link.state);
    Step(7104);
    EXPECT_EQ(DataLink_State_Connected, link.state);
    EXPECT_EQ(2, conn.connects);
}

TEST_F(DataLinkTest, ConnectResultsPendingFailedAndError)
{
    conn.connectResults = {2, 1};
    Step(0);
    Step(1);  // pending: retried 100 ms later
    EXPECT_EQ(DataLink_State_Connecting, link.state);
    Step(50);
    EXPECT_EQ(1, conn.connects);
    Step(101);  // failed
    EXPECT_EQ(DataLink_State_Disconnect, link.state);

    DataLink other;
    DataLink_Initialize(&other);
    Connection c2;
    c2.connectResults = {3};
    DataLink_IO io = {&c2, Connect, Read, Write, nullptr, nullptr, Disconnect};
    DataLink_Setup(&other, &io);
    DataLink_Work(&other, 0);
    DataLink_Work(&other, 1);
    EXPECT_EQ(DataLink_State_Error, other.state);
    DataLink_Dispose(&other);
}

std::vector<std::string>& Lines()
{
    static std::vector<std::string> lines;
    return lines;
}
void Capture(NLogSink*, const NLogEntry* e)
{
    if (e->tag && std::string(e->tag) == "DataLink") Lines().emplace_back(e->message);
}

class RefusalLinesTest : public DataLinkTest {
protected:
    void SetUp() override
    {
        DataLinkTest::SetUp();
        static NLogSink sink = {"capture", 0, Capture, nullptr, nullptr};
        NLog_Initialize();
        NLog_AddSink(&sink);
        Lines().clear();
    }
};

TEST_F(RefusalLinesTest, RefusedFramesAreLoggedAndTheLinkGoesOn)
{
    Step(0);
    Step(1);
    Bytes badHeader = Frame(0xAA, {});
    badHeader[4] ^= 0x01;  // the check becomes 0xBA60
    Bytes badBody = Frame(0xFF, {1, 2});
    badBody[5] ^= 0x01;
    Bytes tooLong = {0xFF, 0x01, 0xF5};  // 501 bytes announced, with a good header check
    uint16_t h = crc16(0xFFFF, tooLong.data(), 3);
    tooLong.push_back((uint8_t)(h >> 8));
    tooLong.push_back((uint8_t)h);
    // A second apart, each refusal has its own line.
    Feed(badHeader);
    Step(2);
    Feed(badBody);
    Step(1002);
    Feed(tooLong);
    Feed(Frame(0xFF, {9}));
    Step(2002);
    ASSERT_EQ(3u, Lines().size());
    EXPECT_EQ("DataLink Header CRC Failed! crc_in: 0xBA60 crc_calc: 0xBA61", Lines()[0]);
    EXPECT_EQ("DataLink Body CRC Failed", Lines()[1]);
    EXPECT_EQ("Warning! vUzuLink RX exceeded ComMessage_MAX_SIZE (500)! > 501", Lines()[2]);
    ASSERT_EQ(1u, up.received.size());
    EXPECT_EQ(Bytes({9}), up.received[0]);
}

// 100 KB of 0xFF are 20000 bad headers: the first has its line, then one line a second counts
// the rest, and the link keeps sending and receiving through the noise.
TEST_F(RefusalLinesTest, StreamOfBadFramesIsCountedNotLoggedFrameByFrame)
{
    Step(0);
    Step(1);
    Feed(Bytes(100000, 0xFF));
    up.toSend.push_back({0x01});
    uint64_t t = 2;
    for (; !conn.incoming.empty(); t += 10) Step(t);
    Feed(Frame(0xFF, {9}));
    for (uint64_t end = t + 1100; t < end; t += 10) Step(t);

    EXPECT_EQ(DataLink_State_Connected, link.state);
    ASSERT_EQ(1u, up.received.size());
    EXPECT_EQ(Bytes({9}), up.received[0]);
    EXPECT_EQ(Bytes({0xFF, 0x00, 0x01, 0x11, 0xB6, 0x01, 0xE1, 0xF1}), Bytes(conn.written.begin(), conn.written.begin() + 8));
    // 198 passes of 507 bytes each take about two seconds of the clock.
    ASSERT_GE(Lines().size(), 2u);
    EXPECT_LE(Lines().size(), 4u);
    EXPECT_EQ(0u, Lines()[0].find("DataLink Header CRC Failed!"));
    unsigned counted = 0;
    for (size_t i = 1; i < Lines().size(); i++) {
        unsigned n = 0;
        ASSERT_EQ(1, sscanf(Lines()[i].c_str(), "DataLink refused %u more frames", &n)) << Lines()[i];
        counted += n;
    }
    EXPECT_EQ(20000u, 1 + counted);
}

TEST_F(DataLinkTest, NoConnectSlotStartsConnected)
{
    DataLink plain;
    DataLink_Initialize(&plain);
    Connection c;
    DataLink_IO io = {&c, nullptr, Read, Write, nullptr, nullptr, nullptr};
    DataLink_Setup(&plain, &io);
    EXPECT_EQ(DataLink_State_Connected, plain.state);
    EXPECT_EQ(-1, DataLink_Setup(nullptr, &io));
    EXPECT_STREQ("Timeout", DataLink_StateToString(6));
    EXPECT_STREQ("Unknown", DataLink_StateToString(8));
    EXPECT_STREQ("CRCFailed", DataLink_ReadStateToString(5));
    EXPECT_STREQ("Unknown", DataLink_ReadStateToString(6));
    DataLink_Dispose(&plain);
}

}  // namespace
