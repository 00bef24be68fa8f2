// Libs/Varnel/Oled/OledService.h
// What the unit's display shows. Here: the full-screen "SETUP CODE" view that the enrollment
// window puts up while it is open.
#pragma once
#include <cstdint>

enum { OledService_MAX_SYSTEM_CODE = 23 };

// Shows the first 23 characters of code until now + durationMs; a null code clears the view.
void        OledService_ShowSystemCode(const char* code, uint64_t durationMs);
void        OledService_ClearSystemCode();   // only while shown
int32_t     OledService_SystemCodeActive();  // 1 while shown
const char* OledService_GetSystemCode();     // the shown text, null while none is shown
