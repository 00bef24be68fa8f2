// Libs/vUzu/vUzuLink.h
// The link frame of the vUzu stack, the two records that join every pair of vUzu layers, and
// the frame link over a byte-stream device (the board's serial line, the logic carriers).
#pragma once
#include <cstdint>

struct ComMessage;

// Link frame: [type][u16 length n][u16 crc16(0xFFFF) of bytes 0-2][n payload][u16 crc16 of the
// payload, only when n > 0]; big-endian, n at most 500.
enum vUzuLink_FrameType : uint8_t {
    vUzuLink_FrameType_DATA = 0xFF,
    vUzuLink_FrameType_KEEPALIVE = 0xAA,
    vUzuLink_FrameType_FLOW_REQUEST = 0xAB,
    vUzuLink_FrameType_FLOW_GRANT = 0xAC,
};

enum {
    vUzuLink_HEADER_SIZE = 5,
    vUzuLink_CHECK_SIZE = 2,
    vUzuLink_MAX_PAYLOAD = 500,
    vUzuLink_MAX_FRAME = 507,   // header, largest payload, payload check
    vUzuLink_FRAME_BYTES = 509, // a frame buffer (two spare bytes)
    vUzuLink_READ_CHUNK = 512,
    vUzuLink_RX_TIMEOUT_MS = 6000,
    vUzuLink_KEEPALIVE_MS = 1000,
    vUzuLink_FLOW_WINDOW_MS = 1000,
};

// How a layer reaches the layer or owner above it. Empty slots mean "nothing".
struct vUzuUpperInterface {
    uintptr_t reserved;  // 0
    void* user;          // first argument of every callback
    // Fills out (whose body has bounded room) with the next message to send: 1; else nothing.
    int (*NextMessage)(void* user, ComMessage* out, uint64_t now);
    // Offers a received message upward: 1 handled.
    int (*MessageReceived)(void* user, ComMessage* message, uint64_t now);
    // Sessions only: their JSON handler (the session module gives the signature); null elsewhere.
    void* JSONMessageReceived;
};

// How a layer asks the layer below for room.
struct vUzuLowerInterface {
    uintptr_t reserved;  // 0
    void* user;
    // Bytes that the asking layer's part of the message may occupy.
    int (*GetMaxSize)(void* user, const ComMessage* message);
};

// Receive states of both links (DataLink_ReadState values, plus Complete for vUzuLink).
enum vUzuLink_ReadState {
    vUzuLink_ReadState_Idle = 0,       // reset the frame buffer
    vUzuLink_ReadState_Preamble = 1,   // hunting for a frame type byte
    vUzuLink_ReadState_Header = 2,
    vUzuLink_ReadState_Body = 3,
    vUzuLink_ReadState_CRC = 4,
    vUzuLink_ReadState_CRCFailed = 5,
    vUzuLink_ReadState_Complete = 6,
};

// One frame (a link keeps one for receiving and one for sending).
struct vUzuLinkBuffer {
    uint8_t enabled;  // receive buffer: receiving on; send buffer: sending on
    uint8_t ready;    // send side: a complete frame waits to be written
    uint8_t type;     // frame type
    uint8_t frame[vUzuLink_FRAME_BYTES];
    uint16_t cursor;  // next byte to store (receive) or to write (send)
    uint16_t length;  // payload length while received or built; whole frame once prepared
};

// What one byte fed to the frame reader produced.
enum vUzuFrame_Result {
    vUzuFrame_More = 0,          // nothing complete yet
    vUzuFrame_Complete = 1,      // a whole valid frame stands in the buffer
    vUzuFrame_HeaderCRC = -1,    // header check failed; hunting resumes
    vUzuFrame_BodyCRC = -2,      // payload check failed
    vUzuFrame_TooLong = -3,      // announced length above 500; hunting resumes
};

