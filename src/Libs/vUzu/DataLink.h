// Libs/vUzu/DataLink.h
// The frame link over a connection-oriented transport (the cloud connection over TCP): the
// vUzu link frame plus a connection state machine that times out, tears down and reconnects.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/vUzu/vUzuLink.h"

enum DataLink_State {
    DataLink_State_Idle = 0,
    DataLink_State_Connecting = 1,
    DataLink_State_Connected = 2,
    DataLink_State_NothingToDo = 3,
    DataLink_State_Disconnect = 4,
    DataLink_State_Disconnected = 5,
    DataLink_State_Timeout = 6,
    DataLink_State_Error = 7,
};

// The receive states are those of vUzuLink_ReadState 0..5.
enum DataLink_ReadState {
    DataLink_ReadState_Idle = 0,
    DataLink_ReadState_Preamble = 1,
    DataLink_ReadState_Header = 2,
    DataLink_ReadState_Body = 3,
    DataLink_ReadState_CRC = 4,
    DataLink_ReadState_CRCFailed = 5,
};

enum {
    DataLink_MAX_SIZE = 500,        // room offered to the layer above
    DataLink_WRITE_CHUNK = 200,     // bytes written per pass at most
    DataLink_RX_TIMEOUT_MS = 6000,
    DataLink_KEEPALIVE_MS = 2000,
    DataLink_CONNECT_RETRY_MS = 100,
    DataLink_RECONNECT_MS = 1000,
};

// The connection the link runs over; every slot but read and write may be null.
struct DataLink_IO {
    void* context;
    int (*connect)(void* context);  // 0 connected, 1 failed, 2 still connecting, 3 error; null: connected
    int (*read)(void* context, uint8_t* buffer, int capacity);  // bytes read; 0 or negative: none
    int (*write)(void* context, const uint8_t* bytes, int count);  // bytes written; <= 0 none now
    void* reserved;  // never called
    void (*work)(void* context, uint64_t now);  // called after every step of the state machine
    void (*disconnect)(void* context);
};

struct DataLink_Frame {
    vUzuLinkBuffer buffer;  // type, length, frame bytes, cursor (the enabled flag is unused)
    ComMessage message;     // staging message whose body is laid over the payload (proto VUZU)
};

struct DataLink {
    DataLink_IO io;
    int state, previousState;          // DataLink_State
    int readState, previousReadState;  // DataLink_ReadState
    uint8_t receiveEnabled;  // 1
    uint8_t dataRead;        // 1 during a pass in which bytes were read
    vUzuUpperInterface upper;  // to the network layer
    uint64_t waitUntil;    // while in the future the state machine does not step
    uint64_t rxDeadline;   // 6000 ms after connecting or the last valid frame
    uint64_t keepalive;    // 2000 ms after the last frame was prepared
    DataLink_Frame rx;
    DataLink_Frame tx;     // tx.buffer.ready while a prepared frame is not wholly written
    uint8_t flowMode;      // never set
    uint8_t grantOwed;     // a peer's flow request was seen
    uint8_t granted;       // a peer's flow grant was seen
    uint64_t flowTimer;
    NLog_Throttle refusals;  // the lines about frames refused for a check or their length
};

int DataLink_Initialize(DataLink* link);            // 0
int DataLink_InitializePtr(DataLink** out);         // 0; -1 null out or no memory
int DataLink_Setup(DataLink* link, const DataLink_IO* io);  // 0; -1 null link
void DataLink_Work(DataLink* link, uint64_t now);   // one step of the state machine
int DataLink_GetMaxSize(void* any, const ComMessage* message);  // 500
void DataLink_Dispose(DataLink* link);
void DataLink_DisposePtr(DataLink** link);
const char* DataLink_StateToString(int state);          // "Unknown" above 7
const char* DataLink_ReadStateToString(int readState);  // "Unknown" above 5
