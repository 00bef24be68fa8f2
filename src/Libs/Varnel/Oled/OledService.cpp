// Libs/Varnel/Oled/OledService.cpp
#include "Libs/Varnel/Oled/OledService.h"

#include <strings.h>

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/OledFonts.h"
#include "Libs/Varnel/Oled/SH1106.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

OledService* g_OledService = nullptr;
OledSystemCode g_OledSystemCode = {};

namespace {

constexpr const char* kTag = "OledService";
// The largest blob a font can address: header, 255 jump entries, a glyph at the last offset.
constexpr uint32_t kMaxFontBytes = OledFont_HEADER + OledFont_JUMP_ENTRY * 255 + 0xFFFF + 255;

bool Fits(const char* text, size_t max) { return text && strnlen(text, max + 1) <= max; }

void Copy(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

template <typename T, typename F>
T* Find(LinkedList* list, F match) {
    for (LinkedListNode* n = LinkedList_GetFirstNode(list); n; n = n->next)
        if (match((T*)n->item)) return (T*)n->item;
    return nullptr;
}

void FreePage(OledPageEntry* e) {
    json_decref(e->page);
    WAllocator_Free(e);
}

void FreeFont(OledFontEntry* f) {
    WAllocator_Free(f->bytes);
    WAllocator_Free(f);
}

void ReleaseAll(OledService* s) {
    while (auto* e = (OledPageEntry*)LinkedList_RemoveFirst(&s->pages)) FreePage(e);
    while (auto* f = (OledFontEntry*)LinkedList_RemoveFirst(&s->fonts)) FreeFont(f);
}

json_t* PageJson(const char* id) {
    OledPageEntry* e = OledService_FindPageById(id);
    return e ? e->page : nullptr;
}

int StartSlot(void*) { return OledService_Start(); }
int StopSlot(void*) { return OledService_Stop(); }

SH1106* Driver(Display* d) { return d->output == SH1106_OnUpdate ? (SH1106*)d->outputContext : nullptr; }

void StartPin(OledService* s) {
    OledPin_Initialize(&s->pin);
    s->wheel = s->pin.value * 256;
    s->pinActive = 1;
    s->nextRender = 0;
    s->nav.pressStart = 0;
    s->nav.pressState = 0;
}

int HyphenSplit(const char* code) {
    const int len = (int)strlen(code), middle = len / 2;
    int best = -1;
    for (int i = 0; i < len; i++)
        if (code[i] == '-' && (best < 0 || abs(i - middle) < abs(best - middle))) best = i;
    if (best < 1 || best > 23 || best >= len - 2 || len - best >= 25) return -1;
    return best;
}

void DrawCodeLine(Display* d, const char* text, int y) {
    const uint8_t* big = OledService_FontResolver(OledService_CODE_FONT, g_OledService);
    const uint8_t* font = Display_GetStringWidth(d, text, big) <= 124 ? big
                                                                      : OledService_FontResolver(nullptr, g_OledService);
    Display_DrawString(d, 64, y, text, font, DisplayAlign_Center, DisplayColor_White);
}

void RenderCode(OledService* s, Display* d) {
    const uint8_t* small = OledService_FontResolver(OledService_DEFAULT_FONT, s);
    const uint8_t* big = OledService_FontResolver(OledService_CODE_FONT, s);
    Display_Clear(d);
    Display_DrawString(d, 64, 5, "SETUP CODE", small, DisplayAlign_Center, DisplayColor_White);
    const int split = Display_GetStringWidth(d, g_OledSystemCode.code, big) <= 124 ? -2 : HyphenSplit(g_OledSystemCode.code);
    if (split == -2) {
        Display_DrawString(d, 64, 31, g_OledSystemCode.code, big, DisplayAlign_Center, DisplayColor_White);
    } else if (split >= 0) {
        char first[OledService_MAX_CODE + 1], second[OledService_MAX_CODE + 1];
        snprintf(first, sizeof first, "%.*s", split, g_OledSystemCode.code);
        snprintf(second, sizeof second, "%s", g_OledSystemCode.code + split + 1);
        DrawCodeLine(d, first, 21);
        DrawCodeLine(d, second, 41);
    } else {
        Display_DrawString(d, 64, 31, g_OledSystemCode.code, small, DisplayAlign_Center, DisplayColor_White);
    }
    Display_Update(d, 0);
}

void RenderPin(OledService* s, Display* d, uint64_t now) {
    if (now < s->nextRender) return;
    s->nextRender = now + OledService_PIN_RENDER_MS;
    const int turn = OledView_WHEEL_TURN, target = s->pin.value * 256;
    const int dist = ((target - s->wheel) % turn + turn) % turn;
    if (dist > turn / 2) {
        const int back = turn - dist;
        s->wheel = back <= 64 ? target : ((s->wheel - back / 2) % turn + turn) % turn;
    } else if (dist > 0) {
        s->wheel = dist <= 64 ? target : (s->wheel + dist / 2) % turn;
    } else if (!s->pin.redraw) {
        return;
    }
    s->pin.redraw = 0;
    OledView_RenderPinEntry(d, s->pin.entries, s->pin.entered, OledService_PIN_SLOTS, s->wheel, &s->resolvers);
    Display_Update(d, 0);
}

void RenderPages(OledService* s, Display* d, uint64_t now) {
    OledNav* nav = &s->nav;
    if (!nav->dirty && now < s->nextRender) return;
    s->nextRender = now + OledService_PAGE_RENDER_MS;
    nav->dirty = 0;
    Display_Clear(d);
    if (nav->depth > 0) {
        json_t* page = PageJson(OledNav_CurrentPageId(nav));
        if (!page) {
            OledNav_PopToHome(nav);
            nav->dirty = 1;
            return;
        }
        OledView_RenderPage(d, page, nav->scroll, nav->focus, &s->resolvers);
    } else {
        int count = 0;
        OledPageEntry** pinned = OledService_CollectPinned(&count);
        nav->homeIndex = count > 0 ? std::clamp(nav->homeIndex, 0, count - 1) : 0;
        nav->homeOffset = nav->homeIndex;
        json_t* stackPages[64];
        count = std::min(count, 64);
        for (int i = 0; i < count; i++) stackPages[i] = pinned[i]->page;
        OledView_RenderHomepage(d, stackPages, count, nav->homeIndex, nav->homeOffset, &s->resolvers);
        WAllocator_Free(pinned);
    }
    Display_Update(d, 0);
}

}  // namespace

// ---- lifetime

int OledService_Initialize() {
    if (g_OledService) return 0;
    auto* s = (OledService*)WAllocator_Calloc((int32_t)sizeof(OledService));
    if (!s) return -1;
    LinkedList_Initialize(&s->pages);
    LinkedList_Initialize(&s->fonts);
    s->resolvers = {OledService_FontResolver, OledService_PointResolver, s};
    const OledNavPort port = {s, OledNavPort_PageExists, OledNavPort_FocusableCount, OledNavPort_ContentHeight,
                              OledNavPort_ElementBounds, OledNavPort_FocusedLink, OledNavPort_HomepageCount,
                              OledNavPort_HomepagePageIdAt};
    OledNav_Initialize(&s->nav, &port);
    OledPin_Initialize(&s->pin);
    const int r = Services_Register(OledService_UUID, "Oled", "3132438", 1, s);
    if (r != 0 || !s->service) {
        NLOG_ERR(kTag, "Services_Register: Failed to initialize Service for %s. Errorcode: %i", "Oled", r);
        WAllocator_Free(s);
        return -2;
    }
    s->service->user = s;
    s->service->Start = StartSlot;
    s->service->Stop = StopSlot;
    g_OledService = s;
    return 0;
}

int OledService_Start() {
    OledService* s = g_OledService;
    if (!s) return 0;
    s->stopped = 0;
    s->nav.dirty = 1;
    s->redrawNow = 1;
    s->activity = 1;
    s->nextRender = 0;
    return 0;
}

// A disabled display shows nothing, but what bundles registered stays: they register once at
// start, so a service enabled again would otherwise have no pages until the next restart.
int OledService_Stop() {
    OledService* s = g_OledService;
    if (!s) return -1;
    s->stopped = 1;
    s->blanked = 0;
    s->pinActive = 0;
    OledNav_PopToHome(&s->nav);
    return 0;
}

void OledService_Dispose() {
    OledService* s = g_OledService;
    if (!s) return;
    OledService_Stop();
    OledService_ClearSystemCode();
    ReleaseAll(s);
    // While the registry disposes itself it has freed the record already, and this does nothing.
    if (s->service) Services_Unregister(s->service);
    WAllocator_Free(s);
    g_OledService = nullptr;
}

// ---- registration

int OledService_RegisterPage(const char* bundle, json_t* page) {
    OledService* s = g_OledService;
    if (!s || !bundle || !page || !Fits(bundle, OledService_MAX_ID)) return -1;
    const char* id = json_string_value(json_object_get(page, "id"));
    if (!id || !*id || !Fits(id, OledService_MAX_ID)) return -2;
    OledService_UnregisterPage(bundle, id);
    auto* e = (OledPageEntry*)WAllocator_Calloc((int32_t)sizeof(OledPageEntry));
    if (!e) return -3;
    Copy(e->bundle, sizeof e->bundle, bundle);
    Copy(e->id, sizeof e->id, id);
    e->page = json_incref(page);
    e->name = json_string_value(json_object_get(page, "name"));
    e->hasIcon = json_is_object(json_object_get(page, "icon"));
    e->pinned = e->hasIcon && json_is_true(json_object_get(page, "pinnedToHome"));
    if (LinkedList_AddLast(&s->pages, e) != 0) {
        FreePage(e);
        return -3;
    }
    s->nav.dirty = 1;
    return 0;
}

int OledService_UnregisterPage(const char* bundle, const char* id) {
    OledService* s = g_OledService;
    if (!s || !bundle || !id) return -1;
    auto* e = Find<OledPageEntry>(&s->pages, [&](OledPageEntry* p) {
        return strcmp(p->bundle, bundle) == 0 && strcmp(p->id, id) == 0;
    });
    if (!e) return -1;
    OledNav_ReconcileAfterRemoval(&s->nav, id);
    LinkedList_Remove(&s->pages, e);
    FreePage(e);
    s->nav.dirty = 1;
    return 0;
}

int OledService_RegisterFont(const char* bundle, const char* name, const uint8_t* bytes, uint32_t length) {
    OledService* s = g_OledService;
    if (!s || !bundle || !name || !bytes || length == 0 || !Fits(bundle, OledService_MAX_ID) ||
        !Fits(name, OledService_MAX_FONT_NAME))
        return -1;
    if (OledFontEntry* f = OledService_FindFontByName(name)) {
        f->references++;
        return 0;
    }
    // Drawing reads glyphs without lengths: a blob is checked whole before it is ever used.
    if (length > kMaxFontBytes || !OledFont_Check(bytes, length)) {
        NLOG_WRN(kTag, "font %s of bundle %s is not a usable bitmap font; not registered", name, bundle);
        return -4;
    }
    auto* f = (OledFontEntry*)WAllocator_Calloc((int32_t)sizeof(OledFontEntry));
    if (!f) return -2;
    f->bytes = (uint8_t*)WAllocator_Alloc((int32_t)length);
    if (!f->bytes) {
        WAllocator_Free(f);
        return -3;
    }
    memcpy(f->bytes, bytes, length);
    f->length = length;
    f->references = 1;
    Copy(f->bundle, sizeof f->bundle, bundle);
    Copy(f->name, sizeof f->name, name);
    if (LinkedList_AddLast(&s->fonts, f) != 0) {
        FreeFont(f);
        return -3;
    }
    return 0;
}

int OledService_UnregisterFont(const char*, const char* name) {
    OledService* s = g_OledService;
    OledFontEntry* f = s && name ? OledService_FindFontByName(name) : nullptr;
    if (!f) return -1;
    if (--f->references <= 0) {
        LinkedList_Remove(&s->fonts, f);
        FreeFont(f);
    }
    return 0;
}

int OledService_UnregisterBundle(const char* bundle) {
    OledService* s = g_OledService;
    if (!s || !bundle) return -1;
    while (auto* e = Find<OledPageEntry>(&s->pages, [&](OledPageEntry* p) { return strcmp(p->bundle, bundle) == 0; }))
        OledService_UnregisterPage(bundle, e->id);
    while (auto* f = Find<OledFontEntry>(&s->fonts, [&](OledFontEntry* x) { return strcmp(x->bundle, bundle) == 0; })) {
        LinkedList_Remove(&s->fonts, f);
        FreeFont(f);
    }
    s->nav.dirty = 1;
    return 0;
}

// ---- lookup

OledPageEntry* OledService_FindPageById(const char* id) {
    if (!g_OledService || !id) return nullptr;
    return Find<OledPageEntry>(&g_OledService->pages, [&](OledPageEntry* p) { return strcmp(p->id, id) == 0; });
}

OledFontEntry* OledService_FindFontByName(const char* name) {
    if (!g_OledService || !name) return nullptr;
    return Find<OledFontEntry>(&g_OledService->fonts, [&](OledFontEntry* f) { return strcmp(f->name, name) == 0; });
}

const uint8_t* OledService_FontResolver(const char* name, void*) {
    if (name) {
        if (OledFontEntry* f = OledService_FindFontByName(name)) return f->bytes;
        if (strcmp(name, OledService_CODE_FONT) == 0) return OledFont_ArialMT_Plain_16;
    }
    return OledFont_Monospaced_plain_8;
}

// A page only looks: the peek never takes a pending cloud write over into the point.
int OledService_PointResolver(const char* destination, OledPointValue* out, void*) {
    if (!out) return 0;
    memset(out, 0, sizeof *out);
    VirtualPoint* point = nullptr;
    if (!destination || VirtualManager_GetPoint(destination, &point) != 0 || !point) return 0;
    ComValue value;
    ComValue_Clear(&value);
    if (VirtualPoint_PeekValue(point, &value) != 0) return 0;
    if (value.type == ComValue_Type_BOOL) {
        out->kind = OledPointKind_Boolean;
        out->boolean = ComValue_ToBool(&value) ? 1 : 0;
    } else if (value.type == ComValue_Type_STRING) {
        out->kind = OledPointKind_Text;
        Copy(out->text, sizeof out->text, ComValue_ToString_ex(&value));
    } else {
        out->kind = OledPointKind_Number;
        out->number = ComValue_ToDouble(&value);
    }
    Copy(out->unit, sizeof out->unit, point->unit);
    return 1;
}

int OledService_HomeCompare(const OledPageEntry* a, const OledPageEntry* b) {
    const int c = strcasecmp(a->name ? a->name : "", b->name ? b->name : "");
    return c ? c : strcmp(a->id, b->id);
}

OledPageEntry** OledService_CollectPinned(int* count) {
    if (count) *count = 0;
    OledService* s = g_OledService;
    if (!s || !count) return nullptr;
    int n = 0;
    for (LinkedListNode* node = LinkedList_GetFirstNode(&s->pages); node; node = node->next)
        n += ((OledPageEntry*)node->item)->pinned;
    if (n == 0) return nullptr;
    auto** out = (OledPageEntry**)WAllocator_Alloc((int32_t)(sizeof(OledPageEntry*) * (size_t)n));
    if (!out) return nullptr;
    int k = 0;
    for (LinkedListNode* node = LinkedList_GetFirstNode(&s->pages); node; node = node->next)
        if (((OledPageEntry*)node->item)->pinned) out[k++] = (OledPageEntry*)node->item;
    std::stable_sort(out, out + n, [](OledPageEntry* a, OledPageEntry* b) { return OledService_HomeCompare(a, b) < 0; });
    *count = n;
    return out;
}

// ---- input

namespace {

OledService* Input() {
    OledService* s = g_OledService;
    if (!s || s->stopped) return nullptr;
    s->activity = 1;
    return g_OledSystemCode.shown ? nullptr : s;
}

}  // namespace

void OledService_OnRotary(int delta) {
    if (OledService* s = Input()) s->pinActive ? OledPin_OnRotary(&s->pin, delta) : OledNav_OnRotary(&s->nav, delta);
}

void OledService_OnButtonDown(uint64_t now) {
    if (OledService* s = Input()) s->pinActive ? OledPin_OnButtonDown(&s->pin, now) : OledNav_OnButtonDown(&s->nav, now);
}

void OledService_OnButtonUp(uint64_t now) {
    if (OledService* s = Input()) s->pinActive ? OledPin_OnButtonUp(&s->pin, now) : OledNav_OnButtonUp(&s->nav, now);
}

void OledService_OnButton(int kind) {
    if (OledService* s = Input())
        if (!s->pinActive) OledNav_OnButton(&s->nav, kind);
}

void OledService_Wake() {
    if (g_OledService) g_OledService->activity = 1;
}

void OledService_Redraw() {
    OledService* s = g_OledService;
    if (!s) return;
    s->redrawNow = 1;
    s->nav.dirty = 1;
    s->pin.redraw = 1;
    s->nextRender = 0;
}

void OledService_ShowSystemCode(const char* code, uint64_t durationMs) {
    if (!code) return OledService_ClearSystemCode();
    OledSystemCode& v = g_OledSystemCode;
    const bool same = v.shown && strncmp(v.code, code, OledService_MAX_CODE) == 0;
    snprintf(v.code, sizeof v.code, "%.*s", (int)OledService_MAX_CODE, code);
    v.expiry = SystemMonotonicMS(nullptr) + durationMs;
    v.shown = 1;
    // A development machine may have no panel: the console stands in for it, once per new code.
    // Never the log, which may travel to the cloud.
    if (!same) {
        printf("SETUP CODE %s\n", v.code);
        fflush(stdout);
    }
    OledService* s = g_OledService;
    if (!s) return;
    s->redrawNow = 1;
    s->activity = 1;
    s->nextRender = 0;
}

void OledService_ClearSystemCode() {
    if (!g_OledSystemCode.shown) return;
    mbedtls_platform_zeroize(&g_OledSystemCode, sizeof g_OledSystemCode);
    OledService* s = g_OledService;
    if (!s) return;
    s->redrawNow = 0;
    s->nav.dirty = 1;
    s->nextRender = 0;
}

int OledService_SystemCodeActive() { return g_OledSystemCode.shown ? 1 : 0; }

const char* OledService_GetSystemCode() { return g_OledSystemCode.shown ? g_OledSystemCode.code : nullptr; }

// ---- the tick

void OledService_RenderTick(Display* d, uint64_t now) {
    OledService* s = g_OledService;
    if (!s || !d) return;
    if (s->stopped) {
        if (!s->blanked) {
            Display_Clear(d);
            s->blanked = Display_Update(d, 0) <= 1;
        }
        return;
    }
    if (s->activity || s->lastActivity == 0) {
        s->activity = 0;
        s->lastActivity = now;
    }
    if (!g_OledSystemCode.shown && now - s->lastActivity >= OledService_IDLE_OFF_MS) {
        if (!s->displayOff) {
            SH1106_DisplayOff(Driver(d));
            s->displayOff = 1;
        }
        return;
    }
    if (s->displayOff) {
        SH1106_DisplayOn(Driver(d));
        s->displayOff = 0;
        Display_Invalidate(d);
        s->nextRender = 0;
        s->nav.dirty = 1;
        s->redrawNow = 1;
    }
    if (g_OledSystemCode.shown) {
        if (now >= g_OledSystemCode.expiry) return OledService_ClearSystemCode();
        if (!s->redrawNow && now < s->nextRender) return;
        s->nextRender = now + OledService_CODE_RENDER_MS;
        s->redrawNow = 0;
        return RenderCode(s, d);
    }
    if (s->pinActive) {
        OledPin_OnButtonTick(&s->pin, now);
        if (s->pin.status != OledPin_Entering) {
            s->pinActive = 0;
            s->nav.dirty = 1;
        }
    } else {
        OledNav_OnButtonTick(&s->nav, now);
        if (s->nav.depth == 0 && s->nav.pressStart && (s->nav.pressState == 1 || s->nav.pressState == 2)) StartPin(s);
    }
    if (s->pinActive) RenderPin(s, d, now);
    else RenderPages(s, d, now);
}

// ---- navigation

void OledNav_Initialize(OledNav* nav, const OledNavPort* port) {
    memset(nav, 0, sizeof *nav);
    nav->focus = -1;
    nav->dirty = 1;
    if (port) nav->port = *port;
}

namespace {

int Focusables(OledNav* nav, const char* id) {
    return nav->port.FocusableCount ? nav->port.FocusableCount(nav->port.context, id) : 0;
}

int MaxScroll(OledNav* nav, const char* id) {
    const int h = nav->port.ContentHeight ? nav->port.ContentHeight(nav->port.context, id) : OledView_SCREEN_HEIGHT;
    return std::max(0, h - OledView_SCREEN_HEIGHT);
}

bool Exists(OledNav* nav, const char* id) {
    return id && nav->port.PageExists && nav->port.PageExists(nav->port.context, id);
}

}  // namespace

void OledNav_Push(OledNav* nav, const char* id) {
    if (!Exists(nav, id) || nav->depth >= OledService_STACK || !Fits(id, OledService_MAX_ID)) return;
    Copy(nav->stack[nav->depth], sizeof nav->stack[0], id);
    nav->depth++;
    nav->focus = Focusables(nav, id) > 0 ? 0 : -1;
    nav->scroll = 0;
    nav->dirty = 1;
}

void OledNav_Pop(OledNav* nav) {
    if (nav->depth > 0) nav->depth--;
    OledNav_RestoreViewForCurrent(nav);
}

void OledNav_PopToHome(OledNav* nav) {
    nav->depth = 0;
    OledNav_RestoreViewForCurrent(nav);
}

void OledNav_RestoreViewForCurrent(OledNav* nav) {
    const char* id = OledNav_CurrentPageId(nav);
    nav->scroll = 0;
    nav->focus = Exists(nav, id) && Focusables(nav, id) > 0 ? 0 : -1;
    nav->dirty = 1;
}

const char* OledNav_CurrentPageId(OledNav* nav) { return nav->depth > 0 ? nav->stack[nav->depth - 1] : nullptr; }

void OledNav_OnRotary(OledNav* nav, int delta) {
    if (delta == 0) return;
    if (nav->depth == 0) {
        const int count = nav->port.HomepageCount ? nav->port.HomepageCount(nav->port.context) : 0;
        if (count < 1) {
            nav->homeIndex = nav->homeOffset = 0;
            return;
        }
        nav->homeIndex = std::clamp(nav->homeIndex + delta, 0, count - 1);
        nav->homeOffset = nav->homeIndex;
        nav->dirty = 1;
        return;
    }
    const char* id = OledNav_CurrentPageId(nav);
    const int count = Focusables(nav, id);
    int s = nav->scroll;
    if (count > 0) {
        nav->focus = std::clamp(nav->focus + delta, 0, count - 1);
        OledViewBox box;
        if (nav->port.ElementBounds && nav->port.ElementBounds(nav->port.context, id, nav->focus, &box)) {
            if (box.y < s) s = box.y;
            else if (box.y + box.height > s + OledView_SCREEN_HEIGHT) s = box.y + box.height - OledView_SCREEN_HEIGHT;
        }
    } else {
        s += 8 * delta;
    }
    nav->scroll = std::clamp(s, 0, MaxScroll(nav, id));
    nav->dirty = 1;
}

void OledNav_OnButtonDown(OledNav* nav, uint64_t now) {
    nav->pressStart = now;
    nav->pressState = 0;
}

void OledNav_OnButtonTick(OledNav* nav, uint64_t now) {
    if (!nav->pressStart || nav->pressState > 1) return;
    const uint64_t held = now - nav->pressStart;
    if (held >= OledService_HOLD_HOME_MS) {
        OledNav_PopToHome(nav);
        nav->pressState = 2;
    } else if (held >= OledService_HOLD_BACK_MS && nav->pressState == 0) {
        OledNav_Pop(nav);
        nav->pressState = 1;
    }
}

void OledNav_OnButtonUp(OledNav* nav, uint64_t now) {
    if (!nav->pressStart) return;
    const uint64_t held = now - nav->pressStart;
    const int acted = nav->pressState;
    nav->pressStart = 0;
    nav->pressState = 0;
    if (acted == 0) OledNav_OnButton(nav, OledNav_ClassifyPress(0, held));
}

void OledNav_OnButton(OledNav* nav, int kind) {
    if (kind == 1) return OledNav_Pop(nav);
    if (kind == 2) return OledNav_PopToHome(nav);
    if (kind != 0) return;
    if (nav->depth > 0) {
        const char* link = nav->port.FocusedLink
                               ? nav->port.FocusedLink(nav->port.context, OledNav_CurrentPageId(nav), nav->focus)
                               : nullptr;
        if (link) OledNav_Push(nav, link);
        nav->dirty = 1;
        return;
    }
    const char* id =
        nav->port.HomepagePageIdAt ? nav->port.HomepagePageIdAt(nav->port.context, nav->homeIndex) : nullptr;
    if (id) OledNav_Push(nav, id);
}

int OledNav_ClassifyPress(int aborted, uint64_t held) {
    if (aborted || held >= OledService_HOLD_HOME_MS) return 2;
    return held >= OledService_HOLD_BACK_MS ? 1 : 0;
}

void OledNav_ReconcileAfterRemoval(OledNav* nav, const char* id) {
    for (int i = nav->depth - 1; id && i >= 0; i--)
        if (strcmp(nav->stack[i], id) == 0) {
            nav->depth = i;
            break;
        }
    while (nav->depth > 0 && !Exists(nav, OledNav_CurrentPageId(nav))) nav->depth--;
    OledNav_RestoreViewForCurrent(nav);
}

// ---- the navigation's port

int OledNavPort_PageExists(void*, const char* id) { return OledService_FindPageById(id) != nullptr; }

int OledNavPort_FocusableCount(void*, const char* id) {
    json_t* page = PageJson(id);
    return page ? OledView_FocusableCount(page) : 0;
}

int OledNavPort_ContentHeight(void* context, const char* id) {
    json_t* page = PageJson(id);
    auto* s = (OledService*)context;
    return page ? OledView_ContentHeight(page, s ? &s->resolvers : nullptr) : OledView_SCREEN_HEIGHT;
}

int OledNavPort_ElementBounds(void* context, const char* id, int n, OledViewBox* out) {
    json_t* page = PageJson(id);
    auto* s = (OledService*)context;
    return page ? OledView_ElementBounds(page, n, out, s ? &s->resolvers : nullptr) : 0;
}

const char* OledNavPort_FocusedLink(void*, const char* id, int n) {
    json_t* page = PageJson(id);
    return page ? OledView_FocusedLink(page, n) : nullptr;
}

int OledNavPort_HomepageCount(void*) {
    int count = 0;
    WAllocator_Free(OledService_CollectPinned(&count));
    return count;
}

const char* OledNavPort_HomepagePageIdAt(void*, int index) {
    int count = 0;
    OledPageEntry** pinned = OledService_CollectPinned(&count);
    const char* id = pinned && index >= 0 && index < count ? pinned[index]->id : nullptr;
    WAllocator_Free(pinned);
    return id;
}

// ---- PIN wheel

void OledPin_Initialize(OledPin* pin) {
    memset(pin, 0, sizeof *pin);
    pin->redraw = 1;
}

void OledPin_OnRotary(OledPin* pin, int delta) {
    if (pin->status != OledPin_Entering || delta == 0) return;
    pin->value = ((pin->value + delta) % 100 + 100) % 100;
    pin->redraw = 1;
}

void OledPin_OnButtonDown(OledPin* pin, uint64_t now) {
    if (pin->status != OledPin_Entering) return;
    pin->pressStart = now;
    pin->pressState = 0;
}

void OledPin_OnButtonTick(OledPin* pin, uint64_t now) {
    if (pin->status != OledPin_Entering || !pin->pressStart || pin->pressState > 1) return;
    const uint64_t held = now - pin->pressStart;
    if (held >= OledService_HOLD_HOME_MS) {
        pin->status = OledPin_Cancelled;
        pin->pressState = 2;
        pin->redraw = 1;
    } else if (held >= OledService_HOLD_BACK_MS && pin->pressState == 0) {
        if (pin->entered > 0) pin->entered--;
        pin->pressState = 1;
        pin->redraw = 1;
    }
}

void OledPin_OnButtonUp(OledPin* pin, uint64_t) {
    if (pin->status != OledPin_Entering || !pin->pressStart) return;
    const int acted = pin->pressState;
    pin->pressStart = 0;
    pin->pressState = 0;
    if (acted == 0 && pin->entered < OledService_PIN_SLOTS) {
        pin->entries[pin->entered++] = pin->value;
        if (pin->entered == OledService_PIN_SLOTS) pin->status = OledPin_Complete;
    }
    pin->redraw = 1;
}

int OledPin_Status(const OledPin* pin) { return pin ? pin->status : OledPin_Cancelled; }
