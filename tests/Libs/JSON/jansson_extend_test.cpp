#include "Libs/JSON/jansson_extend.h"

#include "Libs/File.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Libs/Folder.h"
#include "support/TestSupport.h"

namespace {

struct JsonDeleter {
    void operator()(json_t* v) const { json_decref(v); }
};
using Doc = std::unique_ptr<json_t, JsonDeleter>;

Doc Parse(const char* text)
{
    json_t* v = jansson_parse(text);
    EXPECT_NE(nullptr, v) << text;
    return Doc(v);
}

std::string Dump(const json_t* v)
{
    char* s = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = s ? s : "";
    free(s);
    return out;
}

TEST(JSONPath, TriesTheWholeRemainingPathFirst)
{
    Doc d = Parse(R"({"timezone/TZ": "flat", "timezone": {"TZ": "nested"},
                      "a": {"b/c": "inner-flat", "b": {"c": "deep"}},
                      "x": {"y": {"z": 7}}, "arr": [{"k": 1}], "": {"e": 1}})");
    struct Case { const char* path; const char* want; };
    const Case cases[] = {
        {"timezone/TZ", "\"flat\""},
        {"/timezone/TZ", "\"nested\""},      // the leading slash stops the whole-path match
        {"a/b/c", "\"inner-flat\""},         // the rest "b/c" is tried whole inside "a"
        {"x/y/z", "7"},
        {"x/y", "{\"z\":7}"},
        {"x", "{\"y\":{\"z\":7}}"},
        {"x//y", nullptr},                   // empty segment
        {"x/y/", nullptr},
        {"x/q/z", nullptr},
        {"arr/0", nullptr},                  // arrays are not indexed
        {"x/y/z/w", nullptr},                // a number is not descended
        {"nothing", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        json_t* node = JSON_getObject(d.get(), c.path);
        if (!c.want) {
            EXPECT_EQ(nullptr, node);
        } else {
            ASSERT_NE(nullptr, node);
            EXPECT_EQ(c.want, Dump(node));
        }
    }
    EXPECT_EQ(nullptr, JSON_getObject(nullptr, "x"));
    EXPECT_EQ(nullptr, JSON_getObject(d.get(), nullptr));

    std::string longSegment(4096, 'k');
    Doc big(json_object());
    json_object_set_new(big.get(), longSegment.c_str(), json_pack("{s:i}", "v", 1));
    EXPECT_EQ(nullptr, JSON_getObject(big.get(), (longSegment + "/v").c_str()));
    longSegment.pop_back();
    json_object_set_new(big.get(), longSegment.c_str(), json_pack("{s:i}", "v", 2));
    EXPECT_EQ(2, json_integer_value(JSON_getObject(big.get(), (longSegment + "/v").c_str())));
}

TEST(JSONPath, GettersReturnValueOrDefaultWithStatus)
{
    Doc d = Parse(R"({"app": {"name": "X", "n": 42, "neg": -2.9, "r": 2.9, "t": "12abc", "big": 4294967297,
                      "huge": 1e300, "tiny": -1e300, "b": true, "bi": 1, "arr": [1], "u64": 9223372036854775807}})");
    const json_t* j = d.get();
    int s = 99;

    EXPECT_STREQ("X", JSON_getString(j, "app/name", "def", &s));
    EXPECT_EQ(JSONGetStatus_ok, s);
    EXPECT_STREQ("def", JSON_getString(j, "app/none", "def", &s));
    EXPECT_EQ(JSONGetStatus_missing, s);
    EXPECT_STREQ("def", JSON_getString(j, "app", "def", &s));
    EXPECT_EQ(JSONGetStatus_wrongType, s);
    EXPECT_STREQ("def", JSON_getString(j, "app/name/", "def", nullptr));  // status may be null

    struct IntCase { const char* path; int32_t want; int status; };
    const IntCase ints[] = {
        {"app/n", 42, 0}, {"app/r", 2, 0}, {"app/neg", -2, 0}, {"app/t", 12, 0},
        {"app/big", 1, 0},                         // low 32 bits
        {"app/huge", INT32_MAX, 0}, {"app/tiny", INT32_MIN, 0},  // saturated, not undefined
        {"app/b", -7, -2}, {"app/arr", -7, -2}, {"app/zz", -7, -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.want, JSON_getInt(j, c.path, -7, &s));
        EXPECT_EQ(c.status, s);
    }

    EXPECT_EQ(1u, JSON_getUInt32(j, "app/big", 5, &s));
    EXPECT_EQ(0, s);
    EXPECT_EQ(5u, JSON_getUInt32(j, "app/r", 5, &s));  // reals are not taken
    EXPECT_EQ(JSONGetStatus_wrongType, s);
    EXPECT_EQ(0x01, JSON_getUInt8(j, "app/big", 9, &s));
    EXPECT_EQ(42, JSON_getUInt8(j, "app/n", 9, &s));
    EXPECT_EQ(9223372036854775807ull, JSON_getUInt64(j, "app/u64", 0, &s));
    EXPECT_EQ(0, s);

    EXPECT_DOUBLE_EQ(2.9, JSON_getDouble(j, "app/r", 0, &s));
    EXPECT_DOUBLE_EQ(42.0, JSON_getDouble(j, "app/n", 0, &s));
    EXPECT_DOUBLE_EQ(12.0, JSON_getDouble(j, "app/t", 0, &s));  // atof reads the leading number
    EXPECT_EQ(0, s);

    EXPECT_EQ(1, JSON_getBool(j, "app/b", 0, &s));
    EXPECT_EQ(0, s);
    EXPECT_EQ(0, JSON_getBool(j, "app/bi", 0, &s));  // integers are not booleans
    EXPECT_EQ(JSONGetStatus_wrongType, s);

    Doc fallback(json_array());
    EXPECT_EQ(1u, json_array_size(JSON_getArray(j, "app/arr", fallback.get(), &s)));
    EXPECT_EQ(fallback.get(), JSON_getArray(j, "app/name", fallback.get(), &s));
    EXPECT_EQ(JSONGetStatus_wrongType, s);
    EXPECT_EQ(fallback.get(), jansson_loadObject(j, "app/zz", fallback.get()));
    EXPECT_EQ(42, jansson_loadInt(j, "app/n", 0));
    EXPECT_FLOAT_EQ(2.9f, jansson_loadFloat(j, "app/r", 0));
}

