// Libs/Varnel/Oled/OledService.h
// The local display's pages and fonts as bundles deliver them.
#pragma once
#include <jansson.h>

#include <cstdint>

// 0; -1 no service or a null argument; -2 no "id"; -3 no memory. The caller keeps its reference.
int OledService_RegisterPage(const char* bundleId, json_t* page);
// 0; -1 no service, a null argument or length 0; -2 or -3 no memory. The bytes are copied.
int OledService_RegisterFont(const char* bundleId, const char* fontName, const uint8_t* bytes, uint32_t length);
// Every page and font of the bundle: 0; -1 no service or no id.
int OledService_UnregisterBundle(const char* bundleId);
