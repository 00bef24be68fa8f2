// Libs/Varnel/Oled/OledView.cpp
#include "Libs/Varnel/Oled/OledView.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/Varnel/Oled/Display.h"

namespace {

// Page numbers are outside input: kept far enough from the int range that sums stay defined.
constexpr int kCoordinateLimit = 30000;

int Int(json_t* o, const char* key, int fallback = 0) {
    json_t* v = json_object_get(o, key);
    double n;
    if (json_is_integer(v)) n = (double)json_integer_value(v);
    else if (json_is_real(v)) n = json_real_value(v);
    else return fallback;
    if (!(n == n)) return fallback;
    return (int)std::clamp(n, (double)-kCoordinateLimit, (double)kCoordinateLimit);
}

bool Bool(json_t* o, const char* key) { return json_is_true(json_object_get(o, key)); }

const char* Text(json_t* o, const char* key) {
    json_t* v = json_object_get(o, key);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

bool Is(json_t* e, const char* type) {
    const char* t = Text(e, "type");
    return t && strcmp(t, type) == 0;
}

int Align(json_t* e) {
    const char* a = Text(e, "align");
    if (a && strcmp(a, "right") == 0) return DisplayAlign_Right;
    if (a && strcmp(a, "center") == 0) return DisplayAlign_Center;
    return DisplayAlign_Left;
}

int Color(json_t* e) {
    const char* c = Text(e, "color");
    if (c && strcmp(c, "black") == 0) return DisplayColor_Black;
    if (c && strcmp(c, "inverse") == 0) return DisplayColor_Inverse;
    return DisplayColor_White;
}

const uint8_t* Font(json_t* e, const OledViewResolvers* r) {
    return r && r->font ? r->font(Text(e, "font"), r->context) : nullptr;
}
const uint8_t* DefaultFont(const OledViewResolvers* r) { return r && r->font ? r->font(nullptr, r->context) : nullptr; }

bool Focusable(json_t* e) {
    const char* link = Text(e, "link");
    return (link && *link) || Is(e, "Button");
}

json_t* NthFocusable(json_t* page, int n) {
    if (n < 0) return nullptr;
    json_t* elements = json_object_get(page, "elements");
    size_t i;
    json_t* e;
    json_array_foreach(elements, i, e) {
        if (!Focusable(e)) continue;
        if (n-- == 0) return e;
    }
    return nullptr;
}

int LedRadius(json_t* e) { return Int(e, "radius", 4); }

bool Extent(json_t* e, const OledViewResolvers* r, OledViewBox* box) {
    const int x = Int(e, "x"), y = Int(e, "y");
    if (Is(e, "Button") || Is(e, "Rectangle")) {
        *box = {x, y, Int(e, "width"), Int(e, "height")};
    } else if (Is(e, "Circle") || Is(e, "Led")) {
        const int radius = Is(e, "Led") ? LedRadius(e) : Int(e, "radius");
        *box = {x - radius, y - radius, 2 * radius, 2 * radius};
    } else if (Is(e, "Icon")) {
        json_t* icon = json_object_get(e, "icon");
        *box = {x, y, Int(icon, "w"), Int(icon, "h")};
    } else if (Is(e, "Line")) {
        const int x2 = Int(e, "x2", x), y2 = Int(e, "y2", y);
        *box = {std::min(x, x2), std::min(y, y2), abs(x2 - x) + 1, abs(y2 - y) + 1};
    } else if (Is(e, "Text") || Is(e, "Value")) {
        char value[OledView_VALUE_SIZE];
        const char* text = Text(e, "text");
        if (Is(e, "Value")) OledView_FormatValue(e, r, value), text = value;
        const uint8_t* font = Font(e, r);
        const int width = OledView_TextWidth(text ? text : "", font);
        const int height = font ? OledFont_Height(font) : 8;
        int left = x;
        if (Align(e) == DisplayAlign_Center) left -= width / 2;
        else if (Align(e) == DisplayAlign_Right) left -= width;
        *box = {left, y, width, height};
    } else {
        return false;
    }
    return true;
}

bool LedOn(const OledPointValue& v) {
    if (v.kind == OledPointKind_Number) return v.number != 0;
    if (v.kind == OledPointKind_Boolean) return v.boolean != 0;
    return false;
}

void Resolve(json_t* e, const OledViewResolvers* r, OledPointValue* v) {
    memset(v, 0, sizeof *v);
    const char* point = Text(e, "point");
    if (point && *point && r && r->point) r->point(point, v, r->context);
}

void DrawElement(Display* d, json_t* e, int s, const OledViewResolvers* r) {
    const int x = Int(e, "x"), y = Int(e, "y") - s, color = Color(e);
    if (Is(e, "Text") || Is(e, "Value")) {
        const uint8_t* font = Font(e, r);
        if (!font) return;
        char value[OledView_VALUE_SIZE];
        const char* text = Text(e, "text");
        if (Is(e, "Value")) OledView_FormatValue(e, r, value), text = value;
        if (text) Display_DrawString(d, x, y, text, font, Align(e), color);
    } else if (Is(e, "Button")) {
        const int w = Int(e, "width"), h = Int(e, "height");
        Display_DrawRect(d, x, y, w, h, color);
        const uint8_t* font = Font(e, r);
        const char* text = Text(e, "text");
        if (font && text) Display_DrawString(d, x + w / 2, y + h / 2, text, font, DisplayAlign_CenterBoth, color);
    } else if (Is(e, "Icon")) {
        OledView_DrawInlineIcon(d, json_object_get(e, "icon"), x, y, color);
    } else if (Is(e, "Led")) {
        OledPointValue v;
        Resolve(e, r, &v);
        const int radius = std::max(1, LedRadius(e));
        if (LedOn(v)) Display_FillCircle(d, x, y, radius, color);
        else Display_DrawCircle(d, x, y, radius, color);
    } else if (Is(e, "Line")) {
        const int x0 = Int(e, "x"), y0 = Int(e, "y"), x2 = Int(e, "x2", x0), y2 = Int(e, "y2", y0);
        if (y0 == y2) Display_DrawHorizontalLine(d, std::min(x0, x2), y0 - s, abs(x2 - x0) + 1, color);
        else if (x0 == x2) Display_DrawVerticalLine(d, x0, std::min(y0, y2) - s, abs(y2 - y0) + 1, color);
        else Display_DrawLine(d, x0, y0 - s, x2, y2 - s, color);
    } else if (Is(e, "Rectangle")) {
        if (Bool(e, "fill")) Display_FillRect(d, x, y, Int(e, "width"), Int(e, "height"), color);
        else Display_DrawRect(d, x, y, Int(e, "width"), Int(e, "height"), color);
    } else if (Is(e, "Circle")) {
        if (Bool(e, "fill")) Display_FillCircle(d, x, y, Int(e, "radius"), color);
        else Display_DrawCircle(d, x, y, Int(e, "radius"), color);
    }
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Taken into -12799 .. 12800.
int Centred(int t) {
    t %= OledView_WHEEL_TURN;
    if (t < 0) t += OledView_WHEEL_TURN;
    return t > OledView_WHEEL_TURN / 2 ? t - OledView_WHEEL_TURN : t;
}

}  // namespace

int OledView_TextWidth(const char* text, const uint8_t* font) {
    if (!text) return 0;
    if (!font) return (int)std::min(strlen(text), (size_t)kCoordinateLimit / 6) * 6;
    return OledFont_Utf8Width(font, text);
}

void OledView_FormatValue(json_t* e, const OledViewResolvers* r, char out[OledView_VALUE_SIZE]) {
    OledPointValue v;
    Resolve(e, r, &v);
    out[0] = 0;
    switch (v.kind) {
    case OledPointKind_Boolean: snprintf(out, OledView_VALUE_SIZE, "%s", v.boolean ? "true" : "false"); return;
    case OledPointKind_Text: snprintf(out, OledView_VALUE_SIZE, "%s", v.text); return;
    case OledPointKind_Number: {
        const int decimals = std::clamp(Int(e, "decimals"), 0, (int)OledView_MAX_DECIMALS);
        const char* sign = Bool(e, "showSign") && v.number >= 0 ? "+" : "";
        int n = snprintf(out, OledView_VALUE_SIZE, "%s%.*f", sign, decimals, v.number);
        if (n < 0) n = 0;
        if (Bool(e, "showUnit") && v.unit[0] && n < OledView_VALUE_SIZE)
            snprintf(out + n, (size_t)(OledView_VALUE_SIZE - n), "%s", v.unit);
        return;
    }
    default: {
        const char* placeholder = Text(e, "placeholder");
        snprintf(out, OledView_VALUE_SIZE, "%s", placeholder && *placeholder ? placeholder : "--");
        return;
    }
    }
}

void OledView_DrawInlineIcon(Display* d, json_t* icon, int x, int y, int color) {
    const char* text = Text(icon, "xbm");
    const int w = Int(icon, "w"), h = Int(icon, "h");
    if (!text || !*text || w <= 0 || h <= 0) return;
    const long size = (long)h * ((w + 7) / 8);
    if (size < 1 || size > OledView_ICON_MAX_BYTES) return;
    uint8_t bits[OledView_ICON_MAX_BYTES];
    long got = 0;
    uint32_t acc = 0;
    int nbits = 0;
    for (const char* p = text; *p && *p != '='; p++) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') continue;
        const int v = Base64Value(*p);
        if (v < 0) return;
        acc = (acc << 6 | (uint32_t)v) & 0xFFFFFF;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (got == size) return;
            bits[got++] = (uint8_t)(acc >> nbits);
        }
    }
    if (got == size) Display_DrawXbm(d, x, y, w, h, bits, color);
}

