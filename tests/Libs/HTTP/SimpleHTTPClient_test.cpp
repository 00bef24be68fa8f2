// The web client against a scripted server on loopback: the framings, failures and caps that a
// real server will not produce on request, the exact request bytes, and Digest challenges.
#include "Libs/HTTP/SimpleHTTPClient.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <string>

#include "HTTPOutcome.h"
#include "HTTPPeers.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

using httppeers::Pump;
using httppeers::Reply;
using httppeers::ScriptedServer;

class SimpleHTTPClientTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
    }
    void TearDown() override
    {
        // Every exchange ran to its end: its record is freed on the turn after the callback.
        for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    static std::string Url(const ScriptedServer& s, const std::string& path = "/x")
    {
        return "http://127.0.0.1:" + std::to_string(s.port()) + path;
    }
    // Starts a GET of the server with that kind of authentication (user "u", password "p").
    static int GetAsUser(const ScriptedServer& server, int authType, HTTPOutcome* o)
    {
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, Url(server), o);
        c.authType = authType;
        if (authType) {
            snprintf(c.userName, sizeof c.userName, "u");
            snprintf(c.password, sizeof c.password, "p");
        }
        return SimpleHTTPClient_GET(&c);
    }
    // A GET answered by reply; the outcome once the callback came.
    HTTPOutcome Get(const std::string& reply, int authType = 0)
    {
        ScriptedServer server([&](const std::string&, int) { return Reply{reply}; });
        HTTPOutcome o;
        EXPECT_EQ(0, GetAsUser(server, authType, &o));
        EXPECT_TRUE(Pump([&] { return o.finished(); }, &server));
        return o;
    }
    TempRoot root_;
};