TEST(JanssonMember, ConvertsByKindAndReportsByResult)
{
    Doc d = Parse(R"({"i": 7, "neg": -3, "r": 2.9, "nr": -2.9, "half": 0.5, "s": "1.5", "sx": "1.5x", "e": "",
                      "t": true, "f": false, "n": null, "o": {"k": 1}, "a": [1, 2], "big": 4294967297,
                      "huge": 1e300, "tiny": -1e300, "st": "true"})");
    const json_t* j = d.get();

    struct IntCase { const char* name; int result; int32_t out; };
    const IntCase ints[] = {
        {"i", 0, 7}, {"r", 0, 2}, {"nr", 0, -2}, {"big", 0, 1}, {"huge", 0, INT32_MAX}, {"tiny", 0, INT32_MIN},
        {"s", -3, -99}, {"t", -3, -99}, {"n", -3, -99}, {"o", -3, -99}, {"none", -2, -99},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.name);
        int32_t out = -99;
        EXPECT_EQ(c.result, jansson_extend_getIntValueByName(j, c.name, &out));
        EXPECT_EQ(c.out, out);  // untouched unless ok
    }

    struct UCase { const char* name; int result; uint32_t u32; uint64_t u64; };
    const UCase us[] = {
        {"i", 0, 7, 7}, {"r", 0, 2, 2}, {"big", 0, 1, 4294967297ull},
        {"nr", 0, 0, 0},                                  // negative reals clamp to 0
        {"huge", 0, UINT32_MAX, UINT64_MAX}, {"tiny", 0, 0, 0},
        {"s", -3, 5, 5}, {"none", -2, 5, 5},
    };
    for (const UCase& c : us) {
        SCOPED_TRACE(c.name);
        uint32_t u32 = 5;
        uint64_t u64 = 5;
        EXPECT_EQ(c.result, jansson_extend_getUIntValueByName(j, c.name, &u32));
        EXPECT_EQ(c.result, jansson_extend_getUInt64ValueByName(j, c.name, &u64));
        EXPECT_EQ(c.u32, u32);
        EXPECT_EQ(c.u64, u64);
    }

    struct DCase { const char* name; int result; double out; };
    const DCase ds[] = {
        {"r", 0, 2.9}, {"i", 0, 7.0}, {"s", 0, 1.5},
        {"sx", -4, -1}, {"e", -4, -1}, {"t", -3, -1}, {"none", -2, -1},
    };
    for (const DCase& c : ds) {
        SCOPED_TRACE(c.name);
        double out = -1;
        EXPECT_EQ(c.result, jansson_extend_getDblValueByName(j, c.name, &out));
        EXPECT_DOUBLE_EQ(c.out, out);
    }
    float fl = 0;
    EXPECT_EQ(0, jansson_extend_getFloatValueByName(j, "huge", &fl));
    EXPECT_TRUE(std::isinf(fl) && fl > 0);
    EXPECT_EQ(-3, jansson_extend_getFloatValueByName(j, "s", &fl));

    struct BCase { const char* name; int result; uint8_t out; };
    const BCase bs[] = {
        {"t", 0, 1}, {"f", 0, 0}, {"i", 0, 1}, {"neg", 0, 0}, {"half", 0, 1}, {"nr", 0, 0},
        {"st", -3, 9}, {"n", -3, 9}, {"none", -2, 9},
    };
    for (const BCase& c : bs) {
        SCOPED_TRACE(c.name);
        uint8_t out = 9;
        EXPECT_EQ(c.result, jansson_extend_getBoolValueByName(j, c.name, &out));
        EXPECT_EQ(c.out, out);
    }

    const char* text = "keep";
    EXPECT_EQ(0, jansson_extend_getStringValueByName(j, "s", &text));
    EXPECT_STREQ("1.5", text);
    EXPECT_EQ(JanssonExtendResult_notString, jansson_extend_getStringValueByName(j, "i", &text));
    EXPECT_EQ(JanssonExtendResult_missing, jansson_extend_getStringValueByName(j, "none", &text));
    EXPECT_EQ(JanssonExtendResult_notString, jansson_extend_getStringValueByName(nullptr, nullptr, &text));
    EXPECT_STREQ("1.5", text);

    // A null name reads the value itself; a null value is wrongType.
    int32_t self = 0;
    EXPECT_EQ(0, jansson_extend_getIntValueByName(json_object_get(j, "i"), nullptr, &self));
    EXPECT_EQ(7, self);
    EXPECT_EQ(JanssonExtendResult_wrongType, jansson_extend_getIntValueByName(nullptr, nullptr, &self));

    json_t* node = nullptr;
    EXPECT_EQ(0, jansson_extend_getNodeByName(j, "o", &node));
    EXPECT_EQ(json_object_get(j, "o"), node);
    EXPECT_EQ(JanssonExtendResult_wrongType, jansson_extend_getNodeByName(j, "a", &node));

    EXPECT_EQ(0, jansson_extend_check(j, "a", JSON_ARRAY));
    EXPECT_EQ(-2, jansson_extend_check(j, "a", JSON_OBJECT));
    EXPECT_EQ(-1, jansson_extend_check(j, "none", JSON_ARRAY));
}

