// The alarm registry on a driven clock over points of a test device: the condition trees, the
// activation delay, sign, block and counter, the alarm files (loading, the pace of saving, a
// failed save), dynamic alarms taking their saved state, and the calls of the alarm block.
#include "Libs/Alarms/Alarms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "support/PointModelFixture.h"

namespace {

constexpr const char* kA = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr const char* kB = "b2b2b2b2-0000-4000-8000-000000000002";
constexpr const char* kC = "c3c3c3c3-0000-4000-8000-000000000003";

const char* kPoints = R"J([{"name": "T", "direction": 1, "type": 11, "value": "DOUBLE(0)"},
    {"name": "F", "direction": 1, "type": 10, "value": "FLOAT(0)"},
    {"name": "S", "direction": 1, "type": 12, "value": "STRING(off)"},
    {"name": "B", "direction": 1, "type": 9, "value": "BOOL(False)"},
    {"name": "I", "direction": 1, "type": 7, "value": "I32(0)"}])J";

std::string File(const char* id) { return std::string("alarms/") + id + ".alarm"; }

class AlarmsTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        device_ = NewDevice(kDev, kPoints);
        ASSERT_NE(nullptr, device_);
        ASSERT_EQ(0, Alarms_Initialize());
    }
    void TearDown() override
    {
        Alarms_Dispose();
        PointModelTest::TearDown();
    }
    // The owner's write; then the exact value, which a write within the type's own tolerance
    // (0.01 for FLOAT) leaves as it was.
    void Set(const char* point, const char* value)
    {
        ComValue v = Value(value);
        VirtualPoint* p = Point(device_, point);
        VirtualPoint_SetValue(p, &v);
        p->value = v;
    }
    static int Create(const std::string& text)
    {
        json_t* j = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(nullptr, j) << text;
        int r = Alarms_CreateDefinition(j);
        json_decref(j);
        return r;
    }
    // {"point", "operator", "value"} on the test device.
    static std::string Leaf(const char* point, const char* op, const char* value)
    {
        return std::string(R"({"point": ")") + kDev + "." + point + R"(", "operator": ")" + op + R"(", "value": ")" +
               value + "\"}";
    }
    // A static alarm on "T > 30" with that delay and the default interval.
    static int CreateHot(const char* id, uint32_t delay, const char* extra = "")
    {
        return Create(std::string(R"({"id": ")") + id + R"(", "delay": )" + std::to_string(delay) + extra +
                      R"(, "conditions": {"logic": "AND", "conditions": [)" + Leaf("T", ">", "DOUBLE(30)") + "]}}");
    }
    // The task's passes, one every 100 ms, for ms.
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += Alarms_PASS_MS) {
            SystemClock_Advance(Alarms_PASS_MS);
            Alarms_Work(nullptr, SystemMonotonicMS(nullptr));
        }
    }
    static uint8_t Alarming(const char* id)
    {
        uint8_t a = 9;
        EXPECT_EQ(0, Alarms_GetStatus(id, &a, nullptr, nullptr, nullptr));
        return a;
    }
    static json_t* Saved(const char* id) { return json_load_file(File(id).c_str(), 0, nullptr); }

    VirtualDevice* device_ = nullptr;
};

