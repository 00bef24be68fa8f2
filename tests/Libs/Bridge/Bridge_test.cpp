#include "Libs/Bridge/BridgeHandler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Libs/StateMachineWorker.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "support/TestSupport.h"

namespace {

ComValue Uuid(uint8_t fill)
{
    ComValue v = {};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    memset(v.value.UUID, fill, 16);
    return v;
}

ComValue U16(uint16_t n)
{
    ComValue v = {};
    v.type = ComValue_Type_UI16;
    v.size = 2;
    v.value.UI16 = n;
    return v;
}

// "MainBus" with a "Cloud" side (queueing, like the cloud connection's) and one device on the bus
// transport that counts what reaches it.
class BusTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, BridgeHandler_Initialize());
        EXPECT_EQ(1, BridgeHandler_Initialize());
        bus_ = g_BusHandler->mainBus;
        ASSERT_NE(nullptr, bus_);
        ASSERT_EQ(0, Bridge_CreateInterface(bus_, "Cloud", 0, &cloud_));
        ComValue own = Uuid(0xD1), net = Uuid(0xAA);
        ASSERT_EQ(0, vUzuTransport_CreateDevice(bus_->transport, &own, &net, &device_));
        device_->upper.user = this;
        device_->upper.MessageReceived = [](void* user, ComMessage*, uint64_t) {
            static_cast<BusTest*>(user)->delivered_++;
            return 1;
        };
    }
    void TearDown() override
    {
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    // A message as the cloud's network layer hands it up.
    static void FromCloud(ComMessage* m, uint8_t hops, bool addressed)
    {
        ComMessage_Initialize(m, ComMessage_Type_UnAck, 8);
        m->state = ComMessage_State_RECEIVED;
        m->proto = ComMessage_ProtoType_VUZU;
        m->hops = hops;
        m->src = Uuid(0xC0);
        if (addressed) {
            m->network = Uuid(0xAA);
            m->dst = Uuid(0xD1);
        }
        Buffer_AddUInt8(&m->body, 7);
    }
    Bridge* bus_ = nullptr;
    BridgeInterface* cloud_ = nullptr;
    vUzuDevice* device_ = nullptr;
    int delivered_ = 0;
};

TEST_F(BusTest, CloudMessagesReachTheDeviceUnlessUnaddressedOrTooFarTravelled)
{
    ComMessage m;
    FromCloud(&m, 3, true);
    EXPECT_EQ(1, BridgeInterface_MessageReceived(cloud_, &m, 0));
    EXPECT_EQ(1, delivered_);
    EXPECT_EQ(1u, m.body.unread);  // the body stays whole for the next interface
    ComMessage_Dispose(&m);

    FromCloud(&m, 4, true);
    EXPECT_EQ(0, BridgeInterface_MessageReceived(cloud_, &m, 0));
    ComMessage_Dispose(&m);
    FromCloud(&m, 0, false);
    EXPECT_EQ(0, BridgeInterface_MessageReceived(cloud_, &m, 0));
    ComMessage_Dispose(&m);
    cloud_->enabled = 0;
    FromCloud(&m, 0, true);
    EXPECT_EQ(0, BridgeInterface_MessageReceived(cloud_, &m, 0));
    ComMessage_Dispose(&m);
    EXPECT_EQ(1, delivered_);
}

TEST_F(BusTest, MessagesToTheCloudCarryTheBusSequenceFromZero)
{
    for (int i = 0; i < 3; i++) {
        ComMessage* m = nullptr;
        ASSERT_EQ(0, vUzuDevice_CreateMessage(device_, ComMessage_Type_UnAck, 4, &m));
        m->dst = Uuid(0xC0);
        Buffer_AddUInt8(&m->body, uint8_t(i));
        ASSERT_EQ(0, vUzuDevice_SendMessage(device_, m, 1000, 0));
    }
    for (int pass = 0; pass < 6; pass++) Bridge_Work(bus_, kMonoStart + uint64_t(pass));
    for (uint64_t expected = 0; expected < 3; expected++) {
        ComMessage out;
        ComMessage_Initialize(&out, ComMessage_Type_NONE, 64);
        ASSERT_EQ(1, BridgeInterface_NextMessage(cloud_, &out, 0)) << expected;
        EXPECT_EQ(ComValue_Type_UI64, out.sequence.type);
        EXPECT_EQ(expected, out.sequence.value.UI64);
        uint8_t b = 0xFF;
        Buffer_ReadUInt8(&out.body, &b);
        EXPECT_EQ(expected, b);
        ComMessage_Dispose(&out);
    }
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 64);
    EXPECT_EQ(0, BridgeInterface_NextMessage(cloud_, &out, 0));
    ComMessage_Dispose(&out);
}

TEST_F(BusTest, FullCloudQueueDropsOnlyItsOldestMessage)
{
    for (int i = 0; i <= BridgeInterface_QUEUE_CAPACITY; i++) {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_UnAck, 4);
        m.id = U16(uint16_t(i));
        m.dst = Uuid(0xC0);
        Buffer_AddUInt16(&m.body, uint16_t(i));
        ASSERT_EQ(1, BridgeInterface_QueueMessage(cloud_, &m, 0));
        ComMessage_Dispose(&m);
    }
    EXPECT_EQ(BridgeInterface_QUEUE_CAPACITY, cloud_->queue.count);
    EXPECT_EQ(1u, cloud_->dropped);
    ComMessage out;
    ComMessage_Initialize(&out, ComMessage_Type_NONE, 64);
    ASSERT_EQ(1, BridgeInterface_NextMessage(cloud_, &out, 0));
    EXPECT_EQ(1, out.id.value.UI16);  // message 0 went to make room
    ComMessage_Dispose(&out);
}

TEST_F(BusTest, RoomIsTheSmallestOfAllInterfaces)
{
    EXPECT_EQ(500, Bridge_GetMaxSize(bus_, nullptr));
    cloud_->lower.GetMaxSize = [](void*, const ComMessage*) { return 123; };
    EXPECT_EQ(123, Bridge_GetMaxSize(bus_, nullptr));
    EXPECT_EQ(123, vUzuTransport_GetMaxSize(bus_->transport, nullptr));
}

TEST_F(BusTest, BusesAreFoundByName)
{
    Bridge* b = nullptr;
    EXPECT_EQ(0, BridgeHandler_GetBus("MainBus", &b));
    EXPECT_EQ(bus_, b);
    EXPECT_EQ(1, BridgeHandler_GetBus("Other", &b));
    EXPECT_EQ(0, BridgeHandler_GetOrCreateBus("Other", &b));
    Bridge* again = nullptr;
    EXPECT_EQ(1, BridgeHandler_GetOrCreateBus("Other", &again));
    EXPECT_EQ(b, again);
    EXPECT_STREQ("Other", b->name.value.STRING);
}

}  // namespace
