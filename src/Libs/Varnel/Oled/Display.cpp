// Libs/Varnel/Oled/Display.cpp
#include "Libs/Varnel/Oled/Display.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "Libs/WAllocator.h"

namespace {

// The conversion's remembered lead byte is shared by all drawing in the process, as the
// renderer converts a text in pieces and a sequence may end in the next piece.
uint8_t g_lastLead = 0;

void Apply(uint8_t* byte, uint8_t bits, int color) {
    switch (color) {
    case DisplayColor_White: *byte |= bits; break;
    case DisplayColor_Black: *byte &= (uint8_t)~bits; break;
    case DisplayColor_Inverse: *byte ^= bits; break;
    default: break;
    }
}

int Rows(const uint8_t* font) { return (font[1] + 7) / 8; }

// Jump entry of an unsigned code, null outside the font's range.
const uint8_t* Jump(const uint8_t* font, uint8_t code) {
    if (code < font[2] || code >= font[2] + font[3]) return nullptr;
    return font + OledFont_HEADER + OledFont_JUMP_ENTRY * (code - font[2]);
}

int LineWidth(const uint8_t* font, const char* text, size_t n) {
    int w = 0;
    for (size_t i = 0; i < n; i++)
        if (const uint8_t* j = Jump(font, (uint8_t)text[i])) w += j[3];
    return w;
}

void DrawLine(Display* d, int x, int y, const char* text, size_t n, const uint8_t* font, int align, int color) {
    const int height = font[1], rows = Rows(font);
    const int w = LineWidth(font, text, n);
    int start = x;
    if (align == DisplayAlign_Right) start = x - w;
    else if (align == DisplayAlign_Center) start = x - w / 2;
    else if (align == DisplayAlign_CenterBoth) start = x - w / 2, y -= height / 2;
    if (start + w < 0 || start > d->width || y + height < 0 || y > d->height) return;
    const uint8_t* glyphs = font + OledFont_HEADER + OledFont_JUMP_ENTRY * font[3];
    const int shift = y & 7;
    const int band0 = y >> 3;  // floor: a row above the screen names a band that is skipped
    int pen = start;
    for (size_t c = 0; c < n; c++) {
        const uint8_t* j = Jump(font, (uint8_t)text[c]);
        if (!j) continue;
        const int advance = j[3];
        const unsigned offset = (unsigned)(j[0] << 8 | j[1]);
        if (offset != 0xFFFF && pen + advance >= 0 && pen <= d->width) {
            int count = j[2] ? j[2] : advance * rows;
            for (int i = 0; i < count; i++) {
                const int column = pen + i / rows, band = band0 + i % rows;
                if (column < 0 || column >= d->width || band < 0) continue;
                const int index = column + d->width * band;
                if (index >= Display_BUFFER_SIZE) continue;
                const uint8_t b = glyphs[offset + (unsigned)i];
                Apply(&d->buffer[index], (uint8_t)(b << shift), color);
                if (shift && index + d->width < Display_BUFFER_SIZE)
                    Apply(&d->buffer[index + d->width], (uint8_t)(b >> (8 - shift)), color);
            }
        }
        pen += advance;
    }
}

}  // namespace

int Display_Initialize(uint16_t width, uint16_t height, Display_Output output, void* context, Display** out) {
    if (!out) return -1;
    auto* d = (Display*)WAllocator_Calloc((int32_t)sizeof(Display));
    if (!d) return -1;
    d->width = width;
    d->height = height;
    d->output = output;
    d->outputContext = context;
    *out = d;
    return 0;
}

void Display_Dispose(Display* display) { WAllocator_Free(display); }

void Display_Clear(Display* d) { memset(d->buffer, 0, sizeof d->buffer); }

void Display_SetPixel(Display* d, int x, int y, int color) {
    if (x < 0 || y < 0 || x >= d->width || y >= d->height) return;
    const int index = x + d->width * (y >> 3);
    if (index < Display_BUFFER_SIZE) Apply(&d->buffer[index], (uint8_t)(1 << (y & 7)), color);
}

void Display_DrawHorizontalLine(Display* d, int x, int y, int length, int color) {
    if (y < 0 || y >= d->height) return;
    if (x < 0) length += x, x = 0;
    if (x + length > d->width) length = d->width - x;
    if (length <= 0) return;
    const int base = d->width * (y >> 3);
    const uint8_t bit = (uint8_t)(1 << (y & 7));
    for (int i = x; i < x + length; i++)
        if (base + i < Display_BUFFER_SIZE) Apply(&d->buffer[base + i], bit, color);
}

void Display_DrawVerticalLine(Display* d, int x, int y, int length, int color) {
    if (x < 0 || x >= d->width) return;
    if (y < 0) length += y, y = 0;
    if (y + length > d->height) length = d->height - y;
    while (length > 0) {
        const int index = x + d->width * (y >> 3);
        if (index >= Display_BUFFER_SIZE) return;
        const int bit = y & 7, n = 8 - bit < length ? 8 - bit : length;
        Apply(&d->buffer[index], (uint8_t)(((1u << n) - 1) << bit), color);
        y += n;
        length -= n;
    }
}

