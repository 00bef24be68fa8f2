#include "TuloCore.h"

#include "Libs/SystemTime.h"
#include "TuloController.h"
#include "support/TestSupport.h"

namespace {

class TuloCoreTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, TuloController_Init());
    }
    void TearDown() override
    {
        TuloController_Dispose();
        DrivenClockTest::TearDown();
    }
    TempRoot root_;
};

TEST_F(TuloCoreTest, RestartFlagOnceTheDeadlineHasPassed)
{
    EXPECT_EQ(0, TuloController_DaemonWork());
    TuloCore_Reboot(4000, TuloCoreRebootReason_SoftwareUpdate);
    TuloCore_Reboot(3000, TuloCoreRebootReason_NetworkSet);  // the later call wins
    EXPECT_EQ(TuloCoreRebootReason_NetworkSet, g_TuloCore.restartReason);
    SystemClock_Advance(2999);
    EXPECT_EQ(0, TuloController_DaemonWork());
    EXPECT_EQ(0, g_TuloCore.restartFlag);
    SystemClock_Advance(1);
    EXPECT_EQ(kMonoStart + 3000, TuloCore_Work());
    EXPECT_EQ(1, g_TuloCore.restartFlag);
    EXPECT_EQ(2, TuloController_DaemonWork());
}

TEST_F(TuloCoreTest, RebootWithoutDelayRestartsOnTheNextPass)
{
    TuloCore_Reboot(0, TuloCoreRebootReason_SoftwareUpdate);
    EXPECT_EQ(2, TuloController_DaemonWork());
}

}  // namespace
