// The bridge's byte protocol against an in-memory port: framing, start-up, ACK routing, input
// events, keep-alive, reads, a board restart, and the recovery from a lost ACK.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Varnel/Oled/I2C_Serial.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FakePort {
    std::deque<uint8_t> in;  // what the board sends
    Bytes out;               // what the controller wrote
    int writeLimit = -1;     // bytes the next writes take at most; -1 all
    int opens = 0, closes = 0;
    bool endless = false;    // the line never stops sending
};

int Open(void* c) { return ((FakePort*)c)->opens++, 0; }
int Close(void* c) { return ((FakePort*)c)->closes++, 1; }
int Read(void* c, void* buffer, int size) {
    auto* p = (FakePort*)c;
    int n = 0;
    for (; n < size && (p->endless || !p->in.empty()); n++) {
        ((uint8_t*)buffer)[n] = p->endless ? 0x55 : p->in.front();
        if (!p->endless) p->in.pop_front();
    }
    return n;
}
int Write(void* c, const void* bytes, int n) {
    auto* p = (FakePort*)c;
    const int take = p->writeLimit >= 0 && p->writeLimit < n ? p->writeLimit : n;
    p->out.insert(p->out.end(), (const uint8_t*)bytes, (const uint8_t*)bytes + take);
    return take;
}

struct Event { int event, code; };
struct Ack { uint8_t address; int acked; };
struct ReadResult { uint8_t address; Bytes bytes; bool failed; };

class BridgeTest : public DrivenClockTest {
protected:
    FakePort port;
    I2C_Serial* b = nullptr;
    std::vector<Event> events;
    std::vector<Ack> acks;
    std::vector<ReadResult> reads;

    static void OnEvent(I2C_Serial*, int event, int code, void* ctx) { ((BridgeTest*)ctx)->events.push_back({event, code}); }
    static void OnAck(void* ctx, uint8_t address, int acked) { ((BridgeTest*)ctx)->acks.push_back({address, acked}); }
    static void OnRead(void* ctx, uint8_t address, const uint8_t* bytes, int count) {
        ((BridgeTest*)ctx)->reads.push_back({address, bytes ? Bytes(bytes, bytes + count) : Bytes{}, bytes == nullptr});
    }

    void SetUp() override {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, I2C_Serial_Initialize(OnEvent, this, &b));
        b->port = {&port, Open, Read, Write, Close, nullptr, nullptr};
    }
    void TearDown() override {
        I2C_Serial_Dispose(b);
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    uint64_t Now() { return SystemMonotonicMS(nullptr); }
    void Pass(uint64_t advanceMs = 0) {
        SystemClock_Advance(advanceMs);
        I2C_Serial_Step(b, Now());
    }
    // Open, drain and take the board's announcement: Running with a clean output log.
    void BringUp() {
        Pass();           // open
        Pass();           // drain
        port.in.push_back(I2C_Serial_BRIDGE_READY);
        Pass(100);        // announcement
        ASSERT_EQ(I2CSerialState_Running, b->state);
        SystemClock_Advance(I2C_Serial_POLL_MS);  // the announcement's pause
        b->keepAliveDue = 0;
        port.out.clear();
        events.clear();
    }
};

TEST_F(BridgeTest, StartupOpensDrainsAndWaitsForTheAnnouncementOnly) {
    port.in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // left over from before
    Pass();
    EXPECT_EQ(1, port.opens);
    EXPECT_EQ(I2CSerialState_Draining, b->state);
    Pass();
    EXPECT_TRUE(port.in.empty());
    EXPECT_EQ(I2CSerialState_WaitReady, b->state);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(I2CSerialEvent_Opened, events[0].event);
    // A knob event before the announcement is dropped, and the port is polled every 100 ms.
    port.in = {0x0A, I2C_Serial_BRIDGE_READY};
    Pass(50);
    EXPECT_EQ(2u, port.in.size());
    Pass(50);
    Pass(100);
    EXPECT_EQ(I2CSerialState_Running, b->state);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(I2CSerialEvent_Ready, events[1].event);
    EXPECT_EQ(1, I2C_Serial_Ready(b));
}

