// The software update against a real nginx on loopback serving program images and the version
// list: a verified owner's start installs the image over a copy of the program and arms the
// restart; stop ends the download for good; pause and resume; a bad hash installs nothing and
// reverts the target; one update at a time; strict reading of what the server and peers send.
#include "Libs/ota.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <mbedtls/md5.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/Bundles/BundleFixture.h"
#include "Libs/File.h"
#include "Libs/HTTP/HTTPPeers.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "TuloController.h"
#include "TuloCore.h"
#include "support/Network.h"

namespace {

using httppeers::Pump;

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x69};
enum { kOwner = 0, kStranger = 4 };
constexpr int kNew = 132400;
const std::string kOld = "#!/bin/sh\necho old program\n";

std::string Image(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    for (char& ch : s) {
        seed = seed * 1103515245u + 12345u;
        ch = char(seed >> 16);
    }
    return s;
}

std::string Md5Hex(const std::string& bytes)
{
    uint8_t d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

class OTATest : public otk::Fixture {
protected:
    static void SetUpTestSuite()
    {
        if (!httppeers::HaveNginx()) return;
        root_ = new TempRoot();
        site_ = new httppeers::NginxSite();
        const std::string dir = root_->file("nginx");
        ok_ = site_->Prepare(dir);
        // Under /slow/ the same files come at 150 kB/s, so that a test can act mid-download.
        std::string conf = ReadFileText(dir + "/nginx.conf");
        size_t at = conf.find("  location = /moved");
        ok_ = ok_ && at != std::string::npos;
        if (ok_) conf.insert(at, "  location /slow/ { alias " + dir + "/www/; limit_rate 150k; }\n");
        const std::string folder = dir + "/www/devices/" + TuloCore_DEVICE_TYPE_UUID + "/hw1/software/stable";
        ok_ = ok_ && WriteFileText(dir + "/nginx.conf", conf) && system(("mkdir -p " + folder).c_str()) == 0 &&
              WriteFileText(folder + "/" + std::to_string(kNew) + ".bin", Small()) &&
              WriteFileText(folder + "/132500.bin", Large()) &&
              WriteFileText(folder + "/index.html",
                            R"({"list":[{"name":"132390.bin","hash":")" + Md5Hex("x") +
                                R"("},{"name":"-1.bin","hash":")" + Md5Hex("y") + R"("},{"name":"132400.bin","hash":")" +
                                Md5Hex(Small()) + R"("},{"name":"999999.bin","hash":"abc"}]})");
        nginx_ = new ChildProcess();
        ok_ = ok_ && site_->Launch(*nginx_);
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete site_;
        delete root_;
        nginx_ = nullptr;
        site_ = nullptr;
        root_ = nullptr;
    }
    static std::string Small() { return Image(200000, 7); }
    static std::string Large() { return Image(600000, 9); }

    void SetUp() override
    {
        ASSERT_TRUE(httppeers::HaveNginx()) << "nginx is not installed (Debian package nginx)";
        ASSERT_TRUE(ok_) << "nginx did not start: " << ReadFileText(root_->file("nginx/error.log"));
        otk::Fixture::SetUp();
        UseLoopbackNetwork();
        ASSERT_TRUE(WriteFileText("TuloController", kOld));
    }
    void Start(bool owned = true, const char* path = "", int version = int(TuloCore_SOFTWARE_VERSION))
    {
        if (owned) {
            bundles::WriteOwnedRecord(kOwner);
        }
        ASSERT_TRUE(WriteFileText("config.json", "{\"version\":1,\"software\":{\"version\":" + std::to_string(version) +
                                                     ",\"channel\":\"stable\",\"allowHttp\":true,\"server\":\"http://127.0.0.1:" +
                                                     std::to_string(site_->httpPort) + path + "\"}}"));
        TuloCore_Init(kMac);
        ASSERT_NE(nullptr, g_OTA);
        TuloController_FillOTASlots();
    }
    void TearDown() override
    {
        TuloController_OTAStop();
        TuloCore_Dispose();
        Args_Dispose();
        otk::Fixture::TearDown();
    }
    int Ask(const char* method, const std::string& body, std::string* data, int signer = kOwner)
    {
        return bundles::Ask(OTA_JSONMessageReceived, method, body.c_str(), data, signer);
    }
    static std::string StartBody(int version, const std::string& hash)
    {
        return "{\"version\":" + std::to_string(version) + ",\"hash\":\"" + hash + "\"}";
    }
    int Progress()
    {
        int p = 0;
        TuloController_OTAStatus(&p);
        return p;
    }
    int ConfiguredVersion()
    {
        int status = 0;
        return JSON_getInt(g_TuloCore.config, "software/version", -1, &status);
    }

    static TempRoot* root_;
    static httppeers::NginxSite* site_;
    static ChildProcess* nginx_;
    static bool ok_;
};
TempRoot* OTATest::root_ = nullptr;
httppeers::NginxSite* OTATest::site_ = nullptr;
ChildProcess* OTATest::nginx_ = nullptr;
bool OTATest::ok_ = false;

}  // namespace

