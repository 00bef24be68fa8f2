#include "Libs/yuarel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* Or(const char* s) { return s ? s : "(null)"; }

TEST(Yuarel, InitSplitsEveryPart)
{
    struct Case {
        const char* text; int result;
        const char* scheme; const char* user; const char* pass; const char* host; int port;
        const char* path; const char* query; const char* fragment;
    };
    const Case cases[] = {
        {"https://h:8080/a/b?x=1#top", 0, "https", nullptr, nullptr, "h", 8080, "a/b", "x=1", "top"},
        {"https://host/a/b", 0, "https", nullptr, nullptr, "host", 443, "a/b", nullptr, nullptr},
        {"http://host.example", 0, "http", nullptr, nullptr, "host.example", 80, nullptr, nullptr, nullptr},
        {"ftp://u:p@host:21/f", 0, "ftp", "u", "p", "host", 21, "f", nullptr, nullptr},
        {"http://host?q=1/x", 0, "http", nullptr, nullptr, "host", 80, nullptr, "q=1/x", nullptr},
        {"http://host/p#f?notquery", 0, "http", nullptr, nullptr, "host", 80, "p", nullptr, "f?notquery"},
        {"/relative/path?x=1", 0, nullptr, nullptr, nullptr, nullptr, 80, "relative/path", "x=1", nullptr},
        {"https://h", 0, "https", nullptr, nullptr, "h", 443, nullptr, nullptr, nullptr},
        {"http://h", -2, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},  // 8 characters
        {"http://@host/a", -4},           // empty credentials
        {"http://user@host/a", -4},       // credentials without a colon
        {"http:/host/path/a", -4},        // a single slash
        {"://host/path/a", -4},           // empty scheme
        {"http://host:/path", -4},        // empty port
        {"http://host:80x/path", -4},     // not a number
        {"http://host:99999999999/", -4}, // beyond a port
        {"http://:80/path/a", -4},        // empty host
        {"hostonly/path/a", -4},          // no scheme at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        yuarel u;
        ASSERT_EQ(c.result, yuarel_init(&u, c.text));
        if (c.result == 0) {
            EXPECT_STREQ(Or(c.scheme), Or(u.scheme));
            EXPECT_STREQ(Or(c.user), Or(u.username));
            EXPECT_STREQ(Or(c.pass), Or(u.password));
            EXPECT_STREQ(Or(c.host), Or(u.host));
            EXPECT_EQ(c.port, u.port);
            EXPECT_STREQ(Or(c.path), Or(u.path));
            EXPECT_STREQ(Or(c.query), Or(u.query));
            EXPECT_STREQ(Or(c.fragment), Or(u.fragment));
        } else {
            EXPECT_EQ(nullptr, u.url);  // nothing left to free
        }
        yuarel_dispose(&u);
        EXPECT_EQ(nullptr, u.url);
    }
    yuarel u;
    EXPECT_EQ(-1, yuarel_init(&u, nullptr));
}

TEST(Yuarel, ParseRefusesBrokenUrlsInPlace)
{
    for (const char* text : {"http://@host/a", "http://user@host/a", "http:/host/a"}) {
        SCOPED_TRACE(text);
        std::string copy = text;
        yuarel u{};
        EXPECT_EQ(-1, yuarel_parse(&u, copy.data()));
    }
}

TEST(Yuarel, SplitPathAndQuery)
{
    std::string path = "//a//b/c/";
    char* parts[2];
    EXPECT_EQ(2, yuarel_split_path(path.data(), parts, 2));
    EXPECT_STREQ("a", parts[0]);
    EXPECT_STREQ("b", parts[1]);
    char* three[4];
    std::string path2 = "a/b/c";
    ASSERT_EQ(3, yuarel_split_path(path2.data(), three, 4));
    EXPECT_STREQ("c", three[2]);
    EXPECT_EQ(-1, yuarel_split_path(nullptr, parts, 2));
    std::string empty;
    EXPECT_EQ(-1, yuarel_split_path(empty.data(), parts, 2));

    std::string query = "a=1&flag&b=x=y&c=3";
    yuarel_param params[3];
    ASSERT_EQ(3, yuarel_parse_query(query.data(), '&', params, 3));
    EXPECT_STREQ("a", params[0].key);
    EXPECT_STREQ("1", params[0].val);
    EXPECT_STREQ("flag", params[1].key);
    EXPECT_EQ(nullptr, params[1].val);
    EXPECT_STREQ("b", params[2].key);
    EXPECT_STREQ("x=y", params[2].val);
    EXPECT_EQ(-1, yuarel_parse_query(nullptr, '&', params, 3));
}

}  // namespace
