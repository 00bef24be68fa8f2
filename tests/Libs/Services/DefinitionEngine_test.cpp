// The shared core of the definition engines over a toy kind: loading the folder and its log
// lines, the rotating pass with one shared budget, the model handlers, a start without a
// point model.
#include "Libs/Services/DefinitionEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/uuid.h"
#include "support/PointModelFixture.h"

namespace {

// A toy definition: an id, a name, one input point; each turn takes 300 reads.
struct Toy {
    uuid id;
    std::string name;
    json_t* document;
    VirtualPoint* point;
};

std::vector<std::string> g_Turns;  // "<name>:<budget left before the turn>"

int ToyLoad(json_t* document, void** out)
{
    const char* id = json_string_value(json_object_get(document, "id"));
    uuid parsed;
    if (!id || uuid_Parse(&parsed, id) != 0) return -3;
    const char* name = json_string_value(json_object_get(document, "name"));
    Toy* toy = new Toy{parsed, name ? name : "", document, nullptr};
    *out = toy;
    return 0;
}
void ToyDispose(void* d)
{
    Toy* toy = (Toy*)d;
    json_decref(toy->document);
    delete toy;
}
const char* ToyId(const void* d) { return ((const Toy*)d)->id.text; }
const char* ToyName(const void* d) { return ((const Toy*)d)->name.c_str(); }
json_t* ToyDocument(void* d) { return ((Toy*)d)->document; }
int ToySave(void*) { return 0; }
void ToyWork(void* d, uint64_t, uint32_t* budget)
{
    g_Turns.push_back(((Toy*)d)->name + ":" + std::to_string(*budget));
    *budget = *budget > 300 ? *budget - 300 : 0;
}
json_t* ToySummary(void* d) { return json_pack("{s:s}", "id", ((Toy*)d)->id.text); }
json_t* ToyDetails(void* d, const json_t*) { return json_pack("{s:O}", "definition", ((Toy*)d)->document); }
int ToyPoints(void* d, DefinitionEnginePoint* points)
{
    Toy* toy = (Toy*)d;
    snprintf(points[0].name, sizeof(points[0].name), "toys/%s/in", toy->name.c_str());
    points[0].direction = 0;
    points[0].type = ComValue_Type_BOOL;
    points[0].value = "BOOL(0)";
    points[0].unit = "";
    points[0].held = &toy->point;
    return 1;
}

const DefinitionEngineKind kToys = {
    "ToyEngine", "ToyService", "toys", "toys/output", "toys", "Toys", "Auto-generated Toys device", "Toy", "toy",
    1, 0,
    ToyLoad, ToyDispose, ToyId, ToyName, ToyDocument, ToySave, ToyWork, ToySummary, ToyDetails, ToyPoints,
    nullptr, nullptr, nullptr, nullptr,
};

class DefinitionEngineTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        g_Turns.clear();
        ASSERT_EQ(0, Folder_Create("toys"));
    }
    void TearDown() override
    {
        DefinitionEngine_Dispose(engine_);
        PointModelTest::TearDown();
    }
    static void WriteToy(const char* id, const char* name)
    {
        json_t* doc = json_pack("{s:s, s:s}", "id", id, "name", name);
        ASSERT_EQ(0, json_dump_file(doc, (std::string("toys/") + id + ".json").c_str(), 0));
        json_decref(doc);
    }
    DefinitionEngine* engine_ = nullptr;
};

constexpr const char* kA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kC = "00000000-0000-4000-8000-00000000000c";

TEST_F(DefinitionEngineTest, LoadsTheGoodFilesAndLogsTheOthers)
{
    WriteToy(kA, "a");
    WriteToy(kB, "b");
    ASSERT_EQ(0, File_WriteStringToPath("toys/broken.json", "{", 0));
    ASSERT_EQ(0, File_WriteStringToPath("toys/noid.json", "{}", 0));
    ASSERT_EQ(0, File_WriteStringToPath("toys/readme.txt", "{}", 0));
    ASSERT_EQ(0, Folder_Create("toys/dir.json"));
    ASSERT_EQ(0, DefinitionEngine_Initialize(&kToys, &engine_));
    EXPECT_EQ(2, engine_->definitions.count);
    EXPECT_EQ(1, LogCount("ToyEngine: Failed to load toys/broken.json — "));
    EXPECT_EQ(1, LogCount("ToyEngine: Failed to parse toys/noid.json (err=-3)"));
    EXPECT_EQ(2, LogCount("ToyEngine: Failed"));
    EXPECT_EQ(1, Folder_Exists("toys/output"));

    // The device of the model "toys", id hashed from "toys-device", carries both points.
    uuid id;
    uuid_GenerateHash(&id, "toys-device");
    ASSERT_NE(nullptr, engine_->device);
    EXPECT_STREQ(id.text, engine_->device->id.text);
    for (LinkedListNode* n = engine_->definitions.first; n; n = n->next) {
        Toy* toy = (Toy*)n->item;
        EXPECT_EQ(Point(engine_->device, ("toys/" + toy->name + "/in").c_str()), toy->point);
    }
}

