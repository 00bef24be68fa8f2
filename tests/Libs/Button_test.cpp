#include "Libs/Button.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/FakeGpio.h"

namespace {
std::vector<int> g_series;

void Listener(void* ctx, int32_t presses, uint64_t firstPressMs)
{
    (void)firstPressMs;
    *(int*)ctx += 1;
    g_series.push_back(presses);
}

struct ButtonFixture : ::testing::Test {
    TempRoot root;
    FakeGpio gpio{root};
    Button button;
    uint64_t now = 1000;
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            now += 10;
            Button_Work(&button, now);
        }
    }
    void Press(uint64_t holdMs)
    {
        gpio.SetValue(24, 1);
        Run(holdMs);
        gpio.SetValue(24, 0);
        Run(100);
    }
};
}  // namespace

TEST_F(ButtonFixture, CountsASeriesAndReportsItAfterTheQuietTime)
{
    g_series.clear();
    gpio.AddLine(24);
    ASSERT_EQ(0, Button_InitiateLinux(&button, 24, 500, 1));
    EXPECT_EQ("in", gpio.Read(24, "direction"));
    EXPECT_EQ("1", gpio.Read(24, "active_low"));
    int heard = 0;
    EXPECT_EQ(-1, Button_Attach(&button, nullptr, nullptr));
    ASSERT_EQ(0, Button_Attach(&button, Listener, &heard));
    for (int i = 0; i < 5; i++) Press(200);
    EXPECT_EQ(0, heard);
    Run(600);
    EXPECT_EQ((std::vector<int>{5}), g_series);
    // A glitch shorter than the debounce time is no press.
    gpio.SetValue(24, 1);
    Run(30);
    gpio.SetValue(24, 0);
    Run(1000);
    EXPECT_EQ(1, heard);
    Button_Detach(&button, Listener, &heard);
    Press(200);
    Run(600);
    EXPECT_EQ(1, heard);
    Button_Dispose(&button);
}

TEST_F(ButtonFixture, MissingLineGivesAButtonThatNeverFires)
{
    EXPECT_EQ(-1, Button_InitiateLinux(&button, 7, 500, 1));
    int heard = 0;
    Button_Attach(&button, Listener, &heard);
    Run(1000);
    EXPECT_EQ(0, heard);
    Button_Dispose(&button);
}

TEST_F(ButtonFixture, PassesFasterThanTheSampleTimeReadTheLineOncePerSampleAndCountTheSame)
{
    g_series.clear();
    gpio.AddLine(24);
    ASSERT_EQ(0, Button_InitiateLinux(&button, 24, 500, 1));
    int heard = 0;
    ASSERT_EQ(0, Button_Attach(&button, Listener, &heard));
    Button_Work(&button, ++now);
    // A change right after a read is seen only once the sample time is up.
    gpio.SetValue(24, 1);
    for (int i = 1; i < Button_SAMPLE_MS; i++) {
        Button_Work(&button, ++now);
        EXPECT_EQ(0, button.rawLevel);
    }
    Button_Work(&button, ++now);
    EXPECT_EQ(1, button.rawLevel);
    gpio.SetValue(24, 0);
    // The loop's passes come every millisecond; three presses of 150 ms are one series of three.
    auto passes = [&](uint64_t ms) {
        for (uint64_t t = 0; t < ms; t++) Button_Work(&button, ++now);
    };
    passes(150);
    for (int i = 0; i < 3; i++) {
        gpio.SetValue(24, 1);
        passes(150);
        gpio.SetValue(24, 0);
        passes(150);
    }
    passes(600);
    EXPECT_EQ(1, heard);
    EXPECT_EQ((std::vector<int>{3}), g_series);
    Button_Dispose(&button);
}
