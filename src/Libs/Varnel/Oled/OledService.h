// Libs/Varnel/Oled/OledService.h
// What the unit's display shows and how the knob and button move through it: the pages and
// fonts bundles register, a navigation stack with focus and scroll, the home carousel, the PIN
// wheel, and the full-screen "SETUP CODE" view; the panel goes off after 30 s without input.
// Registered as the service "Oled"; the Hardware master drives its render tick.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/Varnel/Oled/OledView.h"

struct Display;
struct Service;

inline constexpr const char* OledService_UUID = "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93";
inline constexpr const char* OledService_DEFAULT_FONT = "Monospaced_plain_8";
inline constexpr const char* OledService_CODE_FONT = "ArialMT_Plain_16";

enum {
    OledService_MAX_ID = 36,
    OledService_MAX_FONT_NAME = 63,
    OledService_MAX_CODE = 23,
    OledService_MAX_SYSTEM_CODE = OledService_MAX_CODE,
    OledService_STACK = 16,
    OledService_PIN_SLOTS = 4,
    OledService_IDLE_OFF_MS = 30000,
    OledService_PAGE_RENDER_MS = 200,
    OledService_PIN_RENDER_MS = 40,
    OledService_CODE_RENDER_MS = 1000,
    OledService_HOLD_BACK_MS = 600,
    OledService_HOLD_HOME_MS = 2000,
};

struct OledPageEntry {
    char bundle[OledService_MAX_ID + 1];
    char id[OledService_MAX_ID + 1];
    json_t* page;        // one reference held by the entry
    uint8_t pinned;      // "pinnedToHome" true and an "icon" object
    const char* name;    // the document's "name", not copied; null when missing
    uint8_t hasIcon;
};

struct OledFontEntry {
    char bundle[OledService_MAX_ID + 1];  // the bundle that created the entry
    char name[OledService_MAX_FONT_NAME + 1];
    uint8_t* bytes;      // owned copy, checked to be a sound OledFont
    uint32_t length;
    int references;
};

// How the navigation asks about pages; every function gets the context first.
struct OledNavPort {
    void* context;
    int (*PageExists)(void* context, const char* id);
    int (*FocusableCount)(void* context, const char* id);
    int (*ContentHeight)(void* context, const char* id);  // 64 for a missing page
    int (*ElementBounds)(void* context, const char* id, int n, OledViewBox* out);
    const char* (*FocusedLink)(void* context, const char* id, int n);
    int (*HomepageCount)(void* context);
    const char* (*HomepagePageIdAt)(void* context, int index);
};

struct OledNav {
    char stack[OledService_STACK][OledService_MAX_ID + 1];
    int depth;            // 0 = home carousel
    int focus;            // -1 none
    int scroll;
    int homeIndex;
    int homeOffset;       // mirror of homeIndex for the carousel renderer
    uint64_t pressStart;  // 0 = no press
    int pressState;       // 0 nothing done yet, 1 the 600 ms hold acted, 2 the 2000 ms hold acted
    uint8_t dirty;
    OledNavPort port;
};

enum OledPinStatus { OledPin_Entering = 0, OledPin_Complete = 1, OledPin_Cancelled = 2 };

struct OledPin {
    int value;  // under the pointer, 0..99
    int entries[OledService_PIN_SLOTS];
    int entered;
    int status;  // OledPinStatus
    uint64_t pressStart;
    int pressState;
    uint8_t redraw;
};

struct OledService {
    Service* service;
    LinkedList pages;  // OledPageEntry*, in registration order
    LinkedList fonts;  // OledFontEntry*, in registration order
    OledNav nav;
    OledPin pin;
    uint8_t pinActive;
    int wheel;  // animated wheel position, 0..25599
    uint8_t redrawNow;
    OledViewResolvers resolvers;
    uint64_t nextRender;
    uint8_t activity;
    uint64_t lastActivity;
    uint8_t displayOff;
    uint8_t stopped;   // the service is disabled: the panel is blank and input ignored
    uint8_t blanked;   // the blank picture was sent since the stop
};

extern OledService* g_OledService;

int  OledService_Initialize();  // 0, -1 no memory, -2 registration failed
int  OledService_Start();       // 0
int  OledService_Stop();        // 0, -1 without instance; pages and fonts are kept for the next start
void OledService_Dispose();     // Stop, release every page and font, free

