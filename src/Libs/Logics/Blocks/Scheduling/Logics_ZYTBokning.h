// Libs/Logics/Blocks/Scheduling/Logics_ZYTBokning.h
// The booking block: polls a booking server over plain HTTP for the next booking of one
// bookable object and turns it into outputs that prepare a room for it (flag, times to start
// and end, title, a setpoint chosen by the booking's heat level and an info text). Works on
// 1-second ticks; nothing is kept across restarts.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/NLog/NLog.h"
#include "Libs/wString.h"

struct SimpleHTTPClient;
struct Logics_ZYTBokning_Ticket;

enum {
    Logics_ZYTBokning_SETPOINTS = 5,           // Setpoint1 (heat -4) .. Setpoint5 (heat -8)
    Logics_ZYTBokning_RETRY_S = 10,            // look again while an answer is outstanding or after a refusal
    Logics_ZYTBokning_FIRST_REQUEST_S = 2,     // after creation
    Logics_ZYTBokning_TIMEOUT_MS = 20000,
    Logics_ZYTBokning_LOG_PERIOD_MS = 60000,   // the block's warnings and errors, at most one a period
};

inline constexpr uint32_t Logics_ZYTBokning_NONE = 0xFFFFFFFFu;  // no booking start or end
inline constexpr double Logics_ZYTBokning_NO_TIME = 4294967295.0;

struct Logics_ZYTBokning {
    LogicBlock* block;
    // inputs
    double* setpHigh;
    double* setpLow;
    double* setpClean;
    double* setpoint[Logics_ZYTBokning_SETPOINTS];
    double* setpMax;
    // outputs
    uint8_t hasBooking;
    uint8_t active;
    double timeToStart;
    double timeToEnd;
    wString nextTitle;
    double nextSetpoint;
    wString infoText;
    // constants
    wString address;
    uint32_t port;
    wString url;
    double updateInterval;  // seconds
    wString uuid;
    // kept values
    double nextRequest;     // monotonic seconds
    uint8_t inFlight;
    wString title;
    uint32_t start, end;    // epoch seconds, Logics_ZYTBokning_NONE = none
    int32_t heat;
    Logics_ZYTBokning_Ticket* ticket;  // the callback's record of the request in flight
    NLog_Throttle logThrottle;
};

LOGICS_BLOCK_TYPE(ZYTBokning)

// The completion of a request: event 0 done (the reply is read), 1 error; others are ignored.
void Logics_ZYTBokning_PostStatus(void* instance, int event, SimpleHTTPClient* client);
// The setpoint the heat level chooses from the wired inputs; a positive level is never above
// SetpMax (or, while SetpMax is not wired, SetpHigh).
double Logics_ZYTBokning_Setpoint(const Logics_ZYTBokning* b, int32_t heat);