void Display_DrawLine(Display* d, int x0, int y0, int x1, int y1, int color) {
    const bool steep = abs(y1 - y0) > abs(x1 - x0);
    if (steep) std::swap(x0, y0), std::swap(x1, y1);
    if (x0 > x1) std::swap(x0, x1), std::swap(y0, y1);
    const int dx = x1 - x0, dy = abs(y1 - y0), step = y0 < y1 ? 1 : -1;
    int error = dx / 2;
    for (int x = x0, y = y0; x <= x1; x++) {
        if (steep) Display_SetPixel(d, y, x, color);
        else Display_SetPixel(d, x, y, color);
        error -= dy;
        if (error < 0) y += step, error += dx;
    }
}

void Display_DrawRect(Display* d, int x, int y, int width, int height, int color) {
    Display_DrawHorizontalLine(d, x, y, width, color);
    Display_DrawVerticalLine(d, x, y, height, color);
    Display_DrawVerticalLine(d, x + width - 1, y, height, color);
    Display_DrawHorizontalLine(d, x, y + height - 1, width, color);
}

void Display_FillRect(Display* d, int x, int y, int width, int height, int color) {
    for (int i = x; i < x + width; i++) Display_DrawVerticalLine(d, i, y, height, color);
}

void Display_DrawCircle(Display* d, int x0, int y0, int radius, int color) {
    Display_DrawCircleQuads(d, x0, y0, radius, 0x0F, color);
}

void Display_DrawCircleQuads(Display* d, int x0, int y0, int radius, int q, int color) {
    int x = 0, y = radius, dd = 1 - radius;
    while (x < y) {
        x++;
        if (dd < 0) dd += 2 * x + 3;
        else y--, dd += 2 * x - 2 * y + 5;
        if (q & 1) Display_SetPixel(d, x0 + x, y0 - y, color), Display_SetPixel(d, x0 + y, y0 - x, color);
        if (q & 2) Display_SetPixel(d, x0 - x, y0 - y, color), Display_SetPixel(d, x0 - y, y0 - x, color);
        if (q & 4) Display_SetPixel(d, x0 - y, y0 + x, color), Display_SetPixel(d, x0 - x, y0 + y, color);
        if (q & 8) Display_SetPixel(d, x0 + y, y0 + x, color), Display_SetPixel(d, x0 + x, y0 + y, color);
    }
    if ((q & 1) && (q & 8)) Display_SetPixel(d, x0 + radius, y0, color);
    if ((q & 4) && (q & 8)) Display_SetPixel(d, x0, y0 + radius, color);
    if ((q & 2) && (q & 4)) Display_SetPixel(d, x0 - radius, y0, color);
    if ((q & 1) && (q & 2)) Display_SetPixel(d, x0, y0 - radius, color);
}

void Display_FillCircle(Display* d, int x0, int y0, int radius, int color) {
    int x = 0, y = radius, dd = 1 - radius;
    while (x < y) {
        x++;
        if (dd < 0) dd += 2 * x + 3;
        else y--, dd += 2 * x - 2 * y + 5;
        Display_DrawHorizontalLine(d, x0 - x, y0 - y, 2 * x, color);
        Display_DrawHorizontalLine(d, x0 - x, y0 + y, 2 * x, color);
        Display_DrawHorizontalLine(d, x0 - y, y0 - x, 2 * y, color);
        Display_DrawHorizontalLine(d, x0 - y, y0 + x, 2 * y, color);
    }
    Display_DrawHorizontalLine(d, x0 - radius, y0, 2 * radius, color);
}

void Display_DrawProgressBar(Display* d, int x, int y, int width, int height, int percent, int color) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    const int r = height / 2, inner = width - 2 * r + 1, p = percent * inner / 100;
    Display_DrawCircleQuads(d, x + r, y + r, r, 2 | 4, color);
    Display_DrawCircleQuads(d, x + width - r, y + r, r, 1 | 8, color);
    Display_DrawHorizontalLine(d, x + r, y, inner, color);
    Display_DrawHorizontalLine(d, x + r, y + height, inner, color);
    Display_FillCircle(d, x + r, y + r, r - 2, color);
    Display_FillRect(d, x + r + 1, y + 2, p, height - 3, color);
    Display_FillCircle(d, x + r + p, y + r, r - 2, color);
}

void Display_DrawXbm(Display* d, int x, int y, int width, int height, const uint8_t* bits, int color) {
    if (!bits || width <= 0 || height <= 0) return;
    const int stride = (width + 7) / 8;
    for (int row = 0; row < height; row++)
        for (int col = 0; col < width; col++)
            if (bits[row * stride + col / 8] & (1 << (col & 7))) Display_SetPixel(d, x + col, y + row, color);
}

