// ControllerEnroll.cpp
#include "ControllerEnroll.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/SystemTime.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "TuloController.h"

ControllerEnrollRecord m_Enroll;

namespace {

const char* kTag = "OwnerTrust";

void Wipe(void* p, size_t n) { mbedtls_platform_zeroize(p, n); }

void ControllerEnroll_Teardown()
{
    OwnerTrust_EnrollSession_Close();
    OwnerTrust_Passcode_DisarmSessionVerifier();
    OledService_ClearSystemCode();
    Wipe(m_Enroll.passcode, sizeof m_Enroll.passcode);
    Wipe(m_Enroll.displayText, sizeof m_Enroll.displayText);
    m_Enroll.armedTime = 0;
    m_Enroll.nextCodeRefresh = 0;
    m_Enroll.channelLostSince = 0;
    m_Enroll.state = ControllerEnroll_Idle;
    StatusLed_Set(0, StatusLed_Off);
    m_Enroll.nextLedUpdate = 0;
}

void ControllerEnroll_Abort(const char* reason)
{
    NLOG_ERR(kTag, "Enrollment window aborted: %s", reason);
    ControllerEnroll_Teardown();
    m_Enroll.abortPending = 1;
}

void Arm(uint64_t now)
{
    uint64_t started = SystemMonotonicMS(nullptr);
    int32_t r = OwnerTrust_Passcode_ArmFromCode(m_Enroll.passcode, ControllerEnroll_ITERATIONS);
    m_Enroll.derivationTime = SystemMonotonicMS(nullptr) - started;
    if (r != 0) {
        char reason[64];
        snprintf(reason, sizeof reason, "session verifier derivation failed (%i)", r);
        ControllerEnroll_Abort(reason);
        return;
    }
    if (m_Enroll.derivationTime > ControllerEnroll_DERIVE_BUDGET_MS)
        NLOG_WRN(kTag,
                 "PBKDF2 took %llu ms, over the %u ms budget (PRD04 §4.2 step 3): lower "
                 "TULOCORE_ENROLL_SESSION_ITERATIONS towards the floor, then define TULOCORE_ENROLL_SESSION_DEFER_DERIVE",
                 (unsigned long long)m_Enroll.derivationTime, unsigned(ControllerEnroll_DERIVE_BUDGET_MS));
    r = OwnerTrust_EnrollSession_Open(m_Enroll.passcode);
    if (r != 0) {
        char reason[64];
        snprintf(reason, sizeof reason, "OwnerTrust_EnrollSession_Open failed (%i)", r);
        ControllerEnroll_Abort(reason);
        return;
    }
    for (int i = 0, o = 0; i < OwnerTrust_PASSCODE_LENGTH; i++) {
        if (i && i % 4 == 0) m_Enroll.displayText[o++] = '-';
        m_Enroll.displayText[o++] = m_Enroll.passcode[i];
    }
    m_Enroll.displayText[19] = 0;
    Wipe(m_Enroll.passcode, sizeof m_Enroll.passcode);
    OledService_ShowSystemCode(m_Enroll.displayText, ControllerEnroll_SHOW_MS);
    StatusLed_Set(0, StatusLed_Blink500);
    m_Enroll.state = ControllerEnroll_Armed;
    m_Enroll.armedTime = now;
    m_Enroll.nextCodeRefresh = now + ControllerEnroll_REFRESH_MS;
    m_Enroll.channelLostSince = 0;
    m_Enroll.nextLedUpdate = 0;
}

void UpdateLeds(uint64_t now)
{
    if (now < m_Enroll.nextLedUpdate) return;
    m_Enroll.nextLedUpdate = now + ControllerEnroll_LED_MS;
    if (now >= m_Enroll.nextRouteCheck) {
        m_Enroll.nextRouteCheck = now + ControllerEnroll_ROUTE_MS;
        char name[16];
        m_Enroll.defaultRoutePresent = get_default_route_interface(name) == 0;
    }
    // A fast red blink is the reset's own word (refused, or not all of it done) and stays.
    const bool fastBlink = StatusLed_GetMode(0) == StatusLed_Blink100;
    if (m_Enroll.resetInProgress) {
        if (!fastBlink) StatusLed_Set(0, StatusLed_On);
        StatusLed_Set(1, StatusLed_Off);
        StatusLed_Set(2, StatusLed_Off);
        return;
    }
    if (OwnerTrust_UM_IsOpen()) {
        StatusLed_Set(0, StatusLed_Blink500);
        StatusLed_Set(1, StatusLed_Off);
        StatusLed_Set(2, StatusLed_Off);
        return;
    }
    // A refused factory reset blinks the red LED fast; that stays until the window opens.
    if (!fastBlink) StatusLed_Set(0, StatusLed_Off);
    OwnerTrustState state = OwnerTrust_GetState();
    StatusLed_Set(1, state == OwnerTrustState_Pending ? StatusLed_Blink500
                     : state == OwnerTrustState_Owned ? StatusLed_On
                                                      : StatusLed_Off);
    StatusLed_Set(2, g_AuthClient && g_AuthClient->session ? StatusLed_On
                     : m_Enroll.defaultRoutePresent         ? StatusLed_Blink500
                                                            : StatusLed_Off);
}

}  // namespace

