// The session "STRING(Bundles)" on a started core: listing in the chosen order, reading,
// installs and updates from downloads (a failed update keeps the installed bundle), icons,
// deleting, and the refusals.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../HTTP/HTTPPeers.h"
#include "BundleFixture.h"
#include "Libs/Args.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/fish/Client/fishClient.h"
#include "TuloCore.h"
#include "support/Network.h"

// While a test watches, what reached the disk in which order: each file or folder synced (by its
// path) and each rename.
static bool s_watching = false;
static std::vector<std::string> s_disk;
static std::string PathOf(int fd)
{
    char link[64], target[1024];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}
extern "C" int fsync(int fd)
{
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (s_watching) s_disk.push_back("sync " + PathOf(fd));
    return real(fd);
}
extern "C" int rename(const char* from, const char* to)
{
    static int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    if (s_watching) s_disk.push_back(std::string("rename ") + from + " -> " + to);
    return real(from, to);
}

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x67};
constexpr const char* kA = "0a0a0a0a-1111-4222-8333-444455556666";
constexpr const char* kB = "0b0b0b0b-1111-4222-8333-444455556666";
constexpr const char* kC = "0c0c0c0c-1111-4222-8333-444455556666";

bundles::Spec SpecOf(const char* id, const char* logicId, const char* version = "1")
{
    bundles::Spec s;
    s.uuid = id;
    s.version = version;
    s.entries = {{"main.logic", bundles::Logic(logicId)}};
    return s;
}

class BundlesSessionTest : public otk::Fixture {
protected:
    void SetUp() override
    {
        otk::Fixture::SetUp();
        UseLoopbackNetwork();
    }
    void Start()
    {
        TuloCore_Init(kMac);
        ASSERT_EQ(0, LogicsService_Initialize());
        ASSERT_EQ(0, Folder_CreateRecursive("bundles"));
        ASSERT_EQ(0, Bundles_Initialize());
    }
    void TearDown() override
    {
        Bundles_Dispose();
        fishClient_Dispose();
        LogicsService_Dispose();
        TuloCore_Dispose();
        Args_Dispose();
        otk::Fixture::TearDown();
    }
    void Install(const char* id, const char* logicId)
    {
        std::string path = std::string("bundles/") + id + ".bundle";
        bundles::Write(path, SpecOf(id, logicId));
        ComPublicKey* master = nullptr;
        ASSERT_EQ(0, Bundles_LoadMasterKey(&master));
        ASSERT_EQ(0, Bundles_ProcessFile(path.c_str(), master, nullptr));
        ComPublicKey_DisposePtr(&master);
    }
    int Ask(const char* method, const char* body, std::string* data, int signer = -1)
    {
        return bundles::Ask(Bundles_JSONMessageReceived, method, body, data, signer);
    }
    std::string ListIds()
    {
        std::string data;
        EXPECT_EQ(0, Ask("list", nullptr, &data));
        json_t* list = json_loads(data.c_str(), 0, nullptr);
        std::string ids;
        for (size_t i = 0; i < json_array_size(list); i++)
            ids += std::string(json_string_value(json_object_get(json_array_get(list, i), "id"))).substr(0, 2);
        json_decref(list);
        return ids;
    }
    bool LogicRegistered(const char* id)
    {
        for (LinkedListNode* n = g_LogicsService->registrations.first; n; n = n->next)
            if (strcmp(static_cast<LogicsRegistration*>(n->item)->id, id) == 0) return true;
        return false;
    }
    // The download of url as the transfer would finish it: the file in the staging place.
    void Arrive(const std::string& url, const bundles::Spec& spec)
    {
        BundleUpload* u = BundleUpload_FindByURL(url.c_str());
        ASSERT_NE(nullptr, u);
        ASSERT_NE(nullptr, u->transfer);
        bundles::Write(u->stagingPath, spec);
        u->transfer->state = fishClientFile_State_DownloadDone;
        Bundles_UploadWorkTask(nullptr, 0);
    }
    std::string Status(const std::string& url)
    {
        json_t* j = BundleUpload_BuildResponse(BundleUpload_FindByURL(url.c_str()));
        char* t = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
        std::string s = t;
        json_malloc_t a = nullptr;
        json_free_t f = nullptr;
        json_get_alloc_funcs(&a, &f);
        f(t);
        json_decref(j);
        return s;
    }
};

}  // namespace

