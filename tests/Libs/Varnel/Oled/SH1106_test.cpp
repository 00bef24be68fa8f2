// The display driver against a recording bridge: the initialisation list byte for byte, the
// state machine's timing, the presence debounce, and the picture frames.
#include <gtest/gtest.h>

#include <vector>

#include "Libs/Varnel/Oled/SH1106.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeBridge {
    int ready = 1;
    int result = 0;
    std::vector<Bytes> frames;  // address followed by the bytes of each write
    SH1106_AckCallback ack = nullptr;
    void* ackDriver = nullptr;
};

int Ready(void* b) { return ((FakeBridge*)b)->ready; }
int Write(void* b, uint8_t address, const uint8_t* bytes, int n) {
    auto* f = (FakeBridge*)b;
    Bytes frame{address};
    frame.insert(frame.end(), bytes, bytes + n);
    f->frames.push_back(frame);
    return f->result;
}
int Source(void* b, uint8_t, SH1106_AckCallback cb, void* driver) {
    ((FakeBridge*)b)->ack = cb;
    ((FakeBridge*)b)->ackDriver = driver;
    return 0;
}

std::vector<Bytes> Commands(std::initializer_list<uint8_t> list) {
    std::vector<Bytes> out;
    for (uint8_t c : list) out.push_back({0x78, 0x80, c});
    return out;
}

const std::vector<Bytes> kInit = Commands({0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00,
                                           0xA0, 0xC0, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6,
                                           0x2E, 0xAF});

struct Presence { std::vector<int> calls; };
void OnPresence(SH1106*, int present, void* ctx) { ((Presence*)ctx)->calls.push_back(present); }

class DriverTest : public ::testing::Test {
protected:
    FakeBridge bridge;
    SH1106* d = nullptr;
    Presence presence;
    void SetUp() override { ASSERT_EQ(0, SH1106_Initialize(SH1106_ADDRESS, 0, Ready, Write, &bridge, &d)); }
    void TearDown() override { SH1106_Dispose(d); }
};

TEST_F(DriverTest, InitialisationListByteForByte) {
    SH1106_SendInitCommands(d);
    EXPECT_EQ(kInit, bridge.frames);
    bridge.frames.clear();
    d->wiring = 1;
    SH1106_SendInitCommands(d);
    EXPECT_EQ((Bytes{0x78, 0x80, 0x02}), bridge.frames[15]);
    EXPECT_EQ((Bytes{0x78, 0x80, 0x8F}), bridge.frames[17]);
}

TEST_F(DriverTest, DisabledDriverTurnsOffThenBringupInitialisesAndSettles) {
    uint64_t now = 1000;
    SH1106_Work(d, now);
    EXPECT_EQ(Commands({0xAE}), bridge.frames);
    EXPECT_EQ(SH1106State_Off, d->state);
    EXPECT_EQ(0, d->displayOn);
    bridge.frames.clear();
    ASSERT_EQ(1, SH1106_Bringup(d));
    EXPECT_EQ(0, SH1106_Bringup(d));
    bridge.ready = 0;
    SH1106_Work(d, ++now);
    EXPECT_EQ(SH1106State_WaitBridge, d->state);
    bridge.ready = 1;
    SH1106_Work(d, ++now);
    SH1106_Work(d, ++now);
    EXPECT_EQ(kInit, bridge.frames);
    EXPECT_EQ(SH1106State_Settle, d->state);
    SH1106_Work(d, now + 99);
    EXPECT_EQ(SH1106State_Settle, d->state);
    SH1106_Work(d, now + 100);
    EXPECT_EQ(SH1106State_Running, d->state);
    EXPECT_EQ(now + 1100, d->waitUntil) << "the settling second";
    SH1106_Bringdown(d);
    bridge.frames.clear();
    SH1106_Work(d, now + 1101);
    SH1106_Work(d, now + 1102);
    EXPECT_EQ(SH1106State_Off, d->state);
    EXPECT_EQ(Commands({0xAE}), bridge.frames);
}

TEST_F(DriverTest, DisplayOnFlagFollowsOnlyAcceptedCommands) {
    bridge.result = -1;
    SH1106_DisplayOff(d);
    EXPECT_EQ(1, d->displayOn);
    bridge.result = 0;
    SH1106_DisplayOff(d);
    EXPECT_EQ(0, d->displayOn);
    SH1106_DisplayOn(d);
    EXPECT_EQ(1, d->displayOn);
}

