#include "Libs/Services/Services.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Libs/Services/Service.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

namespace {
std::vector<std::string> g_calls;

struct Fake {
    Service* service;  // first word, filled by Services_Register
    const char* name;
    int failStarts;    // Start fails this many times
    int configures;
};

int32_t FakeStart(void* user)
{
    auto* f = (Fake*)user;
    g_calls.push_back(std::string("start ") + f->name);
    if (f->failStarts > 0) {
        f->failStarts--;
        return -5;
    }
    return 0;
}

int32_t FakeStop(void* user)
{
    g_calls.push_back(std::string("stop ") + ((Fake*)user)->name);
    return 0;
}

json_t* FakeConfigure(void* user, json_t* request)
{
    ((Fake*)user)->configures++;
    return request;  // accepts what it is given
}

struct ServicesFixture : DrivenClockTest {
    TempRoot root;
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_calls.clear();
        StateMachineWorker_Initialize();
        ASSERT_EQ(0, Services_InitializeGlobal());
    }
    void TearDown() override
    {
        Services_DisposeGlobal();
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    void Register(Fake* f, const char* id, uint8_t enabled)
    {
        ASSERT_EQ(0, Services_Register(id, f->name, "0000000", enabled, f));
        f->service->user = f;
        f->service->Start = FakeStart;
        f->service->Stop = FakeStop;
        f->service->Configure = FakeConfigure;
    }
    // Passes until the "Services" task has had one turn (it is the only ordinary task
    // besides the services' own).
    void Turn()
    {
        for (int i = 0; i < 8; i++) StateMachineWorker_Work(nullptr);
    }
    std::string ConfigText(const char* id) { return ReadFileText(root.file(std::string("apps/") + id + "/config.json")); }
};

const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kB = "bbbbbbbb-0000-4000-8000-000000000002";
const char* kC = "cccccccc-0000-4000-8000-000000000003";
}  // namespace

TEST_F(ServicesFixture, StartsEnabledInOrderRetriesAndStopsLastFirst)
{
    static Fake a{nullptr, "A", 0, 0}, b{nullptr, "B", 1, 0}, c{nullptr, "C", 0, 0};  // TearDown still stops them
    Register(&a, kA, 1);
    Register(&b, kB, 1);
    Register(&c, kC, 0);
    Turn();
    EXPECT_EQ((std::vector<std::string>{"start A", "start B"}), g_calls);
    EXPECT_EQ(1, a.service->running);
    EXPECT_EQ(0, b.service->running);
    SystemClock_Advance(999);
    Turn();
    EXPECT_EQ(2u, g_calls.size());
    SystemClock_Advance(1);
    Turn();
    EXPECT_EQ((std::vector<std::string>{"start A", "start B", "start B"}), g_calls);
    EXPECT_EQ(1, b.service->running);
    g_calls.clear();
    Services_DisposeGlobal();
    EXPECT_EQ((std::vector<std::string>{"stop B", "stop A"}), g_calls);
    ASSERT_EQ(0, Services_InitializeGlobal());
}

