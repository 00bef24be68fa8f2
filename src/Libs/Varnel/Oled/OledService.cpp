// Libs/Varnel/Oled/OledService.cpp
#include "Libs/Varnel/Oled/OledService.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

#include "Libs/SystemTime.h"

namespace {

struct SystemCodeView {
    uint8_t shown;
    char code[OledService_MAX_SYSTEM_CODE + 1];
    uint64_t expiry;  // monotonic ms
};

SystemCodeView s_view;

}  // namespace

// No display service in this build: every registration finds none.
int OledService_RegisterPage(const char* bundleId, json_t* page)
{
    (void)bundleId;
    (void)page;
    return -1;
}

int OledService_RegisterFont(const char* bundleId, const char* fontName, const uint8_t* bytes, uint32_t length)
{
    (void)bundleId;
    (void)fontName;
    (void)bytes;
    (void)length;
    return -1;
}

int OledService_UnregisterBundle(const char* bundleId)
{
    (void)bundleId;
    return -1;
}

void OledService_ShowSystemCode(const char* code, uint64_t durationMs)
{
    if (!code) {
        OledService_ClearSystemCode();
        return;
    }
    bool same = s_view.shown && strncmp(s_view.code, code, OledService_MAX_SYSTEM_CODE) == 0;
    snprintf(s_view.code, sizeof s_view.code, "%s", code);
    s_view.shown = 1;
    s_view.expiry = SystemMonotonicMS(nullptr) + durationMs;
    // A development machine has no panel: the console stands in for it, once per new code.
    if (!same) {
        printf("SETUP CODE %s\n", s_view.code);
        fflush(stdout);
    }
}

void OledService_ClearSystemCode()
{
    if (!s_view.shown) return;
    mbedtls_platform_zeroize(&s_view, sizeof s_view);
}

int32_t OledService_SystemCodeActive() { return s_view.shown; }

const char* OledService_GetSystemCode() { return s_view.shown ? s_view.code : nullptr; }
