// The "Core" session's requests, the central data and the device key, on a started core.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Linux/Platform.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/ota.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const char* kServiceA = "aaaaaaaa-1111-4111-8111-111111111111";
const char* kServiceB = "bbbbbbbb-2222-4222-8222-222222222222";

class CoreSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseLoopbackNetwork();
        TuloCore_Init(kMac);
    }
    void TearDown() override
    {
        TuloCore_Dispose();
        Args_Dispose();
    }
    // A request as the session layer hands it to the handler; the reply code, *data the reply.
    int32_t Ask(const char* method, const char* body, json_t** data)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&m, method);
        ComValue_Parse("UUID(c10dc10d-0000-4000-8000-00000000c10d)", &m.src);
        json_t* in = body ? json_loads(body, 0, nullptr) : nullptr;
        *data = nullptr;
        int32_t r = TuloCore_JSONMessageReceived(&g_TuloCore, &m, in, data, 0);
        json_decref(in);
        ComMessage_Dispose(&m);
        return r;
    }
    std::string ConfigName()
    {
        json_t* c = nullptr;
        TuloCore_ReadConfig(&c);
        std::string name = json_string_value(json_object_get(c, "name")) ?: "";
        json_decref(c);
        return name;
    }
    TempRoot root_;
};

TEST_F(CoreSessionTest, DiscoverAndHardwareAnswerAnyone)
{
    json_t* d = nullptr;
    ASSERT_EQ(0, Ask("Discover", nullptr, &d));
    json_t* own = json_object_get(d, "ownership");
    EXPECT_STREQ("DUC01", json_string_value(json_object_get(d, "name")));
    EXPECT_STREQ("", json_string_value(json_object_get(d, "location")));
    EXPECT_STREQ("unowned", json_string_value(json_object_get(own, "state")));
    EXPECT_STREQ("", json_string_value(json_object_get(own, "owner")));
    EXPECT_EQ(0, json_integer_value(json_object_get(own, "deniedCerts")));
    EXPECT_EQ(0u, json_array_size(json_object_get(own, "owners")));
    json_decref(d);

    ASSERT_EQ(0, Ask("Hardware", nullptr, &d));
    EXPECT_STREQ(TuloCore_DEVICE_TYPE_UUID, json_string_value(json_object_get(json_object_get(d, "hardware"), "type")));
    json_t* sw = json_object_get(d, "software");
    EXPECT_EQ(132375, json_integer_value(json_object_get(sw, "version")));
    EXPECT_STREQ("stable", json_string_value(json_object_get(sw, "channel")));
    // The core opened the software-update session: the unit says it can be updated.
    ASSERT_NE(nullptr, g_OTA);
    ASSERT_NE(nullptr, g_OTA->session);
    EXPECT_TRUE(json_is_true(json_object_get(sw, "ota")));
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(d, "connection"), "cloud")));
    json_decref(d);

    OTA_Dispose();
    ASSERT_EQ(0, Ask("Hardware", nullptr, &d));
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(d, "software"), "ota")));
    json_decref(d);
}

TEST_F(CoreSessionTest, MethodsOutsideTheTableAndOwnerMethodsWhileUnowned)
{
    json_t* d = nullptr;
    EXPECT_EQ(-1, Ask("Reboot", nullptr, &d));
    EXPECT_STREQ("Unknown method", json_string_value(d));
    json_decref(d);
    EXPECT_EQ(-403, Ask("GetRights", nullptr, &d));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ(-403, Ask("SetRights", R"({"rights":"x"})", &d));
    EXPECT_EQ(nullptr, d);

    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComValue_SetUInt8(&m.method, 3);
    EXPECT_EQ(-1, TuloCore_JSONMessageReceived(&g_TuloCore, &m, nullptr, &d, 0));
    EXPECT_EQ(nullptr, d);
    ComMessage_Dispose(&m);
}

