#include "Libs/Logics/Logic.h"

#include "Libs/Logics/Blocks/Global/Logics_Gates.h"
#include "Libs/Logics/LogicsTest.h"
#include "Libs/SystemTime.h"

namespace {

class LogicTest : public LogicsTest {};

TEST_F(LogicTest, DocumentIsReadOrRefused)
{
    struct Case {
        const char* json;
        int result;
        const char* line;  // the error code of the log line, "" when none
    };
    const Case cases[] = {
        {R"({"version": 3, "block": []})", 0, ""},
        {R"({"version": "3", "block": []})", 0, ""},
        {R"({"version": 3.0, "block": []})", 0, ""},
        {R"({"version": 2, "block": []})", -3, "Errorcode: -2"},
        {R"({"block": []})", -3, "Errorcode: -2"},
        {R"({"version": 3})", -3, "Errorcode: -4"},
        {R"({"version": 3, "block": {}})", -3, "Errorcode: -4"},
        {R"({"version": 3, "enabled": false})", 0, ""},
        {R"({"version": 3, "enabled": "no"})", -3, "Errorcode: -4"},  // only false disables
        {R"([3])", -3, "Errorcode: -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        LogicsTestLines().clear();
        int r = 1;
        Logic* logic = Load(c.json, &r);
        EXPECT_EQ(c.result, r);
        if (*c.line) {
            EXPECT_EQ(1, CountLines(std::string("Failed to read Logics application! ") + c.line));
        }
        if (logic) {
            EXPECT_STREQ("NoName!", logic->name.text);
            EXPECT_EQ(0, logic->blocks.count);
            EXPECT_NE(nullptr, logic->task);
        }
    }
}

TEST_F(LogicTest, EnabledFalseStillRunsItsBlocks)
{
    Logic* logic = Load(R"({"version": 3, "enabled": false, "name": "Off", "block": [
        {"id": 1, "type": 204, "uuid": "00000000-0000-4000-8000-000000000001"},
        {"id": 2, "type": 204, "uuid": "00000000-0000-4000-8000-000000000002",
         "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 1}]}]})");
    ASSERT_NE(nullptr, logic);
    EXPECT_EQ(0, logic->enabled);
    EXPECT_STREQ("Off", logic->name.text);
    Logic_Work(logic, 1.0, 1);
    EXPECT_EQ(1, *Output<uint8_t>(logic, 2, "BOOL", "Output"));  // NOT of NOT(unconnected) = NOT 0
}

TEST_F(LogicTest, ApplicationIdsAreParsedMappedOrRandom)
{
    Logic* a = Load(R"({"version": 3, "id": "AABBCCDD-0011-4222-8333-444455556666", "block": []})");
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("aabbccdd-0011-4222-8333-444455556666", a->appUuid.text);

    // A name-like id stands for the same uuid at every load.
    Logic* b1 = Load(R"({"version": 3, "id": "heating", "block": []})");
    Logic* b2 = Load(R"({"version": 3, "id": "heating", "block": []})");
    ASSERT_TRUE(b1 && b2);
    EXPECT_STREQ(b1->appUuid.text, b2->appUuid.text);
    uuid expected;
    EXPECT_EQ(1, Logics_IdToUuid("heating", &expected));
    EXPECT_STREQ(expected.text, b1->appUuid.text);

    Logic* c1 = Load(R"({"version": 3, "block": []})");
    Logic* c2 = Load(R"({"version": 3, "block": []})");
    ASSERT_TRUE(c1 && c2);
    EXPECT_STRNE(c1->appUuid.text, c2->appUuid.text);
    EXPECT_FALSE(uuid_IsEmpty(&c1->appUuid));
}

// Wiring: three NOT blocks and an AND (ports "Input1", "Input2" and "Output", all BOOL).
constexpr const char* kWired = R"({"version": 3, "block": [
    {"id": 1, "type": 201, "uuid": "00000000-0000-4000-8000-000000000001", "input": [
        {"type": "BOOL", "name": "Input1", "output": "Output", "block": 2},
        {"type": "DEC", "name": "Input1", "output": "Output", "block": 2},
        {"type": "BOOL", "name": "Input2", "output": "Output", "block": 9},
        {"type": "BOOL", "name": "Input2", "output": "Value", "block": 3},
        {"type": "BOOL", "name": "Input2", "block": 3},
        {"name": "Input2", "output": "Output", "block": 3},
        {"type": "BOOL", "name": "Input2", "output": "Output", "block": -3}]},
    {"id": 2, "type": 204, "uuid": "00000000-0000-4000-8000-000000000002"},
    {"id": 3, "type": 204, "uuid": "00000000-0000-4000-8000-000000000003"},
    {"id": 3, "type": 204, "uuid": "00000000-0000-4000-8000-000000000004"},
    {"id": 5, "type": 204, "uuid": "00000000-0000-4000-8000-000000000005", "input": [
        {"type": "BOOL", "name": "Input", "output": "Output", "block": 3},
        {"type": "BOOL", "name": "Input", "output": "Output", "block": 2},
        {"type": "BOOL", "name": "Input", "output": "Output", "block": 5}]}]})";

