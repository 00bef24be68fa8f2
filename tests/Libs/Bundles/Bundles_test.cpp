// Bundle archives: what a good one registers, each reason an archive is refused, and the
// rewriting of page points to the logic applications of the same bundle.
#include "Libs/Bundles/Bundles.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "BundleFixture.h"
#include "Libs/Args.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/NLog/NLog.h"
#include "TuloCore.h"
#include "support/Network.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};

class BundlesTest : public otk::Fixture {
protected:
    void SetUp() override
    {
        otk::Fixture::SetUp();
        UseLoopbackNetwork();
        TuloCore_Init(kMac);
        ASSERT_EQ(0, LogicsService_Initialize());
        ASSERT_EQ(0, Folder_CreateRecursive("bundles"));
    }
    void TearDown() override
    {
        Bundles_Dispose();
        LogicsService_Dispose();
        TuloCore_Dispose();
        Args_Dispose();
        otk::Fixture::TearDown();
    }
    std::vector<std::string> Registered()
    {
        std::vector<std::string> ids;
        for (LinkedListNode* n = g_LogicsService->registrations.first; n; n = n->next)
            ids.push_back(static_cast<LogicsRegistration*>(n->item)->id + std::string("=") +
                          static_cast<LogicsRegistration*>(n->item)->name);
        return ids;
    }
    int Process(const bundles::Spec& spec, Bundle** out = nullptr, const char* path = "bundles/a.bundle")
    {
        bundles::Write(path, spec);
        ComPublicKey* master = nullptr;
        EXPECT_EQ(0, Bundles_LoadMasterKey(&master));
        int r = Bundles_ProcessFile(path, master, out);
        ComPublicKey_DisposePtr(&master);
        return r;
    }
};

bundles::Spec GoodSpec()
{
    bundles::Spec s;
    s.entries = {
        {"heating.logic", bundles::Logic("L-heat", "Heating")},
        {"apps/Boiler.LOGIC", bundles::Logic("L-boil")},               // no name: the entry's name
        {"stray.logic", bundles::Logic("L-stray"), false},              // not in the manifest
        {"forged.logic", bundles::Logic("L-forged"), true, true},       // hash of other bytes
        {"noid.logic", "{\"name\":\"x\"}"},
        {"page.Oled", R"({"id":"p1","elements":[{"point":"heating.Output"}]})"},
        {"readme.txt", "ignored"},
    };
    return s;
}

}  // namespace

TEST_F(BundlesTest, GoodBundleRegistersItsVerifiedLogicsOnly)
{
    ASSERT_EQ(0, Bundles_Initialize());
    Bundle* b = nullptr;
    bundles::Spec spec = GoodSpec();
    spec.uuid = "0B0B0B0B-1111-4222-8333-444455556666";  // stored and matched in its canonical form
    ASSERT_EQ(0, Process(spec, &b));
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ(bundles::kId, b->id);
    EXPECT_EQ(b, Bundles_FindByID(bundles::kId));
    EXPECT_STREQ("Heating", b->name);
    EXPECT_STREQ("1.2", b->version);
    EXPECT_STREQ("", b->description);
    EXPECT_EQ(1, b->autostart);
    ASSERT_EQ(2u, b->authorCount);  // the non-string author is passed over
    EXPECT_STREQ("Linus", b->authors[1]);
    EXPECT_EQ((std::vector<std::string>{"L-heat=Heating", "L-boil=Boiler"}), Registered());
    EXPECT_EQ(2, int(b->logicIds.count));

    // The same id again, under another file name, is refused and registers nothing more.
    EXPECT_EQ(Bundles_ERR_INSTALLED, Process(spec, nullptr, "bundles/b.bundle"));
    EXPECT_EQ(2u, Registered().size());

    Bundles_UnregisterLogicsAndRemove(b);
    EXPECT_EQ(nullptr, Bundles_FindByID(bundles::kId));
    EXPECT_TRUE(Registered().empty());
    EXPECT_EQ(1, File_Exist("bundles/a.bundle"));  // callers remove the file
}

static std::vector<std::string> s_errors;
static void CaptureErrors(NLogSink*, const NLogEntry* entry)
{
    if (entry->level >= NLog_ERR) s_errors.emplace_back(entry->message, entry->messageLength);
}