TEST_F(CoreSessionTest, WriteChangesTheSettingsButNotIdentityNetworkOrAccess)
{
    std::string network = ComValue_ToString(&g_TuloCore.networkId);
    json_t* d = nullptr;
    const char* body = R"x({"name":"Boiler room","users":["u"],"rights":"r","owner":"o","index":7,)x"
                       R"x("network":"UUID(11111111-2222-4333-8444-555555555555)",)x"
                       R"x("services_data":[{"type":"99999999-9999-4999-8999-999999999999","config":{"a":1}}]})x";
    ASSERT_EQ(0, Ask("Write", body, &d));
    EXPECT_STREQ("Boiler room", json_string_value(json_object_get(d, "name")));
    for (const char* gone : {"users", "rights", "owner", "index", "services_data"}) {
        SCOPED_TRACE(gone);
        EXPECT_EQ(nullptr, json_object_get(d, gone));
    }
    EXPECT_EQ(network, json_string_value(json_object_get(d, "network")));
    EXPECT_EQ(network, ComValue_ToString(&g_TuloCore.networkId));
    json_decref(d);
    // Written through: a restart reads it back.
    TuloCore_Dispose();
    TuloCore_Init(kMac);
    EXPECT_EQ("Boiler room", ConfigName());

    EXPECT_EQ(-1, Ask("Write", R"({"name":"Other","software":{"channel":"../../x"}})", &d));
    json_decref(d);
    EXPECT_EQ(-1, Ask("Write", R"({"software":{"channel":7}})", &d));
    json_decref(d);
    EXPECT_EQ("Boiler room", ConfigName());
    EXPECT_EQ(0, Ask("Write", R"({"software":{"channel":"beta-2"}})", &d));
    json_decref(d);
}

// The target version and the download server decide what the unit installs: as the update's
// "start", anyone the Access scope admits changes them while the unit is unowned (once it has
// owners, a verified owner alone: the scope table of the ownership tests).
TEST_F(CoreSessionTest, AnUnownedUnitTakesTheSoftwareTargetFromItsCloud)
{
    json_t* d = nullptr;
    for (const char* body : {R"({"software":{"version":132376}})", R"({"software":{"server":"http://127.0.0.1:1"}})",
                             R"({"name":"Other","software":{"version":132375,"server":"http://127.0.0.1:1"}})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(0, Ask("Write", body, &d));
        json_decref(d);
    }
    EXPECT_EQ("Other", ConfigName());
    // The held target written back unchanged, as a whole configuration read before, is no change.
    EXPECT_EQ(0, Ask("Write", R"({"name":"Another","software":{"version":132375,"channel":"beta"}})", &d));
    json_decref(d);
    EXPECT_EQ("Another", ConfigName());
}

// A service whose Configure slot takes any object, and one that refuses everything.
json_t* Accept(void*, json_t* request) { return request; }
json_t* Refuse(void*, json_t* request)
{
    json_decref(request);
    return nullptr;
}

TEST_F(CoreSessionTest, FailedWriteLeavesNoServiceHalfConfigured)
{
    Service* a = nullptr;
    Service* b = nullptr;
    ASSERT_EQ(0, Services_Register(kServiceA, "A", "a", 0, &a));
    ASSERT_EQ(0, Services_Register(kServiceB, "B", "b", 0, &b));
    a->Configure = Accept;
    b->Configure = Refuse;

    json_t* d = nullptr;
    std::string body = std::string(R"({"name":"Changed","services_data":[{"type":")") + kServiceA +
                       R"(","config":{"level":5}},{"type":")" + kServiceB + R"(","config":{"level":6}}]})";
    EXPECT_EQ(-1, Ask("Write", body.c_str(), &d));
    json_decref(d);
    json_t* app = Service_GetConfig(a);
    EXPECT_EQ(nullptr, json_object_get(app, "level"));  // put back
    json_decref(app);
    EXPECT_EQ("DUC01", ConfigName());

    ASSERT_EQ(0, Ask("Read", nullptr, &d));
    json_t* services = json_object_get(d, "services_data");
    ASSERT_EQ(2u, json_array_size(services));
    EXPECT_STREQ(kServiceA, json_string_value(json_object_get(json_array_get(services, 0), "type")));
    json_decref(d);
}