TEST_F(BridgeTest, DrainingAnEndlessLineNeverHoldsThePass) {
    Pass();
    port.endless = true;
    int passes = 0;
    while (b->state == I2CSerialState_Draining && passes < 1000) Pass(), passes++;
    EXPECT_EQ(I2CSerialState_WaitReady, b->state);
    EXPECT_EQ(I2C_Serial_DRAIN_MAX / I2C_Serial_DRAIN_PER_PASS, passes);
}

TEST_F(BridgeTest, WriteFramesAndRefusals) {
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x78, nullptr, 0)) << "not Running yet";
    BringUp();
    EXPECT_EQ(0, I2C_Serial_Write(b, 0x79, nullptr, 0));
    EXPECT_EQ((Bytes{0xFF, 0, 0x78, 0x1F}), port.out);
    EXPECT_EQ(0, I2C_Serial_Ready(b)) << "an ACK is outstanding";
    port.out.clear();
    const uint8_t cmd[] = {0x80, 0xAF};
    EXPECT_EQ(0, I2C_Serial_Write(b, 0x78, cmd, 2));
    EXPECT_EQ((Bytes{0xFF, 2, 0x78, 0x80, 0xAF, 0x1F}), port.out);
    std::vector<uint8_t> big(256, 0);
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x78, big.data(), 256));
    EXPECT_EQ(0, I2C_Serial_Write(b, 0x78, big.data(), 255));
    // A frame the port takes only in part is not a success.
    port.writeLimit = 3;
    EXPECT_EQ(-2, I2C_Serial_Write(b, 0x78, cmd, 2));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(I2CSerialEvent_WriteFailed, events.back().event);
}

TEST_F(BridgeTest, AcksReachTheLastWrittenDeviceAndStrayOnesNobody) {
    BringUp();
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x79, OnAck, this));  // bit 0 cleared
    port.in.push_back(I2C_Serial_ACK);
    Pass();
    EXPECT_TRUE(acks.empty()) << "no write outstanding";
    const uint8_t cmd[] = {0x80, 0xE3};
    I2C_Serial_Write(b, 0x78, cmd, 2);
    I2C_Serial_Write(b, 0x78, cmd, 2);
    port.in = {I2C_Serial_NACK, I2C_Serial_ACK};
    Pass();
    Pass();
    ASSERT_EQ(1u, acks.size()) << "the burst's first answer is routed, the later one ignored";
    EXPECT_EQ(0x78, acks[0].address);
    EXPECT_EQ(0, acks[0].acked);
    EXPECT_EQ(1, I2C_Serial_Ready(b));
}

TEST_F(BridgeTest, InputBytesBecomeInputEvents) {
    BringUp();
    const uint8_t bytes[] = {0x0A, 0x0B, 0x0C, 0x0D, 0xAD, 0xBD, 0xCD, 0x0E, 0x0F, 0x42};
    for (uint8_t byte : bytes) port.in.push_back(byte);
    for (size_t i = 0; i < sizeof bytes; i++) Pass();
    ASSERT_EQ(9u, events.size()) << "0x42 means nothing";
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(I2CSerialEvent_Input, events[(size_t)i].event);
        EXPECT_EQ(i, events[(size_t)i].code);
    }
}

TEST_F(BridgeTest, KeepAliveOnlyWhileNothingIsOutstanding) {
    BringUp();
    Pass();
    Pass(999);
    EXPECT_TRUE(port.out.empty());
    Pass(1);
    EXPECT_EQ((Bytes{0x1F}), port.out);
    port.out.clear();
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x78, OnAck, this));
    I2C_Serial_Write(b, 0x78, nullptr, 0);
    port.out.clear();
    Pass(200);
    EXPECT_TRUE(port.out.empty()) << "re-armed by the frame";
    port.in.push_back(I2C_Serial_ACK);
    Pass();
    Pass(1000);
    EXPECT_EQ((Bytes{0x1F}), port.out);
}

