// Libs/Varnel/I2C/APDS9960.h
// Driver of the APDS9960 proximity, ambient-light, colour and gesture sensor on the software I2C
// master. Register shadows are kept as bit fields and packed by the datasheet's layout. Nothing
// in the controller creates one; its bus handles stay null, which skips every transfer.
#pragma once
#include <cstdint>

#include "Libs/Varnel/I2C/I2C.h"

enum {
    APDS9960_ADDRESS = 0x72,  // 8-bit form of 0x39
    APDS9960_ID_VALUE = 0xAB,
    APDS9960_GESTURE_MIN = 14,          // differences below this are no movement
    APDS9960_GESTURE_TIMEOUT_MS = 300,
    APDS9960_FIFO_WAIT_MS = 30,
    APDS9960_FIFO_BYTES = 128,          // 32 datasets of four bytes
};

enum APDS9960_Register : uint8_t {
    APDS9960_ENABLE = 0x80, APDS9960_ATIME = 0x81, APDS9960_WTIME = 0x83, APDS9960_AILTL = 0x84,
    APDS9960_PILT = 0x89, APDS9960_PIHT = 0x8B, APDS9960_PERS = 0x8C, APDS9960_CONFIG1 = 0x8D,
    APDS9960_PPULSE = 0x8E, APDS9960_CONTROL = 0x8F, APDS9960_CONFIG2 = 0x90, APDS9960_ID = 0x92,
    APDS9960_STATUS = 0x93, APDS9960_CDATAL = 0x94, APDS9960_RDATAL = 0x96, APDS9960_GDATAL = 0x98,
    APDS9960_BDATAL = 0x9A, APDS9960_PDATA = 0x9C, APDS9960_CONFIG3 = 0x9F, APDS9960_GPENTH = 0xA0,
    APDS9960_GCONF1 = 0xA2, APDS9960_GCONF2 = 0xA3, APDS9960_GOFFSET_U = 0xA4, APDS9960_GOFFSET_D = 0xA5,
    APDS9960_GPULSE = 0xA6, APDS9960_GOFFSET_L = 0xA7, APDS9960_GOFFSET_R = 0xA9, APDS9960_GCONF3 = 0xAA,
    APDS9960_GCONF4 = 0xAB, APDS9960_GFLVL = 0xAE, APDS9960_GSTATUS = 0xAF, APDS9960_AICLEAR = 0xE7,
    APDS9960_GFIFO_U = 0xFC,
};

enum APDS9960_Gesture { APDS9960_None = 0, APDS9960_Up = 1, APDS9960_Down = 2, APDS9960_Left = 3, APDS9960_Right = 4 };

struct APDS9960 {
    I2C i2c;
    void* writeHandle;  // null: writes do nothing
    void* readHandle;   // null: reads do nothing
    uint8_t address;
    uint8_t upCount, downCount, leftCount, rightCount;
    struct { uint8_t PON : 1, AEN : 1, PEN : 1, WEN : 1, AIEN : 1, PIEN : 1, GEN : 1; } enable;
    struct { uint8_t APERS : 4, PPERS : 4; } pers;
    struct { uint8_t WLONG : 1; } config1;
    struct { uint8_t PPULSE : 6, PPLEN : 2; } ppulse;
    struct { uint8_t AGAIN : 2, PGAIN : 2, LDRIVE : 2; } control;
    struct { uint8_t CPSIEN : 1, PSIEN : 1, LED_BOOST : 2; } config2;
    struct { uint8_t AVALID : 1, PVALID : 1, GINT : 1, AINT : 1, PINT : 1, PGSAT : 1, CPSAT : 1; } status;
    struct { uint8_t PMASK_R : 1, PMASK_L : 1, PMASK_D : 1, PMASK_U : 1, SAI : 1, PCMP : 1; } config3;
    struct { uint8_t GEXPERS : 2, GEXMSK : 4, GFIFOTH : 2; } gconf1;
    struct { uint8_t GWTIME : 3, GLDRIVE : 2, GGAIN : 2; } gconf2;
    struct { uint8_t GPULSE : 6, GPLEN : 2; } gpulse;
    struct { uint8_t GDIMS : 2; } gconf3;
    struct { uint8_t GMODE : 1, GIEN : 1; } gconf4;
    struct { uint8_t GVALID : 1, GFOV : 1; } gstatus;
};

void APDS9960_Initialize(APDS9960* s, uint8_t address);
int  APDS9960_Begin(APDS9960* s, uint16_t integrationMs, uint8_t gain);  // 0, 1 the ID is not the sensor's

