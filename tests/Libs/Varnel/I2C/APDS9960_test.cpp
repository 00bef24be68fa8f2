// The software I2C master and the APDS9960 driver against a register-level fake of the sensor
// that answers on the master's line, bit by bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <vector>

#include "Libs/Varnel/I2C/APDS9960.h"
#include "Libs/Varnel/I2C/I2C.h"

namespace {

// A device on the line: it follows start, restart, stop and every clock, takes the master's
// bits and answers in the acknowledge and read slots. Registers auto-increment; reads from
// GFIFO_U take from the FIFO.
struct FakeSensor {
    uint8_t address = APDS9960_ADDRESS;
    uint8_t regs[256] = {};
    std::deque<uint8_t> fifo;
    std::vector<std::vector<uint8_t>> writes;  // register then data of each write transfer
    int clears = 0;                            // writes to AICLEAR
    int transfers = 0;
    int fifoRead = 0, maxFifoRead = 0;  // FIFO bytes of the current transfer, and the most in one
    bool present = true;

    // bus state
    enum Phase { Idle, Address, AddressAck, WriteByte, WriteAck, ReadByte, ReadAck, Ignore } phase = Idle;
    int bit = 0;
    uint8_t shift = 0, reg = 0;
    bool haveReg = false;
    std::vector<uint8_t> current;

