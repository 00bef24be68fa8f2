// The catalogue of Shelly kinds: its content, how an identity picks an entry (scores, ties,
// the generic fallback), how a set template is expanded so that a value cannot rewrite the
// request, and how a value is pulled out of a device's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "support/ComValueText.h"

namespace {

class ShellyCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, ShellyDescriptor_Load()); }
    void TearDown() override { ShellyDescriptor_Dispose(); }
};

ShellyIdentity Identity(int gen, const char* type, const char* model, const char* profile, const char* app = "")
{
    ShellyIdentity id;
    memset(&id, 0, sizeof id);
    id.gen = gen;
    snprintf(id.type, sizeof id.type, "%s", type);
    snprintf(id.app, sizeof id.app, "%s", app);
    snprintf(id.model, sizeof id.model, "%s", model);
    snprintf(id.profile, sizeof id.profile, "%s", profile);
    return id;
}

std::string NameOf(const json_t* entry)
{
    return jansson_readString(entry, "name");
}

std::string FirstPoint(const json_t* entry)
{
    return jansson_readString(json_array_get(json_object_get(entry, "points"), 0), "name");
}

TEST_F(ShellyCatalogTest, HoldsEveryKindWithWellFormedPoints)
{
    const json_t* devices = ShellyDescriptor_Devices();
    ASSERT_TRUE(json_is_array(devices));
    EXPECT_EQ(147u, json_array_size(devices));
    int points = 0, byType = 0, byModel = 0, byProfile = 0, byApp = 0;
    const std::set<int> types = {1, 9, 10, 12};
    const std::set<int> intervals = {2000, 3000, 5000, 10000, 30000, 60000};
    size_t i;
    json_t* entry;
    json_array_foreach(devices, i, entry) {
        SCOPED_TRACE(NameOf(entry) + " #" + std::to_string(i));
        const json_t* match = json_object_get(entry, "match");
        int gen = (int)json_integer_value(json_object_get(match, "gen"));
        EXPECT_TRUE(gen >= 1 && gen <= 4);
        if (json_object_get(match, "type")) {
            byType++;
            EXPECT_EQ(1, gen);
        }
        byModel += json_object_get(match, "model") != nullptr;
        byProfile += json_object_get(match, "profile") != nullptr;
        byApp += json_object_get(match, "app") != nullptr;
        std::string image = jansson_readString(entry, "image");
        EXPECT_FALSE(image.empty());
        for (char c : image) EXPECT_FALSE(c >= 'A' && c <= 'Z') << image;
        std::set<std::string> names;
        size_t j;
        json_t* point;
        json_array_foreach(json_object_get(entry, "points"), j, point) {
            points++;
            std::string name = jansson_readString(point, "name");
            EXPECT_TRUE(names.insert(name).second) << "point " << name << " twice";
            const json_t* out = json_object_get(point, "out");
            const json_t* in = json_object_get(point, "in");
            EXPECT_TRUE(out || in) << name;
            if (out) {
                EXPECT_TRUE(types.count((int)json_integer_value(json_object_get(out, "type")))) << name;
                EXPECT_EQ('/', jansson_readString(out, "set")[0]) << name;
                // A command leg named X polls as X_state: no point may already hold that name.
                if (in) {
                    EXPECT_FALSE(names.count(name + "_state")) << name;
                }
            }
            if (in) {
                EXPECT_TRUE(types.count((int)json_integer_value(json_object_get(in, "type")))) << name;
                EXPECT_TRUE(intervals.count((int)json_integer_value(json_object_get(in, "interval")))) << name;
                EXPECT_EQ('/', jansson_readString(in, "poll")[0]) << name;
                EXPECT_STRNE("", jansson_readString(in, "path")) << name;
            }
        }
    }
    EXPECT_EQ(571, points);
    EXPECT_EQ(35, byType);
    EXPECT_EQ(112, byModel);
    EXPECT_EQ(15, byProfile);
    EXPECT_EQ(0, byApp);
}