namespace {

// out holds Display_TEXT_SIZE bytes; false for a text that long or longer.
bool Convert(const char* text, char* out) {
    if (!text) return false;
    const size_t n = strnlen(text, Display_TEXT_SIZE);
    if (n >= Display_TEXT_SIZE) return false;
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t c = (uint8_t)text[i];
        uint8_t converted = 0;
        if (c < 0x80) {
            g_lastLead = 0;
            converted = c;
        } else {
            const uint8_t last = g_lastLead;
            g_lastLead = c;
            if (last == 0xC2) converted = c;
            else if (last == 0xC3) converted = (uint8_t)(c | 0xC0);
            else if (last == 0x82 && c == 0xAC) converted = 0x80;
        }
        if (converted) out[k++] = (char)converted;
    }
    out[k] = 0;
    return true;
}

}  // namespace

char* Display_UTF8ascii(Display* d, const char* text) { return Convert(text, d->text) ? d->text : nullptr; }

int OledFont_Utf8Width(const uint8_t* font, const char* text) {
    char converted[Display_TEXT_SIZE];
    return font && Convert(text, converted) ? OledFont_TextWidth(font, converted) : 0;
}

int OledFont_Height(const uint8_t* font) { return font ? font[1] : 0; }

int OledFont_TextWidth(const uint8_t* font, const char* text) {
    if (!font || !text) return 0;
    int widest = 0;
    for (const char* line = text;;) {
        const char* end = strchr(line, '\n');
        const size_t n = end ? (size_t)(end - line) : strlen(line);
        const int w = LineWidth(font, line, n);
        if (w > widest) widest = w;
        if (!end) return widest;
        line = end + 1;
    }
}

int OledFont_Check(const uint8_t* font, uint32_t length) {
    if (!font || length < OledFont_HEADER) return 0;
    const uint32_t count = font[3], rows = (font[1] + 7u) / 8u;
    const uint32_t tableEnd = OledFont_HEADER + OledFont_JUMP_ENTRY * count;
    if (font[1] == 0 || tableEnd > length) return 0;
    const uint32_t data = length - tableEnd;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* j = font + OledFont_HEADER + OledFont_JUMP_ENTRY * i;
        const uint32_t offset = (uint32_t)(j[0] << 8 | j[1]);
        if (offset == 0xFFFF) continue;
        const uint32_t bytes = j[2] ? j[2] : j[3] * rows;
        if (offset + bytes > data) return 0;
    }
    return 1;
}

int Display_GetStringWidth(Display* d, const char* text, const uint8_t* font) {
    const char* converted = Display_UTF8ascii(d, text);
    return converted && font ? OledFont_TextWidth(font, converted) : 0;
}

void Display_DrawString(Display* d, int x, int y, const char* text, const uint8_t* font, int align, int color) {
    const char* s = Display_UTF8ascii(d, text);
    if (!s || !font) return;
    const int height = font[1];
    if (align == DisplayAlign_CenterBoth) {
        int feeds = 0;
        for (const char* p = s; *p; p++) feeds += *p == '\n';
        y -= height * feeds / 2;
    }
    int row = y;
    while (*s) {
        while (*s == '\n') s++;
        if (!*s) break;
        const char* end = strchr(s, '\n');
        const size_t n = end ? (size_t)(end - s) : strlen(s);
        DrawLine(d, x, row, s, n, font, align, color);
        row += height;
        s += n;
    }
}

void Display_DrawStringMaxWidth(Display* d, int x, int y, int maxWidth, const char* text, const uint8_t* font,
                                int align, int color) {
    const char* s = Display_UTF8ascii(d, text);
    if (!s || !font) return;
    const int height = font[1];
    const size_t n = strlen(s);
    size_t start = 0;
    int row = y;
    while (start < n) {
        // The longest run that fits, cut after its last space or hyphen when it has one.
        size_t end = start, lastBreak = 0;
        int w = 0;
        while (end < n && s[end] != '\n') {
            const uint8_t* j = Jump(font, (uint8_t)s[end]);
            const int a = j ? j[3] : 0;
            if (w + a > maxWidth && end > start) break;
            w += a;
            if (s[end] == ' ' || s[end] == '-') lastBreak = end + 1;
            end++;
        }
        if (end < n && s[end] != '\n' && lastBreak > start) end = lastBreak;
        DrawLine(d, x, row, s + start, end - start, font, align, color);
        row += height;
        start = end;
        if (start < n && s[start] == '\n') start++;
    }
}

int Display_Update(Display* d, int force) {
    uint8_t dirty[Display_TILES];
    const bool all = force == 1 || d->updateCount <= 3 || d->updateCount % 100 == 0;
    bool any = false;
    for (int p = 0; p < 8; p++)
        for (int t = 0; t < 8; t++) {
            const int at = 128 * p + 16 * t;
            dirty[8 * p + t] = all || memcmp(d->buffer + at, d->shadow + at, 16) != 0;
            any |= dirty[8 * p + t] != 0;
        }
    if (!any) return 1;
    const int r = d->output ? d->output(d->buffer, dirty, d->outputContext) : -1;
    if (r != 0) return r;
    d->updateCount++;
    memcpy(d->shadow, d->buffer, sizeof d->shadow);
    return 0;
}

void Display_Invalidate(Display* d) { d->updateCount = 0; }
