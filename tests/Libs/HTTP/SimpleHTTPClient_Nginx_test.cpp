// The web client against a real nginx that the test starts on loopback: plain and TLS with a
// test CA, Basic auth, chunked answers, large bodies, downloads with their checks, and PUT.
#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <sys/socket.h>

#include <string>

#include "HTTPOutcome.h"
#include "HTTPPeers.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

using httppeers::Pump;

std::string Pattern(size_t n)
{
    std::string s(n, 0);
    uint32_t x = 12345;
    for (char& ch : s) {
        x = x * 1103515245u + 12345u;
        ch = char(x >> 16);
    }
    return s;
}

class SimpleHTTPClientNginxTest : public DrivenClockTest {
protected:
    static void SetUpTestSuite()
    {
        if (!httppeers::HaveNginx()) return;
        root_ = new TempRoot();
        site_ = new httppeers::NginxSite();
        const std::string dir = root_->file("nginx");
        ok_ = site_->Prepare(dir);
        ok_ = ok_ && system(("mkdir -p " + root_->file("etc/ssl/certs") + " " + root_->file("tmp")).c_str()) == 0 &&
              WriteFileText(root_->file("etc/ssl/certs/ca-certificates.crt"), ReadFileText(dir + "/ca.crt")) &&
              WriteFileText(dir + "/www/index.html", "<p>hello</p>\n") &&
              WriteFileText(dir + "/www/large.bin", Pattern(3 * 1024 * 1024 + 17)) &&
              WriteFileText(dir + "/www/memory.bin", Pattern(300000)) &&
              WriteFileText(dir + "/www/toolarge.bin", Pattern(SimpleHTTPClient_MAX_BODY + 1)) &&
              WriteFileText(dir + "/www/private/secret.txt", "for tulo only") &&
              WriteFileText(dir + "/www/chunked/text.txt", Pattern(200000));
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
    void SetUp() override
    {
        ASSERT_TRUE(httppeers::HaveNginx()) << "nginx is not installed (Debian package nginx)";
        ASSERT_TRUE(ok_) << "nginx did not start: " << ReadFileText(root_->file("nginx/error.log"));
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    static std::string Url(bool tls, const std::string& path, const std::string& host = "localhost")
    {
        return std::string(tls ? "https://" : "http://") + host + ":" +
               std::to_string(tls ? site_->httpsPort : site_->httpPort) + path;
    }
    static std::string Served(const std::string& name) { return ReadFileText(site_->dir + "/www/" + name); }
    static void Md5(const std::string& bytes, uint8_t out[16])
    {
        mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    }
    static HTTPOutcome Get(const std::string& url, int authType = 0, const char* user = "", const char* password = "")
    {
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, url, &o);
        c.authType = authType;
        snprintf(c.userName, sizeof c.userName, "%s", user);
        snprintf(c.password, sizeof c.password, "%s", password);
        EXPECT_EQ(0, SimpleHTTPClient_GET(&c));
        EXPECT_TRUE(Pump([&] { return o.finished(); }));
        return o;
    }

    static TempRoot* root_;
    static httppeers::NginxSite* site_;
    static ChildProcess* nginx_;
    static bool ok_;
};
TempRoot* SimpleHTTPClientNginxTest::root_ = nullptr;
httppeers::NginxSite* SimpleHTTPClientNginxTest::site_ = nullptr;
ChildProcess* SimpleHTTPClientNginxTest::nginx_ = nullptr;
bool SimpleHTTPClientNginxTest::ok_ = false;

TEST_F(SimpleHTTPClientNginxTest, BodiesByLengthAndByChunksOverBothSchemes)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HTTPOutcome small = Get(Url(tls, "/index.html"));
        EXPECT_EQ(0, small.event);
        EXPECT_EQ(200, small.result);
        EXPECT_EQ("OK", small.reason);
        EXPECT_EQ(Served("index.html"), small.body);

        HTTPOutcome big = Get(Url(tls, "/memory.bin"));
        EXPECT_EQ(200, big.result);
        EXPECT_TRUE(big.body == Served("memory.bin"));
        EXPECT_GT(big.progress, 0);
        EXPECT_EQ(300000, big.total);

        HTTPOutcome chunked = Get(Url(tls, "/chunked/text.txt"));
        EXPECT_EQ(200, chunked.result);
        EXPECT_EQ("chunked", chunked.transferEncoding);
        EXPECT_TRUE(chunked.body == Served("chunked/text.txt"));

        HTTPOutcome tooLarge = Get(Url(tls, "/toolarge.bin"));
        EXPECT_EQ(14, tooLarge.result);

        HTTPOutcome missing = Get(Url(tls, "/absent"));
        EXPECT_EQ(1, missing.event);
        EXPECT_EQ(404, missing.result);
        EXPECT_EQ("Not Found", missing.error);

        HTTPOutcome moved = Get(Url(tls, "/moved"));
        EXPECT_EQ(302, moved.result);
        EXPECT_NE(std::string::npos, moved.location.find("/index.html"));
    }
}

