// Libs/Varnel/I2C/APDS9960.cpp
#include "Libs/Varnel/I2C/APDS9960.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Libs/SystemTime.h"

namespace {

// Float into an unsigned 16-bit result; a negative, too large or NaN value is clamped, as the
// plain conversion of those is undefined.
uint16_t ToU16(float v) {
    if (!(v > 0)) return 0;
    if (v >= 65535.f) return 65535;
    return (uint16_t)v;
}

struct SpeedGuard {
    uint8_t saved = g_I2C_SpeedFast;
    SpeedGuard() { g_I2C_SpeedFast = 0; }
    ~SpeedGuard() { g_I2C_SpeedFast = saved; }
};

}  // namespace

void APDS9960_Initialize(APDS9960* s, uint8_t address) {
    memset(s, 0, sizeof *s);
    I2C_Initialize(&s->i2c);
    s->address = address;
}

void APDS9960_write(APDS9960* s, uint8_t reg, const uint8_t* bytes, int n) {
    if (!s->writeHandle) return;
    SpeedGuard slow;
    I2C_WriteBuffer(&s->i2c, s->address, reg, 1, bytes, n);
}

void APDS9960_read(APDS9960* s, uint8_t reg, uint8_t* buffer, int n) {
    if (!s->readHandle) return;
    SpeedGuard slow;
    I2C_ReadBuffer(&s->i2c, s->address, reg, 1, buffer, n);
}

uint8_t APDS9960_read8(APDS9960* s, uint8_t reg) {
    uint8_t b = 0;
    APDS9960_read(s, reg, &b, 1);
    return b;
}

uint16_t APDS9960_read16(APDS9960* s, uint8_t reg) {
    uint8_t b[2] = {};
    APDS9960_read(s, reg, b, 2);
    return (uint16_t)(b[0] << 8 | b[1]);
}

uint16_t APDS9960_read16R(APDS9960* s, uint8_t reg) {
    uint8_t b[2] = {};
    APDS9960_read(s, reg, b, 2);
    return (uint16_t)(b[1] << 8 | b[0]);
}

