// Frame buffer drawing, text conversion and measuring, and the tile update.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/OledFonts.h"

namespace {

struct Sent {
    int calls = 0;
    int result = 0;
    std::vector<uint8_t> dirty;
};

int Output(const uint8_t*, const uint8_t* dirty, void* context) {
    auto* s = (Sent*)context;
    s->calls++;
    s->dirty.assign(dirty, dirty + Display_TILES);
    return s->result;
}

struct DisplayTest : ::testing::Test {
    Sent sent;
    Display* d = nullptr;
    void SetUp() override { ASSERT_EQ(0, Display_Initialize(128, 64, Output, &sent, &d)); }
    void TearDown() override { Display_Dispose(d); }
    bool Lit(int x, int y) const { return d->buffer[x + 128 * (y >> 3)] & (1 << (y & 7)); }
    int LitCount() const {
        int n = 0;
        for (uint8_t b : d->buffer) n += __builtin_popcount(b);
        return n;
    }
    // Rows (min, max) holding lit pixels; (-1, -1) when none.
    std::pair<int, int> LitRows() const {
        int lo = -1, hi = -1;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 128; x++)
                if (Lit(x, y)) {
                    if (lo < 0) lo = y;
                    hi = y;
                }
        return {lo, hi};
    }
};

TEST_F(DisplayTest, PixelColorsSetClearFlipAndIgnoreOthers) {
    Display_SetPixel(d, 3, 9, DisplayColor_White);
    EXPECT_EQ(0x02, d->buffer[128 + 3]);
    Display_SetPixel(d, 3, 9, 3);
    EXPECT_EQ(0x02, d->buffer[128 + 3]);
    Display_SetPixel(d, 3, 9, DisplayColor_Inverse);
    EXPECT_EQ(0, d->buffer[128 + 3]);
    Display_SetPixel(d, 3, 9, DisplayColor_Inverse);
    Display_SetPixel(d, 3, 9, DisplayColor_Black);
    EXPECT_EQ(0, d->buffer[128 + 3]);
    Display_SetPixel(d, -1, 0, DisplayColor_White);
    Display_SetPixel(d, 128, 0, DisplayColor_White);
    Display_SetPixel(d, 0, 64, DisplayColor_White);
    EXPECT_EQ(0, LitCount());
}

TEST_F(DisplayTest, LinesAreClippedAtEveryEdge) {
    Display_DrawHorizontalLine(d, -5, 0, 10, DisplayColor_White);
    EXPECT_EQ(5, LitCount());
    EXPECT_TRUE(Lit(0, 0) && Lit(4, 0) && !Lit(5, 0));
    Display_Clear(d);
    Display_DrawHorizontalLine(d, 120, 63, 100, DisplayColor_White);
    Display_DrawHorizontalLine(d, 0, 64, 10, DisplayColor_White);
    Display_DrawHorizontalLine(d, 0, -1, 10, DisplayColor_White);
    EXPECT_EQ(8, LitCount());
    Display_Clear(d);
    // Spans three bands: written per band, every row once.
    Display_DrawVerticalLine(d, 7, 5, 14, DisplayColor_White);
    EXPECT_EQ(14, LitCount());
    EXPECT_EQ((std::pair<int, int>{5, 18}), LitRows());
    Display_Clear(d);
    Display_DrawVerticalLine(d, 7, -3, 5, DisplayColor_White);
    Display_DrawVerticalLine(d, 8, 60, 50, DisplayColor_White);
    Display_DrawVerticalLine(d, 128, 0, 10, DisplayColor_White);
    EXPECT_EQ(2 + 4, LitCount());
}