TEST_F(BundlesSessionTest, ListFollowsTheOrderFileAndReadReportsOne)
{
    Start();
    Install(kA, "LA");
    Install(kB, "LB");
    Install(kC, "LC");
    std::string data;
    ASSERT_TRUE(WriteFileText("bundles/_order.json", std::string("[\"") + kB + "\", \"X\", 5, \"" + kA + "\"]"));
    EXPECT_EQ("0b0a0c", ListIds());
    ASSERT_TRUE(WriteFileText("bundles/_order.json", std::string("{\"0\":\"") + kB + "\"}"));
    EXPECT_EQ("0a0b0c", ListIds());

    EXPECT_EQ(-1, Ask("setOrder", R"({"order":"0c"})", &data));
    EXPECT_EQ("\"Missing or invalid order array\"", data);
    EXPECT_EQ("0a0b0c", ListIds());
    EXPECT_EQ(0, Ask("setOrder", (std::string("{\"order\":[\"") + kC + "\"]}").c_str(), &data));
    EXPECT_EQ("{\"ok\":true}", data);
    EXPECT_EQ("0c0a0b", ListIds());

    EXPECT_EQ(0, Ask("read", (std::string("{\"id\":\"") + kB + "\"}").c_str(), &data));
    EXPECT_NE(std::string::npos, data.find(std::string("\"path\":\"bundles/") + kB + ".bundle\"")) << data;
    EXPECT_NE(std::string::npos, data.find("\"authors\":[\"Ada\",\"Linus\"]")) << data;
    EXPECT_EQ(-1, Ask("read", R"({"id":5})", &data));
    EXPECT_EQ("\"Missing id\"", data);
    EXPECT_EQ(-1, Ask("read", R"({"id":"nope"})", &data));
    EXPECT_EQ("\"Bundle not found\"", data);
    EXPECT_EQ(0, Ask("dance", nullptr, &data));  // no reply at all
    EXPECT_EQ("", data);
}