TEST_F(DriverTest, PresenceNeedsFourAgreeingAnswers) {
    SH1106_SetPresenceCallback(d, OnPresence, &presence);
    SH1106_SetAckSource(d, Source);
    ASSERT_EQ(d, bridge.ackDriver);
    auto answer = [&](int acked) { bridge.ack(d, SH1106_ADDRESS, acked); };
    for (int i = 0; i < 3; i++) answer(1);
    EXPECT_TRUE(presence.calls.empty());
    answer(1);
    EXPECT_EQ((std::vector<int>{1}), presence.calls);
    for (int i = 0; i < 3; i++) answer(0);
    answer(1);  // restarts the count
    for (int i = 0; i < 3; i++) answer(0);
    EXPECT_EQ(1u, presence.calls.size());
    answer(0);
    EXPECT_EQ((std::vector<int>{1, 0}), presence.calls);
    bridge.ack(d, 0x40, 1);  // another device's answer
    EXPECT_EQ(0, d->disagree);
}

TEST_F(DriverTest, ProbesAreSpacedAndAwaitTheirAnswer) {
    SH1106_SetAckSource(d, Source);
    d->probeEnabled = 1;
    SH1106_Work(d, 10000);  // turn off
    bridge.frames.clear();
    SH1106_Work(d, 10001);
    EXPECT_EQ(Commands({0xE3}), bridge.frames);
    SH1106_Work(d, 11501);
    EXPECT_EQ(1u, bridge.frames.size()) << "still awaiting the answer";
    bridge.ack(d, SH1106_ADDRESS, 1);
    SH1106_Work(d, 11502);
    EXPECT_EQ(1u, bridge.frames.size()) << "1500 ms apart";
    SH1106_Work(d, 13001);
    EXPECT_EQ(2u, bridge.frames.size());
    // Without an ack source the write result is the answer.
    SH1106_SetAckSource(d, nullptr);
    SH1106_SetPresenceCallback(d, OnPresence, &presence);
    for (uint64_t t = 20000; t < 20000 + 4 * 1500; t += 1500) SH1106_Work(d, t);
    EXPECT_EQ((std::vector<int>{1}), presence.calls);
}

TEST_F(DriverTest, UpdateSendsDirtyTilesAtTheirColumns) {
    uint8_t frame[1024];
    for (int i = 0; i < 1024; i++) frame[i] = (uint8_t)i;
    uint8_t dirty[64] = {};
    dirty[0] = dirty[8 * 7 + 7] = 1;
    d->state = SH1106State_Running;
    ASSERT_EQ(0, SH1106_OnUpdate(frame, dirty, d));
    Bytes tile0{0x78, 0x40}, tile63{0x78, 0x40};
    for (int i = 0; i < 16; i++) tile0.push_back(frame[i]), tile63.push_back(frame[128 * 7 + 112 + i]);
    std::vector<Bytes> want = Commands({0xB0, 0x02, 0x10});
    want.push_back(tile0);
    for (const Bytes& c : Commands({0xB7, 0x02, 0x17})) want.push_back(c);
    want.push_back(tile63);
    EXPECT_EQ(want, bridge.frames);
    bridge.ready = 0;
    EXPECT_EQ(1, SH1106_Update(d, dirty, frame));
    bridge.ready = 1;
    d->state = SH1106State_Off;
    EXPECT_EQ(2, SH1106_Update(d, dirty, frame));
    d->state = SH1106State_Settle;
    bridge.result = -2;
    EXPECT_EQ(3, SH1106_Update(d, dirty, frame)) << "a refused frame is not reported as sent";
}

TEST_F(DriverTest, BrightnessMapsOntoContrast) {
    SH1106_SetBrightness(d, 200);  // 234 - 43
    EXPECT_EQ((Commands({0xD9, 0xF1, 0x81, 191, 0xDB, 25, 0xA4, 0xA6, 0xAF})), bridge.frames);
    bridge.frames.clear();
    SH1106_SetBrightness(d, 0);
    EXPECT_EQ((Bytes{0x78, 0x80, 0x00}), bridge.frames[1]);
}

}  // namespace