// Register packing.
uint8_t APDS9960_enabled_get(const APDS9960* s);
uint8_t APDS9960_pers_get(const APDS9960* s);
uint8_t APDS9960_config1_get(const APDS9960* s);
uint8_t APDS9960_ppulse_get(const APDS9960* s);
uint8_t APDS9960_control_get(const APDS9960* s);
uint8_t APDS9960_config2_get(const APDS9960* s);
uint8_t APDS9960_config3_get(const APDS9960* s);
uint8_t APDS9960_gconf1_get(const APDS9960* s);
uint8_t APDS9960_gconf2_get(const APDS9960* s);
uint8_t APDS9960_gpulse_get(const APDS9960* s);
uint8_t APDS9960_gconf3_get(const APDS9960* s);
uint8_t APDS9960_gconf4_get(const APDS9960* s);
void APDS9960_status_set(APDS9960* s, uint8_t value);
void APDS9960_gconf4_set(APDS9960* s, uint8_t value);
void APDS9960_gstatus_set(APDS9960* s, uint8_t value);

void  APDS9960_setADCIntegrationTime(APDS9960* s, double ms);  // ATIME clamped to 0..255
float APDS9960_getADCIntegrationTime(APDS9960* s);
void  APDS9960_setADCGain(APDS9960* s, uint8_t gain);
uint8_t APDS9960_getADCGain(APDS9960* s);
void  APDS9960_setProxGain(APDS9960* s, uint8_t gain);
uint8_t APDS9960_getProxGain(APDS9960* s);  // 0..3, as setProxGain takes it
void  APDS9960_setLED(APDS9960* s, uint8_t drive, uint8_t boost);
void  APDS9960_setProxPulse(APDS9960* s, uint8_t length, int count);  // count clamped to 1..64

void APDS9960_enable(APDS9960* s, int on);
void APDS9960_enableProximity(APDS9960* s, int on);
void APDS9960_enableColor(APDS9960* s, int on);
void APDS9960_enableGesture(APDS9960* s, int on);
void APDS9960_enableProximityInterrupt(APDS9960* s);
void APDS9960_disableProximityInterrupt(APDS9960* s);
void APDS9960_enableColorInterrupt(APDS9960* s);
void APDS9960_disableColorInterrupt(APDS9960* s);
void APDS9960_clearInterrupt(APDS9960* s);
void APDS9960_setProximityInterruptThreshold(APDS9960* s, uint8_t low, uint8_t high, uint8_t persistence);
void APDS9960_setIntLimits(APDS9960* s, uint16_t low, uint16_t high);
void APDS9960_setGestureDimensions(APDS9960* s, uint8_t dims);
void APDS9960_setGestureFIFOThreshold(APDS9960* s, uint8_t threshold);
void APDS9960_setGestureGain(APDS9960* s, uint8_t gain);
void APDS9960_setGestureProximityThreshold(APDS9960* s, uint8_t threshold);
void APDS9960_setGestureOffset(APDS9960* s, uint8_t up, uint8_t down, uint8_t left, uint8_t right);

uint8_t APDS9960_readProximity(APDS9960* s);
int  APDS9960_getProximityInterrupt(APDS9960* s);
int  APDS9960_colorDataReady(APDS9960* s);
int  APDS9960_gestureValid(APDS9960* s);
void APDS9960_getColorData(APDS9960* s, uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* c);
int  APDS9960_readGesture(APDS9960* s);  // APDS9960_Gesture
uint16_t APDS9960_calculateLux(float r, float g, float b);
uint16_t APDS9960_calculateColorTemperature(float r, float g, float b);
void APDS9960_resetCounts(APDS9960* s);
void APDS9960_Delay(uint32_t ms);

// Register access; reads leave the caller's buffer as it was when the read handle is null.
void     APDS9960_write(APDS9960* s, uint8_t reg, const uint8_t* bytes, int n);
void     APDS9960_read(APDS9960* s, uint8_t reg, uint8_t* buffer, int n);
uint8_t  APDS9960_read8(APDS9960* s, uint8_t reg);
uint16_t APDS9960_read16(APDS9960* s, uint8_t reg);   // first byte high
uint16_t APDS9960_read16R(APDS9960* s, uint8_t reg);  // first byte low
uint32_t APDS9960_read32(APDS9960* s, uint8_t reg);
void     APDS9960_write8(APDS9960* s, uint8_t reg, uint8_t value);
