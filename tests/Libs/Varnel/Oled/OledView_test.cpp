// Page rendering and the page queries: value texts, icons, the scroll bar, lines, focus, the
// carousel's placement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/OledFonts.h"
#include "Libs/Varnel/Oled/OledView.h"

namespace {

struct Points {
    OledPointValue value{};  // what every point resolves to
};

const uint8_t* FontByName(const char* name, void*) {
    return name && strcmp(name, "ArialMT_Plain_16") == 0 ? OledFont_ArialMT_Plain_16 : OledFont_Monospaced_plain_8;
}
int Resolve(const char*, OledPointValue* out, void* context) {
    *out = ((Points*)context)->value;
    return out->kind != 0;
}

json_t* Json(const char* text) {
    json_error_t error;
    json_t* j = json_loads(text, 0, &error);
    EXPECT_NE(nullptr, j) << error.text << " in " << text;
    return j;
}

class ViewTest : public ::testing::Test {
protected:
    Points points;
    OledViewResolvers r{FontByName, Resolve, &points};
    Display* d = nullptr;
    void SetUp() override { ASSERT_EQ(0, Display_Initialize(128, 64, nullptr, nullptr, &d)); }
    void TearDown() override { Display_Dispose(d); }
    bool Lit(int x, int y) const { return d->buffer[x + 128 * (y >> 3)] & (1 << (y & 7)); }
    int LitInColumn(int x) const {
        int n = 0;
        for (int y = 0; y < 64; y++) n += Lit(x, y);
        return n;
    }
    std::string Format(const char* element) {
        json_t* e = Json(element);
        char out[OledView_VALUE_SIZE];
        OledView_FormatValue(e, &r, out);
        json_decref(e);
        return out;
    }
};

TEST_F(ViewTest, ValueTexts) {
    struct Case { const char* name; OledPointValue v; const char* element; const char* text; };
    const Case cases[] = {
        {"sign on zero, negative decimals", {1, 0.0, 0, "", ""}, R"({"point": "d.p", "decimals": -1, "showSign": true})", "+0"},
        {"unit follows directly", {1, 21.456, 0, "", "\xC2\xB0" "C"}, R"({"point": "d.p", "decimals": 1, "showUnit": true})", "21.5\xC2\xB0" "C"},
        {"no sign below zero", {1, -2.5, 0, "", ""}, R"({"point": "d.p", "decimals": 2, "showSign": true})", "-2.50"},
        {"decimals bounded", {1, 1.0, 0, "", ""}, R"({"point": "d.p", "decimals": 1000000})", "1.000000000000000"},
        {"boolean", {2, 0, 1, "", ""}, R"({"point": "d.p"})", "true"},
        {"text", {3, 0, 0, "Eco", ""}, R"({"point": "d.p"})", "Eco"},
        {"unresolved, no placeholder", {0, 0, 0, "", ""}, R"({"point": "d.p", "placeholder": ""})", "--"},
        {"unresolved, placeholder", {0, 0, 0, "", ""}, R"({"point": "d.p", "placeholder": "n/a"})", "n/a"},
        {"no point asks nothing", {1, 5, 0, "", ""}, R"({"decimals": 1})", "--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        points.value = c.v;
        EXPECT_EQ(c.text, Format(c.element));
    }
    // A huge number with a long unit is cut to the buffer, never past it.
    points.value = {1, 1e300, 0, "", "kWh-per-square-metre-and-year"};
    EXPECT_EQ(OledView_VALUE_SIZE - 1, (int)Format(R"({"point": "d.p", "decimals": 15, "showUnit": true})").size());
}

TEST_F(ViewTest, IconsDrawOnlyWhenExactlyTheirSizeDecodes) {
    struct Case { const char* name; const char* icon; bool drawn; };
    const Case cases[] = {
        {"exact, padded", R"({"xbm": "/w==", "w": 8, "h": 1})", true},
        {"exact with whitespace", R"({"xbm": "/w\n==", "w": 3, "h": 1})", true},
        {"one byte too many", R"({"xbm": "//8=", "w": 8, "h": 1})", false},
        {"one byte short", R"({"xbm": "//8=", "w": 8, "h": 3})", false},
        {"foreign character", R"({"xbm": "/w*=", "w": 8, "h": 1})", false},
        {"too large", R"({"xbm": "/w==", "w": 8, "h": 513})", false},
        {"no width", R"({"xbm": "/w==", "h": 1})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Display_Clear(d);
        json_t* icon = Json(c.icon);
        OledView_DrawInlineIcon(d, icon, 10, 10, DisplayColor_White);
        json_decref(icon);
        EXPECT_EQ(c.drawn, Lit(10, 10));
    }
}

TEST_F(ViewTest, TallPageShowsScrollThumb) {
    json_t* page = Json(R"({"id": "p", "canvas": {"height": 128}, "elements": []})");
    OledView_RenderPage(d, page, 64, -1, &r);
    EXPECT_EQ(32, LitInColumn(126)) << "thumb 4096 / 128 = 32 rows";
    EXPECT_TRUE(Lit(126, 32) && Lit(126, 63) && !Lit(126, 31));
    EXPECT_EQ(32, LitInColumn(127) - 16) << "dotted track on even rows, thumb over it";
    json_decref(page);
    page = Json(R"({"id": "p", "elements": []})");
    OledView_RenderPage(d, page, 0, -1, &r);
    EXPECT_EQ(0, LitInColumn(127)) << "64 rows high: no bar";
    json_decref(page);
}

TEST_F(ViewTest, ElementsShiftWithScrollAndLinesRunEitherWay) {
    json_t* page = Json(R"({"id": "p", "canvas": {"height": 100}, "elements": [
        {"type": "Line", "x": 5, "y": 40, "y2": 30},
        {"type": "Line", "x": 20, "y": 50, "x2": 10},
        {"type": "Rectangle", "x": 30, "y": 70, "width": 4, "height": 4, "fill": true},
        {"type": "Circle", "x": 50, "y": 20, "radius": 3}]})");
    OledView_RenderPage(d, page, 10, -1, &r);
    EXPECT_EQ(11, LitInColumn(5)) << "from y2 downwards";
    EXPECT_TRUE(Lit(5, 20) && Lit(5, 30) && !Lit(5, 31));
    for (int x = 10; x <= 20; x++) EXPECT_TRUE(Lit(x, 40));
    EXPECT_TRUE(Lit(30, 60) && Lit(33, 63));
    EXPECT_TRUE(Lit(53, 10) && !Lit(50, 10));
    EXPECT_EQ(100, OledView_ContentHeight(page, &r));
    json_decref(page);
}

TEST_F(ViewTest, FocusCountsLinkedElementsAndButtons) {
    json_t* page = Json(R"({"id": "p", "elements": [
        {"type": "Text", "text": "Go", "x": 10, "y": 10, "link": "next"},
        {"type": "Text", "text": "plain", "x": 0, "y": 30, "link": ""},
        {"type": "Button", "x": 60, "y": 40, "width": 20, "height": 10},
        {"type": "Value", "point": "d.p", "x": 100, "y": 0, "align": "right", "link": "v"}]})");
    EXPECT_EQ(3, OledView_FocusableCount(page));
    EXPECT_STREQ("next", OledView_FocusedLink(page, 0));
    EXPECT_EQ(nullptr, OledView_FocusedLink(page, 1)) << "a button without link opens nothing";
    EXPECT_STREQ("v", OledView_FocusedLink(page, 2));
    OledViewBox box;
    ASSERT_EQ(1, OledView_ElementBounds(page, 0, &box, &r));
    EXPECT_EQ(10, box.x);
    EXPECT_EQ(10, box.width) << "two 5-pixel characters";
    EXPECT_EQ(10, box.height);
    ASSERT_EQ(1, OledView_ElementBounds(page, 2, &box, &r));
    EXPECT_EQ(100 - 10, box.x) << "right aligned \"--\"";
    EXPECT_EQ(0, OledView_ElementBounds(page, 3, &box, &r));
    EXPECT_EQ(0, OledView_ElementBounds(page, -1, &box, &r));
    // The focus frame surrounds the button, one pixel outside it.
    OledView_RenderPage(d, page, 0, 1, &r);
    EXPECT_TRUE(Lit(60, 39) && Lit(80, 45) && Lit(70, 50));
    json_decref(page);
}

TEST_F(ViewTest, CarouselCentresOrFollowsTheSelectedCell) {
    auto frameLeft = [&](int count, int selected) {
        std::vector<json_t*> pages;
        for (int i = 0; i < count; i++) pages.push_back(Json(R"({"icon": {"w": 30, "h": 8}})"));
        OledView_RenderHomepage(d, pages.data(), count, selected, 0, &r);
        for (json_t* p : pages) json_decref(p);
        // Cell height 8 + 2 + 10: the frame's top row is 21. Its corner at (left - 1, 21) is
        // flipped twice by the inverse outline, so the first lit pixel is at the left edge.
        for (int x = 0; x < 128; x++)
            if (Lit(x, 21)) return x;
        return -1000;
    };
    EXPECT_EQ(13, frameLeft(3, 0));
    EXPECT_EQ(-85 + 4 * 36, frameLeft(6, 4));
    EXPECT_EQ(3, frameLeft(6, 0)) << "the row never starts right of column 3";
    OledView_RenderHomepage(d, nullptr, 0, 0, 0, &r);
    int lit = 0;
    for (int x = 0; x < 128; x++) lit += Lit(x, 32);
    EXPECT_GT(lit, 0) << "\"No pages\"";
}

TEST_F(ViewTest, PinWheelShowsEnteredValuesAndTheFrame) {
    const int entries[4] = {5, 0, 0, 0};
    OledView_RenderPinEntry(d, entries, 1, 4, 42 * 256, &r);
    // Boxes from column 10, 28 apart: slot 1 is the outlined one, the others underlined.
    EXPECT_TRUE(Lit(38, 0) && Lit(38, 12) && Lit(61, 0));
    EXPECT_TRUE(Lit(66, 12) && !Lit(66, 0));
    EXPECT_TRUE(Lit(62, 15) && Lit(66, 15) && Lit(64, 17));
    // The centre frame: 62 - w / 2 with w the width of "00" (10).
    EXPECT_TRUE(Lit(57, 28) && Lit(57, 41) && Lit(70, 28));
}

}  // namespace