int OledView_FocusableCount(json_t* page) {
    int n = 0;
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(page, "elements"), i, e) n += Focusable(e);
    return n;
}

int OledView_ElementBounds(json_t* page, int n, OledViewBox* out, const OledViewResolvers* r) {
    json_t* e = NthFocusable(page, n);
    return e && out && Extent(e, r, out) ? 1 : 0;
}

const char* OledView_FocusedLink(json_t* page, int n) {
    const char* link = Text(NthFocusable(page, n), "link");
    return link && *link ? link : nullptr;
}

int OledView_ContentHeight(json_t* page, const OledViewResolvers* r) {
    int height = Int(json_object_get(page, "canvas"), "height", OledView_SCREEN_HEIGHT);
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(page, "elements"), i, e) {
        OledViewBox box;
        if (Extent(e, r, &box)) height = std::max(height, box.y + box.height);
    }
    return height;
}

void OledView_RenderPage(Display* d, json_t* page, int s, int f, const OledViewResolvers* r) {
    Display_Clear(d);
    size_t i;
    json_t* e;
    json_array_foreach(json_object_get(page, "elements"), i, e) DrawElement(d, e, s, r);
    OledViewBox box;
    if (f >= 0 && OledView_ElementBounds(page, f, &box, r))
        Display_DrawRect(d, box.x - 1, box.y - s - 1, box.width + 2, box.height + 2, DisplayColor_Inverse);
    const int H = OledView_ContentHeight(page, r);
    if (H > OledView_SCREEN_HEIGHT) {
        for (int y = 0; y < 64; y += 2) Display_SetPixel(d, 127, y, DisplayColor_White);
        const int thumb = std::max(4, 4096 / H);
        int top = std::max(0, s * 64 / H);
        if (top + thumb > 64) top = 64 - thumb;
        Display_FillRect(d, 126, top, 2, thumb, DisplayColor_White);
    }
}

