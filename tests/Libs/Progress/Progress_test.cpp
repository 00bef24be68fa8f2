#include "Libs/Progress/Progress.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <string>

#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

namespace {

class ProgressTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        Progress_DisposeGlobal();
    }
    void TearDown() override
    {
        Progress_DisposeGlobal();
        DrivenClockTest::TearDown();
    }
};

TEST_F(ProgressTest, SixteenSlotsAndIdsThatAreNeverReused)
{
    uint32_t ids[Progress_SLOTS];
    for (uint32_t& id : ids) {
        id = Progress_Begin("Metrics", "Recompute");
        EXPECT_NE(0u, id);
    }
    EXPECT_EQ(0u, Progress_Begin("Report", "late"));  // the 17th
    EXPECT_EQ(Progress_SLOTS, Progress_Count());
    uint32_t ended = ids[3];
    Progress_End(&ids[3]);
    EXPECT_EQ(0u, ids[3]);
    EXPECT_EQ(0, Progress_IsActive(ended));
    uint32_t next = Progress_Begin("Report", "now");
    EXPECT_GT(next, ids[Progress_SLOTS - 1]);
    EXPECT_EQ(next, Progress_At(3)->id);  // the freed slot, in slot order
    Progress_End(nullptr);
    uint32_t unknown = ended;
    uint32_t generation = Progress_Generation();
    Progress_End(&unknown);
    Progress_Update(ended, "x", 1, 1);
    EXPECT_EQ(generation, Progress_Generation());

    // A counter that wraps hands out 1, never 0.
    Progress_DisposeGlobal();
    Progress_InitializeGlobal();
    g_Progress.nextId = 0xFFFFFFFFu;
    EXPECT_EQ(0xFFFFFFFFu, Progress_Begin("a", "b"));
    EXPECT_EQ(1u, Progress_Begin("a", "c"));
}

TEST_F(ProgressTest, UpdatesAndTheGeneration)
{
    uint32_t id = Progress_Begin("Metrics", std::string(60, 't').c_str());
    EXPECT_EQ(std::string(Progress_MAX_TASK, 't'), Progress_At(0)->task);
    struct Step { const char* what; const char* current; float cur, total; bool visible; float storedCur, storedTotal; };
    const Step steps[] = {
        {"first values", "reading", 0.398f, 0.1f, true, 0.398f, 0.1f},
        {"a change under 0.005", nullptr, 0.4f, -1, false, 0.4f, 0.1f},
        {"above 1 is 1", nullptr, 1.2f, -1, true, 1.0f, 0.1f},
        {"negative and NaN keep", nullptr, -1, NAN, false, 1.0f, 0.1f},
        {"back to exactly 0 counts", nullptr, 0.0f, -1, true, 0.0f, 0.1f},
        {"the same text", "reading", -1, -1, false, 0.0f, 0.1f},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        uint32_t before = Progress_Generation();
        Progress_Update(id, s.current, s.cur, s.total);
        EXPECT_EQ(s.visible ? before + 1 : before, Progress_Generation());
        EXPECT_FLOAT_EQ(s.storedCur, Progress_At(0)->currentProgress);
        EXPECT_FLOAT_EQ(s.storedTotal, Progress_At(0)->totalProgress);
    }
    uint32_t before = Progress_Generation();
    Progress_SetTask(id, Progress_At(0)->task);
    EXPECT_EQ(before, Progress_Generation());
    Progress_SetTask(id, "Done soon");
    EXPECT_EQ(before + 1, Progress_Generation());

    SystemClock_Advance(1500);
    json_t* j = Progress_ToJSON();
    char* text = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
    EXPECT_EQ("{\"generation\":" + std::to_string(Progress_Generation()) +
                  ",\"items\":[{\"current\":\"reading\",\"currentProgress\":0.0,\"elapsed\":1500,\"id\":" +
                  std::to_string(id) + ",\"module\":\"Metrics\",\"task\":\"Done soon\",\"totalProgress\":"
                  "0.10000000149011612}]}",
              text);
    free(text);
    json_decref(j);
}

TEST_F(ProgressTest, StaleEntriesExpireButUpdatesKeepThemAlive)
{
    uint32_t kept = Progress_Begin("Metrics", "kept");
    uint32_t stale = Progress_Begin("Report", "stale");
    SystemClock_Advance(Progress_EXPIRY_MS - 1);
    Progress_Update(kept, nullptr, -1, -1);  // nothing visible, but a sign of life
    SystemClock_Advance(1);
    uint32_t before = Progress_Generation();
    Progress_Work(SystemMonotonicMS(nullptr));
    EXPECT_EQ(1, Progress_IsActive(kept));
    EXPECT_EQ(0, Progress_IsActive(stale));
    EXPECT_EQ(before + 1, Progress_Generation());
    Progress_Work(SystemMonotonicMS(nullptr) - Progress_EXPIRY_MS - 5);  // a clock behind the entry
    EXPECT_EQ(1, Progress_IsActive(kept));
}

}  // namespace
