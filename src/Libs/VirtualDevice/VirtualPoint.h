// Libs/VirtualDevice/VirtualPoint.h
// One typed value of a virtual device: the value its owner works with, a pending value that
// arrives from outside, an optional pulse, up to 16 connections to other points by destination
// text, the owner's settings, and optionally a time series that logs it. The owner of an output
// writes it with VirtualPoint_SetValue; the owner of an input reads it with VirtualPoint_GetValue,
// which is also when a pending value becomes the current one. Others read with PeekValue.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/NLog/NLog.h"
#include "Libs/uuid.h"

struct VirtualDevice;
struct TimeSeries;

enum {
    VirtualPoint_MAX_CONNECTIONS = 16,
    VirtualPoint_PULSE_MS = 250,            // length of a pulse
    VirtualPoint_POLL_MS = 1000,            // inputs fetch their connections this often
    VirtualPoint_TRANSMIT_MS = 50,          // a change is pushed at most this often
    VirtualPoint_RETRANSMIT_MS = 2000,      // an unchanged non-pulse point is pushed this often
    VirtualPoint_UPDATE_ALIVE_MS = 1000,    // cloud update gate while the cloud's heartbeat lives
    VirtualPoint_UPDATE_REFRESH_MS = 4000,  // an unchanged point is reported this often then
    VirtualPoint_UPDATE_IDLE_MS = 600000,   // every point is reported this often without one
    VirtualPoint_FAULT_LOG_MS = 60000,      // a failing connection is reported this often
    VirtualPoint_CLOCK_STEP_MS = 1000,      // a wall clock moved by more against the monotonic one stepped
};

enum VirtualPointDirection : uint32_t {
    VirtualPointDirection_input = 0,
    VirtualPointDirection_output = 1,  // any other stored number is read as input
};

// What the last change of a point was; the device's save policy acts on the highest level of
// its points: levels 3..5 are written at once, 1 and 2 at most every 600 s. A point's level
// only rises until the device file is written, which clears it.
enum VirtualDirtyLevel : int32_t {
    VirtualDirtyLevel_clean = 0,
    VirtualDirtyLevel_ownerSet = 1,     // VirtualPoint_SetValue
    VirtualDirtyLevel_received = 2,     // a value received or polled
    VirtualDirtyLevel_written = 3,      // VirtualPoint_WriteValue
    VirtualDirtyLevel_connections = 4,  // Connect, Disconnect
    VirtualDirtyLevel_settings = 5,     // SetSettings
};

struct VirtualPoint {
    VirtualDevice* device;   // the owning device (not owned)
    uint32_t direction;      // VirtualPointDirection
    char* name;              // owned; "No name!" when the description had none
    char* unit;              // owned; "" when none
    char* connections[VirtualPoint_MAX_CONNECTIONS];  // owned destination texts; null = free slot
    ComValue value;          // the owner's value; its type is the point's type
    ComValue pending;        // last value received from outside, not yet taken over
    ComValue pulse;          // NONE: not a pulse point; else the value a pulse holds
    ComValue defaultValue;   // what a pulse falls back to; NONE: a zero of the point's type
    ComValue lastPulseInput; // last value offered to a pulse point (edge detection)
    json_t* settings;        // owned reference; never null after initialisation
    int32_t dirtyLevel;      // VirtualDirtyLevel; cleared when the device file is written
    uint8_t transmitNow;     // push the current value to the connections at the next chance
    uint8_t updateNow;       // queue a cloud update at the next chance
    uint8_t connected;       // 1 while at least one connection slot is used
    uint8_t pendingFresh;    // 1 after creation: the first GetValue commits even an unchanged pending
    // A point with nothing due sleeps through the sweeps: VirtualPoint_Work returns at once
    // before wakeAt, unless the cloud heartbeat came or went, or (wakeWatch) the log waits for
    // the wall clock or the wall clock stepped. Whatever makes a step due earlier (a value, a
    // pulse, a connection) sets wakeAt to 0, and the device's wakeAt with it; so does a rise
    // of the dirty level (code outside this module raises it with VirtualPoint_RaiseDirty).
    // Kept beside the dirty level, which the device reads after every turn, so that a
    // sleeping point costs one line of memory.
    uint8_t wakeAlive;       // the heartbeat state wakeAt was planned with
    uint8_t wakeWatch;       // 1 while the point is logged or its log waits for the wall clock
    uint64_t wakeAt;         // monotonic ms of the first step due; 0 = at the next turn
    uint64_t lastPoll;       // monotonic ms, start of the current poll period; 0 = not started
    uint64_t lastTransmit;   // monotonic ms of the last push
    uint64_t lastUpdate;     // monotonic ms of the last queued cloud update
    uint64_t pulseEnd;       // monotonic ms at which the running pulse ends; 0 = none running
    TimeSeries* logSeries;   // the series that logs the point, null when not logged
    uuid logUuid;            // id of the log series: uuid_GenerateHash("cdb-<device>-<name>")
    uint64_t logInterval;    // ms between samples; 0 = not logged
    uint8_t logWaiting;      // 1 while the log waits for the wall clock to be set
    uint8_t logAcquired;     // 1 while the point holds the series' writer reference
    uint64_t nextLogTime;    // monotonic ms of the next sample; 0 = not yet computed
    uint64_t logSlotTime;    // wall ms of the slot boundary that sample belongs to; it is written
                             // into that slot also when the pass's log turns are used up and it
                             // waits a few passes
    uint64_t logClockOffset; // wall minus monotonic ms when nextLogTime was computed
    uint8_t logFaultLogged;  // 1 once a failing log write was reported (until a write succeeds)
    NLog_Throttle pollFault;  // polls of a connection that failed
    NLog_Throttle pushFault;  // pushes to a connection that failed
};