int OledView_HomeCellWidth(json_t* page, const OledViewResolvers* r) {
    const int icon = Int(json_object_get(page, "icon"), "w");
    const char* name = Text(page, "name");
    const int w = std::max(icon, OledView_TextWidth(name ? name : "", DefaultFont(r)));
    return w <= 0 ? 8 : w;
}

void OledView_RenderHomepage(Display* d, json_t* const* pages, int count, int k, int, const OledViewResolvers* r) {
    Display_Clear(d);
    const uint8_t* font = DefaultFont(r);
    if (!pages || count <= 0) {
        if (font) Display_DrawString(d, 64, 28, "No pages", font, DisplayAlign_Center, DisplayColor_White);
        return;
    }
    k = std::clamp(k, 0, count - 1);
    long total = OledView_HOME_GAP * (long)(count - 1), before = 0;
    int selectedWidth = 0;
    for (int i = 0; i < count; i++) {
        const int w = OledView_HomeCellWidth(pages[i], r);
        if (i < k) before += w + OledView_HOME_GAP;
        if (i == k) selectedWidth = w;
        total += w;
    }
    long left;
    if (total <= 122) {
        left = (128 - total) / 2;
    } else {
        long centred = 64 - before - selectedWidth / 2;
        if (centred >= 4) centred = 3;
        left = std::max(125 - total, centred);
    }
    const int F = font ? OledFont_Height(font) : 8;
    for (int i = 0; i < count; i++) {
        json_t* page = pages[i];
        const int w = OledView_HomeCellWidth(page, r);
        json_t* icon = json_object_get(page, "icon");
        const int iconW = Int(icon, "w"), iconH = json_is_object(icon) ? Int(icon, "h") : 0;
        const int g = json_is_object(icon) ? 2 : 0;
        const int c = iconH + g + F, m = std::max(0, (64 - c) / 2);
        const int x = (int)std::clamp(left, (long)-kCoordinateLimit, (long)kCoordinateLimit);
        if (json_is_object(icon)) OledView_DrawInlineIcon(d, icon, x + (w - iconW) / 2, m, DisplayColor_White);
        const char* name = Text(page, "name");
        if (font && name) Display_DrawString(d, x + w / 2, m + iconH + g, name, font, DisplayAlign_Center, DisplayColor_White);
        if (i == k) Display_DrawRect(d, x - 1, m - 1, w + 2, c + 2, DisplayColor_Inverse);
        left += w + OledView_HOME_GAP;
    }
}