// Writes that would grow the configuration past its bound are refused with -413, and the
// file, its backup and the configuration in memory stay as they were.
TEST_F(CoreSessionTest, WriteIsRefusedPastTheConfigurationBound)
{
    const std::string blob(15000, 'z');
    json_t* d = nullptr;
    int written = 0;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        std::string before = ReadFileText(root_.file("config.json"));
        std::string bak = ReadFileText(root_.file("config.json.bak"));
        std::string body = R"({"name":"N)" + std::to_string(i) + R"(","k)" + std::to_string(i) + R"(":")" + blob + R"("})";
        int32_t r = Ask("Write", body.c_str(), &d);
        json_decref(d);
        if (r == 0) {
            written++;
            continue;
        }
        EXPECT_EQ(-413, r);
        EXPECT_EQ(before, ReadFileText(root_.file("config.json")));
        EXPECT_EQ(bak, ReadFileText(root_.file("config.json.bak")));
        EXPECT_EQ("N" + std::to_string(written - 1), ConfigName());
    }
    EXPECT_EQ(4, written);
    EXPECT_LE(ReadFileText(root_.file("config.json")).size(), TuloCore_MAX_CONFIG_BYTES);
}

json_t* Count(void* user, json_t* request)
{
    (*(int*)user)++;
    return request;
}

TEST_F(CoreSessionTest, WriteWithAnOversizedServiceConfigChangesNothing)
{
    Service* a = nullptr;
    ASSERT_EQ(0, Services_Register(kServiceA, "A", "a", 0, &a));
    int configures = 0;
    a->user = &configures;
    a->Configure = Count;
    std::string body = std::string(R"({"name":"Changed","services_data":[{"type":")") + kServiceA +
                       R"(","config":{"blob":")" + std::string(70000, 'q') + R"("}}]})";
    json_t* d = nullptr;
    EXPECT_EQ(-413, Ask("Write", body.c_str(), &d));
    EXPECT_EQ(-6, json_integer_value(json_object_get(d, "result")));
    json_decref(d);
    EXPECT_EQ(0, configures);
    EXPECT_EQ("DUC01", ConfigName());
    json_t* app = Service_GetConfig(a);
    EXPECT_EQ(nullptr, json_object_get(app, "blob"));
    json_decref(app);
}

TEST_F(CoreSessionTest, CentralDataAndChildSessions)
{
    ASSERT_NE(nullptr, g_CloudClient);
    json_t* c = g_CloudClient->centralData;
    EXPECT_EQ(std::string(ComValue_ToString(&g_TuloCore.networkId)), json_string_value(json_object_get(c, "network")));
    EXPECT_STREQ("DUC01", json_string_value(json_object_get(c, "name")));
    EXPECT_EQ(132375, json_integer_value(json_object_get(c, "software")));
    EXPECT_EQ(0, json_integer_value(json_object_get(c, "publicIP")));
    EXPECT_STREQ("", json_string_value(json_object_get(c, "mail")));
    const uint8_t zero[16] = {};
    EXPECT_NE(0, memcmp(zero, g_CloudClient->centralDataMD5, 16));

    char mail[16];
    EXPECT_EQ(0, TuloCore_GetAlertMailList(mail, sizeof mail));
    EXPECT_EQ(-1, TuloCore_GetAlertMailList(nullptr, 5));

    ComValue channel{};
    ComValue_SetString(&channel, "NLog", 1);
    vUzuSession* child = nullptr;
    ASSERT_EQ(0, TuloCore_SpawnSession(&channel, "2e52ee94-b3e4-409e-9985-c25f4537de63", &child));
    ASSERT_NE(nullptr, child);
    EXPECT_STREQ("Core", child->function.value.STRING);
    EXPECT_STREQ("NLog", child->channel.value.STRING);
    TuloCore_UnSpawnSession(child);
}