TEST_F(OTATest, OwnersUpdateInstallsTheImageAndArmsTheRestart)
{
    Start();
    std::string data;
    const std::string body = StartBody(kNew, Md5Hex(Small()));
    EXPECT_EQ(-403, Ask("start", body, &data, -1));
    EXPECT_EQ(-403, Ask("start", body, &data, kStranger));
    ASSERT_EQ(0, Ask("start", body, &data));
    EXPECT_EQ(kNew, ConfiguredVersion());
    EXPECT_EQ(-5, Ask("start", StartBody(132500, Md5Hex(Large())), &data));  // one at a time
    EXPECT_EQ("\"OTA_Start failed\"", data);
    ASSERT_TRUE(Pump([] { return TuloController_OTAStatus(nullptr) == OTA_State_Installed; }))
        << TuloController_OTAStatus(nullptr) << " " << Progress();
    EXPECT_TRUE(ReadFileText("TuloController") == Small());
    struct stat st;
    ASSERT_EQ(0, stat("TuloController", &st));
    EXPECT_EQ(0755u, st.st_mode & 0777);
    EXPECT_EQ(SystemMonotonicMS(nullptr) + 4000, g_TuloCore.restartDeadline);
    EXPECT_EQ(TuloCoreRebootReason_SoftwareUpdate, g_TuloCore.restartReason);
    EXPECT_EQ(0, File_Exist(Platform_Path("/tmp/software.bin")));
    EXPECT_EQ(0, Ask("status", "{}", &data));
    EXPECT_EQ(R"({"progress":100,"state":3,"version":132400})", data);
}

// An unowned unit trusts its cloud: anyone's "start" is taken and read (an owned one: the test
// above). The start itself is the same as the owner's there.
TEST_F(OTATest, AnUnownedUnitTakesAStartFromAnyone)
{
    Start(false);
    std::string data;
    EXPECT_EQ(0, Ask("status", "{}", &data, -1));
    EXPECT_EQ(-1, bundles::Ask(OTA_JSONMessageReceived, "start", StartBody(kNew, Md5Hex(Small())).c_str(), &data, -1,
                               false));  // not decrypted
    EXPECT_EQ(-1, Ask("start", StartBody(-1, Md5Hex(Small())), &data, -1));
    EXPECT_EQ("\"Invalid version\"", data);
}