TEST_F(AlarmsTest, OperatorsAndToleranceFromATable)
{
    const std::string missing = std::string(kDev2) + ".T";
    struct Case {
        const char* point;
        const char* now;  // the point's value; null: the point is not there
        const char* op;
        const char* value;
        uint8_t result;
    } cases[] = {
        {"F", "FLOAT(20.00005)", "==", "FLOAT(20)", 1},
        {"F", "FLOAT(20.0002)", "==", "FLOAT(20)", 0},
        {"F", "FLOAT(20.0002)", "!=", "FLOAT(20)", 1},
        {"T", "DOUBLE(20.00005)", "!=", "FLOAT(20)", 0},
        {"T", "DOUBLE(31)", ">", "DOUBLE(30)", 1},
        {"T", "DOUBLE(30)", ">", "DOUBLE(30)", 0},
        {"T", "DOUBLE(30)", ">=", "DOUBLE(30)", 1},
        {"T", "DOUBLE(29.5)", "<", "DOUBLE(30)", 1},
        {"T", "DOUBLE(30)", "<", "DOUBLE(30)", 0},
        {"T", "DOUBLE(30)", "<=", "DOUBLE(30)", 1},
        {"T", "DOUBLE(30.5)", "<=", "DOUBLE(30)", 0},
        {"I", "I32(5)", ">", "DOUBLE(4.5)", 1},  // mixed types compare as numbers
        {"T", "DOUBLE(7)", "=~", "DOUBLE(7)", 1},  // an unknown operator reads as equal
        {"T", "DOUBLE(8)", "=~", "DOUBLE(7)", 0},
        {"S", "STRING(on)", "==", "STRING(on)", 1},
        {"S", "STRING(on)", "!=", "STRING(off)", 1},
        {"S", "STRING(on)", "!=", "STRING(on)", 0},
        {"S", "STRING(on)", ">", "STRING(a)", 0},  // texts only test equality
        {"B", "BOOL(True)", "==", "BOOL(True)", 1},
        {"B", "BOOL(True)", "!=", "BOOL(False)", 1},
        {"B", "BOOL(True)", ">", "BOOL(False)", 0},
        {"Nope", nullptr, "<", "DOUBLE(1)", 0},
        {missing.c_str(), nullptr, "<", "DOUBLE(1)", 0},
        {"garbage", nullptr, "<", "DOUBLE(1)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + (c.now ? c.now : "-") + " " + c.op + " " + c.value);
        if (c.now) Set(c.point, c.now);
        bool raw = strchr(c.point, '.') || strcmp(c.point, "garbage") == 0;  // not a point of the test device
        std::string leaf = raw ? std::string(R"({"point": ")") + c.point + R"(", "operator": ")" + c.op +
                                     R"(", "value": ")" + c.value + "\"}"
                               : Leaf(c.point, c.op, c.value);
        json_t* j = json_loads((R"({"logic": "AND", "conditions": [)" + leaf + "]}").c_str(), 0, nullptr);
        AlarmConditionGroup* g = nullptr;
        ASSERT_EQ(0, AlarmConditionGroup_Create(j, &g));
        json_decref(j);
        ASSERT_EQ(1, g->items.count);
        EXPECT_EQ(c.result, AlarmConditionGroup_Evaluate(g));
        AlarmConditionGroup_Dispose(g);
    }
}

TEST_F(AlarmsTest, GroupsCombineTheirItemsAndDropBrokenOnes)
{
    // (T > 30 and B) or S == "on", with broken items among them.
    std::string tree = std::string(R"({"logic": "or", "conditions": [{"logic": "and", "conditions": [)") +
                       Leaf("T", ">", "DOUBLE(30)") + ", " + Leaf("B", "==", "BOOL(True)") + R"(, 7, {"point": "x"}]}, )" +
                       Leaf("S", "==", "STRING(on)") + ", " + Leaf("T", "<", "DOUBLE(abc)") + R"(, "text"]})";
    json_t* j = json_loads(tree.c_str(), 0, nullptr);
    AlarmConditionGroup* g = nullptr;
    ASSERT_EQ(0, AlarmConditionGroup_Create(j, &g));
    json_decref(j);
    struct Case {
        const char* t;
        const char* b;
        const char* s;
        uint8_t result;
    } cases[] = {
        {"DOUBLE(31)", "BOOL(True)", "STRING(off)", 1},
        {"DOUBLE(31)", "BOOL(False)", "STRING(off)", 0},
        {"DOUBLE(29)", "BOOL(True)", "STRING(off)", 0},
        {"DOUBLE(29)", "BOOL(False)", "STRING(on)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.t) + " " + c.b + " " + c.s);
        Set("T", c.t);
        Set("B", c.b);
        Set("S", c.s);
        EXPECT_EQ(c.result, AlarmConditionGroup_Evaluate(g));
    }
    // What is written back: the items that were kept, logic in capitals, values in text form.
    json_t* out = AlarmConditionGroup_ToJSON(g);
    char* text = json_dumps(out, JSON_COMPACT | JSON_SORT_KEYS);
    const std::string d = kDev;
    EXPECT_EQ(R"J({"conditions":[{"conditions":[{"operator":">","point":")J" + d + R"J(.T","value":"DOUBLE(30.0000)"},)J"
              R"J({"operator":"==","point":")J" + d + R"J(.B","value":"BOOL(True)"}],"logic":"AND"},)J"
              R"J({"operator":"==","point":")J" + d + R"J(.S","value":"STRING(on)"}],"logic":"OR"})J",
              text);
    free(text);
    json_decref(out);
    AlarmConditionGroup_Dispose(g);

    struct Bad {
        const char* json;
        int result;
    } bad[] = {
        {R"({"conditions": []})", -2},
        {R"({"logic": 1, "conditions": []})", -2},
        {R"({"logic": "AND", "conditions": {}})", -3},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.json);
        j = json_loads(c.json, 0, nullptr);
        g = nullptr;
        EXPECT_EQ(c.result, AlarmConditionGroup_Create(j, &g));
        EXPECT_EQ(nullptr, g);
        json_decref(j);
    }
    // An empty group is false, whatever its logic.
    for (const char* empty : {R"({"logic": "AND", "conditions": []})", R"({"logic": "OR", "conditions": []})"}) {
        j = json_loads(empty, 0, nullptr);
        ASSERT_EQ(0, AlarmConditionGroup_Create(j, &g));
        EXPECT_EQ(0, AlarmConditionGroup_Evaluate(g)) << empty;
        AlarmConditionGroup_Dispose(g);
        json_decref(j);
    }
}

// A tree from a hostile file or request costs a bounded amount: deep nesting and long item
// lists are cut.
TEST_F(AlarmsTest, ConditionTreesAreBounded)
{
    std::string deep = Leaf("T", ">", "DOUBLE(30)");
    for (int i = 0; i < 40; i++) deep = R"({"logic": "AND", "conditions": [)" + deep + "]}";
    std::string wide = R"({"logic": "OR", "conditions": [)";
    for (int i = 0; i < 1000; i++) wide += (i ? ", " : "") + Leaf("T", ">", "DOUBLE(30)");
    wide += "]}";
    for (const std::string& text : {deep, wide}) {
        json_t* j = json_loads(text.c_str(), 0, nullptr);
        AlarmConditionGroup* g = nullptr;
        ASSERT_EQ(0, AlarmConditionGroup_Create(j, &g));
        json_decref(j);
        int depth = 0;
        for (AlarmConditionGroup* at = g; at && at->items.count; depth++)
            at = ((AlarmConditionItem*)at->items.first->item)->group;
        EXPECT_LE(depth, (int)AlarmCondition_MAX_DEPTH);
        EXPECT_LE(g->items.count, (int)AlarmCondition_MAX_ITEMS);
        AlarmConditionGroup_Dispose(g);
    }
}

TEST_F(AlarmsTest, ActivationDelayStartsAtTheFirstEvaluationThatSeesTheCondition)
{
    ASSERT_EQ(0, CreateHot(kA, 0));
    Run(100);  // the first evaluation: the condition is false
    Set("T", "DOUBLE(35)");
    Run(1000);  // the next evaluation sees it and starts the delay of 0
    EXPECT_EQ(0, Alarming(kA));
    Run(900);
    EXPECT_EQ(0, Alarming(kA));
    Run(100);  // one interval later
    EXPECT_EQ(1, Alarming(kA));
    uint32_t counter = 0;
    EXPECT_EQ(0, Alarms_GetStatus(kA, nullptr, nullptr, nullptr, &counter));
    EXPECT_EQ(1u, counter);

    // A condition that turns false during the delay starts it again from the next evaluation
    // that sees it true. Times below are from the evaluation that first saw it.
    ASSERT_EQ(0, CreateHot(kB, 3000));
    Set("T", "DOUBLE(0)");
    Run(100);  // kB's first evaluation
    Set("T", "DOUBLE(35)");
    Run(1000);  // 0: pending
    const uint64_t t0 = SystemMonotonicMS(nullptr);
    uint64_t left = 0;
    ASSERT_EQ(0, Alarms_GetRemainingDelay(kB, t0 + 1000, &left));
    EXPECT_EQ(2000u, left);
    Run(1500);
    Set("T", "DOUBLE(0)");
    Run(1000);  // 2000 sees it false
    Set("T", "DOUBLE(35)");
    Run(1000);  // 3000: pending again
    ASSERT_EQ(0, Alarms_GetRemainingDelay(kB, t0 + 3500, &left));
    EXPECT_EQ(2500u, left);
    Run(2000);  // 5000
    EXPECT_EQ(0, Alarming(kB)) << "the first delay would have run out at 3000";
    Run(1000);  // 6000
    EXPECT_EQ(1, Alarming(kB));
}

TEST_F(AlarmsTest, SignBlockAndCounter)
{
    ASSERT_EQ(0, CreateHot(kA, 0));
    Set("T", "DOUBLE(35)");
    Run(1100);
    ASSERT_EQ(1, Alarming(kA));
    // Unsigned, it stays active after its condition clears.
    Set("T", "DOUBLE(0)");
    Run(3000);
    EXPECT_EQ(1, Alarming(kA));
    ASSERT_EQ(0, Alarms_Sign(kA));
    uint32_t counter = 9;
    uint8_t isSigned = 0;
    EXPECT_EQ(0, Alarms_GetStatus(kA, nullptr, &isSigned, nullptr, &counter));
    EXPECT_EQ(1, isSigned);
    EXPECT_EQ(0u, counter);
    Run(1000);  // the next evaluation returns it to normal
    EXPECT_EQ(0, Alarming(kA));
    EXPECT_EQ(-2, Alarms_Sign(kA));
    EXPECT_EQ(0, Alarms_GetStatus(kA, nullptr, &isSigned, nullptr, &counter));
    EXPECT_EQ(0, isSigned);
    EXPECT_EQ(0u, counter);

    // Blocked, a true condition neither starts the delay nor activates.
    ASSERT_EQ(0, Alarms_Block(kA));
    Set("T", "DOUBLE(35)");
    Run(5000);
    EXPECT_EQ(0, Alarming(kA));
    uint64_t left = 7;
    EXPECT_EQ(0, Alarms_GetRemainingDelay(kA, SystemMonotonicMS(nullptr), &left));
    EXPECT_EQ(0u, left);
    ASSERT_EQ(0, Alarms_Unblock(kA));
    Run(2000);
    EXPECT_EQ(1, Alarming(kA));
    EXPECT_EQ(0, Alarms_GetStatus(kA, nullptr, nullptr, nullptr, &counter));
    EXPECT_EQ(1u, counter);
    // Blocking an active alarm keeps it active.
    ASSERT_EQ(0, Alarms_Block(kA));
    Run(2000);
    EXPECT_EQ(1, Alarming(kA));
}

TEST_F(AlarmsTest, StaticAlarmsLoadFromTheFolder)
{
    Alarms_Dispose();
    std::string upper = kC;
    for (char& c : upper) c = (char)toupper(c);
    ASSERT_TRUE(WriteFileText(File(kA), std::string(R"({"id": ")") + kA + R"(", "title": "Boiler", "alarming": true,)"
                                        R"( "conditions": {"logic": "AND", "conditions": [)" + Leaf("T", ">", "DOUBLE(30)") + "]}}"));
    ASSERT_TRUE(WriteFileText(File(kB), R"({"title": "named by its file"})"));
    // A file under another name than its id's would be saved over that id's own file.
    ASSERT_TRUE(WriteFileText("alarms/other.alarm", std::string(R"({"id": ")") + upper + "\"}"));
    ASSERT_TRUE(WriteFileText("alarms/d1d1d1d1-0000-4000-8000-000000000004.alarm",
                              R"({"id": "d1d1d1d1-0000-4000-8000-000000000004", "dynamic": true})"));
    ASSERT_TRUE(WriteFileText("alarms/notes.alarm", R"({"title": "no uuid"})"));
    ASSERT_TRUE(WriteFileText("alarms/e5e5e5e5-0000-4000-8000-000000000005.alarm", "{"));
    ASSERT_TRUE(WriteFileText("alarms/f6f6f6f6-0000-4000-8000-000000000006.json", R"({})"));
    ASSERT_EQ(0, mkdir("alarms/07070707-0000-4000-8000-000000000007.alarm", 0755));

    ASSERT_EQ(0, Alarms_Initialize());
    std::set<std::string> ids;
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next) ids.insert(((AlarmDefinition*)n->item)->id);
    EXPECT_EQ((std::set<std::string>{kA, kB}), ids);
    AlarmDefinition* a = Alarms_FindDefinition(kA);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("Boiler", a->title);
    EXPECT_EQ(1, a->alarming);
    ASSERT_NE(nullptr, a->conditions);
    EXPECT_STREQ("named by its file", Alarms_FindDefinition(kB)->title);
}

TEST_F(AlarmsTest, ChangesReachTheFileAtTheNextPassThenAtMostEveryFiveSeconds)
{
    ASSERT_EQ(0, CreateHot(kA, 0, R"(, "title": "Boiler", "priority": 3, "aid": 12)"));
    Set("T", "DOUBLE(35)");
    Run(1000);
    EXPECT_FALSE(File_Exist(File(kA).c_str())) << "nothing changed yet";
    Run(100);  // activated, and written in the same pass
    ASSERT_EQ(1, Alarming(kA));
    std::string text = ReadFileText(File(kA));
    EXPECT_EQ(0u, text.find("{\n \"id\": \"")) << text;
    json_t* saved = Saved(kA);
    char* compact = json_dumps(saved, JSON_COMPACT);
    const std::string d = kDev;
    EXPECT_EQ(std::string(R"({"id":")") + kA + R"(","dynamic":false,"priority":3,"aid":12,"title":"Boiler",)"
              R"("description":"","delay":0,"eval_interval":1000,"state":true,"alarming":true,"signed":false,)"
              R"("blocked":false,"counter":1,"conditions":{"logic":"AND","conditions":[{"point":")" + d +
                  R"J(.T","operator":">","value":"DOUBLE(30.0000)"}]}})J",
              compact);
    free(compact);
    json_decref(saved);

    ASSERT_EQ(0, Alarms_Sign(kA));
    Run(4800);
    saved = Saved(kA);
    EXPECT_TRUE(json_is_false(json_object_get(saved, "signed"))) << "within 5 s of the last write";
    json_decref(saved);
    Run(200);
    saved = Saved(kA);
    EXPECT_TRUE(json_is_true(json_object_get(saved, "signed")));
    EXPECT_EQ(0, json_integer_value(json_object_get(saved, "counter")));
    json_decref(saved);
}