void OledView_RenderPinEntry(Display* d, const int* e, int n, int S, int P, const OledViewResolvers* r) {
    Display_Clear(d);
    const uint8_t* font = DefaultFont(r);
    const int F = font ? OledFont_Height(font) : 8;
    S = std::clamp(S, 0, 4);
    const int first = std::max(0, (132 - 28 * S) / 2);
    for (int i = 0; i < S; i++) {
        const int box = first + 28 * i;
        if (i == n) {
            Display_DrawRect(d, box, 0, 24, 13, DisplayColor_White);
            continue;
        }
        Display_DrawHorizontalLine(d, box, 12, 24, DisplayColor_White);
        if (i < n && e && font) {
            char digits[8];
            snprintf(digits, sizeof digits, "%02d", ((e[i] % 100) + 100) % 100);
            Display_DrawString(d, box + 12, (13 - F) / 2 - 1, digits, font, DisplayAlign_Center, DisplayColor_White);
        }
    }
    Display_DrawHorizontalLine(d, 62, 15, 5, DisplayColor_White);
    Display_DrawHorizontalLine(d, 63, 16, 3, DisplayColor_White);
    Display_SetPixel(d, 64, 17, DisplayColor_White);
    const int Q = ((P % OledView_WHEEL_TURN) + OledView_WHEEL_TURN) % OledView_WHEEL_TURN;
    const int V = ((Q + 128) / 256) % 100;
    bool previous = false;
    int px = 0, py = 0;
    for (int i = -6; i <= 6; i++) {
        const int t = Centred((2 * V + i) * 128 - Q);
        const int a = t * 26 / 256;
        const int row = F + 32 + (int)((long long)t * t / 16384);
        const bool visible = a >= -63 && a <= 63 && row < 64;
        if (visible) {
            Display_DrawVerticalLine(d, 64 - a, row, (i & 1) ? 3 : 6, DisplayColor_White);
            if (previous) Display_DrawLine(d, px, py, 64 - a, row, DisplayColor_White);
            px = 64 - a, py = row;
        }
        previous = visible;
    }
    for (int j = -3; j <= 3 && font; j++) {
        const int u = ((V + j) % 100 + 100) % 100;
        const int t = Centred(u * 256 - Q);
        const int a = t * 26 / 256;
        const int drop = (int)((long long)t * t / 16384);
        if (a < -74 || a > 74 || drop >= 35) continue;
        char digits[8];
        snprintf(digits, sizeof digits, "%02d", u);
        Display_DrawString(d, 64 - a, 30 + drop, digits, font, DisplayAlign_Center, DisplayColor_White);
    }
    if (font) {
        const int w = OledFont_Utf8Width(font, "00");
        Display_DrawRect(d, 62 - w / 2, 28, w + 4, F + 4, DisplayColor_White);
    }
}
