// The identity a Shelly device gives in its "/shelly" answer: defaults of the first generation,
// the mac as the controller compares it, the authentication flag, and texts that do not fit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/Shelly/ShellyIdentity.h"

namespace {

struct Case {
    const char* text;
    int result;
    int gen;
    const char* type;
    const char* model;
    const char* profile;
    const char* mac;
    int auth;
};
constexpr Case kCases[] = {
    {R"({"gen":2,"model":"SNSW-002P16EU","profile":"cover","mac":"a8032abcdef0","auth_en":true})", 0, 2,
     "", "SNSW-002P16EU", "cover", "A8032ABCDEF0", 1},
    // First generation: no "gen", "auth" instead of "auth_en".
    {R"({"type":"SHSW-25","mac":"e8db84aabbcc","auth":false})", 0, 1, "SHSW-25", "", "", "E8DB84AABBCC", 0},
    // "auth" wins over "auth_en"; a mac longer than 12 is cut.
    {R"({"gen":3,"auth":true,"auth_en":false,"mac":"aabbccddeeff0011"})", 0, 3, "", "", "", "AABBCCDDEEFF", 1},
    // Keys of the wrong kind read as absent.
    {R"({"gen":"2","type":7,"mac":null,"auth_en":1})", 0, 1, "", "", "", "", 0},
    {"<html>not json</html>", -1, 1, "", "", "", "", 0},
    {"[1,2]", -1, 1, "", "", "", "", 0},
};

TEST(ShellyIdentity, ParsesEveryGenerationsAnswer)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        ShellyIdentity id;
        memset(&id, 0x5a, sizeof id);  // what an earlier answer left must not survive
        EXPECT_EQ(c.result, ShellyIdentity_Parse(c.text, &id));
        EXPECT_EQ(c.gen, id.gen);
        EXPECT_STREQ(c.type, id.type);
        EXPECT_STREQ(c.model, id.model);
        EXPECT_STREQ(c.profile, id.profile);
        EXPECT_STREQ(c.mac, id.mac);
        EXPECT_EQ(c.auth, id.auth);
        EXPECT_STREQ("", id.app);
    }
}

TEST(ShellyIdentity, LongTextsAreCutAndTerminated)
{
    std::string longText(100, 'x');
    std::string body = "{\"app\":\"" + longText + "\",\"model\":\"" + longText + "\",\"profile\":\"" + longText + "\"}";
    ShellyIdentity id;
    ASSERT_EQ(0, ShellyIdentity_Parse(body.c_str(), &id));
    EXPECT_EQ(std::string(31, 'x'), id.app);
    EXPECT_EQ(std::string(39, 'x'), id.model);
    EXPECT_EQ(std::string(23, 'x'), id.profile);
    EXPECT_EQ(-1, ShellyIdentity_Parse(nullptr, &id));
}

}  // namespace