TEST_F(BundlesSessionTest, CreateInstallsADownloadOnceAndOnlyOverHttps)
{
    Start();
    std::string data;
    EXPECT_EQ(-1, Ask("create", R"({"url":""})", &data));
    EXPECT_EQ("\"Missing url\"", data);
    EXPECT_EQ(-1, Ask("create", R"({"url":"http://example.test/a.bundle"})", &data));
    EXPECT_EQ("\"Upload init failed\"", data);
    EXPECT_EQ(-1, Ask("create", R"({"url":"file:///etc/passwd"})", &data));

    const std::string url = "https://example.test/a.bundle";
    ASSERT_EQ(0, Ask("create", (R"({"size":12,"url":")" + url + "\"}").c_str(), &data));
    EXPECT_EQ(R"({"progress":0.0,"state":"working"})", data);
    ASSERT_EQ(0, Ask("create", (R"({"url":")" + url + "\"}").c_str(), &data));  // the same upload
    EXPECT_EQ(1, int(g_Bundles->uploads.count));
    BundleUpload* u = BundleUpload_FindByURL(url.c_str());
    char expected[80];
    snprintf(expected, sizeof expected, "bundles/.staging/upload-%016llx.bundle",
             static_cast<unsigned long long>(Bundles_Fnv1a64(url.c_str())));
    EXPECT_STREQ(expected, u->stagingPath);

    Arrive(url, SpecOf(kA, "LA", "7"));
    EXPECT_EQ(std::string(R"({"id":")") + kA + R"(","name":"Heating","state":"ready","version":"7"})", Status(url));
    EXPECT_EQ(1, File_Exist((std::string("bundles/") + kA + ".bundle").c_str()));
    EXPECT_EQ(0, File_Exist(expected));
    EXPECT_TRUE(LogicRegistered("LA"));

    // A second bundle with an installed id is refused and its download removed.
    const std::string again = "https://example.test/again.bundle";
    ASSERT_EQ(0, Ask("create", (R"({"url":")" + again + "\"}").c_str(), &data));
    Arrive(again, SpecOf(kA, "LA2"));
    EXPECT_EQ(R"({"code":-24,"state":"failed"})", Status(again));
    EXPECT_EQ(0, File_Exist(BundleUpload_FindByURL(again.c_str())->stagingPath));

    // A download that fails its checks never reaches "bundles".
    const std::string forged = "https://example.test/forged.bundle";
    ASSERT_EQ(0, Ask("create", (R"({"url":")" + forged + "\"}").c_str(), &data));
    bundles::Spec bad = SpecOf(kB, "LB");
    bad.tamper = true;
    Arrive(forged, bad);
    EXPECT_EQ(R"({"code":-10,"state":"failed"})", Status(forged));
    EXPECT_EQ(0, File_Exist((std::string("bundles/") + kB + ".bundle").c_str()));
    EXPECT_FALSE(LogicRegistered("LB"));
}

TEST_F(BundlesSessionTest, HttpDownloadsOnlyWhenConfigured)
{
    ASSERT_TRUE(WriteFileText("config.json", R"({"version":1,"bundles":{"allowHttp":true}})"));
    Start();
    std::string data;
    EXPECT_EQ(0, Ask("create", R"({"url":"http://127.0.0.1/a.bundle"})", &data));
    EXPECT_EQ(R"({"progress":0.0,"state":"working"})", data);
}

// Downloads from a server on loopback, through the file transfer and the web client.
class BundlesDownloadTest : public BundlesSessionTest {
protected:
    void SetUp() override
    {
        BundlesSessionTest::SetUp();
        ASSERT_TRUE(WriteFileText("config.json", R"({"version":1,"bundles":{"allowHttp":true}})"));
        Start();
        bundles::Write("archive.bundle", SpecOf(kA, "LA", "3"));
        archive_ = ReadFileText("archive.bundle");
        ASSERT_FALSE(archive_.empty());
    }
    void TearDown() override
    {
        SimpleHTTPClient_DisposeAll();
        BundlesSessionTest::TearDown();
    }
    static std::string Url(const httppeers::ScriptedServer& server, const char* path)
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    int Create(const std::string& url, uint64_t size = 0)
    {
        std::string data;
        return Ask("create", (R"({"url":")" + url + R"(","size":)" + std::to_string(size) + "}").c_str(), &data);
    }
    static fishClientFile* TransferOf(const std::string& url)
    {
        BundleUpload* u = BundleUpload_FindByURL(url.c_str());
        return u ? u->transfer : nullptr;
    }
    // Runs the loop until the upload of url is no longer working, past every retry pause.
    static bool Settle(const std::string& url, httppeers::ScriptedServer* server)
    {
        return httppeers::Pump(
            [&] {
                BundleUpload* u = BundleUpload_FindByURL(url.c_str());
                if (!u || u->state != BundleUpload_Working) return true;
                if (u->transfer && u->transfer->state == fishClientFile_State_Retry)
                    SystemClock_Advance(fishClient_RETRY_PAUSE_MS);
                return false;
            },
            server);
    }
    static std::string Ok(const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }
    std::string archive_;
};

TEST_F(BundlesDownloadTest, AFileThatIsNotThereYetIsInstalledWhenARetryFindsIt)
{
    httppeers::ScriptedServer server([this](const std::string&, int connection) {
        return httppeers::Reply{connection == 0 ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n" : Ok(archive_)};
    });
    const std::string url = Url(server, "/late.bundle");
    ASSERT_EQ(0, Create(url, archive_.size()));
    ASSERT_TRUE(httppeers::Pump(
        [&] { return TransferOf(url) && TransferOf(url)->state == fishClientFile_State_Retry; }, &server));
    EXPECT_EQ(R"({"progress":0.0,"state":"working"})", Status(url));  // an attempt failed, not the upload
    ASSERT_TRUE(Settle(url, &server));
    EXPECT_EQ(std::string(R"({"id":")") + kA + R"(","name":"Heating","state":"ready","version":"3"})", Status(url));
    EXPECT_EQ(2u, server.requests().size());
    EXPECT_NE(nullptr, Bundles_FindByID(kA));
    EXPECT_EQ(archive_, ReadFileText(std::string("bundles/") + kA + ".bundle"));
}

TEST_F(BundlesDownloadTest, AnUploadGivenUpStopsItsAttemptsAndALaterCreateStartsAfresh)
{
    bool there = false;
    httppeers::ScriptedServer server([&](const std::string&, int) {
        return httppeers::Reply{there ? Ok(archive_) : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    const std::string url = Url(server, "/never.bundle");
    ASSERT_EQ(0, Create(url));
    ASSERT_TRUE(Settle(url, &server));
    EXPECT_EQ(R"({"code":11,"state":"failed"})", Status(url));
    EXPECT_EQ(size_t(Bundles_MAX_ATTEMPTS), server.requests().size());
    EXPECT_EQ(0, g_FishClient->files.count);  // the transfer ended with the upload
    for (int i = 0; i < 3; i++) {
        SystemClock_Advance(fishClient_RETRY_PAUSE_MS);
        httppeers::Pump([] { return false; }, &server, 20);
    }
    EXPECT_EQ(size_t(Bundles_MAX_ATTEMPTS), server.requests().size());

    there = true;
    ASSERT_EQ(0, Create(url));
    EXPECT_EQ(R"({"progress":0.0,"state":"working"})", Status(url));
    ASSERT_TRUE(Settle(url, &server));
    EXPECT_NE(std::string::npos, Status(url).find("\"state\":\"ready\"")) << Status(url);
    EXPECT_EQ(1, int(g_Bundles->uploads.count));
}

TEST_F(BundlesDownloadTest, ADownloadPastItsSizeFailsOnceAndLeavesNothingStaged)
{
    struct Case {
        const char* what;
        std::string answer;
        uint64_t size;
    } cases[] = {
        {"announced longer than its size", Ok(archive_), archive_.size() - 1},
        {"longer than its size, ended by the close", "HTTP/1.1 200 OK\r\n\r\n" + archive_, archive_.size() - 1},
        {"no size: past the bundle cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(Bundles_MAX_FILE + 1, 'z'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = c.answer;
        httppeers::ScriptedServer server([answer](const std::string&, int) { return httppeers::Reply{answer}; });
        const std::string url = Url(server, "/big.bundle");
        ASSERT_EQ(0, Create(url, c.size));
        std::string staged = BundleUpload_FindByURL(url.c_str())->stagingPath;
        ASSERT_TRUE(Settle(url, &server));
        EXPECT_EQ(R"({"code":13,"state":"failed"})", Status(url));
        EXPECT_EQ(1u, server.requests().size());  // not fetched again
        StateMachineWorker_Work(nullptr);
        EXPECT_EQ(0, File_Exist(staged.c_str()));
        EXPECT_EQ(0, File_Exist((staged + ".tmp").c_str()));
        EXPECT_EQ(nullptr, Bundles_FindByID(kA));
    }
    std::string data;
    EXPECT_EQ(-1, Ask("create", (R"({"url":"http://127.0.0.1:1/x","size":)" + std::to_string(Bundles_MAX_FILE + 1) + "}").c_str(), &data));
    EXPECT_EQ("\"Upload init failed\"", data);
}

TEST_F(BundlesSessionTest, UpdateReplacesOnlyAfterTheNewBundleVerified)
{
    Start();
    Install(kA, "LA");
    std::string data;
    EXPECT_EQ(-1, Ask("update", R"({"url":"https://x.test/u"})", &data));
    EXPECT_EQ("\"Missing id or url\"", data);

    struct Case {
        const char* url;
        bundles::Spec spec;
        bool tamper;
        int code;
    } cases[] = {
        {"https://x.test/other-id", SpecOf(kB, "LB"), false, -22},
        {"https://x.test/forged", SpecOf(kA, "LA-new"), true, -10},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_EQ(0, Ask("update", (std::string(R"({"id":")") + kA + R"(","url":")" + c.url + "\"}").c_str(), &data));
        c.spec.tamper = c.tamper;
        Arrive(c.url, c.spec);
        EXPECT_EQ(std::string(R"({"code":)") + std::to_string(c.code) + R"(,"state":"failed"})", Status(c.url));
        ASSERT_NE(nullptr, Bundles_FindByID(kA));  // the installed one untouched
        EXPECT_TRUE(LogicRegistered("LA"));
        EXPECT_EQ(1, File_Exist((std::string("bundles/") + kA + ".bundle").c_str()));
    }
    ASSERT_EQ(0, Ask("update", (std::string(R"({"id":")") + kC + R"(","url":"https://x.test/none"})").c_str(), &data));
    Arrive("https://x.test/none", SpecOf(kC, "LC"));
    EXPECT_EQ(R"({"code":-23,"state":"failed"})", Status("https://x.test/none"));

    ASSERT_EQ(0, Ask("update", (std::string(R"({"id":")") + kA + R"(","url":"https://x.test/good"})").c_str(), &data));
    std::string staged = BundleUpload_FindByURL("https://x.test/good")->stagingPath;
    s_disk.clear();
    s_watching = true;
    Arrive("https://x.test/good", SpecOf(kA, "LA-new", "2"));
    s_watching = false;
    // The staged file is whole on the disk before it replaces the bundle, and the new name is
    // on the disk before the update is reported.
    auto at = [&](const std::string& prefix, const std::string& tail) {
        for (size_t i = s_disk.size(); i-- > 0;)
            if (s_disk[i].rfind(prefix, 0) == 0 && s_disk[i].size() >= tail.size() &&
                s_disk[i].compare(s_disk[i].size() - tail.size(), tail.size(), tail) == 0)
                return int(i);
        return -1;
    };
    int moved = at("rename ", std::string("bundles/") + kA + ".bundle");
    ASSERT_LE(0, moved) << testing::PrintToString(s_disk);
    EXPECT_NE(std::string::npos, s_disk[size_t(moved)].find(staged));
    int fileSynced = at("sync ", "/" + staged);
    EXPECT_LE(0, fileSynced);
    EXPECT_LT(fileSynced, moved);
    EXPECT_LT(moved, at("sync ", "/bundles")) << testing::PrintToString(s_disk);
    EXPECT_NE(std::string::npos, Status("https://x.test/good").find("\"version\":\"2\""));
    EXPECT_STREQ("2", Bundles_FindByID(kA)->version);
    EXPECT_FALSE(LogicRegistered("LA"));
    EXPECT_TRUE(LogicRegistered("LA-new"));
    EXPECT_EQ(1, int(g_Bundles->bundles.count));
}

TEST_F(BundlesSessionTest, DeleteAndIcon)
{
    Start();
    Install(kA, "LA");
    bundles::Spec withIcon = SpecOf(kB, "LB");
    withIcon.entries.push_back({"icon.svg", "<svg/>"});
    bundles::Write(std::string("bundles/") + kB + ".bundle", withIcon);
    ComPublicKey* master = nullptr;
    ASSERT_EQ(0, Bundles_LoadMasterKey(&master));
    ASSERT_EQ(0, Bundles_ProcessFile((std::string("bundles/") + kB + ".bundle").c_str(), master, nullptr));
    ComPublicKey_DisposePtr(&master);
    std::string data;
    EXPECT_EQ(0, Ask("getIcon", (std::string(R"({"id":")") + kA + "\"}").c_str(), &data));
    EXPECT_EQ(R"({"code":-6,"state":"failed"})", data);
    EXPECT_EQ(0, Ask("getIcon", (std::string(R"({"id":")") + kB + "\"}").c_str(), &data));
    EXPECT_NE(std::string::npos, data.find("\"state\":\"working\"")) << data;
    std::string icon = std::string("bundles/.staging/") + kB + ".svg";
    EXPECT_EQ("<svg/>", ReadFileText(icon));

    EXPECT_EQ(0, Ask("delete", (std::string(R"({"id":")") + kB + "\"}").c_str(), &data));
    EXPECT_EQ(std::string(R"({"id":")") + kB + "\"}", data);
    EXPECT_EQ(0, File_Exist((std::string("bundles/") + kB + ".bundle").c_str()));
    EXPECT_EQ(0, File_Exist(icon.c_str()));
    EXPECT_FALSE(LogicRegistered("LB"));
    EXPECT_EQ(-1, Ask("delete", (std::string(R"({"id":")") + kB + "\"}").c_str(), &data));
    EXPECT_EQ("\"Bundle not found\"", data);
}

TEST_F(BundlesSessionTest, OwnedUnitRefusesStrangers)
{
    bundles::WriteOwnedRecord(0);
    Start();
    Install(kA, "LA");
    std::string data;
    const std::string del = std::string(R"({"id":")") + kA + "\"}";
    EXPECT_EQ(-403, Ask("delete", del.c_str(), &data));
    EXPECT_EQ(-403, Ask("delete", del.c_str(), &data, 4));
    EXPECT_EQ(-403, Ask("list", nullptr, &data));
    EXPECT_NE(nullptr, Bundles_FindByID(kA));
    EXPECT_EQ(0, Ask("delete", del.c_str(), &data, 0));
    EXPECT_EQ(nullptr, Bundles_FindByID(kA));
}