    uint8_t Next() {
        if (reg == APDS9960_GFIFO_U) {
            maxFifoRead = std::max(maxFifoRead, ++fifoRead);
            uint8_t b = fifo.empty() ? 0 : fifo.front();
            if (!fifo.empty()) fifo.pop_front();
            regs[APDS9960_GFLVL] = (uint8_t)fifo.size();
            if (fifo.empty()) regs[APDS9960_GSTATUS] &= 0xFE;
            return b;
        }
        return regs[reg++];
    }
    void EndWrite() {
        if (!current.empty()) {
            writes.push_back(current);
            if (current.size() == 1 && current[0] == APDS9960_AICLEAR) clears++;
        }
        current.clear();
    }
    void Event(int e) {
        int& line = g_JQ_PlaceHolder_Value_INT;
        switch (e) {
        case I2C_Line_Start:
        case I2C_Line_Restart:
            if (e == I2C_Line_Start) EndWrite(), haveReg = false, transfers++, fifoRead = 0;
            phase = Address, bit = 0, shift = 0;
            return;
        case I2C_Line_Stop: EndWrite(), phase = Idle; return;
        default: break;
        }
        switch (phase) {
        case Address:
        case WriteByte:
            shift = (uint8_t)(shift << 1 | (line & 1));
            if (++bit < 8) return;
            bit = 0;
            if (phase == Address) {
                if (!present || (shift & 0xFE) != address) { phase = Ignore; return; }
                phase = AddressAck;
                reading = shift & 1;
                return;
            }
            if (!haveReg) reg = shift, haveReg = true, current.push_back(shift);
            else regs[reg++] = shift, current.push_back(shift);
            phase = WriteAck;
            return;
        case AddressAck:
        case WriteAck:
            line = 0;
            phase = reading ? ReadByte : WriteByte;
            if (reading) out = Next();
            return;
        case ReadByte:
            line = (out >> (7 - bit)) & 1;
            if (++bit == 8) bit = 0, phase = ReadAck;
            return;
        case ReadAck:
            if (line == 0) out = Next(), phase = ReadByte;
            else phase = Ignore;
            return;
        default: return;
        }
    }
    bool reading = false;
    uint8_t out = 0;
};

FakeSensor* g_fake = nullptr;
void Hook(int event) { g_fake->Event(event); }

class SensorTest : public ::testing::Test {
protected:
    FakeSensor fake;
    APDS9960 s{};
    void SetUp() override {
        g_fake = &fake;
        g_I2C_LineHook = Hook;
        fake.regs[APDS9960_ID] = APDS9960_ID_VALUE;
        APDS9960_Initialize(&s, APDS9960_ADDRESS);
        s.writeHandle = s.readHandle = &s.i2c;
    }
    void TearDown() override {
        g_I2C_LineHook = nullptr;
        g_fake = nullptr;
    }
};

TEST_F(SensorTest, MasterResultsNameTheByteThatWasRefused) {
    I2C bus;
    I2C_Initialize(&bus);
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(0, I2C_WriteBuffer(&bus, APDS9960_ADDRESS, 0x84, 1, data, 2));
    EXPECT_EQ(1, fake.regs[0x84]);
    EXPECT_EQ(2, fake.regs[0x85]);
    EXPECT_EQ(1, I2C_Write(&bus, 0x40, data, 2)) << "nobody at 0x40";
    uint8_t buffer[2] = {0xEE, 0xEE};
    EXPECT_EQ(0, I2C_ReadFromReg(&bus, APDS9960_ADDRESS, 0x84, buffer, 2));
    EXPECT_EQ(1, buffer[0]);
    EXPECT_EQ(2, buffer[1]);
    EXPECT_EQ(0, I2C_BeginTransmission(&bus, APDS9960_ADDRESS, 0));
    EXPECT_EQ(2, I2C_BeginTransmission(&bus, APDS9960_ADDRESS, 0));
    EXPECT_EQ(0, I2C_EndTransmission(&bus));
    fake.present = false;
    EXPECT_EQ(1, I2C_ReadBuffer(&bus, APDS9960_ADDRESS, 0x84, 1, buffer, 1));
    EXPECT_EQ(1, I2C_BeginTransmission(&bus, APDS9960_ADDRESS, 0));
    EXPECT_EQ(0, bus.inTransmission);
}

TEST_F(SensorTest, BeginChecksTheIdAndConfigures) {
    ASSERT_EQ(0, APDS9960_Begin(&s, 10, 1));
    EXPECT_EQ(252, fake.regs[APDS9960_ATIME]) << "256 - 10 / 2.78";
    EXPECT_EQ(0x01, fake.regs[APDS9960_ENABLE]) << "powered, nothing else on";
    EXPECT_EQ(0x01, fake.regs[APDS9960_CONTROL] & 0x03);
    EXPECT_EQ(50, fake.regs[APDS9960_GPENTH]);
    EXPECT_EQ(2 << 5, fake.regs[APDS9960_GCONF2] & 0x60);
    EXPECT_EQ(1 << 6, fake.regs[APDS9960_GCONF1] & 0xC0);
    EXPECT_EQ(0xC9, fake.regs[APDS9960_GPULSE]);
    EXPECT_EQ(1, fake.clears);
    fake.regs[APDS9960_ID] = 0xA8;
    EXPECT_EQ(1, APDS9960_Begin(&s, 10, 1));
}

TEST_F(SensorTest, NullHandlesSkipEveryTransfer) {
    s.writeHandle = s.readHandle = nullptr;
    EXPECT_EQ(1, APDS9960_Begin(&s, 10, 1));
    APDS9960_write8(&s, APDS9960_PILT, 7);
    EXPECT_EQ(0, fake.transfers);
    uint8_t b = 0x5A;
    APDS9960_read(&s, APDS9960_PDATA, &b, 1);
    EXPECT_EQ(0x5A, b) << "the caller's buffer as it was";
}

TEST_F(SensorTest, RegisterFieldsAndClamps) {
    struct Pulse { int count; uint8_t field; };
    for (const Pulse& p : {Pulse{0, 0}, Pulse{1, 0}, Pulse{64, 63}, Pulse{100, 63}}) {
        APDS9960_setProxPulse(&s, 2, p.count);
        EXPECT_EQ((2 << 6) | p.field, fake.regs[APDS9960_PPULSE]) << p.count;
    }
    APDS9960_setADCIntegrationTime(&s, 1000);
    EXPECT_EQ(0, fake.regs[APDS9960_ATIME]);
    APDS9960_setADCIntegrationTime(&s, -5);
    EXPECT_EQ(255, fake.regs[APDS9960_ATIME]);
    APDS9960_setADCIntegrationTime(&s, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(255, fake.regs[APDS9960_ATIME]);
    APDS9960_setProxGain(&s, 3);
    APDS9960_setADCGain(&s, 2);
    APDS9960_setLED(&s, 1, 3);
    EXPECT_EQ(0x4E, fake.regs[APDS9960_CONTROL]);
    EXPECT_EQ(3, APDS9960_getProxGain(&s));
    EXPECT_EQ(2, APDS9960_getADCGain(&s));
    EXPECT_EQ(3 << 4, fake.regs[APDS9960_CONFIG2] & 0x30);
    APDS9960_setProximityInterruptThreshold(&s, 10, 200, 9);
    EXPECT_EQ(10, fake.regs[APDS9960_PILT]);
    EXPECT_EQ(200, fake.regs[APDS9960_PIHT]);
    EXPECT_EQ(7 << 4, fake.regs[APDS9960_PERS]);
    APDS9960_setIntLimits(&s, 0x1234, 0xABCD);
    EXPECT_EQ((std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}),
              std::vector<uint8_t>(fake.regs + 0x84, fake.regs + 0x88));
    APDS9960_enableProximityInterrupt(&s);
    EXPECT_EQ(0x20, fake.regs[APDS9960_ENABLE] & 0x20);
    EXPECT_EQ(1, fake.clears);
    fake.regs[APDS9960_GCONF4] = 1;
    APDS9960_enableGesture(&s, 0);
    EXPECT_EQ(0, fake.regs[APDS9960_GCONF4] & 1) << "GMODE off with the gesture";
}

TEST_F(SensorTest, ProximityAndColour) {
    fake.regs[APDS9960_PDATA] = 77;
    EXPECT_EQ(77, APDS9960_readProximity(&s));
    fake.regs[APDS9960_STATUS] = 0x21;
    EXPECT_EQ(1, APDS9960_getProximityInterrupt(&s));
    EXPECT_EQ(1, APDS9960_colorDataReady(&s));
    const uint8_t colour[] = {0x10, 0x01, 0x20, 0x02, 0x30, 0x03, 0x40, 0x04};  // clear, red, green, blue
    memcpy(fake.regs + APDS9960_CDATAL, colour, sizeof colour);
    uint16_t r, g, b, c;
    APDS9960_getColorData(&s, &r, &g, &b, &c);
    EXPECT_EQ(0x0110, c);
    EXPECT_EQ(0x0220, r);
    EXPECT_EQ(0x0330, g);
    EXPECT_EQ(0x0440, b);
    EXPECT_EQ(0x0110, APDS9960_read16R(&s, APDS9960_CDATAL));
    EXPECT_EQ(0x1001, APDS9960_read16(&s, APDS9960_CDATAL));
}

TEST_F(SensorTest, LightConversionsClampWhatTheyCannotRepresent) {
    EXPECT_EQ((uint16_t)(-0.32466f * 100 + 1.57837f * 200 - 0.73191f * 50), APDS9960_calculateLux(100, 200, 50));
    EXPECT_EQ(0, APDS9960_calculateLux(1000, 0, 1000)) << "negative Y";
    EXPECT_EQ(65535, APDS9960_calculateLux(0, 60000, 0));
    EXPECT_EQ(0, APDS9960_calculateColorTemperature(0, 0, 0)) << "0 / 0";
    const uint16_t cct = APDS9960_calculateColorTemperature(1000, 1000, 1000);
    EXPECT_GT(cct, 1000);
    EXPECT_LT(cct, 20000);
}

TEST_F(SensorTest, GestureNeedsMovementBothWaysAndStaysInItsBuffer) {
    // Up ahead of down, then down ahead of up: the second difference completes the gesture the
    // first one counted.
    fake.regs[APDS9960_GSTATUS] = 1;
    fake.fifo = {200, 20, 0, 0, 20, 200, 0, 0};
    fake.regs[APDS9960_GFLVL] = 4;
    EXPECT_EQ(APDS9960_Up, APDS9960_readGesture(&s));
    EXPECT_EQ(0, s.upCount + s.downCount) << "counters restart after a result";
    // A level far beyond the buffer reads only what fits.
    fake.regs[APDS9960_GSTATUS] = 1;
    fake.fifo.assign(300, 0);
    fake.fifo[2] = 0, fake.fifo[3] = 100;
    fake.regs[APDS9960_GFLVL] = 255;
    EXPECT_EQ(APDS9960_None, APDS9960_readGesture(&s));
    EXPECT_EQ(APDS9960_FIFO_BYTES, fake.maxFifoRead);
    EXPECT_EQ(1, s.leftCount) << "left seen, right still due";
    fake.regs[APDS9960_GSTATUS] = 0;
    EXPECT_EQ(APDS9960_None, APDS9960_readGesture(&s)) << "nothing valid: no read";
}

}  // namespace
