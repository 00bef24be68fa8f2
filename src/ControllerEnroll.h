// ControllerEnroll.h
// The controller's side of the enrollment window: when the window opens it draws a one-time
// passcode, arms a session verifier from it, opens the remote channel keyed by it and shows it
// on the display; when the window closes it wipes all of it. It also drives the status LEDs.
#pragma once
#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust.h"

enum {
    ControllerEnroll_ITERATIONS = 10000,      // PBKDF2 of the session verifier
    ControllerEnroll_DERIVE_BUDGET_MS = 1500,
    ControllerEnroll_SHOW_MS = 120000,
    ControllerEnroll_REFRESH_MS = 30000,
    ControllerEnroll_CHANNEL_LOST_MS = 2000,
    ControllerEnroll_LED_MS = 250,
    ControllerEnroll_ROUTE_MS = 2000,
};

enum ControllerEnrollState { ControllerEnroll_Idle = 0, ControllerEnroll_Armed = 2 };

struct ControllerEnrollRecord {
    uint8_t initialised;
    int32_t state;               // ControllerEnrollState
    char passcode[17];           // only from the draw until the channel is open
    char displayText[24];        // "XXXX-XXXX-XXXX-XXXX"
    uint64_t armedTime;          // monotonic ms
    uint64_t derivationTime;     // ms the verifier derivation took
    uint64_t nextCodeRefresh;    // monotonic ms
    uint64_t channelLostSince;   // monotonic ms; 0 = open, or not yet seen lost
    uint8_t abortPending;        // the next Work closes the window
    uint8_t resetInProgress;     // never cleared: the unit resets
    uint64_t nextLedUpdate;      // monotonic ms
    uint64_t nextRouteCheck;     // monotonic ms
    uint8_t defaultRoutePresent;
};

extern ControllerEnrollRecord m_Enroll;

int32_t ControllerEnroll_Initialize();  // 0; -1 the window listener could not be installed
void    ControllerEnroll_OnUM(int32_t open, OwnerTrustUMCloseReason reason, void* ctx);
void    ControllerEnroll_Work(uint64_t now);
void    ControllerEnroll_SetResetInProgress();
void    ControllerEnroll_Dispose();
