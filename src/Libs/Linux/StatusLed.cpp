#include "Libs/Linux/StatusLed.h"

#include "Libs/Linux/Gpio.h"
#include "Libs/NLog/NLog.h"

namespace {
struct StatusLeds {
    uint8_t initialised;
    Gpio channel[StatusLed_CHANNELS];
    int32_t mode[StatusLed_CHANNELS];
    int8_t written[StatusLed_CHANNELS];  // level last written, -1 unknown
    uint8_t slowPhase, fastPhase;
    uint64_t slowNext, fastNext;
};
StatusLeds s_led;
}  // namespace

int32_t StatusLed_Initiate(int32_t gpio0, int32_t gpio1, int32_t gpio2)
{
    const int32_t numbers[StatusLed_CHANNELS] = {gpio0, gpio1, gpio2};
    int32_t first = 0;
    s_led = StatusLeds{};
    for (int i = 0; i < StatusLed_CHANNELS; i++) {
        int32_t r = Gpio_Open(&s_led.channel[i], numbers[i], 1, 0);
        if (r != 0) {
            NLOG_WRN("StatusLed", "channel %d (gpio%d) unavailable: %d", i, numbers[i], r);
            if (i == 0) first = r;
        } else {
            Gpio_Write(&s_led.channel[i], 0);
        }
        s_led.mode[i] = StatusLed_Off;
        s_led.written[i] = 0;
    }
    s_led.initialised = 1;
    return first;
}

void StatusLed_Set(unsigned channel, int32_t mode)
{
    if (!s_led.initialised || channel >= StatusLed_CHANNELS) return;
    s_led.mode[channel] = mode;
}

int32_t StatusLed_GetMode(unsigned channel)
{
    return channel < StatusLed_CHANNELS ? s_led.mode[channel] : -1;
}

void StatusLed_Work(uint64_t now)
{
    if (!s_led.initialised) return;
    if (now >= s_led.slowNext) {
        s_led.slowPhase ^= 1;
        s_led.slowNext = now + 500;
    }
    if (now >= s_led.fastNext) {
        s_led.fastPhase ^= 1;
        s_led.fastNext = now + 100;
    }
    for (int i = 0; i < StatusLed_CHANNELS; i++) {
        int8_t level;
        switch (s_led.mode[i]) {
        case StatusLed_On: level = 1; break;
        case StatusLed_BlinkSlow: level = (int8_t)s_led.slowPhase; break;
        case StatusLed_BlinkFast: level = (int8_t)s_led.fastPhase; break;
        default: level = 0; break;
        }
        if (level != s_led.written[i] && Gpio_Write(&s_led.channel[i], (uint8_t)level) == 0) s_led.written[i] = level;
    }
}

void StatusLed_Dispose()
{
    if (!s_led.initialised) return;
    for (int i = 0; i < StatusLed_CHANNELS; i++) {
        Gpio_Write(&s_led.channel[i], 0);
        Gpio_Close(&s_led.channel[i]);
        s_led.mode[i] = StatusLed_Off;
    }
    s_led.initialised = 0;
}