TEST_F(SimpleHTTPClientTest, ResponseFramingsAndMalformedAnswers)
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string many(40, 'x');
    std::string thirtyTwo;
    for (int i = 0; i < 32; i++) thirtyTwo += "X-" + std::to_string(i) + ": v\r\n";
    struct Case { const char* what; std::string reply; int event; int result; int status; std::string body; };
    const Case cases[] = {
        {"length", ok + "Content-Length: 5\r\n\r\nhello", 0, 200, 200, "hello"},
        {"bytes past the length are not the body", ok + "Content-Length: 2\r\n\r\nhello", 0, 200, 200, "he"},
        {"no content whose head ends with the last byte", "HTTP/1.1 204 No Content\r\n\r\n", 0, 204, 204, ""},
        {"without a length the body runs to the close", ok + "\r\n" + many + many, 0, 200, 200, many + many},
        {"HTTP/1.0 without a length", "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nold body", 0, 200, 200, "old body"},
        {"chunked with an extension", ok + "Transfer-Encoding: chunked\r\n\r\n4;name=v\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
         0, 200, 200, "Wikipedia"},
        {"chunked as the last of a coding list",
         ok + "Transfer-Encoding: gzip, Chunked\r\nContent-Length: 99\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, 200, 200, "abc"},
        {"a coding list not ending in chunked runs to the close",
         ok + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc", 0, 200, 200, "3\r\nabc"},
        {"an interim answer before the final one", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok",
         0, 200, 200, "ok"},
        {"the 33rd header is not looked at, not even a length", ok + thirtyTwo + "Content-Length: 1\r\n\r\nabc", 0, 200,
         200, "abc"},
        {"a redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n", 1, 302, 302,
         ""},
        {"a code outside the table", "HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n", 1, 6, 0, ""},
        {"no blank after the code", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 1, 7, 0, ""},
        {"a length that is not a number", ok + "Content-Length: 12abc\r\n\r\n", 1, 7, 200, ""},
        {"two different lengths", ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 1, 7, 200, ""},
        {"a body cut short by the close", ok + "Content-Length: 100\r\n\r\nonly this", 1, 4, 200, "only this"},
        {"chunks cut short by the close", ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", 1, 4, 200, "Wiki"},
        {"a chunk size that is not hex", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n0\r\n\r\n", 1, 15, 200, ""},
        {"a chunk size past the cap", ok + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nab\r\n", 1, 15, 200, ""},
        {"a chunk-size line past its cap", ok + "Transfer-Encoding: chunked\r\n\r\n1;" +
         std::string(SimpleHTTPClient_MAX_CHUNK_LINE + 10, 'e'), 1, 15, 200, ""},
        {"chunk data not followed by CR LF", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXX0\r\n\r\n", 1, 15, 200,
         "ab"},
        {"a head that never ends", ok + "X: " + std::string(SimpleHTTPClient_MAX_HEAD + 10, 'h'), 1, 13, -2, ""},
        {"a head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 1, 4, 0, ""},
        {"a body in memory past the cap by its length",
         ok + "Content-Length: " + std::to_string(SimpleHTTPClient_MAX_BODY + 1) + "\r\n\r\n", 1, 14, 200, ""},
        {"a body in memory past the cap without a length", ok + "\r\n" + std::string(SimpleHTTPClient_MAX_BODY + 1, 'b'),
         1, 14, 200, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HTTPOutcome o = Get(k.reply);
        EXPECT_EQ(1, o.finals);
        EXPECT_EQ(k.event, o.event);
        EXPECT_EQ(k.result, o.result) << o.error;
        if (k.status != -2) {
            EXPECT_EQ(k.status, o.status);
        }
        if (k.event == 0 || k.body.size()) {
            EXPECT_EQ(k.body, o.body.substr(0, k.body.size()));
        }
    }
    HTTPOutcome redirect = Get(cases[10].reply);  // the redirect
    EXPECT_EQ("Found", redirect.error);
    EXPECT_EQ("/y", redirect.location);
}

// Answers cut, flipped and stretched from good ones: each exchange still ends with exactly one
// callback, and the sanitizers see no bad access. The generator is seeded: every run is the same.
TEST_F(SimpleHTTPClientTest, MangledAnswersEndCleanly)
{
    const std::string seeds[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
        "Content-Length: 0\r\n\r\n",
        "HTTP/1.0 100 Continue\r\n\r\nHTTP/1.0 204 No Content\r\n\r\n",
    };
    uint32_t x = 2463534242u;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 200; i++) {
        std::string r = seeds[next() % 4];
        for (int k = int(next() % 4); k >= 0; k--) {
            size_t at = next() % r.size();
            switch (next() % 4) {
            case 0: r[at] = char(next()); break;
            case 1: r.insert(at, std::string(next() % 40, char(next()))); break;
            case 2: r.erase(at, next() % 8); break;
            default: r.resize(at); break;
            }
            if (r.empty()) r = "H";
        }
        SCOPED_TRACE(i);
        HTTPOutcome o = Get(r, int(next() % 4));
        EXPECT_EQ(1, o.finals);
    }
}

TEST_F(SimpleHTTPClientTest, RequestsAreSentAsBuilt)
{
    ScriptedServer server([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}; });
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";

    HTTPOutcome get;
    SimpleHTTPClient_Config c;
    HTTPConfig(&c, Url(server, "/a/b?x=1&y=2#frag"), &get);
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&c, "Accept", "application/json"));
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&c, "X-Key", "k"));
    ASSERT_EQ(0, SimpleHTTPClient_GET(&c));
    EXPECT_EQ(nullptr, c.headers[0].name);  // the copies are freed by the starting call
    ASSERT_TRUE(Pump([&] { return get.finished(); }, &server));
    EXPECT_EQ("ok", get.body);

    // The body is sent by its length, a NUL in it included.
    HTTPOutcome post;
    HTTPConfig(&c, Url(server, "/post"), &post);
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&c, "Content-Type", "text/plain"));
    ASSERT_EQ(0, SimpleHTTPClient_POST(&c, "ab\0cd", 5));
    ASSERT_TRUE(Pump([&] { return post.finished(); }, &server));
    EXPECT_EQ(0, post.event);

    ASSERT_TRUE(WriteFileText(root_.file("up.bin"), std::string(25000, 'u')));
    HTTPOutcome put, upload;
    ASSERT_EQ(0, SimpleHTTPClient_PUT(Url(server, "/put").c_str(), "up.bin", 5000, HTTPOutcome::Callback, &put));
    ASSERT_TRUE(Pump([&] { return put.finished(); }, &server));
    ASSERT_EQ(0, SimpleHTTPClient_UPLOAD(Url(server, "/up").c_str(), "up.bin", 5000, HTTPOutcome::Callback, &upload));
    ASSERT_TRUE(Pump([&] { return upload.finished(); }, &server));
    EXPECT_EQ(0, put.event);
    EXPECT_EQ(0, upload.event);
    EXPECT_GE(put.progress, 3);  // one per piece of the file sent
    EXPECT_EQ(25000, put.total);

    // A file that shrinks after the start cannot make up its announced length: a failure.
    HTTPOutcome shrunk;
    ASSERT_TRUE(WriteFileText(root_.file("shrink.bin"), std::string(30000, 's')));
    ASSERT_EQ(0, SimpleHTTPClient_PUT(Url(server, "/s").c_str(), "shrink.bin", 5000, HTTPOutcome::Callback, &shrunk));
    ASSERT_EQ(0, truncate(root_.file("shrink.bin").c_str(), 100));
    ASSERT_TRUE(Pump([&] { return shrunk.finished(); }, &server));
    EXPECT_EQ(3, shrunk.result);

    ASSERT_EQ(4u, server.requests().size());
    EXPECT_EQ("GET /a/b?x=1&y=2 HTTP/1.1\r\n" + host + "Accept: application/json\r\nX-Key: k\r\n\r\n", server.requests()[0]);
    EXPECT_EQ("POST /post HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n" +
                  std::string("ab\0cd", 5),
              server.requests()[1]);
    EXPECT_EQ("PUT /put HTTP/1.1\r\n" + host + "Content-Length: 25000\r\n\r\n" + std::string(25000, 'u'),
              server.requests()[2]);
    EXPECT_EQ("POST /up HTTP/1.1\r\n" + host + "Content-Length: 25000\r\n\r\n" + std::string(25000, 'u'),
              server.requests()[3]);
}