TEST_F(ShellyCatalogTest, MatchesTheBestScoringEntryElseTheGenericOne)
{
    struct Case { ShellyIdentity id; const char* name; const char* image; const char* firstPoint; };
    const Case cases[] = {
        // 11 on the cover entry beats 9 on the plain one, though the plain one comes first.
        {Identity(2, "", "SNSW-002P16EU", "cover"), "Shelly Plus 2PM (Cover)", "shelly_plus2pm_cover", "cover0_cmd"},
        {Identity(2, "", "SNSW-002P16EU", "switch"), "Shelly Plus 2PM", "shelly_plus_2pm", "switch0"},
        {Identity(1, "SHSW-25", "", ""), "Shelly 2.5", "shelly_25", "relay0"},
        {Identity(1, "SHSW-PM", "", ""), "Shelly 1PM", "shelly_1pm", "relay0"},
        // The gen must agree too.
        {Identity(2, "SHSW-PM", "", ""), "Shelly (generic)", "shelly_generic", "switch0"},
        {Identity(3, "", "S3SW-XXXXXXXX", ""), "Shelly (generic)", "shelly_generic", "switch0"},
        {Identity(1, "SHXX-99", "", ""), "Shelly (generic)", "shelly_generic", "relay0"},
        // Comparisons are case-sensitive.
        {Identity(1, "shsw-25", "", ""), "Shelly (generic)", "shelly_generic", "relay0"},
        // An app the entries do not name does not spoil a model match.
        {Identity(4, "", "S4SW-001P16EU", "", "Plus1PM"), "Shelly 1PM Gen4", "shelly_1pm_gen4", "switch0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id.type) + c.id.model + "/" + c.id.profile);
        const json_t* entry = ShellyDescriptor_Match(&c.id);
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(c.name, NameOf(entry));
        EXPECT_STREQ(c.image, jansson_readString(entry, "image"));
        EXPECT_EQ(c.firstPoint, FirstPoint(entry));
    }
}

TEST_F(ShellyCatalogTest, ScoresAddUpPerKeyAndTiesKeepTheEarlierEntry)
{
    ASSERT_EQ(0, ShellyDescriptor_LoadString(R"({"devices":[
        {"name":"no match object"},
        {"match":{"gen":2,"model":"M"},"name":"gen+model 9"},
        {"match":{"gen":2,"app":"A","profile":"P"},"name":"gen+app+profile 6"},
        {"match":{"model":"M","profile":"P"},"name":"model+profile 10"},
        {"match":{"gen":2,"model":"M","profile":"P"},"name":"gen+model+profile 11"},
        {"match":{"gen":2,"model":"M","profile":"P"},"name":"tie"},
        {"match":{"gen":2,"type":"T","app":"A"},"name":"gen+type+app 8"}]})"));
    struct Case { ShellyIdentity id; const char* name; };
    const Case cases[] = {
        {Identity(2, "", "M", "P", "A"), "gen+model+profile 11"},
        {Identity(3, "", "M", "P", "A"), "model+profile 10"},
        {Identity(2, "", "M", "", "A"), "gen+model 9"},
        {Identity(2, "T", "", "", "A"), "gen+type+app 8"},
        {Identity(2, "", "", "P", "A"), "gen+app+profile 6"},
        {Identity(2, "", "", "", ""), "Shelly (generic)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, NameOf(ShellyDescriptor_Match(&c.id)));
    }
}

TEST(ShellyCatalog, ACatalogThatDoesNotLoadLeavesTheGenericEntries)
{
    const ShellyIdentity plus = Identity(2, "", "SNSW-001X16EU", "");
    const ShellyIdentity gen1 = Identity(1, "SHSW-1", "", "");
    struct Case { const char* text; int result; };
    const Case cases[] = {{"{\"devices\":", -1}, {"{\"version\":1}", -2}, {"{\"devices\":{}}", -2}, {nullptr, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        ASSERT_EQ(0, ShellyDescriptor_Load());
        EXPECT_EQ(c.result, ShellyDescriptor_LoadString(c.text));
        EXPECT_EQ(nullptr, ShellyDescriptor_Devices());
        EXPECT_EQ("switch0", FirstPoint(ShellyDescriptor_Match(&plus)));
        EXPECT_EQ("relay0", FirstPoint(ShellyDescriptor_Match(&gen1)));
    }
    ShellyDescriptor_Dispose();
    // Never loaded at all (the service did not start): still the generic entries.
    EXPECT_EQ("Shelly (generic)", NameOf(ShellyDescriptor_Match(&gen1)));
    ShellyDescriptor_Dispose();
}

ComValue Bool(bool on)
{
    return ParsedComValue(on ? "BOOL(true)" : "BOOL(false)");
}

TEST(ShellyFormatURL, ExpandsValuesAndChoices)
{
    struct Case { const char* tmpl; const char* value; int result; const char* url; };
    const Case cases[] = {
        {"/relay/0?turn={on:off}", "BOOL(true)", 0, "/relay/0?turn=on"},
        {"/relay/0?turn={on:off}", "UI8(0)", 0, "/relay/0?turn=off"},
        {"/rpc/Switch.Set?id=0&on={true:false}", "UI8(3)", 0, "/rpc/Switch.Set?id=0&on=true"},
        {"/rpc/Cover.{value}?id=0", "STRING(Open)", 0, "/rpc/Cover.Open?id=0"},
        {"/thermostats/0?target_t={value}", "FLOAT(21.5)", 0, "/thermostats/0?target_t=21.5"},
        {"/light/0?turn=on&brightness={value}", "UI8(40)", 0, "/light/0?turn=on&brightness=40"},
        {"/x?v={value}", "BOOL(false)", 0, "/x?v=false"},
        {"/x?v={value}", "I32(-7)", 0, "/x?v=-7"},
        {"/x?v={value}", "UI64(18446744073709551615)", 0, "/x?v=18446744073709551615"},
        // Enough digits for an energy counter, and no '+' of an exponent reaches the URL.
        {"/x?v={value}", "DOUBLE(123456789.125)", 0, "/x?v=123456789.125"},
        {"/x?v={value}", "FLOAT(1234567.5)", 0, "/x?v=1234567.5"},
        {"/x?v={value}", "FLOAT(100000000000000000000)", 0, "/x?v=1.00000002e%2B20"},
        // A text cannot add parameters, a fragment or a second request.
        {"/rpc/RGBW.Set?id=0&rgb={value}", "STRING([255,0,0])", 0, "/rpc/RGBW.Set?id=0&rgb=%5B255%2C0%2C0%5D"},
        {"/x?v={value}", "STRING(a&id=1#\r\nGET /)", 0, "/x?v=a%26id%3D1%23%0D%0AGET%20%2F"},
        // A method name is letters only.
        {"/rpc/Cover.{value}?id=0", "STRING(Open?id=1&x)", -1, ""},
        {"/rpc/Cover.{value}?id=0", "STRING(../Sys.Reboot)", -1, ""},
        {"/rpc/Cover.{value}?id=0", "STRING()", -1, ""},
        // Unknown keys vanish; a brace left open is copied.
        {"/a{other}b", "UI8(1)", 0, "/ab"},
        {"/a?{x}={on:off}&b={", "UI8(1)", 0, "/a?=on&b={"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " " + c.value);
        ComValue v = c.value[0] == 'S' ? ComValue{} : ParsedComValue(c.value);
        if (c.value[0] == 'S') {
            // The text form would end at the first ')': set the text as it stands.
            std::string text(c.value + 7, strlen(c.value) - 8);
            ComValue_SetString(&v, text.c_str(), 0);
        }
        char out[256];
        EXPECT_EQ(c.result, ShellyDescriptor_FormatURL(out, sizeof out, c.tmpl, &v));
        EXPECT_STREQ(c.url, out);
    }
}

TEST(ShellyFormatURL, StopsWhenTheOutputIsFull)
{
    ComValue on = Bool(true);
    char out[10];
    memset(out, 'z', sizeof out);
    EXPECT_EQ(0, ShellyDescriptor_FormatURL(out, sizeof out, "/relay/0?turn={on:off}", &on));
    EXPECT_STREQ("/relay/0?", out);
    ComValue text;
    ComValue_SetString(&text, std::string(128, '&').c_str(), 0);
    char big[512];
    EXPECT_EQ(0, ShellyDescriptor_FormatURL(big, sizeof big, "/x?v={value}", &text));
    // 53 whole escapes fit in a replacement of 159 characters.
    EXPECT_EQ(std::string("/x?v=") + [] { std::string s; for (int i = 0; i < 53; i++) s += "%26"; return s; }(), big);
}

struct Extract { const char* path; int type; int result; const char* value; };

TEST(ShellyExtractValue, FollowsPathsIntoAnswers)
{
    json_t* answer = jansson_parse(R"({
        "relays":[{"ison":false},{"ison":true}],
        "temperature":{"tC":23.25,"tF":73.9},
        "output":"on", "apower":12, "count":3, "neg":-4, "big":300.9, "energy":123456.789,
        "total":987654321.125, "flag":true, "state":"stopped", "text":"a)b", "nothing":null})");
    ASSERT_NE(nullptr, answer);
    const Extract cases[] = {
        {"relays/1/ison", 9, 0, "BOOL(True)"},
        {"relays/0/ison", 9, 0, "BOOL(False)"},
        {"temperature/tC", 10, 0, "FLOAT(23.25)"},
        {"apower", 10, 0, "FLOAT(12.00)"},
        {"flag", 10, 0, "FLOAT(1.00)"},
        {"count", 9, 0, "BOOL(True)"},
        {"output", 9, 0, "BOOL(False)"},  // a string never reads as true
        {"state", 12, 0, "STRING(stopped)"},
        {"apower", 12, 0, "STRING()"},
        {"big", 1, 0, "UI8(44)"},  // truncated toward zero, then cut to the width
        {"count", 7, 0, "I32(3)"},
        {"neg", 1, -7, ""},  // an unsigned type takes no sign
        {"total", 11, 0, "DOUBLE(987654321.1250)"},
        {"count", 42, 0, "STRING(3)"},  // unknown numbers read as integer text
        {"relays/2/ison", 9, -2, ""},
        {"relays/x/ison", 9, -2, ""},
        {"relays/-1/ison", 9, -2, ""},
        {"temperature/tC/deeper", 10, -2, ""},
        {"missing", 10, -2, ""},
        {"nothing", 10, 0, "FLOAT(0.00)"},
        {"", 10, -2, ""},
    };
    for (const Extract& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " type " + std::to_string(c.type));
        ComValue v;
        ComValue_Clear(&v);
        EXPECT_EQ(c.result, ShellyDescriptor_ExtractValue(answer, c.path, c.type, &v));
        if (c.result == 0) {
            EXPECT_STREQ(c.value, ComValue_ToString(&v));
        }
    }
    ComValue v;
    // A text with a parenthesis is kept whole.
    ASSERT_EQ(0, ShellyDescriptor_ExtractValue(answer, "text", 12, &v));
    EXPECT_STREQ("a)b", v.value.STRING);
    // An energy counter keeps the precision its type holds.
    ASSERT_EQ(0, ShellyDescriptor_ExtractValue(answer, "energy", 10, &v));
    EXPECT_FLOAT_EQ(123456.789f, v.value.FLOAT);
    ASSERT_EQ(0, ShellyDescriptor_ExtractValue(answer, "total", 11, &v));
    EXPECT_DOUBLE_EQ(987654321.125, v.value.DOUBLE);
    EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(nullptr, "count", 1, &v));
    EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(answer, nullptr, 1, &v));
    EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(answer, std::string(256, 'a').c_str(), 1, &v));
    jansson_free(answer);
}

}  // namespace