TEST_F(DisplayTest, LineRectAndCircleShapes) {
    Display_DrawLine(d, 10, 10, 0, 0, DisplayColor_White);
    EXPECT_EQ(11, LitCount());
    EXPECT_TRUE(Lit(0, 0) && Lit(5, 5) && Lit(10, 10));
    Display_Clear(d);
    Display_DrawLine(d, 0, 0, 2, 10, DisplayColor_White);  // steep: one pixel per row
    EXPECT_EQ(11, LitCount());
    Display_Clear(d);
    Display_DrawRect(d, 10, 10, 5, 4, DisplayColor_White);
    EXPECT_EQ(14, LitCount());
    EXPECT_FALSE(Lit(12, 11));
    Display_FillRect(d, 10, 10, 5, 4, DisplayColor_Inverse);
    EXPECT_EQ(6, LitCount()) << "the outline flipped off, the inside on";
    Display_Clear(d);
    Display_DrawCircle(d, 32, 32, 5, DisplayColor_White);
    EXPECT_TRUE(Lit(37, 32) && Lit(27, 32) && Lit(32, 27) && Lit(32, 37));
    EXPECT_FALSE(Lit(32, 32));
    Display_Clear(d);
    Display_FillCircle(d, 32, 32, 5, DisplayColor_White);
    EXPECT_TRUE(Lit(32, 32) && Lit(28, 32) && Lit(32, 28));
    EXPECT_FALSE(Lit(37, 32)) << "the middle row of length 2 r stops short of the right edge";
}

TEST_F(DisplayTest, XbmDrawsSetBitsLeftmostFirst) {
    const uint8_t bits[] = {0x01, 0x01, 0x80, 0x00};  // 9 x 2: (0,0) (8,0) (7,1)
    Display_DrawXbm(d, 100, 10, 9, 2, bits, DisplayColor_White);
    EXPECT_EQ(3, LitCount());
    EXPECT_TRUE(Lit(100, 10) && Lit(108, 10) && Lit(107, 11));
}

struct Utf8Case {
    const char* name;
    const char* text;
    const char* latin1;
};
const Utf8Case kUtf8[] = {
    {"ascii", "Temp 21", "Temp 21"},
    {"o-umlaut and sharp s", "\xC3\xB6\xC3\x9F", "\xF6\xDF"},
    {"degree via C2", "\xC2\xB0" "C", "\xB0" "C"},
    {"euro", "\xE2\x82\xAC" "5", "\x80" "5"},
    {"unpaired lead byte", "a\xC3" "b", "ab"},
    {"other 3-byte sequence", "x\xE2\x84\xA2y", "xy"},
    {"invalid continuation", "\x80\xBF!", "!"},
};

TEST_F(DisplayTest, Utf8MapsOntoLatin1AndDropsTheRest) {
    for (const Utf8Case& c : kUtf8) {
        SCOPED_TRACE(c.name);
        const char* out = Display_UTF8ascii(d, c.text);
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(c.latin1, out);
    }
    std::string big(Display_TEXT_SIZE, 'a');
    EXPECT_EQ(nullptr, Display_UTF8ascii(d, big.c_str()));
    EXPECT_EQ(0, Display_GetStringWidth(d, big.c_str(), OledFont_ArialMT_Plain_16));
    big.pop_back();
    EXPECT_NE(nullptr, Display_UTF8ascii(d, big.c_str()));
}

int Advance(const uint8_t* font, uint8_t code) { return font[4 + 4 * (code - font[2]) + 3]; }

TEST_F(DisplayTest, WidthsUseTheConvertedCodesAndTheWidestLine) {
    const uint8_t* f = OledFont_ArialMT_Plain_16;
    EXPECT_EQ(Advance(f, 0xF6) + Advance(f, 0xDF), Display_GetStringWidth(d, "\xC3\xB6\xC3\x9F", f));
    EXPECT_EQ(5 * 3, Display_GetStringWidth(d, "ab\nxyz", OledFont_Monospaced_plain_8));
    EXPECT_EQ(0, Display_GetStringWidth(d, "\x01\x02", f)) << "codes below the first add nothing";
}

TEST_F(DisplayTest, BuiltInFontsHaveTheirHeadersAndAreSound) {
    struct FontCase { const uint8_t* bytes; uint32_t size; int maxWidth, height; };
    const FontCase fonts[] = {{OledFont_Monospaced_plain_8, OledFont_Monospaced_plain_8_SIZE, 5, 10},
                              {OledFont_ArialMT_Plain_16, OledFont_ArialMT_Plain_16_SIZE, 16, 19}};
    for (const FontCase& f : fonts) {
        EXPECT_EQ(f.maxWidth, f.bytes[0]);
        EXPECT_EQ(f.height, f.bytes[1]);
        EXPECT_EQ(32, f.bytes[2]);
        EXPECT_EQ(224, f.bytes[3]);
        EXPECT_EQ(1, OledFont_Check(f.bytes, f.size));
        EXPECT_EQ(0xFFFF, f.bytes[4] << 8 | f.bytes[5]) << "space has no glyph";
    }
    for (int c = 32; c < 256; c++) EXPECT_EQ(5, Advance(OledFont_Monospaced_plain_8, (uint8_t)c));
    EXPECT_GT(Advance(OledFont_ArialMT_Plain_16, 'W'), Advance(OledFont_ArialMT_Plain_16, 'i'));
}

