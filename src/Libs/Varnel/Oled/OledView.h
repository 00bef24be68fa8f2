// Libs/Varnel/Oled/OledView.h
// Turns display pages (".oled" JSON documents) into pixels: a page with its focus frame and
// scroll bar, the home carousel of pinned pages, the PIN wheel; and answers the navigation's
// questions about a page. Keeps no state: the OLED service passes everything with each call.
#pragma once
#include <cstdint>

#include <jansson.h>

struct Display;

enum {
    OledView_SCREEN_HEIGHT = 64,
    OledView_VALUE_SIZE = 64,         // formatted values, terminator included
    OledView_MAX_DECIMALS = 15,       // more digits than a double holds are not shown
    OledView_ICON_MAX_BYTES = 512,
    OledView_HOME_GAP = 6,
    OledView_WHEEL_TURN = 25600,      // 100 values of 256 units
};

enum OledPointKind { OledPointKind_None = 0, OledPointKind_Number = 1, OledPointKind_Boolean = 2, OledPointKind_Text = 3 };

struct OledPointValue {
    int kind;            // OledPointKind
    double number;
    uint8_t boolean;
    char text[OledView_VALUE_SIZE];
    char unit[32];       // empty when the point has none
};

struct OledViewResolvers {
    const uint8_t* (*font)(const char* name, void* context);  // null name: the default font
    int (*point)(const char* destination, OledPointValue* out, void* context);
    void* context;
};

struct OledViewBox {
    int x, y, width, height;
};

void OledView_RenderPage(Display* d, json_t* page, int scroll, int focus, const OledViewResolvers* r);
void OledView_RenderHomepage(Display* d, json_t* const* pages, int count, int selected, int offset,
                             const OledViewResolvers* r);
void OledView_RenderPinEntry(Display* d, const int* entries, int entered, int slots, int wheel,
                             const OledViewResolvers* r);

int OledView_ContentHeight(json_t* page, const OledViewResolvers* r);
int OledView_FocusableCount(json_t* page);
int OledView_ElementBounds(json_t* page, int n, OledViewBox* out, const OledViewResolvers* r);  // 1, 0 none
const char* OledView_FocusedLink(json_t* page, int n);  // the n-th focusable element's link, or null
void OledView_FormatValue(json_t* element, const OledViewResolvers* r, char out[OledView_VALUE_SIZE]);
int OledView_TextWidth(const char* text, const uint8_t* font);  // 6 per byte without a font; 0 for null
int OledView_HomeCellWidth(json_t* page, const OledViewResolvers* r);
void OledView_DrawInlineIcon(Display* d, json_t* icon, int x, int y, int color);
