// The registry calls of dynamic alarms: their results for a missing registry, bad ids and
// duplicates, and the state each one changes.
#include "Libs/Alarms/Alarms.h"

#include <gtest/gtest.h>

namespace {

class AlarmsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, Alarms_Initialize()); }
    void TearDown() override { Alarms_Dispose(); }
    static int Create(const char* text)
    {
        json_t* j = json_loads(text, 0, nullptr);
        int r = Alarms_CreateDefinition(j);
        json_decref(j);
        return r;
    }
};

TEST_F(AlarmsTest, ResultsOfTheBlockCalls)
{
    EXPECT_EQ(1, Alarms_Initialize());
    EXPECT_EQ(-2, Alarms_CreateDefinition(nullptr));
    EXPECT_EQ(-3, Create(R"({"title": "x"})"));
    ASSERT_EQ(0, Create(R"({"id": "a", "dynamic": true, "delay": 500, "counter": 2, "aid": 999})"));
    EXPECT_EQ(-4, Create(R"({"id": "a", "dynamic": true})"));
    ASSERT_EQ(0, Create(R"({"id": "s"})"));
    AlarmDefinition* a = Alarms_FindDefinition("a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(500u, a->delay);
    EXPECT_EQ(1000u, a->evalInterval);
    EXPECT_EQ(0, a->aid);  // outside 0..255: the default
    EXPECT_EQ(nullptr, Alarms_FindDefinition("A"));

    EXPECT_EQ(0, Alarms_SetState("a", 1));
    EXPECT_EQ(1, a->state);
    EXPECT_EQ(-2, Alarms_SetState(nullptr, 1));
    EXPECT_EQ(-3, Alarms_SetState("b", 1));
    EXPECT_EQ(-2, Alarms_Sign("a"));  // not alarming
    a->alarming = 1;
    EXPECT_EQ(0, Alarms_Sign("a"));
    EXPECT_EQ(0u, a->counter);
    EXPECT_EQ(0, Alarms_Block("a"));
    EXPECT_EQ(0, Alarms_SetDelay("a", 3000));
    uint8_t alarming = 0, isSigned = 0, blocked = 0;
    uint32_t counter = 9;
    EXPECT_EQ(0, Alarms_GetStatus("a", &alarming, &isSigned, &blocked, &counter));
    EXPECT_EQ(1, alarming);
    EXPECT_EQ(1, isSigned);
    EXPECT_EQ(1, blocked);
    EXPECT_EQ(0u, counter);
    EXPECT_EQ(0, Alarms_Unsign("a"));
    EXPECT_EQ(0, Alarms_Unblock("a"));
    EXPECT_EQ(0, Alarms_GetStatus("a", nullptr, &isSigned, &blocked, nullptr));
    EXPECT_EQ(0, isSigned);
    EXPECT_EQ(0, blocked);
    EXPECT_EQ(-2, Alarms_Unsign("b"));
    EXPECT_EQ(-2, Alarms_GetStatus("b", nullptr, nullptr, nullptr, nullptr));

    uint64_t left = 7;
    a->pending = 1;
    a->pendingSince = 10000;
    EXPECT_EQ(0, Alarms_GetRemainingDelay("a", 12000, &left));
    EXPECT_EQ(1000u, left);
    EXPECT_EQ(0, Alarms_GetRemainingDelay("a", 13000, &left));
    EXPECT_EQ(0u, left);

    EXPECT_EQ(-4, Alarms_RemoveDefinition("s"));  // static alarms are not the block's to remove
    EXPECT_EQ(0, Alarms_RemoveDefinition("a"));
    EXPECT_EQ(-3, Alarms_RemoveDefinition("a"));
    EXPECT_EQ(-2, Alarms_RemoveDefinition(nullptr));

    Alarms_Dispose();
    EXPECT_EQ(-1, Create(R"({"id": "a"})"));
    EXPECT_EQ(-1, Alarms_SetState("a", 1));
    EXPECT_EQ(-1, Alarms_Sign("a"));
    EXPECT_EQ(-1, Alarms_GetRemainingDelay("a", 0, &left));
    EXPECT_EQ(-1, Alarms_RemoveDefinition("a"));
}

}  // namespace
