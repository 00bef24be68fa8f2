#include "Libs/vUzu/Client/CloudClient.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/MD5.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

ComValue DeviceId()
{
    ComValue v = {};
    ComValue_Parse("UUID(5f3c9a1e-0000-0000-0000-0242ac110002)", &v);
    return v;
}

// The client on a router address where nobody listens: what it wants to send stays in the bus
// transport's queue, where the test looks at it (the bus is not worked).
class CloudClientTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, BridgeHandler_Initialize());
        ComValue id = DeviceId();
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", FreeLoopbackPort(SOCK_STREAM), &id));
        EXPECT_EQ(1, CloudClient_InitializeGlobal("127.0.0.1", 1, &id));
    }
    void TearDown() override
    {
        CloudClient_DisposeGlobal();
        EXPECT_EQ(nullptr, g_BusHandler);
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    void Step(uint64_t at) { CloudClient_Work(g_CloudClient->task, kMonoStart + at); }
    // Queued messages of the "Central" session with that method, in queue order.
    std::vector<ComMessage*> Queued(const char* method)
    {
        std::vector<ComMessage*> found;
        for (LinkedListNode* n = g_BusHandler->mainBus->transport->queue.first; n; n = n->next) {
            auto* m = static_cast<ComMessage*>(n->item);
            if (m->method.type == ComValue_Type_STRING && strcmp(m->method.value.STRING, method) == 0 &&
                m->state != ComMessage_State_REMOVE)
                found.push_back(m);
        }
        return found;
    }
};

TEST_F(CloudClientTest, HeartbeatsStartAfterASecondThenEveryTenSeconds)
{
    Step(0);  // the first 100-ms step schedules the heartbeat
    Step(900);
    EXPECT_TRUE(Queued("Heartbeat").empty());
    Step(1000);
    std::vector<ComMessage*> beats = Queued("Heartbeat");
    ASSERT_EQ(1u, beats.size());
    ComMessage* m = beats[0];
    EXPECT_EQ(ComMessage_Type_Request, m->type);
    EXPECT_STREQ("Central", m->function.value.STRING);
    EXPECT_EQ(ComValue_Type_UI8, m->channel.type);
    ComValue server = {};
    ComValue_Parse(CloudClient_CENTRAL_SERVER, &server);
    EXPECT_EQ(0, ComValue_Compare(&server, &m->dst));
    ASSERT_EQ(17u, m->body.length);
    EXPECT_EQ(1, m->body.data[0]);
    EXPECT_EQ(0, memcmp(g_CloudClient->centralDataMD5, m->body.data + 1, 16));

    Step(1050);  // not a 100-ms step yet
    Step(10900);
    EXPECT_EQ(1u, Queued("Heartbeat").size());
    Step(11000);
    EXPECT_EQ(2u, Queued("Heartbeat").size());
}

TEST_F(CloudClientTest, HeartbeatAnswerDecidesWhetherDataIsSent)
{
    struct Case { const char* what; uint32_t event; std::vector<uint8_t> body; uint8_t wanted; };
    const Case cases[] = {
        {"data wanted", ComMessage_Event_RESPONSE, {1, 9, 1}, 1},
        {"other version", ComMessage_Event_RESPONSE, {2, 0, 1}, 0},
        {"not wanted", ComMessage_Event_RESPONSE, {1, 0, 0}, 0},
        {"short", ComMessage_Event_RESPONSE, {1, 0}, 0},
        {"time-out", ComMessage_Event_TIMEOUT, {1, 0, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_CloudClient->sendData = 0;
        ComMessage answer;
        ComMessage_Initialize(&answer, ComMessage_Type_Response, 8);
        Buffer_AddBuffer(&answer.body, c.body.data(), uint32_t(c.body.size()));
        EXPECT_EQ(0, TuloCentralHeartbeat_Callback(g_CloudClient, c.event, nullptr, &answer, 0));
        EXPECT_EQ(c.wanted, g_CloudClient->sendData);
        ComMessage_Dispose(&answer);
    }

    json_object_set_new(g_CloudClient->centralData, "name", json_string("Boiler room"));
    ASSERT_EQ(0, CloudClient_CentralData_Updated(g_CloudClient));
    const char* text = "{\"name\":\"Boiler room\"}";
    MD5_Context ctx;
    uint8_t expected[16];
    MD5_Init(&ctx);
    MD5_Update(&ctx, text, uint32_t(strlen(text)));
    MD5_Final(expected, &ctx);
    EXPECT_EQ(0, memcmp(expected, g_CloudClient->centralDataMD5, 16));

    g_CloudClient->sendData = 1;
    Step(0);
    EXPECT_TRUE(Queued("Heartbeat").empty());  // "Data" takes the place of the heartbeat
    std::vector<ComMessage*> data = Queued("Data");
    ASSERT_EQ(1u, data.size());
    EXPECT_EQ(ComMessage_Type_Ack, data[0]->type);
    const Buffer& b = data[0]->body;
    ASSERT_EQ(1u + 16 + strlen(text) + 1, b.length);
    EXPECT_EQ(1, b.data[0]);
    EXPECT_EQ(0, memcmp(expected, b.data + 1, 16));
    EXPECT_STREQ(text, reinterpret_cast<const char*>(b.data + 17));
    EXPECT_EQ(0, g_CloudClient->sendData);
}

TEST_F(CloudClientTest, NetworksComeAndGo)
{
    ComValue id = {};
    ComValue_Parse("UUID(11111111-2222-4333-8444-555555555555)", &id);
    EXPECT_EQ(1, CloudClient_GetNetwork(nullptr, &id, nullptr));
    ASSERT_EQ(0, CloudClientNetwork_InitializeGlobal(&id));
    EXPECT_EQ(1, CloudClientNetwork_InitializeGlobal(&id));
    CloudClientNetwork* found = nullptr;
    EXPECT_EQ(0, CloudClient_GetNetwork(nullptr, &id, &found));
    EXPECT_EQ(g_CloudNetwork, found);
    EXPECT_EQ(0, ComValue_Compare(&g_CloudClient->localId, &found->device->ownId));

    ComValue function = {};
    ComValue_SetString(&function, "Core", 1);
    CloudClientSession* s = nullptr;
    ASSERT_EQ(0, CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &s));
    EXPECT_EQ(1, g_CloudNetwork->sessions.count);
    CloudClientNetwork_CloseSession(g_CloudNetwork, &s);
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(0, g_CloudNetwork->sessions.count);
    CloudClient_RemoveNetwork(nullptr, &found);
    EXPECT_EQ(nullptr, g_CloudNetwork);
    EXPECT_EQ(1, CloudClient_GetNetwork(nullptr, &id, nullptr));
}

TEST(CloudClientSetUp, FailureLeavesNothingBehind)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ComValue id = DeviceId();
    // No bus: the "Cloud" interface cannot be made; everything made before it is undone.
    EXPECT_EQ(-1, CloudClient_InitializeGlobal("127.0.0.1", 9, &id));
    EXPECT_EQ(nullptr, g_CloudClient);
    CloudClient c;
    EXPECT_EQ(-4, CloudClient_Initialize(&c, "127.0.0.1", 9, &id));
    EXPECT_EQ(nullptr, c.tcp);
    EXPECT_EQ(nullptr, c.link);
    EXPECT_EQ(nullptr, c.network);
    EXPECT_EQ(nullptr, c.task);
    EXPECT_EQ(0, c.initialized);
    StateMachineWorker_Dispose();
}

}  // namespace
