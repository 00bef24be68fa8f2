// Libs/Varnel/Oled/OledService.h
// What the unit's display shows: the pages and fonts as bundles deliver them, and the
// full-screen "SETUP CODE" view that the enrollment window puts up while it is open.
#pragma once
#include <jansson.h>

#include <cstdint>

enum { OledService_MAX_SYSTEM_CODE = 23 };

// 0; -1 no service or a null argument; -2 no "id"; -3 no memory. The caller keeps its reference.
int OledService_RegisterPage(const char* bundleId, json_t* page);
// 0; -1 no service, a null argument or length 0; -2 or -3 no memory. The bytes are copied.
int OledService_RegisterFont(const char* bundleId, const char* fontName, const uint8_t* bytes, uint32_t length);
// Every page and font of the bundle: 0; -1 no service or no id.
int OledService_UnregisterBundle(const char* bundleId);

// Shows the first 23 characters of code until now + durationMs; a null code clears the view.
void        OledService_ShowSystemCode(const char* code, uint64_t durationMs);
void        OledService_ClearSystemCode();   // only while shown
int32_t     OledService_SystemCodeActive();  // 1 while shown
const char* OledService_GetSystemCode();     // the shown text, null while none is shown
