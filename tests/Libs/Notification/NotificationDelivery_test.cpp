// tests/Libs/Notification/NotificationDelivery_test.cpp
// A notification on its way out: the engine and the auth client of this process against the
// router and auth-server stand-ins on loopback, which record what the cloud would deliver.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Folder.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Notification/NotificationEngine.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuSession.h"
#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

using namespace testkeys;

namespace {

const std::string kKeyFiles = std::string(TULO_SOURCE_DIR) + "/tests/fixtures/test-only-keys/";
constexpr const char* kNote = "6a0c7d1e-2b3f-4a5c-8d9e-0f1a2b3c4d5e";
constexpr const char* kReport = "9b8a7c6d-5e4f-4321-8765-43210fedcba9";
constexpr const char* kUser = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOtherUser = "11111111-2222-4333-8444-666666666666";

std::string Sim(const char* name) { return std::string(TULO_SIM_DIR) + "/" + name; }

class NotificationDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_SystemTimeMS_IsSet = 1;
        InstallMaster();
        UseDeviceId();
        InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
        ComPublicKey* own = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device});
        InstallPublic(own);
        ComPublicKey_DisposePtr(&own);

        uint16_t port = FreeLoopbackPort(SOCK_STREAM), control = FreeLoopbackPort(SOCK_STREAM);
        ASSERT_TRUE(router_.Start({Sim("router"), "--port", std::to_string(port), "--control", std::to_string(control)},
                                  root_.file("router.log")));
        ASSERT_TRUE(WaitForTcpPort(control, 5000));
        ASSERT_TRUE(auth_.Start({Sim("auth"), "--router-port", std::to_string(port), "--key", kKeyFiles + "server.der",
                                 "--pubkey", kKeyFiles + "server.public", "--log", root_.file("auth.log")},
                                root_.file("auth.out")));

        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, BridgeHandler_Initialize());
        ComValue id = {};
        ASSERT_GT(ComValue_Parse((std::string("UUID(") + kDeviceId + ")").c_str(), &id), 0);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", port, &id));
        ASSERT_EQ(0, Auth_Client_InitializeGlobal());
    }
    void TearDown() override
    {
        NotificationEngine_Dispose(engine_);
        Auth_Client_DisposeGlobal();
        CloudClient_DisposeGlobal();
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        OwnerTrust_CloudSync_Dispose();
        OwnerTrust_Dispose();
        auth_.Stop();
        router_.Stop();
        g_SystemTimeMS_IsSet = 0;
    }
    // The main loop's passes, the engine's among them, until done or ms have passed.
    bool RunUntil(const std::function<bool()>& done, int ms)
    {
        return WaitFor([&] {
            for (int i = 0; i < 20; i++) {
                uint64_t now = StateMachineWorker_Work(nullptr);
                if (engine_) NotificationEngine_Work(engine_, now);
                usleep(500);
            }
            return done();
        }, ms);
    }
    std::string Logs()
    {
        return "router:\n" + ReadFileText(root_.file("router.log")) + "\nauth:\n" + ReadFileText(root_.file("auth.out"));
    }

    TempRoot root_;
    ChildProcess router_, auth_;
    NotificationEngine* engine_ = nullptr;
};

}  // namespace