uint32_t APDS9960_read32(APDS9960* s, uint8_t reg) {
    uint8_t b[4] = {};
    APDS9960_read(s, reg, b, 4);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

void APDS9960_write8(APDS9960* s, uint8_t reg, uint8_t value) { APDS9960_write(s, reg, &value, 1); }

uint8_t APDS9960_enabled_get(const APDS9960* s) {
    const auto& e = s->enable;
    return (uint8_t)(e.GEN << 6 | e.PIEN << 5 | e.AIEN << 4 | e.WEN << 3 | e.PEN << 2 | e.AEN << 1 | e.PON);
}
uint8_t APDS9960_pers_get(const APDS9960* s) { return (uint8_t)(s->pers.PPERS << 4 | s->pers.APERS); }
uint8_t APDS9960_config1_get(const APDS9960* s) { return (uint8_t)(0x60 | s->config1.WLONG << 1); }
uint8_t APDS9960_ppulse_get(const APDS9960* s) { return (uint8_t)(s->ppulse.PPLEN << 6 | s->ppulse.PPULSE); }
uint8_t APDS9960_control_get(const APDS9960* s) {
    return (uint8_t)(s->control.LDRIVE << 6 | s->control.PGAIN << 2 | s->control.AGAIN);
}
uint8_t APDS9960_config2_get(const APDS9960* s) {
    return (uint8_t)(s->config2.PSIEN << 7 | s->config2.CPSIEN << 6 | s->config2.LED_BOOST << 4 | 1);
}
uint8_t APDS9960_config3_get(const APDS9960* s) {
    const auto& c = s->config3;
    return (uint8_t)(c.PCMP << 5 | c.SAI << 4 | c.PMASK_U << 3 | c.PMASK_D << 2 | c.PMASK_L << 1 | c.PMASK_R);
}
uint8_t APDS9960_gconf1_get(const APDS9960* s) {
    return (uint8_t)(s->gconf1.GFIFOTH << 6 | s->gconf1.GEXMSK << 2 | s->gconf1.GEXPERS);
}
uint8_t APDS9960_gconf2_get(const APDS9960* s) {
    return (uint8_t)(s->gconf2.GGAIN << 5 | s->gconf2.GLDRIVE << 3 | s->gconf2.GWTIME);
}
uint8_t APDS9960_gpulse_get(const APDS9960* s) { return (uint8_t)(s->gpulse.GPLEN << 6 | s->gpulse.GPULSE); }
uint8_t APDS9960_gconf3_get(const APDS9960* s) { return s->gconf3.GDIMS; }
uint8_t APDS9960_gconf4_get(const APDS9960* s) { return (uint8_t)(s->gconf4.GIEN << 1 | s->gconf4.GMODE); }

void APDS9960_status_set(APDS9960* s, uint8_t v) {
    auto& st = s->status;
    st.AVALID = v & 1, st.PVALID = v >> 1 & 1, st.GINT = v >> 2 & 1, st.AINT = v >> 4 & 1;
    st.PINT = v >> 5 & 1, st.PGSAT = v >> 6 & 1, st.CPSAT = v >> 7 & 1;
}
void APDS9960_gconf4_set(APDS9960* s, uint8_t v) { s->gconf4.GMODE = v & 1, s->gconf4.GIEN = v >> 1 & 1; }
void APDS9960_gstatus_set(APDS9960* s, uint8_t v) { s->gstatus.GVALID = v & 1, s->gstatus.GFOV = v >> 1 & 1; }

void APDS9960_setADCIntegrationTime(APDS9960* s, double ms) {
    double t = 256 - ms / 2.78;
    t = t == t ? std::clamp(t, 0.0, 255.0) : 255.0;
    APDS9960_write8(s, APDS9960_ATIME, (uint8_t)t);
}

float APDS9960_getADCIntegrationTime(APDS9960* s) {
    return (float)((256 - APDS9960_read8(s, APDS9960_ATIME)) * 2.78);
}

void APDS9960_setADCGain(APDS9960* s, uint8_t gain) {
    s->control.AGAIN = gain & 3;
    APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

uint8_t APDS9960_getADCGain(APDS9960* s) { return APDS9960_read8(s, APDS9960_CONTROL) & 0x03; }

void APDS9960_setProxGain(APDS9960* s, uint8_t gain) {
    s->control.PGAIN = gain & 3;
    APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

uint8_t APDS9960_getProxGain(APDS9960* s) { return (APDS9960_read8(s, APDS9960_CONTROL) & 0x0C) >> 2; }

void APDS9960_setLED(APDS9960* s, uint8_t drive, uint8_t boost) {
    s->config2.LED_BOOST = boost & 3;
    APDS9960_write8(s, APDS9960_CONFIG2, APDS9960_config2_get(s));
    s->control.LDRIVE = drive & 3;
    APDS9960_write8(s, APDS9960_CONTROL, APDS9960_control_get(s));
}

void APDS9960_setProxPulse(APDS9960* s, uint8_t length, int count) {
    count = std::clamp(count, 1, 64);
    s->ppulse.PPULSE = (uint8_t)(count - 1);
    s->ppulse.PPLEN = length & 3;
    APDS9960_write8(s, APDS9960_PPULSE, APDS9960_ppulse_get(s));
}

namespace {
void WriteEnable(APDS9960* s) { APDS9960_write8(s, APDS9960_ENABLE, APDS9960_enabled_get(s)); }
}  // namespace

void APDS9960_enable(APDS9960* s, int on) {
    s->enable.PON = on ? 1 : 0;
    WriteEnable(s);
}
void APDS9960_enableProximity(APDS9960* s, int on) {
    s->enable.PEN = on ? 1 : 0;
    WriteEnable(s);
}
void APDS9960_enableColor(APDS9960* s, int on) {
    s->enable.AEN = on ? 1 : 0;
    WriteEnable(s);
}
void APDS9960_enableGesture(APDS9960* s, int on) {
    if (!on) {
        s->gconf4.GMODE = 0;
        APDS9960_write8(s, APDS9960_GCONF4, APDS9960_gconf4_get(s));
    }
    s->enable.GEN = on ? 1 : 0;
    WriteEnable(s);
    APDS9960_resetCounts(s);
}
void APDS9960_enableProximityInterrupt(APDS9960* s) {
    s->enable.PIEN = 1;
    WriteEnable(s);
    APDS9960_clearInterrupt(s);
}
void APDS9960_disableProximityInterrupt(APDS9960* s) {
    s->enable.PIEN = 0;
    WriteEnable(s);
}
void APDS9960_enableColorInterrupt(APDS9960* s) {
    s->enable.AIEN = 1;
    WriteEnable(s);
}
void APDS9960_disableColorInterrupt(APDS9960* s) {
    s->enable.AIEN = 0;
    WriteEnable(s);
}

void APDS9960_clearInterrupt(APDS9960* s) { APDS9960_write(s, APDS9960_AICLEAR, nullptr, 0); }

void APDS9960_setProximityInterruptThreshold(APDS9960* s, uint8_t low, uint8_t high, uint8_t persistence) {
    APDS9960_write8(s, APDS9960_PILT, low);
    APDS9960_write8(s, APDS9960_PIHT, high);
    s->pers.PPERS = std::min<uint8_t>(persistence, 7);
    APDS9960_write8(s, APDS9960_PERS, APDS9960_pers_get(s));
}

void APDS9960_setIntLimits(APDS9960* s, uint16_t low, uint16_t high) {
    const uint8_t bytes[] = {(uint8_t)low, (uint8_t)(low >> 8), (uint8_t)high, (uint8_t)(high >> 8)};
    for (int i = 0; i < 4; i++) APDS9960_write8(s, (uint8_t)(APDS9960_AILTL + i), bytes[i]);
}

void APDS9960_setGestureDimensions(APDS9960* s, uint8_t dims) {
    s->gconf3.GDIMS = dims & 3;
    APDS9960_write8(s, APDS9960_GCONF3, APDS9960_gconf3_get(s));
}
void APDS9960_setGestureFIFOThreshold(APDS9960* s, uint8_t threshold) {
    s->gconf1.GFIFOTH = threshold & 3;
    APDS9960_write8(s, APDS9960_GCONF1, APDS9960_gconf1_get(s));
}
void APDS9960_setGestureGain(APDS9960* s, uint8_t gain) {
    s->gconf2.GGAIN = gain & 3;
    APDS9960_write8(s, APDS9960_GCONF2, APDS9960_gconf2_get(s));
}
void APDS9960_setGestureProximityThreshold(APDS9960* s, uint8_t threshold) {
    APDS9960_write8(s, APDS9960_GPENTH, threshold);
}
void APDS9960_setGestureOffset(APDS9960* s, uint8_t up, uint8_t down, uint8_t left, uint8_t right) {
    APDS9960_write8(s, APDS9960_GOFFSET_U, up);
    APDS9960_write8(s, APDS9960_GOFFSET_D, down);
    APDS9960_write8(s, APDS9960_GOFFSET_L, left);
    APDS9960_write8(s, APDS9960_GOFFSET_R, right);
}

uint8_t APDS9960_readProximity(APDS9960* s) { return APDS9960_read8(s, APDS9960_PDATA); }

int APDS9960_getProximityInterrupt(APDS9960* s) {
    APDS9960_status_set(s, APDS9960_read8(s, APDS9960_STATUS));
    return s->status.PINT;
}

int APDS9960_colorDataReady(APDS9960* s) {
    APDS9960_status_set(s, APDS9960_read8(s, APDS9960_STATUS));
    return s->status.AVALID;
}

int APDS9960_gestureValid(APDS9960* s) {
    APDS9960_gstatus_set(s, APDS9960_read8(s, APDS9960_GSTATUS));
    return s->gstatus.GVALID;
}

void APDS9960_getColorData(APDS9960* s, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c) {
    *c = APDS9960_read16R(s, APDS9960_CDATAL);
    *r = APDS9960_read16R(s, APDS9960_RDATAL);
    *g = APDS9960_read16R(s, APDS9960_GDATAL);
    *b = APDS9960_read16R(s, APDS9960_BDATAL);
}

void APDS9960_resetCounts(APDS9960* s) { s->upCount = s->downCount = s->leftCount = s->rightCount = 0; }

void APDS9960_Delay(uint32_t ms) {
    const uint64_t until = SystemMonotonicMS(nullptr) + ms;
    while (SystemMonotonicMS(nullptr) < until) {
    }
}

int APDS9960_readGesture(APDS9960* s) {
    uint64_t moved = SystemMonotonicMS(nullptr);
    for (;;) {
        if (!APDS9960_gestureValid(s)) return APDS9960_None;
        APDS9960_Delay(APDS9960_FIFO_WAIT_MS);
        uint8_t fifo[APDS9960_FIFO_BYTES] = {};
        // The level the sensor reports is not trusted to fit the buffer.
        const int level = std::min<int>(APDS9960_read8(s, APDS9960_GFLVL), APDS9960_FIFO_BYTES);
        if (level > 0) APDS9960_read(s, APDS9960_GFIFO_U, fifo, level);
        int d1 = fifo[0] - fifo[1], d2 = fifo[2] - fifo[3];
        if (abs(d1) < APDS9960_GESTURE_MIN) d1 = 0;
        if (abs(d2) < APDS9960_GESTURE_MIN) d2 = 0;
        int result = APDS9960_None;
        if (d1 < 0) {
            if (s->downCount) result = APDS9960_Up;
            else s->upCount++;
        } else if (d1 > 0) {
            if (s->upCount) result = APDS9960_Down;
            else s->downCount++;
        }
        if (d2 < 0) {
            if (s->rightCount) result = APDS9960_Left;
            else s->leftCount++;
        } else if (d2 > 0) {
            if (s->leftCount) result = APDS9960_Right;
            else s->rightCount++;
        }
        const uint64_t now = SystemMonotonicMS(nullptr);
        if (d1 || d2) moved = now;
        if (result != APDS9960_None || now - moved >= APDS9960_GESTURE_TIMEOUT_MS) {
            APDS9960_resetCounts(s);
            return result;
        }
    }
}

uint16_t APDS9960_calculateLux(float r, float g, float b) {
    return ToU16(-0.32466f * r + 1.57837f * g + -0.73191f * b);
}

uint16_t APDS9960_calculateColorTemperature(float r, float g, float b) {
    const float X = -0.14282f * r + 1.54924f * g + -0.95641f * b;
    const float Y = -0.32466f * r + 1.57837f * g + -0.73191f * b;
    const float Z = -0.68202f * r + 0.77073f * g + 0.56332f * b;
    const float x = X / (X + Y + Z), y = Y / (X + Y + Z);
    const float n = (x - 0.3320f) / (0.1858f - y);
    return ToU16(449.f * powf(n, 3) + 3525.f * powf(n, 2) + 6823.3f * n + 5520.33f);
}

int APDS9960_Begin(APDS9960* s, uint16_t integrationMs, uint8_t gain) {
    if (APDS9960_read8(s, APDS9960_ID) != APDS9960_ID_VALUE) return 1;
    APDS9960_resetCounts(s);
    APDS9960_setADCIntegrationTime(s, integrationMs);
    APDS9960_setADCGain(s, gain);
    APDS9960_enableGesture(s, 0);
    APDS9960_enableProximity(s, 0);
    APDS9960_enableColor(s, 0);
    APDS9960_disableColorInterrupt(s);
    APDS9960_disableProximityInterrupt(s);
    APDS9960_clearInterrupt(s);
    APDS9960_enable(s, 0);
    APDS9960_Delay(10);
    APDS9960_enable(s, 1);
    APDS9960_Delay(10);
    APDS9960_setGestureDimensions(s, 0);
    APDS9960_setGestureFIFOThreshold(s, 1);
    APDS9960_setGestureGain(s, 2);
    APDS9960_setGestureProximityThreshold(s, 50);
    APDS9960_setProxGain(s, 0);
    APDS9960_resetCounts(s);
    APDS9960_write8(s, APDS9960_GPULSE, 0xC9);
    return 0;
}