TEST_F(SimpleHTTPClientTest, RefusedBeforeAnythingIsSent)
{
    ScriptedServer server([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\n\r\n"}; });
    const std::string url = Url(server);
    struct Case { const char* what; std::string url, name, value, user; };
    const Case cases[] = {
        {"CR LF in a header value", url, "X-A", "1\r\nX-Injected: 2", ""},
        {"LF in a header name", url, "X\nA", "1", ""},
        {"a colon in a header name", url, "X:A", "1", ""},
        {"LF in the URL", url + "\nX: 1", "", "", ""},
        {"a blank in the URL", url + " HTTP/1.0", "", "", ""},
        {"CR in the user name", url, "", "", "u\r\nX: 1"},
        {"too short a URL", "http://a", "", "", ""},
        {"another scheme", "ftp://127.0.0.1/x", "", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, k.url, &o);
        if (!k.name.empty()) {
            ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&c, k.name.c_str(), k.value.c_str()));
        }
        snprintf(c.userName, sizeof c.userName, "%s", k.user.c_str());
        c.authType = k.user.empty() ? 0 : SimpleHTTPClient_AuthType_Basic;
        EXPECT_EQ(-1, SimpleHTTPClient_GET(&c));
        EXPECT_EQ(nullptr, c.headers[0].name);
        if (!k.name.empty()) {
            ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&c, k.name.c_str(), k.value.c_str()));
        }
        EXPECT_EQ(-1, SimpleHTTPClient_POST(&c, "x", 1));
        if (k.name.empty() && k.user.empty()) {
            EXPECT_NE(0, SimpleHTTPClient_PUT(k.url.c_str(), "f", 0, HTTPOutcome::Callback, &o));
        }
        for (int i = 0; i < 5; i++) {
            StateMachineWorker_Work(nullptr);
            server.Poll();
        }
        EXPECT_EQ(0, o.finals);
    }
    EXPECT_EQ(0, server.connections());

    // A file that cannot be read is a failure reported through the callback.
    HTTPOutcome missing;
    ASSERT_EQ(0, SimpleHTTPClient_PUT(url.c_str(), "absent.bin", 0, HTTPOutcome::Callback, &missing));
    ASSERT_TRUE(Pump([&] { return missing.finished(); }, &server));
    EXPECT_EQ(1, missing.event);
    EXPECT_EQ(4, missing.result);
}

