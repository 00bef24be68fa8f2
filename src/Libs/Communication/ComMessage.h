// Libs/Communication/ComMessage.h
// The one message record of the vUzu stack: header fields as ComValues, a body Buffer, the
// transport's bookkeeping and four event callbacks; plus the JSON body codec.
#pragma once
#include <cstdint>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"

struct json_t;

enum {
    ComMessage_MAX_SIZE = 500,          // the largest frame payload a link carries
    ComMessage_CALLBACKS = 4,
    ComMessage_JSON_COMPRESS_FROM = 500,  // compact JSON texts of this length and more are zlib'ed
    // Largest inflated JSON text accepted: the largest body a segmented transfer carries, so
    // that compression never lets a peer hand over more text than it could send plainly.
    ComMessage_JSON_MAX_SIZE = 64 * 1024,
    // Heap one JSON body may take while it is parsed. "[[],[],...]" costs about forty times its
    // text; a logic application of the largest size about twelve times (on 64 bits).
    ComMessage_JSON_PARSE_BUDGET = 2 * 1024 * 1024,
    ComMessage_MAX_METHOD = 128,
};

enum ComMessage_Type : uint32_t {
    ComMessage_Type_NONE = 0,
    ComMessage_Type_Service = 1,
    ComMessage_Type_ServiceRequest = 2,          // answered by ServiceResponse
    ComMessage_Type_ServiceResponse = 3,         // answered by ConfirmServiceResponse
    ComMessage_Type_ConfirmServiceResponse = 4,
    ComMessage_Type_UnAck = 5,
    ComMessage_Type_Ack = 6,                     // answered by ConfirmAck
    ComMessage_Type_ConfirmAck = 7,
    ComMessage_Type_Request = 8,                 // answered by Response
    ComMessage_Type_Response = 9,                // answered by ConfirmResponse
    ComMessage_Type_ConfirmResponse = 10,
    ComMessage_Type_SegmentRequest = 11,         // answered by SegmentResponse
    ComMessage_Type_SegmentResponse = 12,        // answered by ConfirmSegmentResponse
    ComMessage_Type_ConfirmSegmentResponse = 13,
    ComMessage_Type_COUNT = 14,
};

enum ComMessage_State : uint32_t {
    ComMessage_State_INIT = 0,       // created, not yet handed to the transport
    ComMessage_State_ENQUEUED = 1,   // waiting to be sent
    ComMessage_State_WAITING = 2,    // sent; waiting for an answer or the next resend
    ComMessage_State_DEQUEUED = 3,   // not used
    ComMessage_State_SEGMENTED = 4,  // held by a segmented transfer; the transport leaves it alone
    ComMessage_State_TIMEOUT = 5,    // not used
    ComMessage_State_REMOVE = 6,     // freed by the transport on its next pass
    ComMessage_State_ERROR = 7,      // the transport raises ERROR, then removes it
    ComMessage_State_RECEIVED = 8,   // came in from a link or was reassembled
    ComMessage_State_COUNT = 9,
};

enum ComMessage_ProtoType : uint32_t {
    ComMessage_ProtoType_NONE = 0,
    ComMessage_ProtoType_VUZU = 1,
    ComMessage_ProtoType_BACNET = 2,
    ComMessage_ProtoType_MODBUS = 3,
    ComMessage_ProtoType_LONWORKS = 4,
    ComMessage_ProtoType_MBUS = 5,
    ComMessage_ProtoType_SHELLY = 6,
    ComMessage_ProtoType_ZORBIX = 7,
    ComMessage_ProtoType_NIMBLE = 8,
    ComMessage_ProtoType_COUNT = 9,
};

enum ComMessage_Content : uint32_t {
    ComMessage_Content_RAW = 0,
    ComMessage_Content_STRING = 1,
    ComMessage_Content_JSON = 2,
    ComMessage_Content_COUNT = 3,  // values from here on are refused from the wire
};

enum ComMessage_Event : uint32_t {
    ComMessage_Event_SENDING = 0,            // not raised
    ComMessage_Event_SENT = 1,               // first hand-down by the transport
    ComMessage_Event_RESENT = 2,             // a later hand-down
    ComMessage_Event_SEGMENTED = 3,          // a segmented transfer starts
    ComMessage_Event_REQUESTING = 4,         // answer argument: the segment request
    ComMessage_Event_TRANSFERING = 5,        // answer argument: the segment sent
    ComMessage_Event_RESPONSE = 6,           // answer argument: the answer
    ComMessage_Event_SEGMENTEDRESPONSE = 7,  // answer argument: the message being reassembled
    ComMessage_Event_CONFIRMED = 8,          // answer argument: the Confirm answer, or null
    ComMessage_Event_DONE = 9,
    ComMessage_Event_TIMEOUT = 10,
    ComMessage_Event_ERROR = 11,
    ComMessage_Event_REMOVED = 12,           // about to be freed
    ComMessage_Event_CHUNK_START = 13,       // 13..17 not raised
    ComMessage_Event_CHUNK_NEXT = 14,
    ComMessage_Event_CHUNK_SENT = 15,
    ComMessage_Event_CHUNK_END = 16,
    ComMessage_Event_DECRYPTION_ERROR = 17,
    ComMessage_Event_COUNT = 18,
};

extern const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT];
extern const char* const ComMessage_State_PRI[ComMessage_State_COUNT];
extern const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT];
extern const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT];
extern const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT];