TEST_F(OTATest, RequestsAreReadStrictly)
{
    Start();
    struct Case {
        std::string body;
        int code;
        const char* data;
    } const cases[] = {
        {R"({"hash":"00112233445566778899aabbccddeeff"})", -1, "\"Invalid version\""},
        {StartBody(-1, "00112233445566778899aabbccddeeff"), -1, "\"Invalid version\""},
        {R"({"version":"132400","hash":"00112233445566778899aabbccddeeff"})", -1, "\"Invalid version\""},
        {StartBody(kNew, "00112233445566778899aabbccddeef"), -1, "\"Invalid hash\""},
        {StartBody(kNew, "00112233445566778899aabbccddeefg"), -1, "\"Invalid hash\""},
        {StartBody(int(TuloCore_SOFTWARE_VERSION), "00112233445566778899aabbccddeeff"), -1, "\"Version is already installed\""},
    };
    std::string data;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.code, Ask("start", c.body, &data));
        EXPECT_EQ(c.data, data);
    }
    EXPECT_EQ(1, Ask("stop", "{}", &data));
    EXPECT_EQ("\"OTA_Stop failed\"", data);
    EXPECT_EQ(-2, Ask("resume", "{}", &data));  // the operation is there: nothing is paused
    EXPECT_EQ(-1, Ask("dance", "{}", &data));
    EXPECT_EQ(int(TuloCore_SOFTWARE_VERSION), ConfiguredVersion());

    struct Name {
        const char* name;
        int result;
        uint32_t version;
    } const names[] = {{"132400.bin", 0, 132400}, {"-1.bin", -1, 0}, {"0.bin", -1, 0}, {"+5.bin", -1, 0},
                       {" 5.bin", -1, 0},         {"5.bin.x", -1, 0}, {"5.BIN", -1, 0}, {"1234567890.bin", -1, 0}};
    for (const Name& n : names) {
        uint32_t v = 0;
        EXPECT_EQ(n.result, OTA_ParseVersionName(n.name, &v)) << n.name;
        EXPECT_EQ(n.version, v) << n.name;
    }
    for (const char* bad : {"", "../x", "sta ble", "stable/../x", "a?json=true"}) EXPECT_EQ(0, OTA_ChannelIsPlain(bad)) << bad;
    EXPECT_EQ(1, OTA_ChannelIsPlain("beta-2_x"));
}

TEST_F(OTATest, ChannelMustBeAPlainName)
{
    ASSERT_TRUE(WriteFileText("config.json", R"({"version":1,"software":{"channel":"../../x"}})"));
    TuloCore_Init(kMac);
    TuloController_FillOTASlots();
    uint8_t md5[16] = {};
    EXPECT_EQ(-3, OTA_Start(kNew, md5));
    EXPECT_EQ(OTA_State_Idle, TuloController_OTAStatus(nullptr));
}

namespace {

// The warnings and errors logged since the list was last cleared.
std::vector<std::string>& Logged()
{
    static std::vector<std::string> lines;
    static NLogSink sink = {"ota-capture", NLog_WRN,
                            [](NLogSink*, const NLogEntry* e) { lines.emplace_back(e->message); }, nullptr, nullptr};
    NLog_AddSink(&sink);
    return lines;
}

bool LoggedPart(const std::string& part)
{
    for (const std::string& l : Logged())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(OTATest, ImagePastTheCapEndsTheDownloadAndLeavesNothingInTmp)
{
    const std::string image = root_->file("nginx/www/devices/") + TuloCore_DEVICE_TYPE_UUID +
                              "/hw1/software/stable/132600.bin";
    ASSERT_TRUE(WriteFileText(image, ""));
    ASSERT_EQ(0, truncate(image.c_str(), TuloController_MAX_PROGRAM + 1));  // sparse: nothing on the disk
    Start();
    Logged().clear();
    std::string data;
    ASSERT_EQ(0, Ask("start", StartBody(132600, Md5Hex("x")), &data));
    EXPECT_TRUE(Pump([] { return g_OTA->active == 0; }));
    remove(image.c_str());
    EXPECT_EQ(OTA_State_DownloadFailed, TuloController_OTAStatus(nullptr));
    EXPECT_TRUE(LoggedPart("Response body too large"));
    EXPECT_EQ(kOld, ReadFileText("TuloController"));
    StateMachineWorker_Work(nullptr);
    EXPECT_NE(0, access(Platform_Path("/tmp/software.bin.tmp"), F_OK));
    EXPECT_NE(0, access(Platform_Path("/tmp/software.bin"), F_OK));
}

TEST_F(OTATest, ServerMustBeHttpsUnlessHttpIsAllowed)
{
    std::vector<std::string>& lines = Logged();
    struct Case {
        std::string server;
        const char* allowHttp;
        int result;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(site_->httpPort), "false", -3},
        {"http://127.0.0.1:" + std::to_string(site_->httpPort), "true", 0},
        {"ftp://127.0.0.1:" + std::to_string(site_->httpPort), "true", -3},
        {"127.0.0.1:" + std::to_string(site_->httpPort), "true", -3},
        {"https://127.0.0.1:" + std::to_string(site_->httpsPort), "false", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " allowHttp " + c.allowHttp);
        lines.clear();
        ASSERT_TRUE(WriteFileText("config.json", std::string(R"({"version":1,"software":{"allowHttp":)") + c.allowHttp +
                                                     R"(,"server":")" + c.server + "\"}}"));
        TuloCore_Init(kMac);
        TuloController_FillOTASlots();
        uint8_t md5[16] = {1};
        EXPECT_EQ(c.result, OTA_Start(kNew, md5));
        EXPECT_EQ(c.result == 0 && c.server.rfind("http://", 0) == 0, LoggedPart("software/allowHttp"));
        TuloController_OTAStop();
        TuloCore_Dispose();
        Args_Dispose();
    }
}