// Every line the logging core writes, kept for the test to read.
std::string g_Logged;
void Capture(NLogSink*, const NLogEntry* e)
{
    char line[NLog_LINE_SIZE];
    g_Logged.append(line, NLog_FormatLine(e, line, sizeof line));
    g_Logged += '\n';
}

TEST_F(SimpleHTTPClientTest, NoSecretInLogLinesOrTaskNames)
{
    NLog_Shutdown();
    NLog_Initialize();
    NLogSink sink = {"capture", 0, Capture, nullptr, nullptr};
    NLog_AddSink(&sink);
    g_Logged.clear();
    ScriptedServer server([](const std::string&, int) {
        return Reply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n"};
    });
    HTTPOutcome o;
    SimpleHTTPClient_Config c;
    HTTPConfig(&c, "http://who:pw-in-url@127.0.0.1:" + std::to_string(server.port()) + "/p?token=tok-in-query", &o);
    c.authType = SimpleHTTPClient_AuthType_Auto;
    snprintf(c.userName, sizeof c.userName, "u");
    snprintf(c.password, sizeof c.password, "pw-configured");
    ASSERT_EQ(0, SimpleHTTPClient_Config_AddHeader(&c, "X-Api-Key", "key-in-header"));
    ASSERT_EQ(0, SimpleHTTPClient_GET(&c));
    ASSERT_TRUE(Pump([&] { return o.finished(); }, &server));
    HTTPOutcome refused;
    HTTPConfig(&c, "http://127.0.0.1/p?token=tok-in-query\r\n", &refused);
    EXPECT_EQ(-1, SimpleHTTPClient_GET(&c));
    NLog_Shutdown();
    EXPECT_EQ(401, o.result);
    EXPECT_EQ("SimpleHTTPClient/http://127.0.0.1:" + std::to_string(server.port()) + "/p", o.taskName);
    EXPECT_NE(std::string::npos, g_Logged.find("Error occurred: 401")) << g_Logged;
    for (const char* secret : {"pw-in-url", "tok-in-query", "pw-configured", "key-in-header", "who"})
        EXPECT_EQ(std::string::npos, g_Logged.find(secret)) << secret << " in " << g_Logged;
}

// A failure the caller expects (a sweep's probe of an address where nothing listens) reaches its
// callback as any other, without an error line; a request that is not quiet logs one.
TEST_F(SimpleHTTPClientTest, AQuietRequestFailsWithoutAnErrorLine)
{
    NLog_Shutdown();
    NLog_Initialize();
    NLogSink sink = {"capture", 0, Capture, nullptr, nullptr};
    NLog_AddSink(&sink);
    const std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort(SOCK_STREAM)) + "/shelly";
    std::string logged[2];
    for (uint8_t quiet : {1, 0}) {
        g_Logged.clear();
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, url, &o);
        c.quiet = quiet;
        ASSERT_EQ(0, SimpleHTTPClient_GET(&c));
        ASSERT_TRUE(Pump([&] { return o.finished(); }));
        EXPECT_EQ(SimpleHTTPClient_Event_Error, o.event);
        EXPECT_EQ(SimpleHTTPClient_Result_ConnectionFailed, o.result);
        logged[quiet] = g_Logged;
    }
    NLog_Shutdown();
    EXPECT_EQ(std::string::npos, logged[1].find("{ERR}")) << logged[1];
    EXPECT_NE(std::string::npos, logged[0].find("{ERR}{SimpleHTTPClient} SimpleHTTPClient: Error occurred: 2")) << logged[0];
}