TEST_F(BridgeTest, ReadsDeliverRepliesAndFailBadCountsAndTimeouts) {
    BringUp();
    EXPECT_EQ(-1, I2C_Serial_ReadFromReg(b, 0x40, 0x92, 1)) << "no read handler";
    ASSERT_EQ(0, I2C_Serial_SetReadHandler(b, 0x40, OnRead, this));
    EXPECT_EQ(-1, I2C_Serial_ReadFromReg(b, 0x40, 0x92, 33));
    ASSERT_EQ(0, I2C_Serial_ReadFromReg(b, 0x40, 0x92, 2));
    EXPECT_EQ((Bytes{0xFD, 0x40, 0x92, 2}), port.out);
    EXPECT_EQ(-1, I2C_Serial_Write(b, 0x40, nullptr, 0)) << "a read is outstanding";
    port.in = {I2C_Serial_REPLY, 2, 0xAB, 0xCD};
    for (int i = 0; i < 4; i++) Pass();
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ((Bytes{0xAB, 0xCD}), reads[0].bytes);

    struct Case { const char* name; uint8_t count; };
    for (const Case& c : {Case{"zero", 0}, Case{"33", 33}, Case{"above the request", 3}}) {
        SCOPED_TRACE(c.name);
        reads.clear();
        ASSERT_EQ(0, I2C_Serial_Read(b, 0x40, 2));
        port.in = {I2C_Serial_REPLY, c.count};
        Pass();
        Pass();
        ASSERT_EQ(1u, reads.size());
        EXPECT_TRUE(reads[0].failed);
    }
    reads.clear();
    port.out.clear();
    ASSERT_EQ(0, I2C_Serial_Read(b, 0x41, 1));
    EXPECT_EQ((Bytes{0xFE, 0x41, 1}), port.out);
    Pass(249);
    EXPECT_TRUE(reads.empty());
    Pass(1);
    ASSERT_EQ(1u, reads.size());
    EXPECT_TRUE(reads[0].failed);
}

TEST_F(BridgeTest, BoardRestartTellsEveryDeviceNackAndWaitsAgain) {
    BringUp();
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x78, OnAck, this));
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x40, OnAck, this));
    I2C_Serial_Write(b, 0x78, nullptr, 0);
    port.in.push_back(I2C_Serial_BRIDGE_READY);
    Pass();
    EXPECT_EQ(I2CSerialState_WaitReady, b->state);
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(0, acks[0].acked + acks[1].acked);
    EXPECT_EQ(0, b->writeAckPending);
}

TEST_F(BridgeTest, LostAckIsRetriedThenTheLinkIsReset) {
    BringUp();
    ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, 0x78, OnAck, this));
    const uint8_t cmd[] = {0x80, 0xAF};
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x78, cmd, 2));
    const Bytes frame = port.out;
    port.out.clear();
    Pass(249);
    EXPECT_TRUE(port.out.empty());
    Pass(1);
    EXPECT_EQ(frame, port.out) << "first retry";
    // One lost ACK: the retry's answer clears it and the display goes on.
    port.in.push_back(I2C_Serial_ACK);
    Pass();
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(1, acks[0].acked);
    EXPECT_EQ(1, I2C_Serial_Ready(b));

    // A board that stays silent: two retries, then NACK and a fresh link.
    acks.clear();
    port.out.clear();
    ASSERT_EQ(0, I2C_Serial_Write(b, 0x78, cmd, 2));
    for (int i = 0; i < I2C_Serial_ACK_RETRIES; i++) Pass(250);
    EXPECT_EQ(frame.size() * (1 + I2C_Serial_ACK_RETRIES), port.out.size());
    EXPECT_TRUE(acks.empty());
    Pass(250);
    ASSERT_EQ(1u, acks.size());
    EXPECT_EQ(0, acks[0].acked);
    EXPECT_EQ(1, port.closes);
    Pass();
    EXPECT_EQ(2, port.opens);
    Pass();
    port.in.push_back(I2C_Serial_BRIDGE_READY);
    Pass(100);
    EXPECT_EQ(I2CSerialState_Running, b->state);
    EXPECT_EQ(1, I2C_Serial_Ready(b));
}

TEST_F(BridgeTest, RegistryHoldsEightAddresses) {
    for (uint8_t a = 0; a < 8; a++) ASSERT_EQ(0, I2C_Serial_RegisterDevice(b, (uint8_t)(0x10 + 2 * a), OnAck, this));
    EXPECT_EQ(0, I2C_Serial_RegisterDevice(b, 0x11, OnAck, this)) << "0x10 again: the existing slot";
    EXPECT_EQ(-1, I2C_Serial_RegisterDevice(b, 0x78, OnAck, this));
    EXPECT_EQ(-1, I2C_Serial_SetReadHandler(b, 0x78, OnRead, this));
    I2C_Serial_UnregisterDevice(b, 0x10);
    EXPECT_EQ(0, I2C_Serial_SetReadHandler(b, 0x78, OnRead, this));
}

}  // namespace