TEST_F(LogicTest, WiringMatchesNameAndTypeAndLogsBothFailures)
{
    Logic* logic = Load(kWired);
    ASSERT_NE(nullptr, logic);
    auto* gate = (Logics_Gate*)Logic_GetBlock(logic, 1)->instance;
    // "Input1" connected to block 2; the DEC element then fails on the consumer side and
    // leaves it alone.
    EXPECT_EQ(Output<uint8_t>(logic, 2, "BOOL", "Output"), gate->input1);
    EXPECT_EQ(1, CountLines(
                     "ERR Logics Failed to connect output \"Output\" from block #2 to input \"Input1\" of block #1 "
                     "(GetInput returned False)"));
    // An unknown producer (9) and incomplete elements are skipped silently; an unknown output
    // port is logged and leaves the input null.
    EXPECT_EQ(nullptr, gate->input2);
    EXPECT_EQ(1, CountLines(
                     "ERR Logics Failed to connect output \"Value\" from block #3 to input \"Input2\" of block #1 "
                     "(GetOutput returned False)"));
    EXPECT_EQ(2, (int)LogicsTestLines().size());

    // Later elements replace earlier ones; a block may feed itself; duplicate ids resolve to
    // the first block in document order.
    auto* last = (Logics_NOT*)Logic_GetBlock(logic, 5)->instance;
    EXPECT_EQ(&last->output, last->input);
    EXPECT_EQ(Logic_GetBlock(logic, 3), logic->blocks.first->next->next->item);
}

TEST_F(LogicTest, ConsumerBeforeProducerSeesTheValueOnePassLate)
{
    Logic* logic = Load(R"({"version": 3, "block": [
        {"id": 1, "type": 204, "uuid": "00000000-0000-4000-8000-000000000001",
         "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 2}]},
        {"id": 2, "type": 204, "uuid": "00000000-0000-4000-8000-000000000002"}]})");
    ASSERT_NE(nullptr, logic);
    uint8_t* first = Output<uint8_t>(logic, 1, "BOOL", "Output");
    uint8_t zero = 0;
    ASSERT_TRUE(Feed(Logic_GetBlock(logic, 2), "BOOL", "Input", &zero));  // block 2 turns to 1 in pass 1
    Logic_Work(logic, 1.0, 1);
    EXPECT_EQ(1, *first);  // block 2 still held 0 when block 1 ran
    Logic_Work(logic, 1.1, -1);
    EXPECT_EQ(0, *first);
}

TEST_F(LogicTest, TaskTicksOncePerSecondFromThePassThatTookTheTick)
{
    Logic* logic = Load(R"({"version": 3, "block": []})");
    ASSERT_NE(nullptr, logic);
    CountingBlock every, ticked(1);
    LinkedList_AddLast(&logic->blocks, &every.block);
    LinkedList_AddLast(&logic->blocks, &ticked.block);

    // Passes every 30 ms for 3.1 s: the first pass is tick 1, later ticks come at the first
    // pass at or after each due time (about 1.02 s apart).
    uint64_t start = 500000;
    std::vector<uint64_t> tickTimes;
    for (uint64_t t = start; t <= start + 3100; t += 30) {
        int before = logic->tickCount;
        Logic_TaskWork(logic->task, t);
        if (logic->tickCount != before) tickTimes.push_back(t - start);
    }
    EXPECT_EQ((std::vector<uint64_t>{0, 1020, 2040, 3060}), tickTimes);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), ticked.ticks);
    EXPECT_EQ(4, ticked.runs);
    EXPECT_EQ(104, every.runs);
    LinkedList_Clear(&logic->blocks);
}

TEST_F(LogicTest, TheApplicationTaskRunsOnWorkerPasses)
{
    Logic* logic = Load(R"({"version": 3, "id": "11111111-2222-4333-8444-555555555555", "block": []})");
    ASSERT_NE(nullptr, logic);
    EXPECT_STREQ("Logic/11111111-2222-4333-8444-555555555555", logic->task->name.text);
    for (int i = 0; i < 3; i++) {
        StateMachineWorker_Work(nullptr);
        SystemClock_Advance(600);
    }
    EXPECT_EQ(2, logic->tickCount);
}

TEST_F(LogicTest, StateSurvivesAReloadAndNestedNamesJoin)
{
    constexpr const char* doc = R"({"version": 3, "name": "Top", "block": [
        {"id": 1, "type": 308, "uuid": "00000000-0000-4000-8000-0000000000aa"}]})";
    Logic* logic = Load(doc);
    ASSERT_NE(nullptr, logic);
    LogicBlock* onOff = Logic_GetBlock(logic, 1);
    uint8_t on = 1;
    ASSERT_TRUE(Feed(onOff, "BOOL", "On", &on));
    Logic_Work(logic, 5.0, 1);
    Logic_Work(logic, 5.1, -1);  // the change reaches the file on the run after it
    EXPECT_NE(std::string::npos, ReadFileText(root.file("storage/00000000-0000-4000-8000-0000000000aa.json"))
                                     .find("\"output\": true"));
    Unload(logic);
    logic = Load(doc);
    EXPECT_EQ(1, *Output<uint8_t>(logic, 1, "BOOL", "Output"));

    json_t* nestedDoc = json_loads(R"({"version": 3, "name": "Inner", "block": []})", 0, nullptr);
    Logic* nested = nullptr;
    logic->tickPeriod = 2.0;
    ASSERT_EQ(0, Logic_Initialize(&manager, nullptr, nestedDoc, logic, "Page", &nested));
    EXPECT_EQ(nullptr, nested->task);
    EXPECT_TRUE(uuid_IsEmpty(&nested->appUuid));
    EXPECT_EQ(2.0, nested->tickPeriod);
    EXPECT_STREQ("Top/Inner", Logic_GetFullName(nested));
    EXPECT_STREQ("Top", Logic_GetFullName(logic));
    Logic_Dispose(nested);
    json_decref(nestedDoc);
}

}  // namespace