// Registration by bundles; ids and names compare byte for byte.
int OledService_RegisterPage(const char* bundle, json_t* page);  // 0; -1 no service / null; -2 no "id"; -3 no memory
int OledService_UnregisterPage(const char* bundle, const char* id);  // 0, -1 not found
// 0; -1 no service, null argument or length 0; -2, -3 no memory; -4 not a sound OledFont blob
int OledService_RegisterFont(const char* bundle, const char* name, const uint8_t* bytes, uint32_t length);
int OledService_UnregisterFont(const char* bundle, const char* name);  // 0, -1 missing
int OledService_UnregisterBundle(const char* bundle);                  // 0, -1 no service or id

OledPageEntry* OledService_FindPageById(const char* id);
OledFontEntry* OledService_FindFontByName(const char* name);
const uint8_t* OledService_FontResolver(const char* name, void* context);
int OledService_PointResolver(const char* destination, OledPointValue* out, void* context);  // 1, 0
// New array (WAllocator) of the pinned entries by name, case-insensitive, then id; null and 0 when none.
OledPageEntry** OledService_CollectPinned(int* count);
int OledService_HomeCompare(const OledPageEntry* a, const OledPageEntry* b);

void OledService_OnRotary(int delta);
void OledService_OnButtonDown(uint64_t now);
void OledService_OnButtonUp(uint64_t now);
void OledService_OnButton(int kind);
void OledService_Wake();    // input-like activity: the idle timer restarts
void OledService_Redraw();  // the current view is drawn again at the next tick

// The enrollment window's code, kept module-wide so that the window works whether or not the
// display service exists (a development machine without the stand-in prints it once instead).
struct OledSystemCode {
    uint8_t shown;
    char code[OledService_MAX_CODE + 1];  // wiped when the view ends: it is a secret
    uint64_t expiry;                      // monotonic ms
};
extern OledSystemCode g_OledSystemCode;

// Shows the first 23 characters until now + durationMs; a null code clears the view.
void OledService_ShowSystemCode(const char* code, uint64_t durationMs);
void OledService_ClearSystemCode();           // only while shown
int  OledService_SystemCodeActive();          // 1 while shown
const char* OledService_GetSystemCode();      // the shown text, null while none is shown

void OledService_RenderTick(Display* display, uint64_t now);

// Navigation.
void OledNav_Initialize(OledNav* nav, const OledNavPort* port);
void OledNav_Push(OledNav* nav, const char* id);
void OledNav_Pop(OledNav* nav);
void OledNav_PopToHome(OledNav* nav);
void OledNav_RestoreViewForCurrent(OledNav* nav);
const char* OledNav_CurrentPageId(OledNav* nav);  // null at home
void OledNav_OnRotary(OledNav* nav, int delta);
void OledNav_OnButtonDown(OledNav* nav, uint64_t now);
void OledNav_OnButtonTick(OledNav* nav, uint64_t now);
void OledNav_OnButtonUp(OledNav* nav, uint64_t now);
void OledNav_OnButton(OledNav* nav, int kind);  // 0 open, 1 back, 2 home
int  OledNav_ClassifyPress(int aborted, uint64_t heldMs);
void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* id);

// The service's answers to the navigation.
int OledNavPort_PageExists(void* context, const char* id);
int OledNavPort_FocusableCount(void* context, const char* id);
int OledNavPort_ContentHeight(void* context, const char* id);
int OledNavPort_ElementBounds(void* context, const char* id, int n, OledViewBox* out);
const char* OledNavPort_FocusedLink(void* context, const char* id, int n);
int OledNavPort_HomepageCount(void* context);
const char* OledNavPort_HomepagePageIdAt(void* context, int index);

// PIN wheel.
void OledPin_Initialize(OledPin* pin);
void OledPin_OnRotary(OledPin* pin, int delta);
void OledPin_OnButtonDown(OledPin* pin, uint64_t now);
void OledPin_OnButtonTick(OledPin* pin, uint64_t now);
void OledPin_OnButtonUp(OledPin* pin, uint64_t now);
int  OledPin_Status(const OledPin* pin);  // OledPinStatus; 2 for null
