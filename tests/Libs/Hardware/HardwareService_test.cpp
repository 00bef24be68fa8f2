// tests/Libs/Hardware/HardwareService_test.cpp
// The "Hardware" service's lifetime without a board on the port: a Start that fails at any
// allocation reports it and leaves nothing behind, so that the registry's next try starts clean.
#include "Libs/Hardware/HardwareService.h"

#include <gtest/gtest.h>

#include "Libs/Hardware/Hardware.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "support/PointModelFixture.h"
#include "support/StandardInput.h"

namespace {

class HardwareServiceTest : public PointModelTest {
protected:
    void SetUp() override {
        PointModelTest::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, HardwareService_Initialize());
    }
    void TearDown() override {
        HardwareService_Dispose();
        Services_DisposeGlobal();
        PointModelTest::TearDown();
    }
    // Deleted tasks and removed timers are freed by the loop's next pass.
    uint32_t Blocks() {
        StateMachineWorker_Work(nullptr);
        Timers(1);
        NLog_FlushAll();
        g_LogLines.clear();
        g_LogLines.shrink_to_fit();
        g_ErrorLines.clear();
        g_ErrorLines.shrink_to_fit();
        WAllocator_Stats stats;
        WAllocator_GetStats(&stats);
        return stats.blocks;
    }
};

TEST_F(HardwareServiceTest, AFailedStartIsReportedAndARetryLeaksNothing) {
    EXPECT_EQ(1, HardwareService_Initialize());
    Service* service = nullptr;
    ASSERT_EQ(0, Services_Get(HardwareService_UUID, &service));
    EXPECT_STREQ("Hardware", service->name);
    EXPECT_EQ(1, service->enabled);

    // Every allocation of a start fails once, twice over: the first round lets the log and the
    // caches grow to their working size; a try that kept anything would leave the second round
    // above the first.
    int failures = 0;
    uint32_t level = 0;
    for (int round = 0; round < 2; round++) {
        for (int skip = 0; skip < 400; skip++) {
            WAllocator_FailAfter(skip);
            int r = HardwareService_Start();
            WAllocator_FailAfter(-1);
            if (r != 0) {
                failures++;
                EXPECT_EQ(nullptr, g_Hardware) << skip;
                // The registry's next try.
                ASSERT_EQ(0, HardwareService_Start()) << "after a start failing at allocation " << skip << ": " << r;
            }
            ASSERT_NE(nullptr, g_Hardware);
            ASSERT_EQ(0, HardwareService_Stop());
        }
        if (round == 0) level = Blocks();
    }
    EXPECT_EQ(level, Blocks());
    EXPECT_GT(failures, 0);
    ASSERT_EQ(0, HardwareService_Start());
    EXPECT_NE(nullptr, g_Hardware);
    EXPECT_NE(nullptr, g_HardwareService->master.task);
}

// The service record starts zeroed; neither a start that fails nor a stop closes descriptor 0,
// which the foreground program reads its keys from.
TEST_F(HardwareServiceTest, StartsAndStopsLeaveStandardInputOpen) {
    StandardInputGuard input;
    ASSERT_TRUE(input.Ready());
    WAllocator_FailAfter(0);
    EXPECT_NE(0, HardwareService_Start());
    WAllocator_FailAfter(-1);
    EXPECT_TRUE(input.Intact());
    ASSERT_EQ(0, HardwareService_Start());
    ASSERT_EQ(0, HardwareService_Stop());
    ASSERT_EQ(0, HardwareService_Stop());
    ASSERT_EQ(0, HardwareService_Start());
    ASSERT_EQ(0, HardwareService_Stop());
    EXPECT_TRUE(input.Intact());

    HardwareMaster zeroed{};
    HardwareMaster_Dispose(&zeroed);
    HardwareMaster_Dispose(&zeroed);
    EXPECT_TRUE(input.Intact());
}

}  // namespace