// Runs of lit columns in the rows 0..19, i.e. the glyphs of a line drawn at the top that touch
// none of their neighbours.
int InkRuns(const DisplayTest& t) {
    int runs = 0;
    bool before = false;
    for (int x = 0; x < 128; x++) {
        bool ink = false;
        for (int y = 0; y < 20 && !ink; y++) ink = t.Lit(x, y);
        if (ink && !before) runs++;
        before = ink;
    }
    return runs;
}

TEST_F(DisplayTest, BuiltInFontsDrawEveryLetterAndDigitApartFromTheOthers) {
    const char* alphanumerics = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (const uint8_t* font : {OledFont_Monospaced_plain_8, OledFont_ArialMT_Plain_16}) {
        std::vector<std::vector<uint8_t>> seen;
        for (const char* c = alphanumerics; *c; c++) {
            Display_Clear(d);
            const char one[2] = {*c, 0};
            Display_DrawString(d, 0, 0, one, font, DisplayAlign_Left, DisplayColor_White);
            std::vector<uint8_t> picture(d->buffer, d->buffer + Display_BUFFER_SIZE);
            for (size_t i = 0; i < seen.size(); i++)
                EXPECT_NE(seen[i], picture) << "'" << *c << "' is drawn like '" << alphanumerics[i] << "' in the font of height "
                                            << (int)font[1];
            seen.push_back(picture);
        }
    }
    // Neighbours stay apart, so that "0%" does not run together.
    struct Line { const uint8_t* font; const char* text; };
    const Line lines[] = {
        {OledFont_Monospaced_plain_8, "Ventilation"}, {OledFont_Monospaced_plain_8, "Fan"},
        {OledFont_Monospaced_plain_8, "Speed"},       {OledFont_Monospaced_plain_8, "Window"},
        {OledFont_Monospaced_plain_8, "100%"},        {OledFont_Monospaced_plain_8, "0123456789"},
        {OledFont_ArialMT_Plain_16, "ABCDEFGHIJKLM"}, {OledFont_ArialMT_Plain_16, "NOPQRSTUVWXYZ"},
        {OledFont_ArialMT_Plain_16, "abcdefghijklm"}, {OledFont_ArialMT_Plain_16, "nopqrstuvwxyz"},
        {OledFont_ArialMT_Plain_16, "0123456789%"},   {OledFont_ArialMT_Plain_16, "WHYQ-KN7E"},
    };
    for (const Line& l : lines) {
        Display_Clear(d);
        Display_DrawString(d, 0, 0, l.text, l.font, DisplayAlign_Left, DisplayColor_White);
        EXPECT_EQ((int)strlen(l.text), InkRuns(*this)) << l.text << " in the font of height " << (int)l.font[1];
    }
}

TEST_F(DisplayTest, BundleFontCheckRefusesGlyphsOutsideTheBlob) {
    // height 8, first 'A', two characters; glyph data 3 bytes
    std::vector<uint8_t> font = {3, 8, 'A', 2, 0x00, 0x00, 3, 3, 0xFF, 0xFF, 0, 4, 0x7F, 0x09, 0x7F};
    EXPECT_EQ(1, OledFont_Check(font.data(), (uint32_t)font.size()));
    font[6] = 4;  // one byte past the data
    EXPECT_EQ(0, OledFont_Check(font.data(), (uint32_t)font.size()));
    font[6] = 0;  // 0 means advance x rows = 3 bytes
    EXPECT_EQ(1, OledFont_Check(font.data(), (uint32_t)font.size()));
    font[3] = 3;  // jump table longer than the blob holds
    EXPECT_EQ(0, OledFont_Check(font.data(), 15));
    EXPECT_EQ(0, OledFont_Check(font.data(), 3));
}

