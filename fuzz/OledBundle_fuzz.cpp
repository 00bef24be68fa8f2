// Drives what a bundle hands the display: a ".font" blob (first byte 0) is checked and, when
// accepted, drawn and measured with every code; a ".oled" page (first byte 1) is rendered,
// measured and navigated. Nothing is read outside the blob, the page or the frame buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <jansson.h>

#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/OledFonts.h"
#include "Libs/Varnel/Oled/OledView.h"

namespace {

const uint8_t* g_font = nullptr;

const uint8_t* Font(const char* name, void*) {
    if (name && strcmp(name, "bundle") == 0 && g_font) return g_font;
    return OledFont_Monospaced_plain_8;
}

int Point(const char*, OledPointValue* out, void*) {
    out->kind = OledPointKind_Number;
    out->number = -1e300;
    snprintf(out->unit, sizeof out->unit, "kWh");
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    static Display* d = nullptr;
    if (!d && Display_Initialize(128, 64, nullptr, nullptr, &d) != 0) abort();
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    if (data[0] == 0) {
        // The blob in a buffer of its own size, so that a read past it is seen.
        uint8_t* blob = (uint8_t*)malloc(n ? n : 1);
        memcpy(blob, body, n);
        if (OledFont_Check(blob, (uint32_t)n)) {
            char text[257];
            for (int i = 0; i < 256; i++) text[i] = (char)(i ? i : ' ');
            text[256] = 0;
            for (int y : {-20, 0, 7, 60}) Display_DrawString(d, -3, y, text, blob, DisplayAlign_Left, DisplayColor_Inverse);
            Display_DrawStringMaxWidth(d, 0, 0, 40, text, blob, DisplayAlign_Center, DisplayColor_White);
            if (OledFont_TextWidth(blob, text) < 0) abort();
        }
        free(blob);
        return 0;
    }
    json_t* page = json_loadb((const char*)body, n, JSON_DECODE_ANY, nullptr);
    if (!page) return 0;
    OledViewResolvers r{Font, Point, nullptr};
    const int h = OledView_ContentHeight(page, &r);
    const int count = OledView_FocusableCount(page);
    for (int f = -1; f <= count; f++) {
        OledView_RenderPage(d, page, h > 64 ? h - 64 : 0, f, &r);
        OledViewBox box;
        OledView_ElementBounds(page, f, &box, &r);
        OledView_FocusedLink(page, f);
    }
    json_t* pages[2] = {page, page};
    OledView_RenderHomepage(d, pages, 2, 1, 0, &r);
    OledView_HomeCellWidth(page, &r);
    OledView_DrawInlineIcon(d, json_object_get(page, "icon"), -4, 60, DisplayColor_White);
    json_decref(page);
    return 0;
}
