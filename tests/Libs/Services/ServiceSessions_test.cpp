// The sessions of the registry ("STRING(Services)") and of each service, on a started core.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>

#include <cstring>
#include <chrono>
#include <string>
#include <functional>
#include <thread>

#include "Libs/Args.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/SystemTime.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"
#include "support/BusPeer.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
const char* kId = "aaaaaaaa-1111-4111-8111-111111111111";

json_t* Accept(void*, json_t* request) { return request; }

int32_t Received(void* user, ComMessage*, json_t* body, json_t** data, uint64_t)
{
    *data = json_pack("{ s:s }", "seen", static_cast<const char*>(user));
    return 7;
}

class ServiceSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseLoopbackNetwork();
        TuloCore_Init(kMac);
        ASSERT_EQ(0, Services_Register(kId, "Boiler", "b", 0, &service_));
    }
    void TearDown() override
    {
        TuloCore_Dispose();
        Args_Dispose();
    }
    // A request as it reaches the handler; encrypted says the session layer decrypted it.
    int32_t Ask(bool registry, const char* method, const char* body, json_t** data, bool encrypted = true)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&m, method);
        m.cryptography.AES_Decrypted = encrypted ? 1 : 0;
        json_t* in = body ? json_loads(body, 0, nullptr) : nullptr;
        *data = nullptr;
        int32_t r = registry ? Services_JSONMessageReceived(g_Services, &m, in, data, 0)
                             : Service_MessageReceived(service_, &m, in, data, 0);
        json_decref(in);
        ComMessage_Dispose(&m);
        return r;
    }
    static std::string Text(json_t* v)
    {
        char* t = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
        std::string s = t ? t : "";
        json_malloc_t m = nullptr;
        json_free_t f = nullptr;
        json_get_alloc_funcs(&m, &f);
        if (t) f(t);
        return s;
    }
    TempRoot root_;
    Service* service_ = nullptr;
};

TEST_F(ServiceSessionTest, EachServiceHasASessionUnderTheCoreSession)
{
    ASSERT_NE(nullptr, service_->session);
    EXPECT_EQ(g_TuloCore.coreSession->session, service_->session->parent);
    EXPECT_EQ(ComValue_Type_UUID, service_->session->channel.type);
    EXPECT_EQ(0, memcmp(service_->id.bytes, service_->session->channel.value.UUID, 16));
    ASSERT_NE(nullptr, g_Services->session);
    EXPECT_STREQ("Services", g_Services->session->channel.value.STRING);
}

// A Stop slot that fails when the service goes still leaves no session pointing at the freed
// record.
TEST_F(ServiceSessionTest, FailingStopAtDisposeStillReleasesTheSession)
{
    service_->Stop = [](void*) -> int32_t { return -1; };
    ASSERT_EQ(0, Service_Enable(service_));
    ASSERT_EQ(1, service_->running);
    vUzuSession* core = g_TuloCore.coreSession->session;
    int32_t before = core->children.count;
    ASSERT_EQ(0, Services_Unregister(service_));
    EXPECT_EQ(before - 1, core->children.count);
    for (LinkedListNode* n = core->children.first; n; n = n->next)
        EXPECT_NE(ComValue_Type_UUID, ((vUzuSession*)n->item)->channel.type) << "the service's session is gone";
}

TEST_F(ServiceSessionTest, ConfigurationThroughTheServiceSession)
{
    json_t* d = nullptr;
    EXPECT_EQ(-1, Ask(false, "read_config", nullptr, &d, false));  // not decrypted
    EXPECT_EQ(nullptr, d);

    EXPECT_EQ(-1, Ask(false, "write_config", R"({"a":1})", &d));  // no Configure slot
    EXPECT_EQ(nullptr, d);

    service_->Configure = Accept;
    ASSERT_EQ(0, Ask(false, "write_config", R"({"a":{"c":2},"d":3})", &d));
    json_decref(d);
    ASSERT_EQ(0, Ask(false, "write_config", R"({"a":{"b":1}})", &d));
    EXPECT_EQ(R"({"a":{"b":1,"c":2},"d":3})", Text(d));
    json_decref(d);
    ASSERT_EQ(0, Ask(false, "read_config", nullptr, &d));
    EXPECT_EQ(R"({"a":{"b":1,"c":2},"d":3})", Text(d));
    json_decref(d);

    EXPECT_EQ(0, Ask(false, "pump", nullptr, &d));  // no Received slot
    EXPECT_EQ(nullptr, d);
    service_->Received = Received;
    service_->user = const_cast<char*>("boiler");
    EXPECT_EQ(7, Ask(false, "pump", nullptr, &d));
    EXPECT_EQ(R"({"seen":"boiler"})", Text(d));
    json_decref(d);
}

TEST_F(ServiceSessionTest, RegistryListsEnablesAndDisables)
{
    json_t* d = nullptr;
    ASSERT_EQ(0, Ask(true, "Discover", nullptr, &d, false));
    EXPECT_EQ("{}", Text(d));
    json_decref(d);
    ASSERT_EQ(0, Ask(true, "list", nullptr, &d, false));
    EXPECT_EQ(std::string(R"([{"enabled":false,"icon":"b","id":")") + kId + R"(","name":"Boiler"}])", Text(d));
    json_decref(d);

    struct Case { const char* method; const char* body; int32_t code; };
    const Case refused[] = {
        {"enable", "{}", -1},
        {"enable", R"({"id":"99999999-9999-4999-8999-999999999999"})", -2},
        {"disable", R"({"id":7})", -1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.code, Ask(true, c.method, c.body, &d));
        EXPECT_EQ(nullptr, d);
    }
    std::string body = std::string(R"({"id":")") + kId + "\"}";
    ASSERT_EQ(0, Ask(true, "enable", body.c_str(), &d));
    EXPECT_EQ(std::string(R"({"enabled":true,"id":")") + kId + "\"}", Text(d));
    json_decref(d);
    EXPECT_TRUE(service_->enabled);
    ASSERT_EQ(0, Ask(true, "disable", body.c_str(), &d));
    json_decref(d);
    EXPECT_FALSE(service_->enabled);
    EXPECT_EQ(0, Ask(true, "Reboot", nullptr, &d));
    EXPECT_EQ(nullptr, d);
}

TEST_F(ServiceSessionTest, EncryptedRequestOnTheServiceSessionIsAnswered)
{
    service_->Configure = Accept;
    json_t* d = nullptr;
    ASSERT_EQ(0, Ask(false, "write_config", R"({"level":4})", &d));
    json_decref(d);

    // A peer on the controller's network, as the cloud would be.
    BusPeer peer;
    ComValue channel{};
    channel.type = ComValue_Type_UUID;
    channel.size = 16;
    memcpy(channel.value.UUID, service_->id.bytes, 16);
    ASSERT_EQ(0, peer.Open(Service_SESSION_TYPE, channel));
    peer.step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    ASSERT_TRUE(peer.Encrypt(5000));

    BusPeer::Reply reply = peer.Ask("read_config", 3000);
    EXPECT_EQ(1, reply.responses);
    EXPECT_EQ(1, reply.decrypted);
    EXPECT_EQ(R"({"code":0,"data":{"level":4}})", reply.text);
}

}  // namespace