TEST_F(DefinitionEngineTest, EachPassBeginsAfterTheOneThatSpentTheLastBudgetAndSharesOne)
{
    ASSERT_EQ(0, DefinitionEngine_Initialize(&kToys, &engine_));
    for (const char* id : {kA, kB, kC}) {
        json_t* body = json_pack("{s:s, s:s}", "id", id, "name", std::string(1, id[35]).c_str());
        void* toy = nullptr;
        ASSERT_EQ(0, ToyLoad(body, &toy));
        ASSERT_EQ(0, LinkedList_AddLast(&engine_->definitions, toy));
    }
    for (int i = 0; i < 3; i++) DefinitionEngine_Work(engine_, 0);
    // Each pass begins after the one that spent the budget of the last: the one that got none
    // is served first.
    const std::vector<std::string> expected = {"b:512", "c:212", "a:0", "a:512", "b:212", "c:0",
                                               "c:512", "a:212", "b:0"};
    EXPECT_EQ(expected, g_Turns);
    // The points missing at the pass were made on the way.
    for (LinkedListNode* n = engine_->definitions.first; n; n = n->next) EXPECT_NE(nullptr, ((Toy*)n->item)->point);
}

TEST_F(DefinitionEngineTest, ModelHandlersFollowTheDeviceAndFindNoEngineAfterDispose)
{
    WriteToy(kA, "a");
    ASSERT_EQ(0, DefinitionEngine_Initialize(&kToys, &engine_));
    Toy* toy = (Toy*)LinkedList_GetFirst(&engine_->definitions);
    VirtualModel* model = VirtualManager_GetModel("toys");
    ASSERT_NE(nullptr, model);
    EXPECT_EQ(engine_, model->context);
    EXPECT_STREQ("Toys", model->description);

    EXPECT_EQ(0, model->destroy(model->context, engine_->device->id.text));
    EXPECT_EQ(nullptr, engine_->device);
    EXPECT_EQ(nullptr, toy->point);
    DefinitionEngine_Work(engine_, 0);
    EXPECT_EQ(nullptr, toy->point);  // no device: nothing to make them on

    VirtualDevice* device = nullptr;
    ASSERT_EQ(0, VirtualManager_GetDeviceByName("Toys", &device));
    EXPECT_EQ(0, model->create(model, model->context, nullptr, device));
    EXPECT_EQ(device, engine_->device);
    EXPECT_EQ(Point(device, "toys/a/in"), toy->point);
    EXPECT_EQ(-1, model->create(model, model->context, nullptr, nullptr));

    DefinitionEngine_Dispose(engine_);
    engine_ = nullptr;
    EXPECT_EQ(nullptr, model->context);
    EXPECT_EQ(-1, model->create(model, model->context, nullptr, device));
    EXPECT_EQ(0, model->destroy(model->context, device->id.text));
    EXPECT_EQ(nullptr, model->get(model->context));
}

TEST_F(DefinitionEngineTest, WithoutAPointModelTheDefinitionsRunWithoutPoints)
{
    WriteToy(kA, "a");
    VirtualManager_Dispose();
    ASSERT_EQ(0, DefinitionEngine_Initialize(&kToys, &engine_));
    EXPECT_EQ(1, LogCount("ToyEngine: Warning — failed to set up VirtualDevice"));
    DefinitionEngine_Work(engine_, 0);
    EXPECT_EQ(std::vector<std::string>{"a:512"}, g_Turns);
    EXPECT_EQ(-2, DefinitionEngine_EnsurePoint(engine_, LinkedList_GetFirst(&engine_->definitions)));
    ASSERT_EQ(0, VirtualManager_Initialize());  // for the fixture's tear-down
}

}  // namespace
