#include "TuloCore.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "TuloController.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {
const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct CoreFixture : DrivenClockTest {
    TempRoot root;
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        UseLoopbackNetwork();
    }
    void TearDown() override
    {
        TuloCore_Dispose();
        Args_Dispose();
        DrivenClockTest::TearDown();
    }
    std::string Network() { return ComValue_ToString(&g_TuloCore.networkId); }
    bool Exists(const char* name) { return access(root.file(name).c_str(), F_OK) == 0; }
    json_t* Load(const char* name)
    {
        return json_load_file(root.file(name).c_str(), 0, nullptr);
    }
    std::string Member(const char* name, const char* key)
    {
        json_t* j = Load(name);
        std::string v = j && json_is_string(json_object_get(j, key)) ? json_string_value(json_object_get(j, key)) : "";
        if (j) json_decref(j);
        return v;
    }
};

const char* kGood = "{\"version\":1,\"network\":\"UUID(11111111-2222-3333-4444-555555555555)\",\"name\":\"Primary\"}";
const char* kTmp = "{\"version\":1,\"network\":\"UUID(11111111-2222-3333-4444-555555555555)\",\"name\":\"Tmp\"}";
const char* kBak = "{\"version\":1,\"network\":\"UUID(11111111-2222-3333-4444-555555555555)\",\"name\":\"Bak\"}";
const char* kBroken = "{\"version\":1,";
}  // namespace