TEST_F(BundlesTest, RefusedArchivesRegisterNothing)
{
    ASSERT_EQ(0, Bundles_Initialize());
    static NLogSink sink{"capture", NLog_ERR, CaptureErrors, nullptr, nullptr};
    NLog_Initialize();
    NLog_AddSink(&sink);
    struct Case {
        const char* what;
        int code;
        void (*change)(bundles::Spec&);
        const char* says = nullptr;  // part of the refusal's line
    };
    const Case cases[] = {
        {"one manifest byte changed after signing", Bundles_ERR_SIGNATURE, [](bundles::Spec& s) { s.tamper = true; }},
        {"publisher certified by another key", Bundles_ERR_CERT_UNVERIFIED, [](bundles::Spec& s) { s.cert = bundles::Cert::Rogue; }},
        {"publisher certificate unsigned", Bundles_ERR_CERT_UNSIGNED, [](bundles::Spec& s) { s.cert = bundles::Cert::Unsigned; }},
        {"no signature", Bundles_ERR_NO_SIGNATURE, [](bundles::Spec& s) { s.noSignature = true; }},
        {"no files", Bundles_ERR_NO_FILES, [](bundles::Spec& s) { s.noFiles = true; }},
        {"uuid not a uuid", Bundles_ERR_NO_UUID, [](bundles::Spec& s) { s.uuid = "../../etc"; }},
        {"uuid empty", Bundles_ERR_NO_UUID, [](bundles::Spec& s) { s.uuid = ""; }},
        {"manifest not JSON", Bundles_ERR_MANIFEST_JSON, [](bundles::Spec& s) { s.rawManifest = "{\"uuid\":"; }},
        {"entry over its bound", Bundles_ERR_ENTRY_SIZE,
         [](bundles::Spec& s) { s.entries.push_back({"big.logic", std::string(Bundles_MAX_ASSET + 1, ' ')}); },
         "refused: entry \"big.logic\" holds 1048577 bytes, more than the 1048576 an entry may hold"},
        {"all entries over the total", Bundles_ERR_ENTRY_SIZE,
         [](bundles::Spec& s) {
             for (int i = 0; i < 9; i++)
                 s.entries.push_back({"part" + std::to_string(i) + ".font", std::string(Bundles_MAX_ASSET, 'f')});
         },
         "refused: its entries hold more than 8388608 bytes together ("},
        {"entry leaving the bundle", Bundles_ERR_ENTRY_NAME,
         [](bundles::Spec& s) { s.entries.push_back({"apps/../../escape.logic", bundles::Logic("L-x")}); }},
        {"absolute entry", Bundles_ERR_ENTRY_NAME,
         [](bundles::Spec& s) { s.entries.push_back({"/etc/escape.logic", bundles::Logic("L-x")}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bundles::Spec spec = GoodSpec();
        c.change(spec);
        Bundle* b = reinterpret_cast<Bundle*>(1);
        s_errors.clear();
        EXPECT_EQ(c.code, Process(spec, &b));
        if (c.says) {
            EXPECT_NE(std::string::npos, (s_errors.empty() ? "" : s_errors.front()).find(c.says))
                << (s_errors.empty() ? "" : s_errors.front());
        }
        EXPECT_EQ(nullptr, b);
        EXPECT_TRUE(Registered().empty());
        EXPECT_EQ(0, int(g_Bundles->bundles.count));
    }
    ASSERT_TRUE(WriteFileText("bundles/junk.bundle", "not a zip"));
    ComPublicKey* master = nullptr;
    ASSERT_EQ(0, Bundles_LoadMasterKey(&master));
    EXPECT_EQ(Bundles_ERR_OPEN, Bundles_ProcessFile("bundles/junk.bundle", master, nullptr));
    EXPECT_EQ(Bundles_ERR_OPEN, Bundles_ProcessFile("bundles/missing.bundle", master, nullptr));
    EXPECT_EQ(Bundles_ERR_NO_MASTER, Bundles_ProcessFile("bundles/junk.bundle", nullptr, nullptr));
    ComPublicKey_DisposePtr(&master);
    NLog_Shutdown();
}

TEST_F(BundlesTest, StartInstallsEveryGoodBundleFileOnce)
{
    bundles::Spec other = GoodSpec();
    other.uuid = "0c0c0c0c-1111-4222-8333-444455556666";
    other.entries = {{"x.logic", bundles::Logic("L-other")}};
    bundles::Write("bundles/one.BUNDLE", GoodSpec());
    bundles::Write("bundles/two.bundle", other);
    bundles::Spec bad = GoodSpec();
    bad.tamper = true;
    bundles::Write("bundles/three.bundle", bad);
    bundles::Write("bundles/notabundle.zip", other);
    ASSERT_EQ(0, Bundles_Initialize());
    EXPECT_EQ(1, Bundles_Initialize());
    EXPECT_EQ(2, int(g_Bundles->bundles.count));
    EXPECT_EQ(3u, Registered().size());
    EXPECT_EQ(1, File_Exist("bundles/three.bundle"));  // tried again at the next start
}

TEST_F(BundlesTest, WithoutTheMasterKeyNothingIsIngested)
{
    bundles::Write("bundles/one.bundle", GoodSpec());
    ASSERT_EQ(0, File_Remove(Platform_Path("/etc/tulo/master.public")));
    ASSERT_EQ(0, Bundles_Initialize());
    EXPECT_EQ(0, int(g_Bundles->bundles.count));
    EXPECT_TRUE(Registered().empty());
}

TEST(BundlesPagePoints, RewritesLogicFileNamesToLogicIds)
{
    json_t* names = json_pack("{s:s, s:s, s:s, s:s}", "heating", "L", "heat", "H", "heat.pump", "HP",
                              "0b0b0b0b-1111-4222-8333-444455556666", "U");
    struct Case {
        const char* point;
        const char* result;
    } const cases[] = {
        {"heating.Output", "L.Output"},
        {"heat.pump.Speed", "HP.Speed"},  // the longer name wins
        {"heat.Speed", "H.Speed"},
        {"heating.", "heating."},          // nothing after the dot
        {"cooling.Output", "cooling.Output"},
        {"heating", "heating"},
        {"0b0b0b0b-1111-4222-8333-444455556666.Output", "0b0b0b0b-1111-4222-8333-444455556666.Output"},
    };
    json_t* page = json_pack("{s:s, s:[]}", "id", "p", "elements");
    json_t* elements = json_object_get(page, "elements");
    for (const Case& c : cases) json_array_append_new(elements, json_pack("{s:s}", "point", c.point));
    json_array_append_new(elements, json_pack("{s:i}", "point", 3));
    json_array_append_new(elements, json_string("not an object"));
    Bundles_ResolvePagePoints(page, names, "b");
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].point);
        EXPECT_STREQ(cases[i].result, json_string_value(json_object_get(json_array_get(elements, i), "point")));
    }
    json_decref(page);
    json_decref(names);
}