struct ComMessage;

// What the raiser does with the result depends on the event (for RESPONSE on the transport:
// 2 keep waiting with resends, 3 keep waiting without resends, anything else ends the request).
typedef int (*ComMessage_Callback)(void* user, uint32_t event, ComMessage* message, ComMessage* answer,
                                   uint64_t now);

struct ComMessage_CallbackSlot {
    void* user;
    ComMessage_Callback callback;  // null: the slot is free
};

struct ComMessage_Segment {
    ComValue id;       // NONE unless the message belongs to a segmented transfer
    uint32_t size;
    uint32_t address;
};

struct ComMessage_Cryptography {
    uint8_t RSA_Signed;     // travels in the header
    uint8_t RSA_Validated;  // set locally by sessions
    uint8_t RSA_Encrypted;  // travels in the header
    uint8_t RSA_Decrypted;  // set locally
    uint8_t AES_Encrypted;  // travels in the header
    uint8_t AES_Decrypted;  // set locally
};

struct ComMessage {
    uint32_t type;     // ComMessage_Type
    uint32_t state;    // ComMessage_State
    uint32_t proto;    // ComMessage_ProtoType
    uint32_t content;  // ComMessage_Content
    ComValue id;        // message id (UI16 from the transport's counter for created messages)
    ComValue src;       // sender device id
    ComValue dst;       // receiver device id; NONE: every device of the network
    ComValue sequence;  // set by the bus interface (UI64)
    ComValue network;
    ComValue function;  // function and channel select the session
    ComValue channel;
    ComValue method;    // usually STRING naming the operation
    ComMessage_Segment segment;
    Buffer body;
    uint64_t timeout;  // lifetime from time, ms; at least 100 once queued
    uint64_t time;     // monotonic ms when queued or received
    ComMessage_CallbackSlot callbacks[ComMessage_CALLBACKS];
    uint8_t highSpeed;  // carried in the header, only copied by the stack
    int retries;        // sends within the timeout (0 or 1: once)
    uint8_t retryCount;
    uint64_t nextResend;  // monotonic ms, 0 = none
    uint8_t hops;         // network layers crossed
    ComMessage_Cryptography cryptography;
    uint8_t signer[16];  // uuid of the key that signed the body
};

// Record and body
void ComMessage_Clear(ComMessage* m);  // every field zero; an earlier body is not freed
// bodySize 0: no body; < 0: owned growable body from 64 bytes; > 0: owned body of that capacity.
int ComMessage_Initialize(ComMessage* m, uint32_t type, int32_t bodySize);  // 0; -1 no memory
int ComMessage_InitializePtr(uint32_t type, int32_t bodySize, ComMessage** out);  // 0; -1 no memory; -2 body
void ComMessage_Dispose(ComMessage* m);       // frees owned body storage
void ComMessage_DisposePtr(ComMessage** m);   // body and record; *m null; nothing for null
int ComMessage_Alloc(ComMessage* m, uint32_t size);  // fixed-capacity owned body: 0; -1 no memory
void ComMessage_Reset(ComMessage* m);  // empties the body
void ComMessage_Free(ComMessage* m);   // frees owned body storage
// Header copy: everything but state, body, timeout, time, callbacks, retries and next resend.
void ComMessage_Set(ComMessage* dst, const ComMessage* src);
// ComMessage_Set, then dst's body replaced by src's whole written body: 0; -1 does not fit
int ComMessage_Copy(ComMessage* dst, const ComMessage* src);
int ComMessage_Clone(ComMessage* dst, const ComMessage* src);
int ComMessage_SetMethodString(ComMessage* m, const char* text);  // 0; -1 over 128 characters
int ComMessage_ReadValue(ComMessage* m, ComValue* out);         // Buffer_ReadComValue on the body
int ComMessage_WriteValue(ComMessage* m, const ComValue* value);  // Buffer_AddComValue on the body
// Appends the JSON body and sets content JSON: 0; -1 not serialisable; -2 does not fit;
// -3 no memory for compression; -4 compression failed. Null gives "{}".
int ComMessage_SetJSON(ComMessage* m, const json_t* value);
// New value owned by the caller, or null (logged): also for an inflated text above
// ComMessage_JSON_MAX_SIZE and for a parse that would take more than ComMessage_JSON_PARSE_BUDGET.
json_t* ComMessage_ReadJSON(ComMessage* m);
// The same; *tooLarge (may be null) tells a null given for a text announced above
// ComMessage_JSON_MAX_SIZE (1) from every other failure (0).
json_t* ComMessage_ReadJSONWithin(ComMessage* m, uint8_t* tooLarge);
void ComMessage_Print(const char* title, const ComMessage* m);  // debug dump to stdout

// Event callbacks, called from the last slot to the first; the first non-zero result wins.
int ComMessage_SetCallback(ComMessage* m, ComMessage_Callback callback, void* user);  // 0; -1 full
int ComMessage_GetCallback(ComMessage* m, void* user, ComMessage_CallbackSlot** out);  // 0; 1 none
int ComMessage_RemoveCallback(ComMessage* m, void* user);  // 0
int ComMessage_EventCallback(ComMessage* m, uint32_t event, ComMessage* answer, uint64_t now);

// Type helpers
int ComMessage_IsServiceType(uint32_t type);    // 1 for types 1..4
int ComMessage_ExpectsAnswer(uint32_t type);    // 1 for the types that are answered