TEST_F(ServicesFixture, SecondRegistrationOfAnIdIsRefused)
{
    Fake a{nullptr, "A", 0, 0};
    Register(&a, kA, 1);
    Service* second = nullptr;
    EXPECT_EQ(-1, Services_Register(kA, "Again", "0000000", 1, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1u, Services_GetList()->count);
    Service* got = nullptr;
    ASSERT_EQ(0, Services_Get(kA, &got));
    EXPECT_EQ(a.service, got);
}

TEST_F(ServicesFixture, DefaultFileAndEnableDisableRoundTrip)
{
    static Fake a{nullptr, "A", 0, 0};  // TearDown still stops it
    Register(&a, kA, 0);
    json_t* stored = json_loads(ConfigText(kA).c_str(), 0, nullptr);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(1, json_integer_value(json_object_get(stored, "version")));
    EXPECT_TRUE(json_is_false(json_object_get(stored, "enabled")));
    EXPECT_TRUE(json_is_object(json_object_get(stored, "app")));
    json_decref(stored);

    EXPECT_EQ(0, Service_Enable(a.service));
    EXPECT_EQ(1, a.service->running);
    EXPECT_NE(std::string::npos, ConfigText(kA).find("\"enabled\": true"));
    EXPECT_EQ(0, Service_Disable(a.service));
    EXPECT_EQ(0, a.service->running);
    EXPECT_EQ(nullptr, a.service->task);
    EXPECT_EQ(0, Service_Enable(a.service));
    EXPECT_EQ(1, a.service->running);
    EXPECT_EQ((std::vector<std::string>{"start A", "stop A", "start A"}), g_calls);
}

TEST_F(ServicesFixture, StoredFilesAreReadAndRepaired)
{
    struct Case { const char* what; const char* file; uint8_t enabled; const char* app; };
    const Case cases[] = {
        {"stored enabled wins over the default", "{\"version\":1,\"enabled\":true,\"app\":{\"k\":1}}", 1, "{\"k\":1}"},
        {"missing enabled keeps app", "{\"version\":1,\"app\":{\"k\":2}}", 0, "{\"k\":2}"},
        {"missing app reads as empty", "{\"version\":1,\"enabled\":false}", 0, "{}"},
        {"unknown version is replaced", "{\"version\":2,\"enabled\":true,\"app\":{\"k\":3}}", 0, "{}"},
        {"damaged file is replaced", "{\"version\":", 0, "{}"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char id[40];
        snprintf(id, sizeof(id), "dddddddd-0000-4000-8000-%012d", ++i);
        std::string folder = root.file(std::string("apps/") + id);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        WriteFileText(folder + "/config.json", c.file);
        Service* s = nullptr;
        ASSERT_EQ(0, Services_Register(id, "S", "", 0, &s));
        EXPECT_EQ(c.enabled, s->enabled);
        json_t* app = Service_GetConfig(s);
        char* text = json_dumps(app, JSON_COMPACT);
        EXPECT_STREQ(c.app, text);
        free(text);
        json_decref(app);
        json_t* stored = json_loads(ReadFileText(folder + "/config.json").c_str(), 0, nullptr);
        ASSERT_NE(nullptr, stored);
        EXPECT_TRUE(json_is_boolean(json_object_get(stored, "enabled")));
        json_decref(stored);
    }
}

TEST_F(ServicesFixture, UpdateConfigMergesAndSkipsUnchangedWrites)
{
    static Fake a{nullptr, "A", 0, 0};  // TearDown still stops it
    Register(&a, kA, 0);
    json_t* start = json_loads("{\"a\":{\"c\":2},\"d\":3}", 0, nullptr);
    EXPECT_EQ(0, Service_SetConfig(a.service, start));
    EXPECT_EQ(2, start->refcount);  // the caller's reference stays its own
    json_decref(start);

    json_t* change = json_loads("{\"a\":{\"b\":1}}", 0, nullptr);
    EXPECT_EQ(0, Service_UpdateConfig(a.service, change));
    json_t* app = Service_GetConfig(a.service);
    EXPECT_EQ(2, json_integer_value(json_object_get(json_object_get(app, "a"), "c")));
    EXPECT_EQ(1, json_integer_value(json_object_get(json_object_get(app, "a"), "b")));
    EXPECT_EQ(3, json_integer_value(json_object_get(app, "d")));
    json_decref(app);

    std::string before = ReadFileText(root.file(std::string("apps/") + kA + "/config.json"));
    EXPECT_EQ(1, Service_UpdateConfig(a.service, change));
    EXPECT_EQ(before, ReadFileText(root.file(std::string("apps/") + kA + "/config.json")));
    json_decref(change);
    EXPECT_EQ(-1, Service_UpdateConfig(a.service, nullptr));
}

// Merged writes cannot grow a service's "app" past its bound: the one that would is refused
// before the module sees it, and the stored file stays as it was.
TEST_F(ServicesFixture, AppThatWouldOutgrowItsBoundIsRefused)
{
    Fake a{nullptr, "A", 0, 0};
    Register(&a, kA, 0);
    const std::string blob(40000, 'x');
    json_t* first = json_pack("{s:s}", "k1", blob.c_str());
    json_t* second = json_pack("{s:s}", "k2", blob.c_str());
    EXPECT_EQ(0, Service_UpdateConfig(a.service, first));
    const std::string file = ReadFileText(root.file(std::string("apps/") + kA + "/config.json"));
    int configures = a.configures;
    EXPECT_EQ(-6, Service_UpdateConfig(a.service, second));
    EXPECT_EQ(configures, a.configures);
    EXPECT_EQ(file, ReadFileText(root.file(std::string("apps/") + kA + "/config.json")));
    json_t* app = Service_GetConfig(a.service);
    EXPECT_EQ(nullptr, json_object_get(app, "k2"));
    json_decref(app);
    json_decref(first);
    json_decref(second);
}

TEST_F(ServicesFixture, DynamicAppsAreRegisteredAtStart)
{
    Services_DisposeGlobal();
    std::string folder = root.file("apps/eeeeeeee-0000-4000-8000-000000000005");
    mkdir(root.file("apps").c_str(), 0755);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    WriteFileText(folder + "/config.json",
                  "{\"version\":1,\"dynamic\":true,\"enabled\":true,\"app\":{\"name\":\"Pump\"}}");
    ASSERT_EQ(0, mkdir(root.file("apps/not-a-uuid").c_str(), 0755));
    ASSERT_EQ(0, Services_InitializeGlobal());
    Service* s = nullptr;
    ASSERT_EQ(0, Services_Get("EEEEEEEE-0000-4000-8000-000000000005", &s));
    EXPECT_STREQ("Pump", s->name);
    EXPECT_STREQ("@", s->icon);
    EXPECT_EQ(1, Services_GetList()->count);
}