TEST(BundlesHelpers, NamesAndEntryPaths)
{
    char out[8];
    EXPECT_EQ(1, Bundles_AssetNameFromPath("apps/boiler.logic", out, sizeof out));
    EXPECT_STREQ("boiler", out);
    EXPECT_EQ(1, Bundles_AssetNameFromPath("a/heat.pump.logic", out, sizeof out));
    EXPECT_STREQ("heat", out);  // cut at 7 characters, then at the last dot
    EXPECT_EQ(0, Bundles_AssetNameFromPath("apps/.logic", out, sizeof out));
    EXPECT_EQ(1, Bundles_EndsWithCI("A.LoGiC", ".logic"));
    EXPECT_EQ(0, Bundles_EndsWithCI("logic", ".logic"));
    for (const char* bad : {"../x", "a/../../x", "/abs", "a\\..\\x", "..", ""}) EXPECT_EQ(0, Bundles_IsSafeEntryName(bad)) << bad;
    for (const char* good : {"a/b.logic", "..a/b", "a/..b", "icon.svg"}) EXPECT_EQ(1, Bundles_IsSafeEntryName(good)) << good;
    EXPECT_EQ(0xcbf29ce484222325ull, Bundles_Fnv1a64(""));
    EXPECT_EQ(0xaf63dc4c8601ec8cull, Bundles_Fnv1a64("a"));
}

// The script that makes bundles by hand signs, hashes and zips on its own; the controller
// must take what it makes.
TEST_F(BundlesTest, ScriptMadeBundleInstalls)
{
    std::string keys = std::string(TULO_SOURCE_DIR) + "/tests/fixtures/test-only-keys/master.public";
    ASSERT_EQ(0, File_Copy(keys.c_str(), Platform_Path("/etc/tulo/master.public")));
    ASSERT_TRUE(WriteFileText("page.oled", R"({"id":"fan","elements":[{"point":"vent.Fan"}]})"));
    std::string command = std::string("python3 ") + TULO_SOURCE_DIR + "/scripts/make-test-bundle bundles/v.bundle" +
                          " --uuid 0d0d0d0d-1111-4222-8333-444455556666 --name Ventilation apps/vent.logic=" +
                          TULO_SOURCE_DIR + "/examples/logic/ventilation.json page.oled";
    ASSERT_EQ(0, system(command.c_str()));
    ASSERT_EQ(0, Bundles_Initialize());
    Bundle* b = Bundles_FindByID("0d0d0d0d-1111-4222-8333-444455556666");
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("Ventilation", b->name);
    ASSERT_EQ(1u, Registered().size());
}