TEST(AlertMailList, OwnerJoinsTheSharesUnlessAlreadyThere)
{
    struct Case { const char* shares; const char* owner; const char* text; int32_t count; };
    const Case cases[] = {
        {"", "", "", 0},
        {"a@x.org", "", "a@x.org", 1},
        {"", "owner@x.org", "owner@x.org", 1},
        {"a@x.org;Owner@X.org", "owner@x.org", "a@x.org;Owner@X.org", 2},
        {"a@x.org; owner@x.org", "owner@x.org", "a@x.org; owner@x.org", 2},
        {"a@x.org;owner@x.org.uk", "owner@x.org", "a@x.org;owner@x.org.uk;owner@x.org", 3},
        {"a@x.org", "owner@x.org Boiler Owner", "a@x.org;owner@x.org Boiler Owner", 2},
        {"a@x.org;owner@x.org Someone", "owner@x.org", "a@x.org;owner@x.org Someone", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shares) + " + " + c.owner);
        char buf[128] = "stale";
        EXPECT_EQ(c.count, TuloCore_FormatAlertMailList(c.shares, c.owner, buf, sizeof buf));
        EXPECT_STREQ(c.text, buf);
    }
    char small[8] = "stale";
    EXPECT_EQ(-2, TuloCore_FormatAlertMailList("a@x.org", "b@x.org", small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_EQ(-1, TuloCore_FormatAlertMailList("a", "b", small, 0));
}

TEST(CoreSessionWithoutCore, SpawnNeedsTheCoreSession)
{
    CloudClientSession* saved = g_TuloCore.coreSession;
    g_TuloCore.coreSession = nullptr;
    ComValue channel{};
    ComValue_SetString(&channel, "NLog", 1);
    vUzuSession* child = nullptr;
    EXPECT_EQ(-2, TuloCore_SpawnSession(&channel, nullptr, &child));
    TuloCore_UnSpawnSession(child);  // nothing happens
    g_TuloCore.coreSession = saved;
}

TEST_F(CoreSessionTest, DeviceKeyIsMadeOnceAndKeptLocked)
{
    std::string id = ComID_ToString(&g_TuloCore.deviceId);
    std::string privatePath = ComPrivateKey_GetPath(id.c_str());
    std::string publicPath = ComPublicKey_GetPath(id.c_str());
    ASSERT_EQ(0, access(Platform_Path("/etc/wrap.key"), F_OK));
    ASSERT_EQ(0, access(privatePath.c_str(), F_OK));
    ASSERT_EQ(0, access(publicPath.c_str(), F_OK));
    ComPrivateKey* key = nullptr;
    ASSERT_EQ(1, ComPrivateKey_InitializePtr(id.c_str(), 1, &key));
    EXPECT_EQ(ComPrivateKey_LockType_WrapKey, key->lockType);  // never stored in the clear
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(key));
    EXPECT_EQ(2, key->sizeIndex);
    ComPrivateKey_DisposePtr(&key);

    std::string stored = ReadFileText(privatePath);
    EXPECT_EQ(0, TuloCore_InitializeKey());
    EXPECT_EQ(stored, ReadFileText(privatePath));  // a good key is kept

    // The wrap key stays, the key files are gone: a new pair is made and saved with it.
    unlink(privatePath.c_str());
    unlink(publicPath.c_str());
    std::string wrap = ReadFileText(Platform_Path("/etc/wrap.key"));
    EXPECT_EQ(0, TuloCore_InitializeKey());
    EXPECT_EQ(wrap, ReadFileText(Platform_Path("/etc/wrap.key")));
    ASSERT_EQ(1, ComPrivateKey_InitializePtr(id.c_str(), 1, &key));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(key));
    ComPrivateKey_DisposePtr(&key);
    EXPECT_EQ(0, access(publicPath.c_str(), F_OK));
}

}  // namespace
