#include "Libs/Linux/StatusLed.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/NLog/NLog.h"

static const char* kTag = "StatusLed";

namespace {
struct Channel {
    int gpio;
    int fd;               // -1 unavailable
    int32_t mode;
    int lastLevel;        // -1 not yet written
    uint8_t failureLogged;
};

struct Blinker {
    uint64_t nextToggle;
    int phase;
};

struct StatusLeds {
    Channel channel[StatusLed_CHANNELS];
    Blinker slow, fast;
    uint8_t initiated;
};
StatusLeds s_led;

void WriteLevel(Channel& c, int level)
{
    if (c.fd < 0) return;
    int r = SysfsGpio_Write(c.fd, level);
    if (r != 0 && !c.failureLogged) {
        c.failureLogged = 1;
        NLOG_ERR(kTag, "gpio%d: write failed (%d); further failures on this channel are silenced", c.gpio, r);
    }
    c.lastLevel = level;
}

void Tick(Blinker& b, uint64_t now, uint64_t period)
{
    if (now >= b.nextToggle) {
        b.phase ^= 1;
        b.nextToggle = now + period;
    }
}
}  // namespace

int32_t StatusLed_Initiate(int gpio0, int gpio1, int gpio2)
{
    const int numbers[StatusLed_CHANNELS] = {gpio0, gpio1, gpio2};
    int32_t first = 0;
    s_led = StatusLeds{};
    for (int i = 0; i < StatusLed_CHANNELS; i++) {
        Channel& c = s_led.channel[i];
        c = Channel{numbers[i], -1, StatusLed_Off, -1, 0};
        int r = SysfsGpio_Export(numbers[i], 1, 0);
        if (r == 0) {
            r = SysfsGpio_Open(numbers[i]);
            if (r >= 0) c.fd = r;
        }
        if (c.fd < 0) {
            // No GPIO lines at all was said once where the export found none.
            if (SysfsGpio_Present()) NLOG_ERR(kTag, "channel %d (gpio%d) unavailable: %d", i, numbers[i], r);
            if (first == 0) first = r;
        } else {
            WriteLevel(c, 0);
        }
    }
    s_led.initiated = 1;
    return first;
}

void StatusLed_Set(unsigned channel, int32_t mode)
{
    if (!s_led.initiated || channel >= StatusLed_CHANNELS) return;
    Channel& c = s_led.channel[channel];
    if (c.mode != mode) {
        c.mode = mode;
        c.lastLevel = -1;
    }
}

int32_t StatusLed_GetMode(unsigned channel)
{
    return channel < StatusLed_CHANNELS ? s_led.channel[channel].mode : -1;
}

void StatusLed_Work(uint64_t now)
{
    if (!s_led.initiated) return;
    Tick(s_led.slow, now, 500);
    Tick(s_led.fast, now, 100);
    for (Channel& c : s_led.channel) {
        int level = c.mode == StatusLed_On         ? 1
                    : c.mode == StatusLed_Blink500 ? s_led.slow.phase
                    : c.mode == StatusLed_Blink100 ? s_led.fast.phase
                                                   : 0;
        if (level != c.lastLevel) WriteLevel(c, level);
    }
}

void StatusLed_Dispose()
{
    if (!s_led.initiated) return;
    for (Channel& c : s_led.channel) {
        if (c.fd >= 0) {
            SysfsGpio_Write(c.fd, 0);
            SysfsGpio_Close(c.fd);
        }
        c.fd = -1;
        c.mode = StatusLed_Off;
        c.lastLevel = -1;
    }
    s_led.initiated = 0;
}
