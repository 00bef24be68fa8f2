#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <map>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/WAllocator.h"
#include "support/TestSupport.h"

namespace {
constexpr const char* kId = "5a6b7c8d-0000-4000-8000-00000000abcd";
constexpr const char* kIdUpper = "5A6B7C8D-0000-4000-8000-00000000ABCD";
const std::string kMeta = std::string("TS/") + kId + ".json";

json_t* LoadMeta()
{
    json_error_t error;
    return json_load_file(kMeta.c_str(), 0, &error);
}

class Meta : public ::testing::Test {
protected:
    TempRoot root_;
};
}  // namespace

TEST_F(Meta, NameAndDescriptionRoundTrip)
{
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Meter", "VirtualPoint log a.b"));
    char* name = nullptr;
    char* description = nullptr;
    ASSERT_EQ(0, TimeSeriesMeta_Get(kIdUpper, &name, &description));  // either case, one file
    EXPECT_STREQ("Meter", name);
    EXPECT_STREQ("VirtualPoint log a.b", description);
    WAllocator_Free(name);
    WAllocator_Free(description);
    EXPECT_FALSE(File_Exist((kMeta + ".tmp").c_str()));
    EXPECT_NE(std::string::npos, ReadFileText(kMeta).find("\n    \"name\": \"Meter\""));  // indented by 4

    // Keys of other operations stay; empty texts remove their keys, an empty object stays.
    ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "line"));
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, nullptr, ""));
    json_t* root = LoadMeta();
    ASSERT_NE(nullptr, root);
    EXPECT_EQ(1u, json_object_size(root));
    EXPECT_STREQ("line", json_string_value(json_object_get(root, "visual")));
    json_decref(root);
    ASSERT_EQ(0, TimeSeriesMeta_ClearVisual(kId));
    EXPECT_FALSE(File_Exist(kMeta.c_str()));  // a Clear that empties the file deletes it
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "", ""));
    EXPECT_EQ("{}", ReadFileText(kMeta));
    ASSERT_EQ(0, TimeSeriesMeta_Get(kId, &name, nullptr));
    EXPECT_EQ(nullptr, name);
}

TEST_F(Meta, MissingDamagedAndBadNames)
{
    char* name = (char*)"x";
    EXPECT_EQ(1, TimeSeriesMeta_Get(kId, &name, nullptr));
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(1, TimeSeriesMeta_Delete(kId));
    EXPECT_EQ(1, TimeSeriesMeta_ClearInsights(kId));

    ASSERT_GE(Folder_Create("TS"), 0);
    ASSERT_TRUE(WriteFileText(kMeta, "{\"name\": "));
    EXPECT_EQ(-2, TimeSeriesMeta_Get(kId, &name, nullptr));
    // A damaged file is replaced by the new content.
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "New", nullptr));
    ASSERT_EQ(0, TimeSeriesMeta_Get(kId, &name, nullptr));
    EXPECT_STREQ("New", name);
    WAllocator_Free(name);
    EXPECT_EQ(0, TimeSeriesMeta_Delete(kId));
    EXPECT_FALSE(File_Exist(kMeta.c_str()));

    // Only the canonical text of a uuid names a file.
    const char* bad[] = {nullptr, "", "../../config", "5a6b7c8d-0000-4000-8000-00000000abcd/../../x",
                         "5a6b7c8d-0000-4000-8000-00000000abc"};
    for (const char* text : bad) {
        SCOPED_TRACE(text ? text : "null");
        EXPECT_EQ(-1, TimeSeriesMeta_Set(text, "n", "d"));
        EXPECT_EQ(-1, TimeSeriesMeta_SetVisual(text, "v"));
        EXPECT_EQ(-1, TimeSeriesMeta_Delete(text));
    }
    EXPECT_TRUE(Folder_isEmpty("TS"));
}

TEST_F(Meta, InsightsAndVisual)
{
    double x = 9, y = 9;
    EXPECT_EQ(1, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(0.0, x);
    EXPECT_EQ(0.0, y);
    ASSERT_EQ(0, TimeSeriesMeta_SetInsights(kId, 1.5, -2.0));
    ASSERT_EQ(0, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(1.5, x);
    EXPECT_EQ(-2.0, y);
    // Integers count as numbers; a missing member stays 0.
    ASSERT_TRUE(WriteFileText(kMeta, "{\"insights\": {\"x\": 3}, \"name\": \"N\"}"));
    ASSERT_EQ(0, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(3.0, x);
    EXPECT_EQ(0.0, y);
    ASSERT_EQ(0, TimeSeriesMeta_ClearInsights(kId));
    EXPECT_EQ(1, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_TRUE(File_Exist(kMeta.c_str()));  // "name" is left

    char* visual = nullptr;
    EXPECT_EQ(1, TimeSeriesMeta_GetVisual(kId, &visual));
    ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "bars"));
    ASSERT_EQ(0, TimeSeriesMeta_GetVisual(kId, &visual));
    EXPECT_STREQ("bars", visual);
    WAllocator_Free(visual);
    EXPECT_EQ(0, TimeSeriesMeta_SetVisual(kId, ""));
    EXPECT_EQ(1, TimeSeriesMeta_GetVisual(kId, &visual));
    EXPECT_EQ(0, TimeSeriesMeta_SetVisual(kId, nullptr));  // nothing left to clear: still 0
}

TEST_F(Meta, EnumerateSeriesWithBothFiles)
{
    const char* ids[] = {"11111111-0000-4000-8000-000000000001", "22222222-0000-4000-8000-000000000002",
                         "33333333-0000-4000-8000-000000000003"};
    ASSERT_EQ(0, TimeSeriesMeta_Set(ids[0], "one", nullptr));
    ASSERT_EQ(0, TimeSeriesMeta_Set(ids[1], "two", "second"));
    ASSERT_EQ(0, TimeSeriesMeta_Set(ids[2], "three", nullptr));  // no series file
    ASSERT_TRUE(WriteFileText(std::string("TS/") + ids[0] + ".ts", "x"));
    ASSERT_TRUE(WriteFileText(std::string("TS/") + ids[1] + ".ts", "x"));
    ASSERT_TRUE(WriteFileText(std::string("TS/") + "44444444-0000-4000-8000-000000000004.ts", "x"));  // no metadata
    ASSERT_TRUE(WriteFileText("TS/short.json", "{}"));
    ASSERT_TRUE(WriteFileText(std::string("TS/") + ids[0] + ".json.tmp", "{}"));
    ASSERT_GE(Folder_Create((std::string("TS/") + "55555555-0000-4000-8000-000000000005.json").c_str()), 0);

    std::map<std::string, std::string> seen;
    auto collect = [](const char* uuidText, const char* name, const char* description, void* ctx) {
        auto* out = (std::map<std::string, std::string>*)ctx;
        (*out)[uuidText] = std::string(name ? name : "-") + "/" + (description ? description : "-");
    };
    ASSERT_EQ(0, TimeSeriesMeta_EnumerateAll(collect, &seen));
    const std::map<std::string, std::string> expected = {{ids[0], "one/-"}, {ids[1], "two/second"}};
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(-1, TimeSeriesMeta_EnumerateAll(nullptr, nullptr));
}

TEST(MetaFolder, NoFolderToEnumerate)
{
    TempRoot root;
    EXPECT_EQ(-2, TimeSeriesMeta_EnumerateAll([](const char*, const char*, const char*, void*) {}, nullptr));
}
