#include "Libs/Logics/LogicBlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Libs/Logics/LogicsTest.h"

namespace {

// Every type number a document may carry, and those that work on 1-second ticks.
constexpr uint32_t kAllTypes[] = {
    0,    2,    3,    4,    5,    6,    7,    101,  102,  103,  104,  105,  106,  201,  202,  203,  204,  301,  302,
    303,  304,  305,  306,  307,  308,  309,  310,  311,  501,  502,  503,  504,  505,  506,  601,  602,  603,  604,
    606,  607,  608,  609,  610,  611,  612,  613,  614,  615,  701,  702,  703,  704,  705,  706,  707,  708,  709,
    710,  711,  712,  713,  714,  801,  1001, 1003, 1101, 1102, 1112, 1114, 1121, 1303, 1304, 1401, 1402, 1403, 1601};
constexpr uint32_t kTickTypes[] = {501, 504, 506, 608, 609, 801, 1401, 1402, 1403, 1601};
// The types this build carries; every other known type is refused with -3.
constexpr uint32_t kBuiltTypes[] = {0, 2, 3, 4, 5, 6, 7, 201, 202, 203, 204, 301, 302, 303, 304, 308, 309};
// The arithmetic, signal and clock blocks, also carried.
constexpr uint32_t kBuiltComputeTypes[] = {602, 603, 612, 701, 702, 703, 704, 705, 706, 707,
                                           708, 709, 710, 711, 712, 713, 714};
// The conversion, staged output, timer, regulator and dimmer blocks, also carried.
constexpr uint32_t kBuiltControlTypes[] = {306, 307, 310, 311, 501, 503, 504, 505, 506, 601, 604, 606, 607, 610,
                                           611, 613, 614, 615, 1001, 1003};
// The board I/O blocks, also carried.
constexpr uint32_t kBuiltBoardTypes[] = {101, 102, 103, 104, 105, 106};
// The alarm and booking blocks, also carried.
constexpr uint32_t kBuiltAlarmTypes[] = {305, 502, 608, 1303, 1304};
// The solar and schedule blocks, also carried.
constexpr uint32_t kBuiltSunAndScheduleTypes[] = {609, 801};
// The communication blocks, also carried.
constexpr uint32_t kBuiltCommunicationTypes[] = {1101, 1102, 1112, 1114, 1121};
// The spot price and weather blocks, also carried.
constexpr uint32_t kBuiltMarketTypes[] = {1401, 1402, 1403, 1601};
// Built types whose outputs are set once at creation: no Work slot.
constexpr uint32_t kNoWorkTypes[] = {708};

json_t* Element(uint32_t type, uint32_t id = 1, const char* uuidText = "0f0e0d0c-0b0a-4909-8807-060504030201")
{
    return json_pack("{s:i, s:i, s:s}", "id", (int)id, "type", (int)type, "uuid", uuidText);
}

class LogicBlockTest : public LogicsTest {};

TEST_F(LogicBlockTest, DispatchCoversEveryTypeAndRefusesTheGaps)
{
    ASSERT_EQ(76u, LogicBlock_TYPE_COUNT);
    std::set<uint32_t> built(std::begin(kBuiltTypes), std::end(kBuiltTypes));
    built.insert(std::begin(kBuiltComputeTypes), std::end(kBuiltComputeTypes));
    built.insert(std::begin(kBuiltControlTypes), std::end(kBuiltControlTypes));
    built.insert(std::begin(kBuiltBoardTypes), std::end(kBuiltBoardTypes));
    built.insert(std::begin(kBuiltAlarmTypes), std::end(kBuiltAlarmTypes));
    built.insert(std::begin(kBuiltSunAndScheduleTypes), std::end(kBuiltSunAndScheduleTypes));
    built.insert(std::begin(kBuiltCommunicationTypes), std::end(kBuiltCommunicationTypes));
    built.insert(std::begin(kBuiltMarketTypes), std::end(kBuiltMarketTypes));
    std::set<uint32_t> ticks(std::begin(kTickTypes), std::end(kTickTypes));
    for (uint32_t type : kAllTypes) {
        SCOPED_TRACE(type);
        const LogicBlockTypeInfo* info = LogicBlock_GetTypeInfo(type);
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(type, info->type);
        EXPECT_EQ(ticks.count(type) ? 1 : 0, info->onTicks);
        json_t* e = Element(type);
        LogicBlock* block = nullptr;
        int r = LogicBlock_Initialize(nullptr, e, &block);
        if (built.count(type)) {
            ASSERT_EQ(0, r);
            EXPECT_EQ(type, block->type);
            EXPECT_NE(nullptr, block->instance);
            if (std::find(std::begin(kNoWorkTypes), std::end(kNoWorkTypes), type) == std::end(kNoWorkTypes))
                EXPECT_NE(nullptr, block->Work);
            else
                EXPECT_EQ(nullptr, block->Work);
            EXPECT_NE(nullptr, block->Dispose);
            LogicBlock_Dispose(block);
        } else {
            EXPECT_EQ(-3, r);
        }
        json_decref(e);
    }
    for (uint32_t gap : {1u, 8u, 100u, 107u, 200u, 205u, 300u, 312u, 605u, 616u, 1002u, 1600u, 1602u, 70000u}) {
        SCOPED_TRACE(gap);
        EXPECT_EQ(nullptr, LogicBlock_GetTypeInfo(gap));
        json_t* e = Element(gap);
        LogicBlock* block = nullptr;
        EXPECT_EQ(-2, LogicBlock_Initialize(nullptr, e, &block));
        EXPECT_EQ(nullptr, block);
        json_decref(e);
    }
}

TEST_F(LogicBlockTest, ElementKeysMustBeWholeNumbersInRange)
{
    struct Case {
        const char* json;
        int result;
        uint32_t id;
    };
    const Case cases[] = {
        {R"({"id": 7, "type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", 0, 7},
        {R"({"id": 7.9, "type": 201.0, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", 0, 7},
        {R"({"id": 4294967295, "type": 201, "uuid": "x"})", 0, 4294967295u},
        {R"({"type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 7, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 7, "type": 201})", -2, 0},
        {R"({"id": "7", "type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": -1, "type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 4294967296, "type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 1e300, "type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 7, "type": -201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 7, "type": 4294967497, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201"})", -2, 0},
        {R"({"id": 7, "type": 201, "uuid": 5})", -2, 0},
        {R"([1, 2])", -2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        json_t* e = json_loads(c.json, 0, nullptr);
        ASSERT_NE(nullptr, e);
        LogicBlock* block = nullptr;
        EXPECT_EQ(c.result, LogicBlock_Initialize(nullptr, e, &block));
        if (c.result == 0) {
            EXPECT_EQ(c.id, block->id);
            EXPECT_EQ(201u, block->type);
            LogicBlock_Dispose(block);
        }
        json_decref(e);
    }
}

TEST_F(LogicBlockTest, PersistentWinsOverConstantEvenWithAWrongType)
{
    json_t* e = json_loads(R"({"id": 1, "type": 201, "uuid": "0f0e0d0c-0b0a-4909-8807-060504030201",
        "constant": {"A": 1.5, "B": true, "C": "text", "D": 3.9, "E": "2.25", "F": 2, "G": "yes", "H": -4},
        "persistent": {"A": "not a number", "B": false}})",
                           0, nullptr);
    LogicBlock* block = nullptr;
    ASSERT_EQ(0, LogicBlock_Initialize(nullptr, e, &block));