TEST_F(SimpleHTTPClientTest, InactivityEndsTheExchangeOnTheDrivenClock)
{
    ScriptedServer silent([](const std::string&, int) { return Reply{"", false}; });
    ASSERT_TRUE(WriteFileText(root_.file("up.bin"), "data"));
    HTTPOutcome get, put;
    SimpleHTTPClient_Config c;
    HTTPConfig(&c, Url(silent), &get);
    c.timeout = 3000;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&c));
    // A PUT given no timeout waits the default, not no time at all.
    ASSERT_EQ(0, SimpleHTTPClient_PUT(Url(silent).c_str(), "up.bin", 0, HTTPOutcome::Callback, &put));
    ASSERT_TRUE(Pump([&] { return silent.requests().size() == 2; }, &silent));
    for (int i = 0; i < 20; i++) StateMachineWorker_Work(nullptr);
    EXPECT_FALSE(get.finished());
    EXPECT_FALSE(put.finished());

    SystemClock_Advance(2999);
    for (int i = 0; i < 20; i++) StateMachineWorker_Work(nullptr);
    EXPECT_FALSE(get.finished());
    SystemClock_Advance(1);
    ASSERT_TRUE(Pump([&] { return get.finished(); }));
    EXPECT_EQ(1, get.result);
    EXPECT_EQ("Timeout", get.error);

    SystemClock_Advance(SimpleHTTPClient_DEFAULT_TIMEOUT - 3001);
    for (int i = 0; i < 20; i++) StateMachineWorker_Work(nullptr);
    EXPECT_FALSE(put.finished());
    SystemClock_Advance(1);
    ASSERT_TRUE(Pump([&] { return put.finished(); }));
    EXPECT_EQ(1, put.result);
}

std::string Hex(const unsigned char* d, int n)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}
std::string H(bool sha, const std::string& text)
{
    unsigned char d[32];
    if (sha) mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d, 0);
    else mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return Hex(d, sha ? 32 : 16);
}
// name="value" or name=value out of an Authorization line.
std::string Param(const std::string& request, const std::string& name)
{
    size_t at = request.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    if (request[at] == '"') return request.substr(at + 1, request.find('"', at + 1) - at - 1);
    return request.substr(at, request.find_first_of(",\r", at) - at);
}