TEST(JanssonMember, ArrayGetterRefusesOtherKinds)
{
    Doc d = Parse(R"({"a": [1, 2], "o": {"k": 1}, "s": "x", "n": null})");
    struct Case { const char* name; int result; bool set; };
    const Case cases[] = {
        {"a", 0, true}, {"o", -3, false}, {"s", -3, false}, {"n", -3, false}, {"none", -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json_t* out = nullptr;
        EXPECT_EQ(c.result, jansson_extend_getArrayByName(d.get(), c.name, &out));
        EXPECT_EQ(c.set, out != nullptr);
    }
    json_t* out = nullptr;
    EXPECT_EQ(JanssonExtendResult_wrongType, jansson_extend_getArrayByName(nullptr, nullptr, &out));
}

TEST(JanssonMember, UnderscoreVariantsTakeTheFirstOk)
{
    Doc a = Parse(R"({"v": "text"})");
    Doc b = Parse(R"({"v": 3})");
    json_t* values[] = {nullptr, a.get(), b.get()};
    int32_t out = 0;
    EXPECT_EQ(0, jansson_extend_getIntValueByName_(values, 3, "v", &out));
    EXPECT_EQ(3, out);
    EXPECT_EQ(JanssonExtendResult_missing, jansson_extend_getIntValueByName_(values, 3, "w", &out));
    EXPECT_EQ(-1, jansson_extend_getIntValueByName_(values, 1, "v", &out));  // nothing tried
}

TEST(JanssonParse, DuplicateKeysKeepTheLast)
{
    Doc d = Parse(R"({"a": 1, "a": 2})");
    int32_t v = 0;
    EXPECT_EQ(0, jansson_extend_getIntValueByName(d.get(), "a", &v));
    EXPECT_EQ(2, v);
    EXPECT_EQ(nullptr, jansson_parse("{broken"));
    EXPECT_EQ(nullptr, jansson_parse(nullptr));
    EXPECT_STREQ("", jansson_readString(d.get(), "a"));
    EXPECT_EQ(nullptr, js_getString(d.get(), "a"));
    jansson_free(nullptr);
}

TEST(JanssonUpdate, MergesNestedObjectsAndCopiesValues)
{
    Doc src = Parse(R"({"a": {"x": 1}, "b": 2, "list": [1], "sub": {"deep": {"k": 1}}})");
    Doc dst = Parse(R"({"a": {"y": 3}, "c": 4})");
    ASSERT_EQ(0, jansson_update(src.get(), dst.get()));
    EXPECT_EQ(R"({"a":{"y":3,"x":1},"c":4,"b":2,"list":[1],"sub":{"deep":{"k":1}}})", Dump(dst.get()));

    // Later changes of the source, by a merge or directly, must not show in the destination.
    Doc more = Parse(R"({"sub": {"deep": {"k": 99, "new": 1}}})");
    ASSERT_EQ(0, JSON_update(more.get(), src.get()));
    json_array_append_new(json_object_get(src.get(), "list"), json_integer(2));
    EXPECT_EQ(R"({"a":{"y":3,"x":1},"c":4,"b":2,"list":[1],"sub":{"deep":{"k":1}}})", Dump(dst.get()));

    Doc arr(json_array());
    EXPECT_EQ(-1, jansson_update(arr.get(), dst.get()));
    EXPECT_EQ(-1, jansson_update(src.get(), nullptr));
}

TEST(JanssonFile, DumpAndLoadOnStoragePaths)
{
    TempRoot root;
    Doc d = Parse(R"({"k": [1, "two"]})");
    EXPECT_EQ(0, jansson_dump_file(d.get(), "cfg.json", JSON_INDENT(4)));
    json_error_t err;
    Doc back(jansson_load_file("cfg.json", 0, &err));
    ASSERT_NE(nullptr, back.get());
    EXPECT_EQ(Dump(d.get()), Dump(back.get()));

    EXPECT_EQ(nullptr, jansson_load_file("absent.json", 0, &err));
    EXPECT_EQ(0, std::string(err.text).rfind("unable to open ", 0)) << err.text;
    EXPECT_NE(std::string::npos, std::string(err.text).find("absent.json"));
    // A path too long for the message keeps its end, which names the file, and the reason.
    EXPECT_EQ(nullptr, jansson_load_file((std::string(150, 'a') + ".json").c_str(), 0, &err));
    EXPECT_EQ(0, std::string(err.text).rfind("unable to open ...", 0)) << err.text;
    EXPECT_NE(std::string::npos, std::string(err.text).find("aaaa.json: " + std::string(strerror(ENOENT))));

    ASSERT_TRUE(WriteFileText(root.file("bad.json"), "{\"k\": "));
    EXPECT_EQ(nullptr, jansson_load_file("bad.json", 0, &err));
    EXPECT_EQ(-1, jansson_dump_file(d.get(), "no/such/folder/x.json", 0));
}

TEST(JanssonFile, DurableDumpReplacesTheFileWholeOrReportsWhy)
{
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("state.json"), "{\"old\": 1}"));
    Doc d = Parse(R"({"k": [1, "two"]})");
    EXPECT_EQ(0, jansson_dump_file_durable(d.get(), "state.json", JSON_INDENT(1), File_MODE_PUBLIC));
    json_error_t err;
    Doc back(jansson_load_file("state.json", 0, &err));
    ASSERT_NE(nullptr, back.get());
    EXPECT_EQ(Dump(d.get()), Dump(back.get()));
    EXPECT_FALSE(File_Exist("state.json.tmp"));
    // Nothing to serialise, or no folder for the scratch copy: the file on the card stays.
    EXPECT_EQ(-7, jansson_dump_file_durable(nullptr, "state.json", 0, File_MODE_PUBLIC));
    EXPECT_EQ(-2, jansson_dump_file_durable(d.get(), "no/such/folder/x.json", 0, File_MODE_PUBLIC));
    Doc still(jansson_load_file("state.json", 0, &err));
    ASSERT_NE(nullptr, still.get());
    EXPECT_EQ(Dump(d.get()), Dump(still.get()));
}

