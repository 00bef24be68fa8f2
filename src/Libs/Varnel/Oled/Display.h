// Libs/Varnel/Oled/Display.h
// The controller's picture of the OLED: a one-bit 128 x 64 frame buffer with drawing and bitmap
// text, and an update step that hands only the 16 x 8 tiles changed since the last one to its output.
#pragma once
#include <cstdint>

enum {
    Display_BUFFER_SIZE = 1024,  // fixed whatever width and height say
    Display_TEXT_SIZE = 2048,    // texts of this many bytes or more are refused
    Display_TILES = 64,          // 8 pages x 8 tiles of 16 columns
};

enum DisplayColor { DisplayColor_White = 0, DisplayColor_Black = 1, DisplayColor_Inverse = 2 };
enum DisplayAlign { DisplayAlign_Left = 0, DisplayAlign_Right = 1, DisplayAlign_Center = 2, DisplayAlign_CenterBoth = 3 };

// OledFont bytes: max width, height, first code, count n, then n jump entries (u16 big-endian
// glyph offset or 0xFFFF for none, u8 byte count, u8 advance) and the glyph data: columns left
// to right, ceil(height / 8) bytes per column, bit 0 the top pixel of its band.
enum { OledFont_HEADER = 4, OledFont_JUMP_ENTRY = 4 };

// Sends the dirty tiles (dirty[8 page + tile] == 1); 0 means sent.
typedef int (*Display_Output)(const uint8_t* frame, const uint8_t* dirty, void* context);

struct Display {
    uint16_t width;   // 128
    uint16_t height;  // 64
    uint8_t buffer[Display_BUFFER_SIZE];  // byte x + width (y >> 3), bit y & 7; set = lit
    uint8_t shadow[Display_BUFFER_SIZE];  // what the panel last received
    int updateCount;                      // successful updates since creation or Invalidate
    char text[Display_TEXT_SIZE];         // working copy of the text being drawn or measured
    Display_Output output;
    void* outputContext;  // the display driver
};

int  Display_Initialize(uint16_t width, uint16_t height, Display_Output output, void* context, Display** out);  // 0, -1 no memory
void Display_Dispose(Display* display);
void Display_Clear(Display* display);

void Display_SetPixel(Display* d, int x, int y, int color);
void Display_DrawHorizontalLine(Display* d, int x, int y, int length, int color);
void Display_DrawVerticalLine(Display* d, int x, int y, int length, int color);
void Display_DrawLine(Display* d, int x0, int y0, int x1, int y1, int color);
void Display_DrawRect(Display* d, int x, int y, int width, int height, int color);
void Display_FillRect(Display* d, int x, int y, int width, int height, int color);
void Display_DrawCircle(Display* d, int x0, int y0, int radius, int color);
void Display_FillCircle(Display* d, int x0, int y0, int radius, int color);
// quadrants: bit 1 upper right, 2 upper left, 4 lower left, 8 lower right
void Display_DrawCircleQuads(Display* d, int x0, int y0, int radius, int quadrants, int color);
void Display_DrawProgressBar(Display* d, int x, int y, int width, int height, int percent, int color);
// XBM rows of ceil(width / 8) bytes, bit 0 the leftmost pixel; clear bits leave the buffer alone.
void Display_DrawXbm(Display* d, int x, int y, int width, int height, const uint8_t* bits, int color);

// UTF-8 onto the fonts' Latin-1 codes (euro at 0x80) in the text buffer; null for a text of
// Display_TEXT_SIZE bytes or more. Other characters vanish.
char* Display_UTF8ascii(Display* d, const char* text);
int   Display_GetStringWidth(Display* d, const char* text, const uint8_t* font);  // widest line; 0 when refused
void  Display_DrawString(Display* d, int x, int y, const char* text, const uint8_t* font, int align, int color);
void  Display_DrawStringMaxWidth(Display* d, int x, int y, int maxWidth, const char* text, const uint8_t* font,
                                 int align, int color);

// 0 sent, 1 nothing to send, else the output's failure (count and shadow then stay as they were).
int  Display_Update(Display* d, int force);
void Display_Invalidate(Display* d);  // the next four updates send the whole picture

// Font access shared with the page renderer; every read is checked against the blob's length,
// which the caller passes when it has one (bundle fonts), else the header's own extent is trusted.
int OledFont_Height(const uint8_t* font);  // 0 for null
// Width of an already converted text's longest line.
int OledFont_TextWidth(const uint8_t* font, const char* converted);
int OledFont_Utf8Width(const uint8_t* font, const char* text);  // converts first, without a display
// A bundle's font blob is usable: its header and jump table fit and every glyph lies inside it.
int OledFont_Check(const uint8_t* font, uint32_t length);  // 1 usable, 0 not
