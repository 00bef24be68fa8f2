#include "Libs/Linux/StatusLed.h"

#include <gtest/gtest.h>

#include "support/FakeGpio.h"

TEST(StatusLed, ModesBlinkInStepWithTheModuleBlinkers)
{
    TempRoot root;
    FakeGpio gpio(root);
    for (int n : {22, 18}) gpio.AddLine(n);  // gpio 23 is missing: that channel is skipped
    EXPECT_LT(StatusLed_Initiate(22, 18, 23), 0);
    EXPECT_EQ("out", gpio.Read(22, "direction"));
    StatusLed_Set(0, StatusLed_On);
    StatusLed_Work(1000);
    EXPECT_EQ(1, gpio.Value(22));

    // A channel switched to blinking later blinks with the module's phase, not its own start.
    StatusLed_Set(0, StatusLed_Blink500);
    StatusLed_Work(1100);
    int first = gpio.Value(22);
    StatusLed_Set(1, StatusLed_Blink500);
    StatusLed_Work(1200);
    EXPECT_EQ(first, gpio.Value(18));
    StatusLed_Work(1500);
    EXPECT_NE(first, gpio.Value(22));
    EXPECT_EQ(gpio.Value(22), gpio.Value(18));

    // Setting the same mode again does not rewrite the level; a new mode is written even when
    // its level is the one already shown.
    WriteFileText(root.file("sys/class/gpio/gpio18/value"), "x");
    StatusLed_Set(1, StatusLed_Blink500);
    StatusLed_Work(1600);
    EXPECT_EQ("x", gpio.Read(18, "value"));
    StatusLed_Set(1, gpio.Value(22) ? StatusLed_On : StatusLed_Off);
    StatusLed_Work(1700);
    EXPECT_NE("x", gpio.Read(18, "value"));
    StatusLed_Set(3, StatusLed_On);          // no such channel: ignored
    EXPECT_EQ(-1, StatusLed_GetMode(3));
    StatusLed_Dispose();
    EXPECT_EQ(0, gpio.Value(22));
    EXPECT_EQ(StatusLed_Off, StatusLed_GetMode(0));
}