// The server checks the answer to its challenge the way RFC 2617 and RFC 7616 compute it.
TEST_F(SimpleHTTPClientTest, DigestChallengesAreAnswered)
{
    for (bool sha : {false, true}) {
        SCOPED_TRACE(sha ? "SHA-256" : "MD5");
        const std::string algorithm = sha ? ", algorithm=SHA-256" : "";
        ScriptedServer server([&](const std::string& request, int connection) {
            if (connection == 0)
                return Reply{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
                             "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"" + algorithm + "\r\nContent-Length: 0\r\n\r\n"};
            std::string ha1 = H(sha, "Mufasa:testrealm@host.com:Circle Of Life");
            std::string ha2 = H(sha, "GET:/dir/index.html?q=1");
            std::string expected = H(sha, ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + Param(request, "nc") + ":" +
                                              Param(request, "cnonce") + ":auth:" + ha2);
            bool good = Param(request, "response") == expected && Param(request, "nc") == "00000001" &&
                        Param(request, "uri") == "/dir/index.html?q=1" &&
                        Param(request, "opaque") == "5ccc069c403ebaf9f0171e9517f40e41" &&
                        Param(request, "cnonce").size() == 16;
            return Reply{good ? "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nwelcome"
                              : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"};
        });
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, Url(server, "/dir/index.html?q=1"), &o);
        c.authType = SimpleHTTPClient_AuthType_Auto;
        snprintf(c.userName, sizeof c.userName, "Mufasa");
        snprintf(c.password, sizeof c.password, "Circle Of Life");
        ASSERT_EQ(0, SimpleHTTPClient_GET(&c));
        ASSERT_TRUE(Pump([&] { return o.finished(); }, &server));
        EXPECT_EQ(200, o.result) << (server.requests().size() > 1 ? server.requests()[1] : "");
        EXPECT_EQ("welcome", o.body);
        EXPECT_EQ(2, server.connections());
        EXPECT_EQ(std::string::npos, server.requests()[0].find("Authorization"));
    }
}

TEST_F(SimpleHTTPClientTest, NoPasswordCrossesPlainHttpInTheClearUnlessBasicWasChosen)
{
    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    for (int type : {SimpleHTTPClient_AuthType_Auto, SimpleHTTPClient_AuthType_Digest, SimpleHTTPClient_AuthType_Basic}) {
        SCOPED_TRACE(type);
        ScriptedServer server([&](const std::string& request, int) {
            return Reply{request.find("Authorization: Basic dTpw") != std::string::npos
                             ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" : challenge};
        });
        HTTPOutcome o;
        ASSERT_EQ(0, GetAsUser(server, type, &o));
        ASSERT_TRUE(Pump([&] { return o.finished(); }, &server));
        for (const std::string& r : server.requests()) {
            if (type != SimpleHTTPClient_AuthType_Basic) {
                EXPECT_EQ(std::string::npos, r.find("Authorization")) << r;
            }
        }
        EXPECT_EQ(type == SimpleHTTPClient_AuthType_Basic ? 200 : 401, o.result);
        EXPECT_EQ(1, server.connections());
    }
}

// Challenge: nothing before the 401, then the scheme its challenge names, Basic over plain http
// too; a challenge it cannot answer ends the exchange with no credentials sent.
TEST_F(SimpleHTTPClientTest, AChallengeIsAnsweredInTheSchemeItNamesAndOnlyThen)
{
    struct Case {
        const char* challenge;  // WWW-Authenticate lines of the 401
        const char* answered;   // the scheme of the second request; "" none was made
        int result;
    };
    const Case cases[] = {
        {"WWW-Authenticate: Basic realm=\"r\"\r\n", "Basic ", 200},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"\r\n", "Digest ", 200},
        {"WWW-Authenticate: Basic realm=\"r\"\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256\r\n",
         "Digest ", 200},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-512-256\r\n", "", 7},
        {"WWW-Authenticate: Bearer realm=\"r\"\r\n", "", 401},
        {"WWW-Authenticate: Basicish realm=\"r\"\r\n", "", 401},
        {"", "", 401},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.challenge);
        ScriptedServer server([&](const std::string& request, int) {
            return Reply{request.find("Authorization: ") != std::string::npos
                             ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                             : "HTTP/1.1 401 Unauthorized\r\n" + std::string(k.challenge) + "Content-Length: 0\r\n\r\n"};
        });
        HTTPOutcome o;
        ASSERT_EQ(0, GetAsUser(server, SimpleHTTPClient_AuthType_Challenge, &o));
        ASSERT_TRUE(Pump([&] { return o.finished(); }, &server));
        EXPECT_EQ(k.result, o.result);
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(std::string::npos, server.requests()[0].find("Authorization")) << server.requests()[0];
        if (k.answered[0]) {
            ASSERT_EQ(2u, server.requests().size());
            EXPECT_NE(std::string::npos, server.requests()[1].find(std::string("Authorization: ") + k.answered))
                << server.requests()[1];
        } else {
            EXPECT_EQ(1u, server.requests().size());
        }
    }
}