TEST_F(OTATest, StopMidDownloadInstallsNothing)
{
    Start(true, "/slow");
    std::string data;
    ASSERT_EQ(0, Ask("start", StartBody(132500, Md5Hex(Large())), &data));
    ASSERT_TRUE(Pump([this] { return Progress() > 0; }));
    ASSERT_EQ(0, Ask("stop", "{}", &data));
    EXPECT_EQ(int(TuloCore_SOFTWARE_VERSION), ConfiguredVersion());
    // Well past the time the rest of the image needs: nothing arrives, nothing is installed.
    Pump([] { return false; }, nullptr, 5000);
    EXPECT_EQ(kOld, ReadFileText("TuloController"));
    EXPECT_EQ(0u, g_TuloCore.restartDeadline);
    EXPECT_EQ(OTA_State_Idle, TuloController_OTAStatus(nullptr));
    EXPECT_EQ(0, File_Exist(Platform_Path("/tmp/software.bin")));
    EXPECT_EQ(0, File_Exist(Platform_Path("/tmp/software.bin.tmp")));
}

TEST_F(OTATest, PausedDownloadResumesToTheEnd)
{
    Start(true, "/slow");
    std::string data;
    ASSERT_EQ(0, Ask("start", StartBody(132500, Md5Hex(Large())), &data));
    ASSERT_TRUE(Pump([this] { return Progress() > 0; }));
    ASSERT_EQ(0, Ask("pause", "{}", &data));
    EXPECT_EQ(OTA_State_Paused, TuloController_OTAStatus(nullptr));
    Pump([] { return false; }, nullptr, 1000);
    EXPECT_EQ(OTA_State_Paused, TuloController_OTAStatus(nullptr));
    EXPECT_EQ(-2, Ask("pause", "{}", &data));  // already paused
    ASSERT_EQ(0, Ask("resume", "{}", &data));
    ASSERT_TRUE(Pump([] { return TuloController_OTAStatus(nullptr) == OTA_State_Installed; }));
    EXPECT_TRUE(ReadFileText("TuloController") == Large());
}

TEST_F(OTATest, BadHashInstallsNothingAndRevertsTheTarget)
{
    Start();
    std::string data;
    ASSERT_EQ(0, Ask("start", StartBody(kNew, Md5Hex("something else")), &data));
    EXPECT_EQ(kNew, ConfiguredVersion());
    ASSERT_TRUE(Pump([] { return g_OTA->active == 0; }));
    EXPECT_EQ(OTA_State_DownloadFailed, TuloController_OTAStatus(nullptr));
    EXPECT_EQ(kOld, ReadFileText("TuloController"));
    EXPECT_EQ(0u, g_TuloCore.restartDeadline);
    EXPECT_EQ(int(TuloCore_SOFTWARE_VERSION), ConfiguredVersion());
    // A new start is possible once the failure was seen.
    ASSERT_EQ(0, Ask("start", StartBody(kNew, Md5Hex(Small())), &data));
}

// With the target 0 the periodic check takes the newest listed build whose name and hash read
// strictly, and installs it.
TEST_F(OTATest, CheckInstallsTheNewestValidListedVersion)
{
    Start(true, "", 0);
    ASSERT_TRUE(Pump([] { return TuloController_OTAStatus(nullptr) == OTA_State_Installed; }));
    EXPECT_EQ(kNew, g_OTA->targetVersion);
    EXPECT_TRUE(ReadFileText("TuloController") == Small());
}