    EXPECT_EQ(2, LogicBlock_GetConstant(block, "A", nullptr));
    EXPECT_EQ(1, LogicBlock_GetConstant(block, "C", nullptr));
    EXPECT_EQ(0, LogicBlock_GetConstant(block, "Z", nullptr));

    double d = -1;
    EXPECT_EQ(0, LogicBlock_GetConstant_WLDEC(block, "A", &d));  // "persistent" has the wrong kind
    EXPECT_EQ(-1, d);
    EXPECT_EQ(1, LogicBlock_GetConstant_WLDEC(block, "E", &d));
    EXPECT_EQ(2.25, d);
    uint8_t b = 7;
    EXPECT_EQ(2, LogicBlock_GetConstant_BOOL(block, "B", &b));
    EXPECT_EQ(0, b);
    EXPECT_EQ(1, LogicBlock_GetConstant_BOOL(block, "F", &b));
    EXPECT_EQ(1, b);
    b = 7;
    EXPECT_EQ(0, LogicBlock_GetConstant_BOOL(block, "G", &b));
    EXPECT_EQ(7, b);
    uint32_t n = 0;
    EXPECT_EQ(1, LogicBlock_GetConstant_ENUM(block, "D", &n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0, LogicBlock_GetConstant_ENUM(block, "H", &n));  // negative: unreadable, never wrapped
    EXPECT_EQ(3u, n);
    const char* s = nullptr;
    EXPECT_EQ(1, LogicBlock_GetConstant_STRING(block, "C", &s));
    EXPECT_STREQ("text", s);
    EXPECT_EQ(0, LogicBlock_GetConstant_STRING(block, "D", &s));
    LogicBlock_Dispose(block);
    json_decref(e);
}

class LogicBlockStorageTest : public LogicsTest {
protected:
    void SetUp() override
    {
        LogicsTest::SetUp();
        logic = Load(R"({"version": 3, "id": "11111111-2222-4333-8444-555555555555", "block": []})");
        ASSERT_NE(nullptr, logic);
        element = Element(201, 1, kUuid);
        ASSERT_EQ(0, LogicBlock_Initialize(logic, element, &block));
    }
    void TearDown() override
    {
        LogicBlock_Dispose(block);
        json_decref(element);
        LogicsTest::TearDown();
    }
    std::string File() { return ReadFileText(root.file(std::string("storage/") + kUuid + ".json")); }
    double Stored()
    {
        json_t* doc = json_loads(File().c_str(), 0, nullptr);
        double v = doc ? json_number_value(json_object_get(doc, "v")) : -1;
        json_decref(doc);
        return v;
    }
    static constexpr const char* kUuid = "0f0e0d0c-0b0a-4909-8807-060504030201";
    Logic* logic = nullptr;
    json_t* element = nullptr;
    LogicBlock* block = nullptr;
};

TEST_F(LogicBlockStorageTest, FirstChangeAtOnceThenAtMostEverySaveInterval)
{
    EXPECT_EQ(-1, LogicBlock_GetStorageValue(block, "v", nullptr));
    EXPECT_EQ(0, LogicBlock_SetStorage_WLDEC(block, "v", 1, 0));
    EXPECT_EQ(1, LogicBlock_SetStorage_WLDEC(block, "v", 1, 0));  // unchanged: not dirty again
    LogicBlock_Work(block, 100.0, -1);
    EXPECT_EQ(1, Stored());
    EXPECT_EQ(0, block->storageDirty);

    LogicBlock_SetStorage_WLDEC(block, "v", 2, 0);
    LogicBlock_Work(block, 130.0, -1);
    EXPECT_EQ(1, Stored());
    LogicBlock_Work(block, 159.9, -1);
    EXPECT_EQ(1, Stored());
    LogicBlock_Work(block, 160.0, -1);
    EXPECT_EQ(2, Stored());

    // "nextTime"-style writes go out on the next run, whatever the interval.
    LogicBlock_SetStorage_WLDEC(block, "v", 3, 1);
    LogicBlock_Work(block, 161.0, -1);
    EXPECT_EQ(3, Stored());
    EXPECT_EQ(std::string::npos, File().find("\n\"v\""));  // indented by one
    EXPECT_NE(std::string::npos, File().find("\n \"v\""));
}

TEST_F(LogicBlockStorageTest, DisposeWritesThePendingChangeAndANewBlockReadsIt)
{
    LogicBlock_SetStorage_WLDEC(block, "v", 1, 0);
    LogicBlock_Work(block, 100.0, -1);
    LogicBlock_SetStorage_WLDEC(block, "v", 2, 0);
    LogicBlock_Work(block, 101.0, -1);
    EXPECT_EQ(1, Stored());
    LogicBlock_Dispose(block);
    block = nullptr;
    EXPECT_EQ(2, Stored());

    ASSERT_EQ(0, LogicBlock_Initialize(logic, element, &block));
    double v = 0;
    EXPECT_EQ(0, LogicBlock_GetStorage_WLDEC(block, "v", &v));
    EXPECT_EQ(2, v);
    uint8_t b;
    EXPECT_EQ(-1, LogicBlock_GetStorage_Bool(block, "missing", &b));
    LogicBlock_SetStorageValue(block, "s", json_string("text"), 0);
    EXPECT_EQ(-2, LogicBlock_GetStorage_Bool(block, "s", &b));
}

TEST_F(LogicBlockStorageTest, FailingWritesBackOffAndRecover)
{
    ASSERT_EQ(0, rmdir(root.file("storage").c_str()));
    ASSERT_TRUE(WriteFileText(root.file("storage"), "in the way"));
    LogicBlock_SetStorage_WLDEC(block, "v", 5, 1);
    LogicBlock_Work(block, 10.0, -1);
    EXPECT_EQ(1u, block->saveFailures);
    LogicBlock_Work(block, 10.5, -1);  // save-now, but still inside the first back-off
    EXPECT_EQ(1u, block->saveFailures);
    LogicBlock_Work(block, 11.0, -1);
    EXPECT_EQ(2u, block->saveFailures);
    LogicBlock_Work(block, 12.5, -1);
    EXPECT_EQ(2u, block->saveFailures);
    EXPECT_EQ(1, CountLines("failed to write its state file"));

    ASSERT_EQ(0, unlink(root.file("storage").c_str()));
    ASSERT_EQ(0, mkdir(root.file("storage").c_str(), 0755));
    LogicBlock_Work(block, 13.0, -1);
    EXPECT_EQ(0u, block->saveFailures);
    EXPECT_EQ(0, block->saveNow);
    EXPECT_EQ(5, Stored());
}

TEST_F(LogicBlockStorageTest, BlocksWithoutAParsableUuidShareNoFile)
{
    json_t* e1 = Element(201, 2, "not-a-uuid");
    json_t* e2 = Element(201, 3, "also not");
    LogicBlock *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, LogicBlock_Initialize(logic, e1, &a));
    ASSERT_EQ(0, LogicBlock_Initialize(logic, e2, &b));
    EXPECT_EQ(0, LogicBlock_SetStorage_WLDEC(a, "v", 1, 1));
    EXPECT_EQ(0, LogicBlock_SetStorage_WLDEC(b, "v", 2, 1));
    LogicBlock_Work(a, 1.0, -1);
    LogicBlock_Work(b, 1.0, -1);
    double v = 0;
    EXPECT_EQ(0, LogicBlock_GetStorage_WLDEC(a, "v", &v));  // kept in memory
    EXPECT_EQ(1, v);
    LogicBlock_Dispose(a);
    LogicBlock_Dispose(b);
    EXPECT_EQ("", ReadFileText(root.file("storage/00000000-0000-0000-0000-000000000000.json")));
    EXPECT_EQ(1, CountLines("\"not-a-uuid\" does not parse"));
    json_decref(e1);
    json_decref(e2);
}

