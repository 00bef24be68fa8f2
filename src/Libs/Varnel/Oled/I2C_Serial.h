// Libs/Varnel/Oled/I2C_Serial.h
// The controller's side of the I/O board's serial I2C bridge ("/dev/ttyUSB3"): framed I2C writes
// and reads to the board, single status bytes and knob/button event bytes back. Runs as its own
// priority task.
#pragma once
#include <cstdint>

struct StateMachineTask;

enum {
    I2C_Serial_SLOTS = 8,
    I2C_Serial_MAX_WRITE = 255,
    I2C_Serial_MAX_READ = 32,
    I2C_Serial_KEEPALIVE_MS = 1000,
    I2C_Serial_POLL_MS = 100,         // Draining and WaitReady pause this long between looks
    I2C_Serial_READ_TIMEOUT_MS = 250,
    // A write frame the board never acknowledges is sent again after this long, at most
    // I2C_Serial_ACK_RETRIES times; then the device is told NACK and the link is reset (the port
    // closed, opened, drained, and the board's announcement awaited), so one lost byte never
    // leaves the bridge waiting for an ACK that does not come.
    I2C_Serial_ACK_TIMEOUT_MS = 250,
    I2C_Serial_ACK_RETRIES = 2,
    I2C_Serial_DRAIN_PER_PASS = 64,   // bytes drained in one pass, so draining never holds the loop
    I2C_Serial_DRAIN_MAX = 4096,      // a line that keeps sending is left after this many
    I2C_Serial_BYTES_PER_PASS = 32,   // bytes taken from the board in one pass while Running
};

// Wire bytes.
enum : uint8_t {
    I2C_Serial_FRAME_WRITE = 0xFF,
    I2C_Serial_FRAME_READREG = 0xFD,
    I2C_Serial_FRAME_READ = 0xFE,
    I2C_Serial_KEEPALIVE = 0x1F,
    I2C_Serial_BRIDGE_READY = 0x2D,
    I2C_Serial_ACK = 0x2F,
    I2C_Serial_NACK = 0x2E,
    I2C_Serial_REPLY = 0x2C,
};

enum I2CSerialState { I2CSerialState_Closed = 0, I2CSerialState_Draining = 1, I2CSerialState_WaitReady = 2, I2CSerialState_Running = 3 };
enum I2CSerialEvent { I2CSerialEvent_Opened = 0, I2CSerialEvent_Ready = 1, I2CSerialEvent_WriteFailed = 3, I2CSerialEvent_Input = 4 };
// Input codes of the board's event bytes 0x0A..0x0F, 0xAD, 0xBD, 0xCD.
enum I2CSerialInput {
    I2CSerialInput_KnobDown1 = 0, I2CSerialInput_KnobDown4 = 1, I2CSerialInput_ButtonDown = 2,
    I2CSerialInput_ButtonUp = 3, I2CSerialInput_Other4 = 4, I2CSerialInput_Other5 = 5, I2CSerialInput_Other6 = 6,
    I2CSerialInput_KnobUp1 = 7, I2CSerialInput_KnobUp4 = 8,
};

struct I2CSerialPort {
    void* context;                                          // the Serial record
    int (*open)(void* context);
    int (*read)(void* context, void* buffer, int size);     // bytes, 0 none waiting, negative error
    int (*write)(void* context, const void* bytes, int n);  // bytes written
    int (*close)(void* context);
    int (*flushRX)(void* context);
    int (*flushTX)(void* context);
};

struct I2C_Serial;
typedef void (*I2C_Serial_EventCallback)(I2C_Serial* bridge, int event, int code, void* context);
typedef void (*I2C_Serial_AckCallback)(void* context, uint8_t address, int acked);
// bytes null and count 0: the read failed or timed out
typedef void (*I2C_Serial_ReadHandler)(void* context, uint8_t address, const uint8_t* bytes, int count);

struct I2C_Serial_Slot {
    uint8_t used;
    uint8_t address;  // 8-bit form, bit 0 clear
    I2C_Serial_AckCallback ack;
    void* ackContext;
    I2C_Serial_ReadHandler read;
    void* readContext;
};

struct I2C_Serial {
    I2CSerialPort port;
    I2C_Serial_EventCallback callback;
    void* context;
    int state;                     // I2CSerialState
    uint8_t ready;                 // may take the next transfer
    I2C_Serial_Slot devices[I2C_Serial_SLOTS];
    uint8_t lastWriteAddress;
    uint8_t writeAckPending;
    uint8_t readAddress;
    uint8_t readPending;
    int requestedLength;
    uint64_t readDeadline;
    int replyState;                // 0 none, 1 count expected, 2 data expected
    int expectedCount;
    int receivedCount;
    uint8_t reply[I2C_Serial_MAX_READ];
    uint64_t keepAliveDue;         // 0 = re-arm at the next pass
    uint64_t suspendedUntil;       // 0 = not suspended
    StateMachineTask* task;
    // The unacknowledged write frame, kept for its retries.
    uint8_t lastFrame[I2C_Serial_MAX_WRITE + 4];
    int lastFrameLength;
    uint64_t ackDeadline;
    int ackRetries;
    int drained;                   // bytes drained since Draining began
};

int  I2C_Serial_Initialize(I2C_Serial_EventCallback callback, void* context, I2C_Serial** out);  // 0, -1 no memory
void I2C_Serial_Dispose(I2C_Serial* bridge);  // deletes the task and frees; the port stays as it is
void I2C_Serial_Work(StateMachineTask* task, uint64_t now);
void I2C_Serial_Step(I2C_Serial* bridge, uint64_t now);  // one pass of the task

int I2C_Serial_Ready(void* bridge);  // 1 ready with no ACK and no reply outstanding
// 0 sent; -1 refused (not Running, a read outstanding, n > 255); -2 the port took only part of
// the frame (WriteFailed is raised as well).
int I2C_Serial_Write(void* bridge, uint8_t address, const uint8_t* bytes, int n);
int I2C_Serial_RegisterDevice(I2C_Serial* bridge, uint8_t address, I2C_Serial_AckCallback ack, void* context);  // 0, -1 full
int I2C_Serial_SetReadHandler(I2C_Serial* bridge, uint8_t address, I2C_Serial_ReadHandler handler, void* context);  // 0, -1
void I2C_Serial_UnregisterDevice(I2C_Serial* bridge, uint8_t address);
int I2C_Serial_ReadFromReg(I2C_Serial* bridge, uint8_t address, uint8_t reg, int count);  // 0, -1 refused, -2 short frame
int I2C_Serial_Read(I2C_Serial* bridge, uint8_t address, int count);                      // 0, -1, -2
