// Libs/Varnel/I2C/I2C.cpp
#include "Libs/Varnel/I2C/I2C.h"

namespace {

void NoBus() {}

void Line(int event) {
    if (g_I2C_LineHook) g_I2C_LineHook(event);
}

void Hook() {
    if (g_JQ_PlaceHolder_Function_VOID) g_JQ_PlaceHolder_Function_VOID();
}

// Each step that fails ends the transfer with a stop and gives the bus back.
int Fail(I2C* s, int result) {
    I2C_StopCondition(s);
    Hook();
    return result;
}

bool SendAddress(I2C* s, uint8_t address, bool read) {
    I2C_WriteByte(s, (uint8_t)((address & 0xFE) | (read ? 1 : 0)));
    return I2C_GetACK(s);
}

bool SendRegister(I2C* s, uint32_t reg, int size) {
    for (int i = size - 1; i >= 0; i--) {
        I2C_WriteByte(s, (uint8_t)(reg >> (8 * i)));
        if (!I2C_GetACK(s)) return false;
    }
    return true;
}

void ReadBytes(I2C* s, uint8_t* buffer, int n) {
    for (int i = 0; i < n; i++) {
        buffer[i] = I2C_ReadByte(s);
        // The master acknowledges every byte but the last, which ends the read.
        g_JQ_PlaceHolder_Value_INT = i + 1 < n ? 0 : 1;
        I2C_Clock(s);
    }
    g_JQ_PlaceHolder_Value_INT = 1;
}

}  // namespace

int g_JQ_PlaceHolder_Value_INT = 1;
void (*g_JQ_PlaceHolder_Function_VOID)() = NoBus;
void (*g_I2C_LineHook)(int event) = nullptr;
uint8_t g_I2C_SpeedFast = 1;

int I2C_Initialize(I2C* state) {
    state->inTransmission = 0;
    return 0;
}

void I2C_Dispose(I2C*) {}

void I2C_Delay(I2C*) {}

void I2C_StartCondition(I2C* s) {
    g_JQ_PlaceHolder_Value_INT = 0;
    Line(I2C_Line_Start);
    I2C_Delay(s);
}

void I2C_RestartCondition(I2C* s) {
    g_JQ_PlaceHolder_Value_INT = 1;
    I2C_Delay(s);
    g_JQ_PlaceHolder_Value_INT = 0;
    Line(I2C_Line_Restart);
    I2C_Delay(s);
}

void I2C_StopCondition(I2C* s) {
    g_JQ_PlaceHolder_Value_INT = 0;
    I2C_Delay(s);
    g_JQ_PlaceHolder_Value_INT = 1;
    Line(I2C_Line_Stop);
    I2C_Delay(s);
}

void I2C_Clock(I2C* s) {
    I2C_Delay(s);
    Line(I2C_Line_Clock);
    I2C_Delay(s);
}

int I2C_GetACK(I2C* s) {
    g_JQ_PlaceHolder_Value_INT = 1;  // released: a device that acknowledges pulls it low
    I2C_Clock(s);
    return g_JQ_PlaceHolder_Value_INT == 0;
}

int I2C_WriteByte(I2C* s, uint8_t byte) {
    for (int bit = 7; bit >= 0; bit--) {
        g_JQ_PlaceHolder_Value_INT = (byte >> bit) & 1;
        I2C_Clock(s);
    }
    g_JQ_PlaceHolder_Value_INT = 1;
    return 0;
}

uint8_t I2C_ReadByte(I2C* s) {
    uint8_t byte = 0;
    for (int bit = 7; bit >= 0; bit--) {
        g_JQ_PlaceHolder_Value_INT = 1;
        I2C_Clock(s);
        byte = (uint8_t)(byte << 1 | (g_JQ_PlaceHolder_Value_INT ? 1 : 0));
    }
    return byte;
}

int I2C_BeginTransmission(I2C* s, uint8_t address, uint8_t read) {
    if (s->inTransmission) return 2;
    Hook();
    I2C_StartCondition(s);
    if (!SendAddress(s, address, read)) return Fail(s, 1);
    s->inTransmission = 1;
    Hook();
    return 0;
}

int I2C_EndTransmission(I2C* s) {
    I2C_StopCondition(s);
    s->inTransmission = 0;
    return 0;
}

int I2C_Write(I2C* s, uint8_t address, const uint8_t* bytes, int n) {
    Hook();
    I2C_StartCondition(s);
    if (!SendAddress(s, address, false)) return Fail(s, 1);
    for (int i = 0; i < n; i++) {
        I2C_WriteByte(s, bytes[i]);
        if (!I2C_GetACK(s)) return Fail(s, 2);
    }
    I2C_StopCondition(s);
    Hook();
    return 0;
}

int I2C_WriteBuffer(I2C* s, uint8_t address, uint32_t reg, int regSize, const uint8_t* bytes, int n) {
    Hook();
    I2C_StartCondition(s);
    if (!SendAddress(s, address, false)) return Fail(s, 1);
    if (!SendRegister(s, reg, regSize)) return Fail(s, 2);
    for (int i = 0; i < n; i++) {
        I2C_WriteByte(s, bytes[i]);
        if (!I2C_GetACK(s)) return Fail(s, 3);
    }
    I2C_StopCondition(s);
    Hook();
    return 0;
}

int I2C_Read(I2C* s, uint8_t address, uint8_t* buffer, int n) {
    Hook();
    I2C_StartCondition(s);
    if (!SendAddress(s, address, false)) return Fail(s, 1);
    I2C_RestartCondition(s);
    if (!SendAddress(s, address, true)) return Fail(s, 3);
    ReadBytes(s, buffer, n);
    I2C_StopCondition(s);
    Hook();
    return 0;
}

int I2C_ReadFromReg(I2C* s, uint8_t address, uint8_t reg, uint8_t* buffer, int n) {
    const int r = I2C_Write(s, address, &reg, 1);
    return r != 0 ? r : I2C_Read(s, address, buffer, n);
}

int I2C_ReadBuffer(I2C* s, uint8_t address, uint32_t reg, int regSize, uint8_t* buffer, int n) {
    Hook();
    I2C_StartCondition(s);
    if (!SendAddress(s, address, false)) return Fail(s, 1);
    if (!SendRegister(s, reg, regSize)) return Fail(s, 2);
    I2C_RestartCondition(s);
    if (!SendAddress(s, address, true)) return Fail(s, 3);
    ReadBytes(s, buffer, n);
    I2C_StopCondition(s);
    Hook();
    return 0;
}