TEST_F(SimpleHTTPClientNginxTest, TlsVerifiesTheServerBeforeSendingAnything)
{
    // The certificate names localhost, not the address.
    HTTPOutcome wrongHost = Get(Url(true, "/index.html", "127.0.0.1"));
    EXPECT_EQ(1, wrongHost.event);
    EXPECT_EQ(2, wrongHost.result);
    EXPECT_EQ(0, wrongHost.status);

    // A bundle without the server's CA.
    const std::string bundle = root_->file("etc/ssl/certs/ca-certificates.crt");
    const std::string good = ReadFileText(bundle);
    ASSERT_TRUE(WriteFileText(bundle, ReadFileText(site_->dir + "/other.crt")));
    HTTPOutcome unknownCA = Get(Url(true, "/index.html"));
    ASSERT_TRUE(WriteFileText(bundle, good));
    EXPECT_EQ(2, unknownCA.result);

    // Plain http to the TLS port gets no valid status line.
    HTTPOutcome plainToTls = Get("http://localhost:" + std::to_string(site_->httpsPort) + "/index.html");
    EXPECT_EQ(1, plainToTls.event);
    EXPECT_EQ(400, plainToTls.result);
}

TEST_F(SimpleHTTPClientNginxTest, BasicAuthentication)
{
    // Chosen outright, Basic goes with the first request over either scheme.
    for (bool tls : {false, true}) {
        HTTPOutcome o = Get(Url(tls, "/private/secret.txt"), SimpleHTTPClient_AuthType_Basic, "tulo", "s3cret");
        EXPECT_EQ(200, o.result);
        EXPECT_EQ("for tulo only", o.body);
    }
    // Auto answers the challenge over https; a wrong password ends after one retry.
    if (HasFailure()) ADD_FAILURE() << ReadFileText(site_->dir + "/error.log");
    HTTPOutcome automatic = Get(Url(true, "/private/secret.txt"), SimpleHTTPClient_AuthType_Auto, "tulo", "s3cret");
    EXPECT_EQ(200, automatic.result);
    HTTPOutcome wrong = Get(Url(true, "/private/secret.txt"), SimpleHTTPClient_AuthType_Auto, "tulo", "guess");
    EXPECT_EQ(401, wrong.result);
    EXPECT_EQ("Unauthorized", wrong.error);
    // Over plain http Auto does not send the password in the clear.
    HTTPOutcome plain = Get(Url(false, "/private/secret.txt"), SimpleHTTPClient_AuthType_Auto, "tulo", "s3cret");
    EXPECT_EQ(401, plain.result);
    HTTPOutcome none = Get(Url(true, "/private/secret.txt"));
    EXPECT_EQ(401, none.result);
}

TEST_F(SimpleHTTPClientNginxTest, DownloadsReplaceTheTargetOnlyAfterSuccess)
{
    const std::string target = root_->file("tmp/download.bin");
    const std::string large = Served("large.bin");
    uint8_t right[16], wrong[16] = {1};
    Md5(large, right);
    struct Case { const char* what; bool tls; const char* path; const uint8_t* md5; int result; bool replaced; };
    const Case cases[] = {
        {"http with the right MD5", false, "/large.bin", right, 200, true},
        {"https with the right MD5", true, "/large.bin", right, 200, true},
        {"chunked without an MD5", true, "/chunked/text.txt", nullptr, 200, true},
        {"a wrong MD5", false, "/large.bin", wrong, 11, false},
        {"a 404 with its body", true, "/absent", nullptr, 404, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(WriteFileText(target, "the good old file"));
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, Url(k.tls, k.path), &o);
        snprintf(c.filePath, sizeof c.filePath, "/tmp/download.bin");
        if (k.md5) memcpy(c.md5, k.md5, 16);
        ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&c));
        ASSERT_TRUE(Pump([&] { return o.finished(); }));
        StateMachineWorker_Work(nullptr);
        EXPECT_EQ(k.result, o.result);
        EXPECT_EQ(k.replaced ? 0 : 1, o.event);
        if (k.replaced) {
            EXPECT_TRUE(ReadFileText(target) == Served(k.path + 1));
        } else {
            EXPECT_EQ("the good old file", ReadFileText(target));
        }
        EXPECT_NE(0, access((target + ".tmp").c_str(), F_OK));
    }
}

TEST_F(SimpleHTTPClientNginxTest, PutSendsTheFile)
{
    const std::string data = Pattern(100000);
    ASSERT_TRUE(WriteFileText(root_->file("upload.bin"), data));
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        const std::string name = tls ? "put/via-tls.bin" : "put/plain.bin";
        HTTPOutcome o;
        ASSERT_EQ(0, SimpleHTTPClient_PUT(Url(tls, "/" + name).c_str(), "upload.bin", 0, HTTPOutcome::Callback, &o));
        ASSERT_TRUE(Pump([&] { return o.finished(); }));
        EXPECT_EQ(201, o.result);
        EXPECT_EQ(100000, o.lastTransferred);
        EXPECT_TRUE(Served(name) == data);
    }
}

}  // namespace
