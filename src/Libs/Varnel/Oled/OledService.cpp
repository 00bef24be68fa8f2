#include "Libs/Varnel/Oled/OledService.h"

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
