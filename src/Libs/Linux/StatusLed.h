// Libs/Linux/StatusLed.h
// The unit's three status LEDs on sysfs GPIO outputs: off, on, or blinking with a 500 ms or a
// 100 ms phase. Channel 0 is the red LED.
#pragma once
#include <cstdint>

enum StatusLed_Mode { StatusLed_Off = 0, StatusLed_On = 1, StatusLed_BlinkSlow = 2, StatusLed_BlinkFast = 3 };
enum { StatusLed_CHANNELS = 3 };

// 0, or the first channel's error (a negative value); a channel that cannot be opened is
// logged and skipped.
int32_t StatusLed_Initiate(int32_t gpio0, int32_t gpio1, int32_t gpio2);
void    StatusLed_Set(unsigned channel, int32_t mode);  // ignored before Initiate or for channel >= 3
int32_t StatusLed_GetMode(unsigned channel);            // the mode, -1 for no such channel
void    StatusLed_Work(uint64_t now);
void    StatusLed_Dispose();