// A null path, or one too long to resolve whole, must never fall back on another file: the
// path some module resolved last, or the path cut at its 1023rd character.
TEST(JanssonFile, NullOrTooLongPathsTouchNoOtherFile)
{
    TempRoot root;
    Doc d = Parse(R"({"k": 1})");
    const std::string kept = "{\"kept\": true}";

    ASSERT_TRUE(WriteFileText(root.file("victim.json"), kept));
    Folder_GetFullPath("victim.json");  // as any module's last file operation leaves it
    EXPECT_EQ(-1, jansson_dump_file(d.get(), nullptr, 0));
    EXPECT_EQ(kept, ReadFileText(root.file("victim.json")));
    json_error_t err;
    Folder_GetFullPath("victim.json");
    EXPECT_EQ(nullptr, jansson_load_file(nullptr, 0, &err));
    EXPECT_EQ(0, std::string(err.text).rfind("unable to open ", 0)) << err.text;

    // Folders of 200 characters whose path, cut at 1023 characters, names an existing file.
    std::string dir;
    while (dir.size() + 201 < 1023 - 20) {
        dir += (dir.empty() ? "" : "/") + std::string(200, 'd');
        ASSERT_EQ(0, mkdir(root.file(dir).c_str(), 0755));
    }
    std::string victim = dir + "/" + std::string(1023 - dir.size() - 1, 'v');
    ASSERT_EQ(1023u, victim.size());
    ASSERT_TRUE(WriteFileText(root.file(victim), kept));
    std::string tooLong = victim + "/x.json";
    EXPECT_EQ(-1, jansson_dump_file(d.get(), tooLong.c_str(), 0));
    EXPECT_EQ(kept, ReadFileText(root.file(victim)));
    EXPECT_EQ(nullptr, jansson_load_file((victim + "x").c_str(), 0, &err));
}

}  // namespace