// A missing file is the ordinary first start; one that is there but cannot be read is logged
// (the block still starts from its defaults, and its next save replaces the file whole).
TEST_F(LogicBlockStorageTest, UnreadableStateFileIsLogged)
{
    EXPECT_EQ(-1, LogicBlock_GetStorageValue(block, "v", nullptr));
    EXPECT_EQ(0, CountLines("cannot be read"));
    LogicBlock_Dispose(block);
    ASSERT_TRUE(WriteFileText(root.file(std::string("storage/") + kUuid + ".json"), "{\n \"v\": 1"));
    ASSERT_EQ(0, LogicBlock_Initialize(logic, element, &block));
    EXPECT_EQ(-1, LogicBlock_GetStorageValue(block, "v", nullptr));
    EXPECT_EQ(1, CountLines("cannot be read"));
    LogicBlock_SetStorage_WLDEC(block, "v", 2, 1);
    LogicBlock_Work(block, 1.0, -1);
    EXPECT_EQ(2, Stored());
}

// A child saves the block's state over and over and is killed at points chosen by the count of
// saves it has reported (a different count each run): the file is always a whole document,
// holding a save at least as late as the last one reported.
TEST_F(LogicBlockStorageTest, KillDuringSavesLeavesAWholeStateFile)
{
    // Big enough that a save takes a while: most kills land inside one.
    LogicBlock_SetStorageValue(block, "pad", json_string(std::string(64 * 1024, 'x').c_str()), 0);
    for (int run = 0; run < 30; run++) {
        SCOPED_TRACE(run);
        const int reported = 1 + (run * 7) % 11;
        int acks[2];
        ASSERT_EQ(0, pipe2(acks, O_CLOEXEC));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(acks[0]);
            for (int i = 1; i < 100000; i++) {
                LogicBlock_SetStorage_WLDEC(block, "v", run * 100000 + i, 1);
                LogicBlock_Work(block, (double)i, -1);
                if (block->saveNow || write(acks[1], "s", 1) != 1) _exit(1);
            }
            _exit(2);
        }
        close(acks[1]);
        int seen = 0;
        char c;
        while (seen < reported && read(acks[0], &c, 1) == 1) seen++;
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        close(acks[0]);
        ASSERT_EQ(reported, seen) << "the child stopped saving";

        json_t* doc = json_loads(File().c_str(), 0, nullptr);
        ASSERT_TRUE(json_is_object(doc)) << "a cut state file";
        EXPECT_EQ(64u * 1024, strlen(json_string_value(json_object_get(doc, "pad"))));
        double v = json_number_value(json_object_get(doc, "v"));
        EXPECT_GE(v, run * 100000 + reported);
        EXPECT_LT(v, (run + 1) * 100000);
        json_decref(doc);
    }
}

TEST_F(LogicBlockTest, DivisorOneRunsOncePerTickAndNeverBetweenTicks)
{
    CountingBlock every, ticked(1), fifth(5);
    const int ticks[] = {1, -1, -1, 2, -1, 3, 4, 5, -1, 6, 10};
    for (int t : ticks) {
        LogicBlock_Work(&every.block, 0, t);
        LogicBlock_Work(&ticked.block, 0, t);
        LogicBlock_Work(&fifth.block, 0, t);
    }
    EXPECT_EQ(11, every.runs);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 10}), ticked.ticks);
    EXPECT_EQ((std::vector<int>{5, 10}), fifth.ticks);
}

}  // namespace