TEST_F(NotificationDeliveryTest, ANotificationWithAReportTableReachesTheAuthServer)
{
    // The report's latest output, with markup where a name or a time could carry it.
    ASSERT_EQ(0, Folder_CreateRecursive((std::string("reports/output/") + kReport).c_str()));
    ASSERT_TRUE(WriteFileText(std::string("reports/output/") + kReport + "/2025-11-01_00-00-00.json", "{}"));
    ASSERT_TRUE(WriteFileText(std::string("reports/output/") + kReport + "/2025-12-01_00-00-00.json", R"({
        "id": "9b8a7c6d-5e4f-4321-8765-43210fedcba9", "name": "Heat <pump>", "generated": "2025-12-15 08:00:00",
        "columns": [{"id": "e", "label": "Energy", "unit": "kWh"}],
        "rows": [{"period": {"start": "2025-11-01 00:00:00"}, "state": "closed", "values": [12.5]},
                 {"period": {"start": "2025-12-01 00:00:00"}, "state": "open", "values": [3]}],
        "state": "open"})"));
    ASSERT_EQ(0, Folder_Create("notifications"));
    ASSERT_TRUE(WriteFileText(std::string("notifications/") + kNote + ".json",
                              std::string(R"({"id": ")") + kNote + R"(", "name": "monthly", "interval": 1000,
        "report": ")" + kReport + R"(", "title": "{report} at {generated}",
        "message": "<script>alert('x')</script> {report} & co", "recipients": [")" + kUser + R"(", ")" +
                                  kOtherUser + R"("]})"));
    ASSERT_TRUE(RunUntil([] { return g_AuthClient->session != nullptr; }, 60000)) << Logs();

    ASSERT_EQ(0, NotificationEngine_Initialize(&engine_));
    ASSERT_EQ(1, engine_->definitions.count);
    ASSERT_TRUE(RunUntil([&] { return ReadFileText(root_.file("auth.log")).find(kOtherUser) != std::string::npos; },
                         20000))
        << Logs();
    NotificationDefinition* d = (NotificationDefinition*)engine_->definitions.first->item;
    EXPECT_EQ(int32_t(NotificationStatus_sent), d->lastStatus);

    json_t* first = json_loads(ReadFileText(root_.file("auth.log")).c_str(), JSON_DISABLE_EOF_CHECK, nullptr);
    ASSERT_NE(nullptr, first) << ReadFileText(root_.file("auth.log"));
    EXPECT_STREQ("SendNotification", json_string_value(json_object_get(first, "method")));
    EXPECT_EQ(2, json_integer_value(json_object_get(first, "version")));
    EXPECT_STREQ(kUser, json_string_value(json_object_get(first, "target")));
    EXPECT_STREQ("Heat <pump> at 2025-12-15 08:00:00", json_string_value(json_object_get(first, "title")))
        << "the title is no markup";
    std::string text = json_string_value(json_object_get(first, "text")) ? json_string_value(json_object_get(first, "text")) : "";
    EXPECT_EQ(0u, text.find("<p style=\"font-family:Arial,Helvetica,sans-serif\">&lt;script&gt;alert(&#39;x&#39;)"
                            "&lt;/script&gt; Heat &lt;pump&gt; &amp; co</p><div ")) << text;
    EXPECT_NE(std::string::npos, text.find(">Heat &lt;pump&gt;</h2>")) << text;
    EXPECT_NE(std::string::npos, text.find("Genererad: 2025-12-15 08:00:00</div>")) << text;
    EXPECT_NE(std::string::npos, text.find(">12.5</span>")) << text;
    EXPECT_EQ(std::string::npos, text.find("2025-12-01 00:00:00")) << "the open row is left out";
    json_decref(first);
}

// A thousand recipients go out a few at a time: every one reaches the server, never more than
// the bound are on their way at once, and a message for another request can be had meanwhile.
TEST_F(NotificationDeliveryTest, AThousandRecipientsAllArriveAFewAtATime)
{
    constexpr int kRecipients = 1000;
    std::string recipients;
    for (int i = 0; i < kRecipients; i++) {
        char id[uuid_TEXT_SIZE];
        snprintf(id, sizeof id, "11111111-2222-4333-8444-%012d", i);
        recipients += std::string(i ? ", \"" : "\"") + id + "\"";
    }
    ASSERT_EQ(0, Folder_Create("notifications"));
    ASSERT_TRUE(WriteFileText(std::string("notifications/") + kNote + ".json",
                              std::string(R"({"id": ")") + kNote + R"(", "interval": "yearly", "message": "m",)"
                                  R"( "recipients": [)" + recipients + "]}"));
    ASSERT_TRUE(RunUntil([] { return g_AuthClient->session != nullptr; }, 60000)) << Logs();
    ASSERT_EQ(0, NotificationEngine_Initialize(&engine_));
    auto* d = (NotificationDefinition*)engine_->definitions.first->item;
    d->lastStatus = 7;
    EXPECT_EQ(int32_t(NotificationStatus_sent), NotificationDefinition_Send(d));

    uint32_t most = 0;
    int probes = 0, probesFailed = 0;
    auto delivered = [&] {
        std::string log = ReadFileText(root_.file("auth.log"));
        int n = 0;
        for (size_t at = log.find("SendNotification"); at != std::string::npos; at = log.find("SendNotification", at + 1)) n++;
        return n;
    };
    bool done = WaitFor([&] {
        for (int i = 0; i < 20; i++) {
            uint64_t now = StateMachineWorker_Work(nullptr);
            NotificationEngine_Work(engine_, now);
            most = std::max(most, g_AuthClient->notificationsInFlight);
            // An answer of the unit's own takes a message from the same queue.
            ComMessage* m = nullptr;
            probes++;
            if (CloudClientSession_CreateMessage(g_AuthClient->handle, ComMessage_Type_Request, "Probe", -1, &m) == 0 && m)
                vUzuSession_DestroyMessage(g_AuthClient->handle->session, m);
            else
                probesFailed++;
            usleep(200);
        }
        return delivered() >= kRecipients && !d->deliveryBody;
    }, 120000);
    ASSERT_TRUE(done) << delivered() << " delivered\n" << Logs();
    EXPECT_EQ(kRecipients, delivered());
    EXPECT_LE(most, uint32_t(Auth_Client_NOTIFICATIONS_IN_FLIGHT));
    EXPECT_GT(most, 1u) << "the sends overlap";
    EXPECT_EQ(0, probesFailed) << "of " << probes;
    EXPECT_EQ(int32_t(NotificationStatus_sent), d->lastStatus);
    EXPECT_NE(std::string::npos, ReadFileText(root_.file("auth.log")).find("11111111-2222-4333-8444-000000000999"));
}