TEST_F(SimpleHTTPClientTest, DownloadReplacesTheTargetOnlyWhenComplete)
{
    ASSERT_EQ(0, system(("mkdir -p " + root_.file("tmp")).c_str()));
    ASSERT_TRUE(WriteFileText(root_.file("tmp/keep.bin"), "good"));
    ScriptedServer cut([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbad"}; });
    HTTPOutcome o;
    SimpleHTTPClient_Config c;
    HTTPConfig(&c, Url(cut), &o);
    snprintf(c.filePath, sizeof c.filePath, "/tmp/keep.bin");  // a platform path, under the test's root
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&c));
    ASSERT_TRUE(Pump([&] { return o.finished(); }, &cut));
    EXPECT_EQ(4, o.result);
    StateMachineWorker_Work(nullptr);
    EXPECT_EQ("good", ReadFileText(root_.file("tmp/keep.bin")));
    EXPECT_NE(0, access(root_.file("tmp/keep.bin.tmp").c_str(), F_OK));

    ScriptedServer whole([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\n\r\nnew content"}; });
    HTTPOutcome d;
    HTTPConfig(&c, Url(whole), &d);
    snprintf(c.filePath, sizeof c.filePath, "/tmp/keep.bin");
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&c));
    ASSERT_TRUE(Pump([&] { return d.finished(); }, &whole));
    EXPECT_EQ(200, d.result);
    EXPECT_EQ("new content", ReadFileText(root_.file("tmp/keep.bin")));
}

TEST_F(SimpleHTTPClientTest, DownloadPastItsCapEndsWithAnErrorAndLeavesNoFile)
{
    ASSERT_EQ(0, system(("mkdir -p " + root_.file("tmp")).c_str()));
    const std::string big(5000, 'x');
    struct Case {
        const char* what;
        std::string answer;
        int64_t cap;
        int result;
    } cases[] = {
        {"announced past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, 4999, 14},
        {"ended by the close", "HTTP/1.1 200 OK\r\n\r\n" + big, 4999, 14},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n", 4999, 14},
        {"exactly the cap", "HTTP/1.1 200 OK\r\n\r\n" + big, 5000, 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        remove(root_.file("tmp/image.bin").c_str());
        std::string answer = k.answer;
        ScriptedServer server([answer](const std::string&, int) { return Reply{answer}; });
        HTTPOutcome o;
        SimpleHTTPClient_Config c;
        HTTPConfig(&c, Url(server), &o);
        snprintf(c.filePath, sizeof c.filePath, "/tmp/image.bin");
        c.maxSize = k.cap;
        ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&c));
        ASSERT_TRUE(Pump([&] { return o.finished(); }, &server));
        EXPECT_EQ(k.result, o.result);
        StateMachineWorker_Work(nullptr);
        EXPECT_NE(0, access(root_.file("tmp/image.bin.tmp").c_str(), F_OK));
        EXPECT_EQ(k.result == 200 ? big : "", ReadFileText(root_.file("tmp/image.bin")));
    }
}

TEST(SimpleHTTPClientText, StatusTableAndLoggableUrls)
{
    EXPECT_EQ(73 + 3, g_SimpleHTTPClient_ErrorStringsCount);
    int known = 0;
    for (int code = 0; code < 1000; code++) known += SimpleHTTPClient_HTTPStatusValidateCode(code);
    EXPECT_EQ(62, known);
    EXPECT_EQ(100, SimpleHTTPClient_HTTPStatusCodes[0].code);
    EXPECT_EQ(511, SimpleHTTPClient_HTTPStatusCodes[SimpleHTTPClient_HTTP_STATUS_COUNT - 1].code);
    EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(299));
    EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(2));
    struct Text { int code; const char* text; };
    for (Text t : {Text{418, "I'm a teapot"}, Text{511, "Network Authentication Required"}, Text{103, "Early Hints"},
                   Text{1, "Timeout"}, Text{8, "Unknown error"}, Text{15, "Invalid chunk"}}) {
        SimpleHTTPClient x{};
        x.result = t.code;
        EXPECT_STREQ(t.text, SimpleHTTPClient_GetErrorString(&x));
    }

    struct Url { const char* url; const char* safe; };
    const Url urls[] = {
        {"https://user:pw@host:8443/p/a?key=secret#frag", "https://host:8443/p/a"},
        {"http://host/path?token=t", "http://host/path"},
        {"http://host#x", "http://host"},
        {"http://h/a\r\nb", "http://h/a??b"},
    };
    char out[128];
    for (const Url& u : urls) EXPECT_STREQ(u.safe, SimpleHTTPClient_SafeURL(u.url, out, sizeof out));
}

}  // namespace