// Every state a crash can leave between the steps of a write, and the damage cases: the
// configuration that start-up must settle on.
TEST_F(CoreFixture, ConfigRecoveryTable)
{
    struct Case {
        const char* what;
        const char* primary;
        const char* tmp;
        const char* bak;
        const char* name;       // "name" of the configuration in use
        bool sameNetwork;       // the stored network id was kept
        bool corruptKept;       // the damaged primary was kept aside
    };
    const Case cases[] = {
        {"good primary", kGood, nullptr, nullptr, "Primary", true, false},
        {"good primary, stale tmp (crash after the tmp was written)", kGood, kTmp, nullptr, "Primary", true, false},
        {"damaged primary, good tmp", kBroken, kTmp, nullptr, "Tmp", true, false},
        {"damaged primary, good bak", kBroken, nullptr, kBak, "Bak", true, false},
        {"no primary, tmp and bak (crash after the demote)", nullptr, kTmp, kBak, "Tmp", true, false},
        {"no primary, bak only", nullptr, nullptr, kBak, "Bak", true, false},
        {"primary not an object, good bak", "[]", nullptr, kBak, "Bak", true, false},
        {"primary and tmp not objects, good bak", "7", "\"x\"", kBak, "Bak", true, false},
        {"damaged primary, nothing usable", kBroken, kBroken, nullptr, "DUC01", false, true},
        {"first boot", nullptr, nullptr, nullptr, "DUC01", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot local;
        if (c.primary) WriteFileText(local.file("config.json"), c.primary);
        if (c.tmp) WriteFileText(local.file("config.json.tmp"), c.tmp);
        if (c.bak) WriteFileText(local.file("config.json.bak"), c.bak);
        TuloCore_Init(kMac);
        EXPECT_EQ(c.name, std::string(json_string_value(json_object_get(g_TuloCore.config, "name"))));
        EXPECT_EQ(ComValue_Type_UUID, g_TuloCore.networkId.type);
        EXPECT_EQ(c.sameNetwork, Network() == "UUID(11111111-2222-3333-4444-555555555555)");
        EXPECT_EQ(c.corruptKept, access(local.file("config.json.corrupt").c_str(), F_OK) == 0);
        if (c.corruptKept) {
            EXPECT_EQ(kBroken, ReadFileText(local.file("config.json.corrupt")));
        }
        // Whatever was used is the primary afterwards, with the device id and "software".
        json_t* stored = json_load_file(local.file("config.json").c_str(), 0, nullptr);
        ASSERT_NE(nullptr, stored);
        EXPECT_EQ(c.name, std::string(json_string_value(json_object_get(stored, "name"))));
        EXPECT_STREQ(ComID_ToString(&g_TuloCore.deviceId), json_string_value(json_object_get(stored, "id")));
        EXPECT_TRUE(json_is_object(json_object_get(stored, "software")));
        json_decref(stored);
        EXPECT_NE(0, access(local.file("config.json.tmp").c_str(), F_OK));
        TuloCore_Dispose();
    }
}

TEST_F(CoreFixture, UnreadableConfigRunsOnDefaultsAndTouchesNothing)
{
    // A link loop cannot be opened for another reason than absence: with a good ".bak" that
    // one is used (and becomes the primary), without one the defaults run from memory only.
    {
        TempRoot local;
        ASSERT_EQ(0, symlink("config.json", local.file("config.json").c_str()));
        WriteFileText(local.file("config.json.bak"), kBak);
        TuloCore_Init(kMac);
        EXPECT_STREQ("Bak", json_string_value(json_object_get(g_TuloCore.config, "name")));
        TuloCore_Dispose();
    }
    // The inner folder hands the platform paths back to the fixture's, not to the machine.
    ASSERT_STREQ(root.path().c_str(), Platform_Root());
    ASSERT_EQ(0, symlink("config.json", root.file("config.json").c_str()));
    TuloCore_Init(kMac);
    EXPECT_STREQ("DUC01", json_string_value(json_object_get(g_TuloCore.config, "name")));
    EXPECT_EQ(ComValue_Type_UUID, g_TuloCore.networkId.type);
    struct stat st;
    EXPECT_EQ(0, lstat(root.file("config.json").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(Exists("config.json.bak"));
    EXPECT_FALSE(Exists("config.json.tmp"));
    EXPECT_FALSE(Exists("config.json.corrupt"));
}

TEST_F(CoreFixture, WriteThatCannotDemoteThePrimaryKeepsIt)
{
    TuloCore_Init(kMac);
    std::string stored = ReadFileText(root.file("config.json"));
    // A non-empty folder where the backup goes: the old primary cannot be moved aside.
    ASSERT_EQ(0, mkdir(root.file("config.json.bak").c_str(), 0700));
    WriteFileText(root.file("config.json.bak/x"), "x");
    json_t* changes = json_pack("{s:s}", "name", "Changed");
    EXPECT_EQ(-2, TuloCore_UpdateConfig(changes));
    json_decref(changes);
    EXPECT_EQ(stored, ReadFileText(root.file("config.json")));
    EXPECT_FALSE(Exists("config.json.tmp"));
}

TEST_F(CoreFixture, ConfigurationPastItsBoundIsNotTaken)
{
    TuloCore_Init(kMac);
    std::string stored = ReadFileText(root.file("config.json"));
    json_t* held = g_TuloCore.config;
    json_t* changes = json_pack("{s:s}", "blob", std::string(TuloCore_MAX_CONFIG_BYTES, 'b').c_str());
    EXPECT_EQ(-3, TuloCore_UpdateConfig(changes));
    json_decref(changes);
    EXPECT_EQ(held, g_TuloCore.config);
    EXPECT_EQ(nullptr, json_object_get(g_TuloCore.config, "blob"));
    EXPECT_EQ(stored, ReadFileText(root.file("config.json")));
    EXPECT_FALSE(Exists("config.json.bak"));
}

// A configuration stored larger by an older version can still be written, as long as it does
// not grow: the unit can go on keeping its settings and its network.
TEST_F(CoreFixture, OversizedStoredConfigurationMayBeWrittenButNotGrown)
{
    std::string big = std::string(R"x({"version":1,"network":"UUID(11111111-2222-3333-4444-555555555555)",)x") +
                      R"x("name":"Primary","blob":")x" + std::string(100000, 'b') + R"x("})x";
    ASSERT_TRUE(WriteFileText(root.file("config.json"), big));
    TuloCore_Init(kMac);
    json_t* shorter = json_pack("{s:s}", "name", "P");
    EXPECT_EQ(0, TuloCore_UpdateConfig(shorter));
    json_decref(shorter);
    EXPECT_EQ("P", Member("config.json", "name"));
    json_t* more = json_pack("{s:s}", "extra", "x");
    EXPECT_EQ(-3, TuloCore_UpdateConfig(more));
    json_decref(more);
    EXPECT_EQ(nullptr, json_object_get(g_TuloCore.config, "extra"));
}

TEST_F(CoreFixture, LegacyKeysAndForeignIdAreRepairedAndWritten)
{
    WriteFileText(root.file("config.json"),
                  "{\"version\":1,\"id\":\"00000000-0000-0000-0000-000000000001\",\"mail\":\"x\",\"firmware\":{},"
                  "\"network\":\"UUID(11111111-2222-3333-4444-555555555555)\",\"index\":3}");
    TuloCore_Init(kMac);
    EXPECT_EQ(3, g_TuloCore.deviceId.productCode);
    json_t* stored = Load("config.json");
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(nullptr, json_object_get(stored, "mail"));
    EXPECT_EQ(nullptr, json_object_get(stored, "firmware"));
    EXPECT_EQ(132375, json_integer_value(json_object_get(json_object_get(stored, "software"), "version")));
    EXPECT_STREQ(ComID_ToString(&g_TuloCore.deviceId), json_string_value(json_object_get(stored, "id")));
    json_decref(stored);
    EXPECT_TRUE(Exists("config.json.bak"));
}

TEST_F(CoreFixture, NetworkIdThatIsNoUuidIsReplacedAndWritten)
{
    const char* bad[] = {"{\"version\":1,\"network\":\"UI8(7)\"}", "{\"version\":1,\"network\":\"garbage\"}",
                         "{\"version\":1,\"network\":12}"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        TempRoot local;
        WriteFileText(local.file("config.json"), text);
        TuloCore_Init(kMac);
        EXPECT_EQ(ComValue_Type_UUID, g_TuloCore.networkId.type);
        json_t* stored = json_load_file(local.file("config.json").c_str(), 0, nullptr);
        ASSERT_NE(nullptr, stored);
        EXPECT_EQ(Network(), json_string_value(json_object_get(stored, "network")));
        json_decref(stored);
        TuloCore_Dispose();
    }
}

TEST_F(CoreFixture, SecondStartReadsTheSameConfiguration)
{
    TuloCore_Init(kMac);
    std::string first = ReadFileText(root.file("config.json"));
    std::string network = Network();
    EXPECT_FALSE(Exists("config.json.bak"));
    TuloCore_Dispose();
    TuloCore_Init(kMac);
    EXPECT_EQ(network, Network());
    EXPECT_EQ(first, ReadFileText(root.file("config.json")));
}

TEST_F(CoreFixture, SetNetworkIdPersistsOrChangesNothing)
{
    TuloCore_Init(kMac);
    std::string before = Network();
    uint8_t zero[16] = {};
    EXPECT_EQ(-1, TuloCore_SetNetworkId(zero));
    EXPECT_EQ(before, Network());

    uint8_t id[16] = {0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(0, TuloCore_SetNetworkId(id));
    EXPECT_EQ("UUID(aabbccdd-0102-0304-0506-0708090a0b0c)", Network());
    EXPECT_EQ(Network(), Member("config.json", "network"));

    // A folder in the way of the ".tmp" file makes the write fail: nothing may change.
    ASSERT_EQ(0, mkdir(root.file("config.json.tmp").c_str(), 0700));
    uint8_t other[16] = {0x10, 0x20};
    other[15] = 1;
    json_t* held = g_TuloCore.config;
    EXPECT_EQ(-2, TuloCore_SetNetworkId(other));
    EXPECT_EQ("UUID(aabbccdd-0102-0304-0506-0708090a0b0c)", Network());
    EXPECT_EQ(held, g_TuloCore.config);
    EXPECT_EQ("UUID(aabbccdd-0102-0304-0506-0708090a0b0c)", Member("config.json", "network"));
}

namespace {

class TuloCoreTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        UseLoopbackNetwork();
        ASSERT_EQ(0, TuloController_Init());
    }
    void TearDown() override
    {
        TuloController_Dispose();
        Args_Dispose();
        DrivenClockTest::TearDown();
    }
    TempRoot root_;
};

TEST_F(TuloCoreTest, RestartFlagOnceTheDeadlineHasPassed)
{
    EXPECT_EQ(0, TuloController_DaemonWork());
    TuloCore_Reboot(4000, TuloCoreRebootReason_SoftwareUpdate);
    TuloCore_Reboot(3000, TuloCoreRebootReason_NetworkSet);  // the later call wins
    EXPECT_EQ(TuloCoreRebootReason_NetworkSet, g_TuloCore.restartReason);
    SystemClock_Advance(2999);
    EXPECT_EQ(0, TuloController_DaemonWork());
    EXPECT_EQ(0, g_TuloCore.restartFlag);
    SystemClock_Advance(1);
    EXPECT_EQ(kMonoStart + 3000, TuloCore_Work());
    EXPECT_EQ(1, g_TuloCore.restartFlag);
    EXPECT_EQ(2, TuloController_DaemonWork());
}

TEST_F(TuloCoreTest, RebootWithoutDelayRestartsOnTheNextPass)
{
    TuloCore_Reboot(0, TuloCoreRebootReason_SoftwareUpdate);
    EXPECT_EQ(2, TuloController_DaemonWork());
}

}  // namespace
