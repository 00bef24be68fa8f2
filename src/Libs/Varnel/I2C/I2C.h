// Libs/Varnel/I2C/I2C.h
// A software (bit-banged) I2C master. Its line is a placeholder level variable and its bus lock a
// placeholder hook called before and after every transfer; a port binds both to real pins.
// Results: 0 success, 1 NACK of the address, 2 NACK of a register or data byte, 3 NACK of the
// read address or of a data byte after the register.
#pragma once
#include <cstdint>

// The line level the primitives drive and sample (1 released / high).
extern int g_JQ_PlaceHolder_Value_INT;
// Called before and after every transfer (a port takes and gives back its bus lock here).
extern void (*g_JQ_PlaceHolder_Function_VOID)();
// Line events for a port (or a test's bus model): set, null by default. On Clock the level
// variable holds the master's bit; a device that answers in that slot writes its bit there.
enum I2C_LineEvent { I2C_Line_Start = 0, I2C_Line_Restart = 1, I2C_Line_Stop = 2, I2C_Line_Clock = 3 };
extern void (*g_I2C_LineHook)(int event);
// Cleared by the sensor driver for the length of each of its transfers; the master ignores it.
extern uint8_t g_I2C_SpeedFast;

struct I2C {
    uint8_t inTransmission;  // a BeginTransmission succeeded and EndTransmission is still due
};

int  I2C_Initialize(I2C* state);  // 0
void I2C_Dispose(I2C* state);
int  I2C_BeginTransmission(I2C* state, uint8_t address, uint8_t read);  // 0, 1, 2 already in transmission
int  I2C_EndTransmission(I2C* state);                                  // 0
int  I2C_WriteByte(I2C* state, uint8_t byte);                           // 0
uint8_t I2C_ReadByte(I2C* state);
int  I2C_Write(I2C* state, uint8_t address, const uint8_t* bytes, int n);  // 0, 1, 2
int  I2C_WriteBuffer(I2C* state, uint8_t address, uint32_t reg, int regSize, const uint8_t* bytes, int n);  // 0..3
int  I2C_Read(I2C* state, uint8_t address, uint8_t* buffer, int n);                  // 0, 1, 3
int  I2C_ReadFromReg(I2C* state, uint8_t address, uint8_t reg, uint8_t* buffer, int n);  // as I2C_Read, 2
int  I2C_ReadBuffer(I2C* state, uint8_t address, uint32_t reg, int regSize, uint8_t* buffer, int n);  // 0..3

// Line primitives.
void I2C_StartCondition(I2C* state);
void I2C_RestartCondition(I2C* state);
void I2C_StopCondition(I2C* state);
void I2C_Clock(I2C* state);
int  I2C_GetACK(I2C* state);  // 1 ACK (the device pulled the released line low), 0 NACK
void I2C_Delay(I2C* state);