TEST_F(AlarmsTest, FailedSaveKeepsTheAlarmDirtyAndIsRetried)
{
    ASSERT_EQ(0, CreateHot(kA, 0));
    std::filesystem::remove_all("alarms");
    ASSERT_TRUE(WriteFileText("alarms", "not a folder"));
    Set("T", "DOUBLE(35)");
    Run(1100);
    ASSERT_EQ(1, Alarming(kA));
    EXPECT_EQ(1, AlarmDefinition_IsDirty(Alarms_FindDefinition(kA)));
    EXPECT_EQ(1, LogCount(std::string("Alarms: Failed to save definition ") + kA));

    std::filesystem::remove("alarms");
    ASSERT_GE(Folder_Create("alarms"), 0);
    Run(4900);
    EXPECT_FALSE(File_Exist(File(kA).c_str()));
    Run(100);  // five seconds after the failure, with no further change
    json_t* saved = Saved(kA);
    ASSERT_NE(nullptr, saved);
    EXPECT_TRUE(json_is_true(json_object_get(saved, "alarming")));
    json_decref(saved);
    EXPECT_EQ(0, AlarmDefinition_IsDirty(Alarms_FindDefinition(kA)));
    EXPECT_EQ(1, LogCount("Failed to save definition"));
}

TEST_F(AlarmsTest, DynamicAlarmTakesItsSavedStateUnderTheBlocksKeys)
{
    const std::string block = std::string(R"({"id": ")") + kA + R"(", "dynamic": true, "title": "Hot", "description": "Room 4", "delay": )";
    ASSERT_EQ(0, Create(block + "0}"));
    ASSERT_EQ(0, Alarms_SetState(kA, 1));
    Run(1100);
    ASSERT_EQ(1, Alarming(kA));
    ASSERT_EQ(0, Alarms_Block(kA));
    // A restart: the registry writes what changed, the application makes its alarm again.
    Alarms_Dispose();
    ASSERT_EQ(0, Alarms_Initialize());
    EXPECT_EQ(nullptr, Alarms_FindDefinition(kA)) << "dynamic alarms come with their block";
    ASSERT_EQ(0, Create(std::string(R"({"id": ")") + kA + R"(", "dynamic": true, "title": "Hotter", "description": "Room 5", "delay": 1500})"));
    AlarmDefinition* d = Alarms_FindDefinition(kA);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("Hotter", d->title);
    EXPECT_STREQ("Room 5", d->description);
    EXPECT_EQ(1500u, d->delay);
    EXPECT_EQ(1, d->alarming);
    EXPECT_EQ(1, d->blocked);
    EXPECT_EQ(1u, d->counter);
    EXPECT_EQ(1, d->state);

    // A reloaded application removes its alarm and makes it again at once: a sign just given
    // is not lost to the five-second pace.
    ASSERT_EQ(0, Alarms_Sign(kA));
    ASSERT_EQ(0, Alarms_RemoveDefinition(kA));
    ASSERT_EQ(0, Create(block + "0}"));
    uint8_t isSigned = 0;
    EXPECT_EQ(0, Alarms_GetStatus(kA, nullptr, &isSigned, nullptr, nullptr));
    EXPECT_EQ(1, isSigned);
}

TEST_F(AlarmsTest, ResultsOfTheBlockCalls)
{
    EXPECT_EQ(1, Alarms_Initialize());
    EXPECT_EQ(-2, Alarms_CreateDefinition(nullptr));
    EXPECT_EQ(-3, Create(R"({"title": "x"})"));
    ASSERT_EQ(0, Create(std::string(R"({"id": ")") + kA + R"(", "dynamic": true, "delay": 500, "counter": 2, "aid": 999})"));
    EXPECT_EQ(-4, Create(std::string(R"({"id": ")") + kA + R"(", "dynamic": true})"));
    ASSERT_EQ(0, Create(std::string(R"({"id": ")") + kB + "\"}"));
    // Ids become file names: only uuids, kept in their lower-case text.
    EXPECT_EQ(-5, Create(R"({"id": "../../x", "dynamic": true})"));
    EXPECT_EQ(-5, Create(R"({"id": "a"})"));
    std::string upper = kC;
    for (char& c : upper) c = (char)toupper(c);
    ASSERT_EQ(0, Create(R"({"id": ")" + upper + "\"}"));
    EXPECT_NE(nullptr, Alarms_FindDefinition(kC));
    EXPECT_EQ(-4, Create(std::string(R"({"id": ")") + kC + "\"}"));

    AlarmDefinition* a = Alarms_FindDefinition(kA);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(500u, a->delay);
    EXPECT_EQ(1000u, a->evalInterval);
    EXPECT_EQ(0, a->aid);  // outside 0..255: the default
    const char* other = "b2b2b2b2-0000-4000-8000-00000000000f";

    EXPECT_EQ(0, Alarms_SetState(kA, 1));
    EXPECT_EQ(1, a->state);
    EXPECT_EQ(-2, Alarms_SetState(nullptr, 1));
    EXPECT_EQ(-3, Alarms_SetState(other, 1));
    EXPECT_EQ(-2, Alarms_Sign(kA));  // not alarming
    a->alarming = 1;
    EXPECT_EQ(0, Alarms_Sign(kA));
    EXPECT_EQ(0u, a->counter);
    EXPECT_EQ(0, Alarms_Block(kA));
    EXPECT_EQ(0, Alarms_SetDelay(kA, 3000));
    uint8_t alarming = 0, isSigned = 0, blocked = 0;
    uint32_t counter = 9;
    EXPECT_EQ(0, Alarms_GetStatus(kA, &alarming, &isSigned, &blocked, &counter));
    EXPECT_EQ(1, alarming);
    EXPECT_EQ(1, isSigned);
    EXPECT_EQ(1, blocked);
    EXPECT_EQ(0u, counter);
    EXPECT_EQ(0, Alarms_Unsign(kA));
    EXPECT_EQ(0, Alarms_Unblock(kA));
    EXPECT_EQ(0, Alarms_GetStatus(kA, nullptr, &isSigned, &blocked, nullptr));
    EXPECT_EQ(0, isSigned);
    EXPECT_EQ(0, blocked);
    EXPECT_EQ(-2, Alarms_Unsign(other));
    EXPECT_EQ(-2, Alarms_GetStatus(other, nullptr, nullptr, nullptr, nullptr));

    uint64_t left = 7;
    a->pending = 1;
    a->pendingSince = 10000;
    EXPECT_EQ(0, Alarms_GetRemainingDelay(kA, 12000, &left));
    EXPECT_EQ(1000u, left);
    EXPECT_EQ(0, Alarms_GetRemainingDelay(kA, 13000, &left));
    EXPECT_EQ(0u, left);

    EXPECT_EQ(-4, Alarms_RemoveDefinition(kB));  // static alarms are not the block's to remove
    EXPECT_EQ(0, Alarms_RemoveDefinition(kA));
    EXPECT_EQ(-3, Alarms_RemoveDefinition(kA));
    EXPECT_EQ(-2, Alarms_RemoveDefinition(nullptr));

    Alarms_Dispose();
    const std::string again = std::string(R"({"id": ")") + kA + "\"}";
    EXPECT_EQ(-1, Create(again));
    EXPECT_EQ(-1, Alarms_SetState(kA, 1));
    EXPECT_EQ(-1, Alarms_Sign(kA));
    EXPECT_EQ(-1, Alarms_GetRemainingDelay(kA, 0, &left));
    EXPECT_EQ(-1, Alarms_RemoveDefinition(kA));
}

}  // namespace