// The frame reader both links share: state is a vUzuLink_ReadState kept by the caller; feed
// bytes one at a time. After vUzuFrame_Complete the frame (type, length = payload length, payload
// at frame + 5) stays in the buffer until the next byte is fed; after vUzuFrame_TooLong the
// length holds the refused count. The state is back at Idle after every result but More.
int vUzuFrame_Feed(int* state, vUzuLinkBuffer* buffer, uint8_t byte);
// Checks one whole datagram as one frame: 1 valid (payload length in *length); -1 header check;
// -2 payload check; -3 length above 500; -4 the sizes do not add up; -5 not a frame type byte.
int vUzuFrame_Check(const uint8_t* bytes, int count, uint16_t* length);

// Lines about bad input that a peer can provoke at will are written at most once this often
// (NLog_Throttle).
enum { vUzuLink_LOG_THROTTLE_MS = 1000 };

typedef int (*vUzuLink_OpenFn)(void* handle);   // 0 open, 2 still opening, other failed
typedef int (*vUzuLink_ReadFn)(void* handle, uint8_t* buffer, int capacity, uint64_t now);
typedef int (*vUzuLink_WriteFn)(void* handle, const uint8_t* bytes, int count, uint64_t now);
typedef void (*vUzuLink_CloseFn)(void* handle);
typedef void (*vUzuLink_StateChangeFn)(void* user, int closed, uint64_t now);  // 0 opened, 1 closed

struct vUzuLink_RxStats {
    uint32_t reads, bytes, frames, checkFailures;
};
struct vUzuLink_TxStats {
    uint32_t passes, bytes, frames;
};

struct vUzuLink {
    uint8_t hexDump;   // dump received payloads and written frames to stdout
    int readState;     // vUzuLink_ReadState
    void* io;          // device handle passed to the callbacks
    vUzuLink_OpenFn open;    // null: always open
    vUzuLink_ReadFn read;
    vUzuLink_WriteFn write;
    vUzuLink_CloseFn close;  // may be null
    uintptr_t reserved[2];
    vUzuUpperInterface upper;  // to the network layer
    vUzuLowerInterface lower;  // optional; empty: maxPayload is reported
    void* stateUser;
    vUzuLink_StateChangeFn stateChanged;  // optional
    int maxPayload;   // 500
    uint8_t isOpen;
    uint8_t hold;     // set by the owner: output is discarded, receiving goes on
    uint32_t framesReceived;  // every valid frame of any type
    vUzuLinkBuffer rx;
    vUzuLinkBuffer tx;
    vUzuLink_RxStats rxStats, rxStatsLast;  // current and previous second
    vUzuLink_TxStats txStats, txStatsLast;
    uint64_t rxDeadline;   // monotonic ms; passing it closes and reopens the device
    uint64_t sendTimer;    // 1000 ms after the last frame was prepared
    uint8_t flowMode;      // set by a peer's flow request; never cleared
    uint8_t waitingGrant;
    uint8_t grantOwed;
    uint8_t granted;
    uint64_t flowWindow;
    uint64_t statsSecond;  // when the per-second counters roll next
};

int vUzuLink_Initialize(vUzuLink* link, void* io, vUzuLink_OpenFn open, vUzuLink_ReadFn read,
                        vUzuLink_WriteFn write, vUzuLink_CloseFn close);  // 0
int vUzuLink_InitializePtr(void* io, vUzuLink_OpenFn open, vUzuLink_ReadFn read, vUzuLink_WriteFn write,
                           vUzuLink_CloseFn close, vUzuLink** out);  // 0; -1 no memory
int vUzuLink_GetMaxSize(void* link, const ComMessage* message);  // lower slot's result, else 500
void vUzuLink_Work(vUzuLink* link, uint64_t now);  // one pass: at most one read and one write
void vUzuLink_ResetBuffer(vUzuLinkBuffer* buffer);
// The payload (buffer->length bytes) already stands at frame + 5: writes the header and checks,
// length becomes the whole frame length, ready 1, cursor 0.
void vUzuLink_PrepareBuffer(vUzuLinkBuffer* buffer, uint8_t type);
void vUzuLink_Dispose(vUzuLink* link);
void vUzuLink_DisposePtr(vUzuLink** link);