TEST_F(DisplayTest, TextDrawsLineByLineAndSpillsAcrossBands) {
    const uint8_t* f = OledFont_Monospaced_plain_8;
    Display_DrawString(d, 0, 0, "a\n\nb", f, DisplayAlign_Left, DisplayColor_White);
    auto rows = LitRows();
    EXPECT_GE(rows.first, 0);
    EXPECT_GE(rows.second, 10) << "b sits one line below a, the empty line vanished";
    EXPECT_LT(rows.second, 20);
    Display_Clear(d);
    // Row 60: the glyph's lower part falls outside the buffer and is dropped.
    Display_DrawString(d, 0, 60, "H", f, DisplayAlign_Left, DisplayColor_White);
    rows = LitRows();
    EXPECT_GE(rows.first, 60);
    EXPECT_EQ(63, rows.second);
    Display_Clear(d);
    // Right alignment ends at x, centring both ways sits around (x, y).
    Display_DrawString(d, 64, 32, "MM", f, DisplayAlign_Right, DisplayColor_White);
    for (int y = 0; y < 64; y++)
        for (int x = 64; x < 128; x++) ASSERT_FALSE(Lit(x, y));
    Display_Clear(d);
    Display_DrawString(d, 64, 32, "H", OledFont_ArialMT_Plain_16, DisplayAlign_CenterBoth, DisplayColor_White);
    rows = LitRows();
    EXPECT_GE(rows.first, 32 - 10);
    EXPECT_LE(rows.second, 32 + 10);
}

TEST_F(DisplayTest, WrappedTextBreaksAfterTheLastSpaceThatFits) {
    const uint8_t* f = OledFont_Monospaced_plain_8;
    // 30 pixels hold six characters: "aa bb " fits, "cc" goes to the next line.
    Display_DrawStringMaxWidth(d, 0, 0, 30, "aa bb cc", f, DisplayAlign_Left, DisplayColor_White);
    auto litIn = [&](int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                if (Lit(x, y)) return true;
        return false;
    };
    EXPECT_TRUE(litIn(0, 10, 0, 10) && litIn(15, 25, 0, 10));
    EXPECT_FALSE(litIn(30, 128, 0, 64)) << "nothing past the width";
    EXPECT_TRUE(litIn(0, 10, 10, 20)) << "cc on the second line";
    Display_Clear(d);
    // A word longer than the width is cut where it no longer fits.
    Display_DrawStringMaxWidth(d, 0, 0, 10, "abcdef", f, DisplayAlign_Left, DisplayColor_White);
    EXPECT_TRUE(litIn(0, 10, 20, 30)) << "three lines of two";
    EXPECT_FALSE(litIn(10, 128, 0, 64));
}

TEST_F(DisplayTest, UpdateSendsWholePictureFourTimesThenOnlyChanges) {
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(0, Display_Update(d, 0));
        EXPECT_EQ(std::vector<uint8_t>(64, 1), sent.dirty);
    }
    EXPECT_EQ(1, Display_Update(d, 0));
    EXPECT_EQ(4, sent.calls);
    Display_SetPixel(d, 17, 9, DisplayColor_White);  // page 1, tile 1
    EXPECT_EQ(0, Display_Update(d, 0));
    std::vector<uint8_t> one(64, 0);
    one[9] = 1;
    EXPECT_EQ(one, sent.dirty);
    // A failed output keeps the shadow: the same tile is offered again.
    Display_SetPixel(d, 0, 0, DisplayColor_White);
    sent.result = 2;
    EXPECT_EQ(2, Display_Update(d, 0));
    sent.result = 0;
    EXPECT_EQ(0, Display_Update(d, 0));
    EXPECT_EQ(1, sent.dirty[0]);
    Display_Invalidate(d);
    EXPECT_EQ(0, Display_Update(d, 0));
    EXPECT_EQ(std::vector<uint8_t>(64, 1), sent.dirty);
    EXPECT_EQ(0, Display_Update(d, 1));
}

TEST_F(DisplayTest, EveryHundredthUpdateRepaintsAll) {
    d->updateCount = 100;
    EXPECT_EQ(0, Display_Update(d, 0));
    EXPECT_EQ(std::vector<uint8_t>(64, 1), sent.dirty);
}

}  // namespace
