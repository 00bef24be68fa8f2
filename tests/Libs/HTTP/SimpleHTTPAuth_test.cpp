#include "Libs/HTTP/SimpleHTTPAuth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The worked example of RFC 2617 section 3.5.
constexpr const char* kRfc2617Challenge =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

TEST(SimpleHTTPAuth, DigestMatchesTheRfc2617Example)
{
    char value[SimpleHTTPAuth_MAX_VALUE];
    ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle Of Life", "GET", "/dir/index.html", kRfc2617Challenge,
                                              1, "0a4f113b", value, sizeof value));
    EXPECT_STREQ("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                 "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                 value);
}

// The examples of RFC 7616 section 3.9.1, with MD5 and with SHA-256.
TEST(SimpleHTTPAuth, DigestMatchesTheRfc7616ExamplesForBothAlgorithms)
{
    struct Case { const char* algorithm; const char* response; };
    const Case cases[] = {
        {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
        {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.algorithm);
        std::string challenge = std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=") +
                                k.algorithm +
                                ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
        char value[SimpleHTTPAuth_MAX_VALUE];
        ASSERT_EQ(0, SimpleHTTPAuth_BuildDigestEx("Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                                  challenge.c_str(), 1,
                                                  "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", value, sizeof value));
        EXPECT_NE(nullptr, strstr(value, (std::string("response=\"") + k.response + "\"").c_str())) << value;
        EXPECT_NE(nullptr, strstr(value, (std::string(", algorithm=") + k.algorithm).c_str())) << value;
    }
}

TEST(SimpleHTTPAuth, ChallengeParametersAreParsedNotSearched)
{
    struct Case { const char* what; const char* challenge; int result; const char* realm; const char* nonce;
                  const char* qop; const char* opaque; };
    const Case cases[] = {
        {"a name inside another value is not that parameter",
         "Digest realm=\"nonce=fake, x\", nonce=real", 0, "nonce=fake, x", "real", "", ""},
        {"escapes in quoted values, unknown parameters and odd spacing",
         "digest   stale=false,realm = \"a\\\"b\" ,domain=\"/x /y\",nonce=\"n1\",qop=auth", 0, "a\"b", "n1", "auth", ""},
        {"the scheme may be absent", "realm=r, nonce=n, opaque=\"o\"", 0, "r", "n", "", "o"},
        {"no realm", "Digest nonce=\"n\"", -1, "", "n", "", ""},
        {"no nonce", "Digest realm=\"r\"", -2, "r", "", "", ""},
        {"an unclosed quote", "Digest realm=\"r, nonce=n", -3, "", "", "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        SimpleHTTPAuth_Digest d;
        EXPECT_EQ(k.result, SimpleHTTPAuth_ParseDigest(k.challenge, &d));
        if (k.result < -2) continue;
        EXPECT_STREQ(k.realm, d.realm);
        EXPECT_STREQ(k.nonce, d.nonce);
        EXPECT_STREQ(k.qop, d.qop);
        EXPECT_STREQ(k.opaque, d.opaque);
    }
    char one[16];
    EXPECT_EQ(0, SimpleHTTPAuth_DigestParam("Digest QOP=\"auth\", realm=r", "qop", one, sizeof one));
    EXPECT_STREQ("auth", one);
    EXPECT_EQ(1, SimpleHTTPAuth_DigestParam("Digest realm=r", "nonce", one, sizeof one));
    EXPECT_EQ(-4, SimpleHTTPAuth_DigestParam("Digest realm=\"a long realm name\"", "realm", one, 4));
    EXPECT_STREQ("a l", one);
    // A nonce longer than its room is refused rather than cut into a wrong answer.
    std::string longNonce = "Digest realm=r, nonce=\"" + std::string(SimpleHTTPAuth_MAX_NONCE + 1, 'n') + "\"";
    SimpleHTTPAuth_Digest d;
    EXPECT_EQ(-4, SimpleHTTPAuth_ParseDigest(longNonce.c_str(), &d));
}

TEST(SimpleHTTPAuth, DigestRefusesUnknownAlgorithmsAndUsesAFreshClientNonce)
{
    char a[SimpleHTTPAuth_MAX_VALUE], b[SimpleHTTPAuth_MAX_VALUE];
    EXPECT_EQ(-5, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", "Digest realm=r, nonce=n, algorithm=SHA-512-256", 1,
                                             a, sizeof a));
    ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", kRfc2617Challenge, 1, a, sizeof a));
    ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/", kRfc2617Challenge, 1, b, sizeof b));
    std::string first = strstr(a, "cnonce=\""), second = strstr(b, "cnonce=\"");
    EXPECT_EQ(8u + 16u + 1u, first.find('"', 8) + 1);  // 16 hex digits
    EXPECT_NE(first, second);
    EXPECT_EQ(1, SimpleHTTPAuth_IsDigest("  Digest realm=r"));
    EXPECT_EQ(0, SimpleHTTPAuth_IsDigest("Basic realm=\"Digest\""));
    EXPECT_EQ(0, SimpleHTTPAuth_IsDigest("Digestive realm=r"));
}

TEST(SimpleHTTPAuth, BasicValue)
{
    char value[256];
    ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", value, sizeof value));
    EXPECT_STREQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", value);
    ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic(nullptr, nullptr, value, sizeof value));
    EXPECT_STREQ("Basic Og==", value);
    EXPECT_EQ(-1, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", value, 10));
}

}  // namespace
