// Libs/Linux/StatusLed.h
// The unit's three status LEDs on sysfs GPIO outputs: off, on, or blinking in step with one of
// two module-wide blinkers (500 ms and 100 ms phases). Channel 0 is the red LED.
#pragma once
#include <cstdint>

enum StatusLed_Mode { StatusLed_Off = 0, StatusLed_On = 1, StatusLed_Blink500 = 2, StatusLed_Blink100 = 3 };
enum { StatusLed_CHANNELS = 3 };

// 0, or the first channel's error (a negative errno); an unusable channel is logged and
// skipped, the others work.
int32_t StatusLed_Initiate(int gpio0, int gpio1, int gpio2);
void    StatusLed_Set(unsigned channel, int32_t mode);  // ignored before Initiate or for channel >= 3
int32_t StatusLed_GetMode(unsigned channel);            // the mode; -1 for no such channel
void    StatusLed_Work(uint64_t now);
void    StatusLed_Dispose();                            // every LED off and closed