int32_t ControllerEnroll_Initialize()
{
    memset(&m_Enroll, 0, sizeof m_Enroll);
    OwnerTrust_EnrollSession_Close();
    OwnerTrust_Passcode_DisarmSessionVerifier();
    OledService_ClearSystemCode();
    int32_t r = OwnerTrust_UM_SetListener(ControllerEnroll_OnUM, nullptr);
    if (r != 0) {
        NLOG_ERR(kTag, "OwnerTrust_UM_SetListener failed (%i) — a button press would open UM with no code, no channel", r);
        return -1;
    }
    r = OwnerTrust_UM_SetHoldPredicate(OwnerTrust_EnrollSession_HoldPredicate, nullptr);
    if (r != 0) NLOG_WRN(kTag, "OwnerTrust_UM_SetHoldPredicate failed (%i) — the window will not slide during a session", r);
    m_Enroll.initialised = 1;
    return 0;
}

void ControllerEnroll_OnUM(int32_t open, OwnerTrustUMCloseReason reason, void* ctx)
{
    (void)reason;
    (void)ctx;
    if (!open) {
        ControllerEnroll_Teardown();
        m_Enroll.abortPending = 0;
        return;
    }
    if (m_Enroll.state != ControllerEnroll_Idle) {
        NLOG_WRN(kTag, "UM opened while a window was still armed — rebuilding it");
        ControllerEnroll_Teardown();
    }
    m_Enroll.abortPending = 0;
    uint8_t random[OwnerTrust_PASSCODE_LENGTH];
    if (MatterCrypto_RandomBytes(random, sizeof random) != 0) {
        Wipe(random, sizeof random);
        ControllerEnroll_Abort("CSPRNG failed");
        return;
    }
    for (int i = 0; i < OwnerTrust_PASSCODE_LENGTH; i++) m_Enroll.passcode[i] = OwnerTrust_PASSCODE_ALPHABET[random[i] & 0x1F];
    m_Enroll.passcode[OwnerTrust_PASSCODE_LENGTH] = 0;
    Wipe(random, sizeof random);
    if (!OwnerTrust_Passcode_IsCanonical(m_Enroll.passcode)) {
        Wipe(m_Enroll.passcode, sizeof m_Enroll.passcode);
        ControllerEnroll_Abort("CSPRNG failed");
        return;
    }
    Arm(SystemMonotonicMS(nullptr));
}

void ControllerEnroll_Work(uint64_t now)
{
    if (!m_Enroll.initialised) return;
    OwnerTrust_EnrollSession_Work(now);
    if (m_Enroll.abortPending) {
        m_Enroll.abortPending = 0;
        if (OwnerTrust_UM_IsOpen()) OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
    }
    if (m_Enroll.state == ControllerEnroll_Armed) {
        if (!OwnerTrust_UM_IsOpen()) {
            ControllerEnroll_Teardown();
        } else {
            if (now >= m_Enroll.nextCodeRefresh) {
                OledService_ShowSystemCode(m_Enroll.displayText, ControllerEnroll_SHOW_MS);
                m_Enroll.nextCodeRefresh = now + ControllerEnroll_REFRESH_MS;
            }
            if (OwnerTrust_EnrollSession_IsOpen()) {
                m_Enroll.channelLostSince = 0;
            } else if (!m_Enroll.channelLostSince) {
                m_Enroll.channelLostSince = now;
            } else if (now - m_Enroll.channelLostSince >= ControllerEnroll_CHANNEL_LOST_MS) {
                NLOG_WRN(kTag, "Enrollment channel lost while the window is open — closing UM");
                OwnerTrust_UM_Close(OwnerTrustUMCloseReason_Controller);
            }
        }
    } else if (OledService_SystemCodeActive() && !OwnerTrust_UM_IsOpen()) {
        OledService_ClearSystemCode();
    }
    UpdateLeds(now);
}

void ControllerEnroll_SetResetInProgress()
{
    m_Enroll.resetInProgress = 1;
    StatusLed_Set(0, StatusLed_On);
    StatusLed_Set(1, StatusLed_Off);
    StatusLed_Set(2, StatusLed_Off);
    m_Enroll.nextLedUpdate = 0;
}

void ControllerEnroll_Dispose()
{
    if (!m_Enroll.initialised) return;
    ControllerEnroll_Teardown();
    OwnerTrust_UM_SetHoldPredicate(nullptr, nullptr);
    OwnerTrust_UM_SetListener(nullptr, nullptr);
    m_Enroll.initialised = 0;
}