// Lifetime. Both take over the caller's reference to the description in every case. valueText
// is the value kept in the device file, which wins over the description's "value"; a STRING
// there runs to the last ")" of the text.
// 0; -1 no memory; -2 initialisation failed (logged).
int  VirtualPoint_InitializePtr(VirtualDevice* device, json_t* description, const char* valueText,
                                const json_t* settings, VirtualPoint** out);
int  VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* description,
                             const char* valueText, const json_t* settings);  // 0
// Releases the log series, the settings, the name, the unit and the connection texts.
void VirtualPoint_Dispose(VirtualPoint* point);
void VirtualPoint_DisposePtr(VirtualPoint** point);  // Dispose, free, null the pointer

// Values.
// Owner write: 0 changed; 1 equal to the current value (nothing changes); -1 null value.
int  VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// Owner read: 0 a pending value was taken over; 1 nothing new. The current value goes to out.
int  VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);
int  VirtualPoint_PeekValue(const VirtualPoint* point, ComValue* out);  // 0; -1 a null argument
// The value the device file keeps: an output's current value, an input's pending one; while a
// pulse runs, the value the pulse falls back to.
void VirtualPoint_GetStoredValue(const VirtualPoint* point, ComValue* out);
// Arrival from outside (null: a pulse without value): 0 taken; 1 ignored (unchanged, no edge);
// 2 ignored because the point is a connected input; -1 refused (null for a plain point, or a
// value that cannot be converted into the point's type).
int  VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// An explicit write of the cloud: ReceivedValue's result; on 0 the dirty level becomes written.
int  VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value);

// Raises the point's dirty level to level (a lower level is kept) and has the device's save
// policy read it at its next turn; for code that changes a point's fields itself. Null ignored.
void VirtualPoint_RaiseDirty(VirtualPoint* point, int32_t level);

// Connections (destination texts "<device uuid>.<point name>").
// 0 connected; 1 already connected to exactly that text; -1 all 16 slots used or a null text.
int  VirtualPoint_Connect(VirtualPoint* point, const char* destination);
// 0 disconnected; 1 no slot held the text.
int  VirtualPoint_Disconnect(VirtualPoint* point, const char* destination);
// 1 when a slot holds the text, or for null when any slot is used; else 0.
int  VirtualPoint_IsConnected(const VirtualPoint* point, const char* destination);

// Settings. 0; -1 null point; -2 not a JSON object; -3 no memory (old settings kept).
// Null settings become an empty object.
int  VirtualPoint_SetSettings(VirtualPoint* point, const json_t* settings);
json_t* VirtualPoint_GetSettings(VirtualPoint* point);  // borrowed; null for a null point

// The point view for the cloud (a new object the caller owns): "name", "direction", "type",
// "isPulse", "value", "unit", "settings", "connections", "logUUID".
json_t* VirtualPoint_GetData(VirtualPoint* point);

// One turn with the pass's monotonic time: pulse end, poll, push, cloud update, log. The
// samples of one pass are bounded (VirtualManager_TakeLogTurn): a sample over the bound waits
// for a later pass and still goes into its own slot. 0.
int  VirtualPoint_Work(VirtualPoint* point, uint64_t now);
