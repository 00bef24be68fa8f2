// The OLED service with a driven clock: registration of pages and fonts, knob and button
// navigation, PIN entry, the setup code view, the idle panel, and the point resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/OledFonts.h"
#include "Libs/Varnel/Oled/OledPages.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "support/PointModelFixture.h"

namespace {

int CountUpdates(const uint8_t*, const uint8_t*, void* context) { return ++*(int*)context, 0; }

class OledServiceTest : public PointModelTest {
protected:
    Display* d = nullptr;
    int updates = 0;

    void SetUp() override {
        PointModelTest::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, OledService_Initialize());
        ASSERT_EQ(0, Display_Initialize(128, 64, CountUpdates, &updates, &d));
    }
    void TearDown() override {
        Display_Dispose(d);
        OledService_Dispose();
        Services_DisposeGlobal();
        PointModelTest::TearDown();
    }
    OledService* S() { return g_OledService; }
    OledNav& Nav() { return g_OledService->nav; }
    uint64_t Now() { return SystemMonotonicMS(nullptr); }
    // Render ticks every 10 ms (the last step shorter) for exactly ms.
    void Run(int ms) {
        for (int t = 0; t < ms; t += 10) {
            SystemClock_Advance((uint64_t)std::min(10, ms - t));
            OledService_RenderTick(d, Now());
        }
    }
    void Press(int heldMs) {
        OledService_OnButtonDown(Now());
        Run(heldMs);
        OledService_OnButtonUp(Now());
        Run(20);
    }
    void Page(const char* text, const char* bundle = "b1") {
        json_error_t error;
        json_t* page = json_loads(text, 0, &error);
        ASSERT_NE(nullptr, page) << error.text;
        ASSERT_EQ(0, OledService_RegisterPage(bundle, page));
        json_decref(page);
    }
    // Page id with elements linking to the given pages, or none.
    void LinkPage(const char* id, std::vector<std::string> links, const char* bundle = "b1") {
        std::string e;
        int y = 0;
        for (const std::string& l : links)
            e += (e.empty() ? "" : ",") + std::string(R"({"type": "Text", "text": "x", "x": 0, "y": )") +
                 std::to_string(y += 12) + R"(, "link": ")" + l + R"("})";
        Page(("{\"id\": \"" + std::string(id) + "\", \"elements\": [" + e + "]}").c_str(), bundle);
    }
    std::string Top() {
        const char* id = OledNav_CurrentPageId(&Nav());
        return id ? id : "home";
    }
};

TEST_F(OledServiceTest, PagesAreReplacedPerBundleAndRefusedWithoutId) {
    json_t* noId = json_pack("{s:s}", "name", "x");
    EXPECT_EQ(-1, OledService_RegisterPage(nullptr, noId));
    EXPECT_EQ(-2, OledService_RegisterPage("b1", noId));
    json_decref(noId);
    LinkPage("a", {});
    LinkPage("a", {"b"});
    LinkPage("a", {}, "b2");
    EXPECT_EQ(2, S()->pages.count) << "b1's page replaced, b2's added beside it";
    EXPECT_EQ(1, OledView_FocusableCount(OledService_FindPageById("a")->page)) << "the first registered wins";
    EXPECT_EQ(0, OledService_UnregisterPage("b1", "a"));
    EXPECT_EQ(-1, OledService_UnregisterPage("b1", "a"));
}

TEST_F(OledServiceTest, FontsAreCheckedCountedAndGoWithTheirBundle) {
    std::vector<uint8_t> font(OledFont_ArialMT_Plain_16, OledFont_ArialMT_Plain_16 + OledFont_ArialMT_Plain_16_SIZE);
    EXPECT_EQ(-1, OledService_RegisterFont("b1", "Big", font.data(), 0));
    EXPECT_EQ(-4, OledService_RegisterFont("b1", "Cut", font.data(), 1000)) << "glyphs past the end";
    ASSERT_EQ(0, OledService_RegisterFont("b1", "Big", font.data(), (uint32_t)font.size()));
    font.assign(font.size(), 0);  // the service keeps its own copy
    EXPECT_EQ(19, OledService_FontResolver("Big", nullptr)[1]);
    ASSERT_EQ(0, OledService_RegisterFont("b2", "Big", OledFont_Monospaced_plain_8, OledFont_Monospaced_plain_8_SIZE));
    EXPECT_EQ(19, OledService_FontResolver("Big", nullptr)[1]) << "a second registration only counts";
    EXPECT_EQ(0, OledService_UnregisterBundle("b2"));
    EXPECT_NE(nullptr, OledService_FindFontByName("Big"));
    ASSERT_EQ(0, OledService_RegisterFont("b2", "Big", font.data(), 1));
    EXPECT_EQ(0, OledService_UnregisterBundle("b1")) << "the creator takes it with all references";
    EXPECT_EQ(nullptr, OledService_FindFontByName("Big"));
    EXPECT_EQ(OledFont_Monospaced_plain_8, OledService_FontResolver("Big", nullptr));
    EXPECT_EQ(OledFont_Monospaced_plain_8, OledService_FontResolver(nullptr, nullptr));
    EXPECT_EQ(OledFont_ArialMT_Plain_16, OledService_FontResolver("ArialMT_Plain_16", nullptr));
}

TEST_F(OledServiceTest, PressLengthsOpenGoBackAndGoHome) {
    json_t* a = oledpages::PinnedPage("a", "A");
    json_object_set_new(a, "elements", json_loads(R"([{"type": "Text", "text": "b", "x": 0, "y": 0, "link": "b"}])", 0, nullptr));
    ASSERT_EQ(0, OledService_RegisterPage("b1", a));
    json_decref(a);
    LinkPage("b", {"c", "none"});
    LinkPage("c", {});
    Press(100);
    EXPECT_EQ("a", Top()) << "a short press at home opens the selected page";
    Press(599);
    EXPECT_EQ("b", Top());
    EXPECT_EQ(0, Nav().focus);
    OledService_OnRotary(1);
    Press(100);
    EXPECT_EQ("b", Top()) << "a link to a missing page is ignored";
    OledService_OnRotary(-1);
    Press(100);
    EXPECT_EQ("c", Top());
    Press(600);
    EXPECT_EQ("b", Top()) << "the 600 ms hold went back one level";
    EXPECT_EQ(0, S()->pinActive);
    Press(100);
    Press(2000);
    EXPECT_EQ("home", Top());
    EXPECT_EQ(1, S()->pinActive) << "a 2 s hold ends at home, where it opens the PIN wheel";
}

TEST_F(OledServiceTest, StackHoldsSixteenPages) {
    for (int i = 0; i < 18; i++) LinkPage(("p" + std::to_string(i)).c_str(), {"p" + std::to_string(i + 1)});
    OledNav_Push(&Nav(), "p0");
    for (int i = 0; i < 20; i++) OledNav_OnButton(&Nav(), 0);  // open the focused link
    EXPECT_EQ(16, Nav().depth);
    EXPECT_EQ("p15", Top());
}

TEST_F(OledServiceTest, KnobMovesFocusOrScrollsWithinTheContent) {
    LinkPage("three", {"x", "y", "z"});
    OledNav_Push(&Nav(), "three");
    OledService_OnRotary(4);
    EXPECT_EQ(2, Nav().focus);
    Page(R"({"id": "tall", "canvas": {"height": 100}, "elements": []})");
    OledNav_Push(&Nav(), "tall");
    EXPECT_EQ(-1, Nav().focus);
    std::vector<int> scrolls;
    for (int i = 0; i < 6; i++) OledService_OnRotary(1), scrolls.push_back(Nav().scroll);
    EXPECT_EQ((std::vector<int>{8, 16, 24, 32, 36, 36}), scrolls);
    OledService_OnRotary(-4);
    EXPECT_EQ(4, Nav().scroll);
    Page(R"({"id": "short", "elements": []})");
    OledNav_Push(&Nav(), "short");
    OledService_OnRotary(1);
    EXPECT_EQ(0, Nav().scroll);
    // A focused element below the screen scrolls so that its bottom is the last row.
    Page(R"({"id": "far", "elements": [{"type": "Button", "x": 0, "y": 10, "width": 10, "height": 10},
        {"type": "Button", "x": 0, "y": 90, "width": 10, "height": 10}]})");
    OledNav_Push(&Nav(), "far");
    OledService_OnRotary(1);
    EXPECT_EQ(100 - 64, Nav().scroll);
    OledService_OnRotary(-1);
    EXPECT_EQ(10, Nav().scroll);
}

TEST_F(OledServiceTest, PinCompletesRemovesAndCancels) {
    Run(20);
    Press(700);
    ASSERT_EQ(1, S()->pinActive);
    for (int v : {12, 34}) {
        OledService_OnRotary(v - S()->pin.value);
        Press(100);
    }
    EXPECT_EQ(2, S()->pin.entered);
    Press(700);
    EXPECT_EQ(1, S()->pin.entered) << "a 0.6 s hold removes the last value";
    for (int i = 0; i < 3; i++) Press(100);
    EXPECT_EQ(OledPin_Complete, OledPin_Status(&S()->pin));
    EXPECT_EQ(0, S()->pinActive);
    EXPECT_EQ((std::vector<int>{12, 34, 34, 34}), std::vector<int>(S()->pin.entries, S()->pin.entries + 4));
    Press(700);
    ASSERT_EQ(1, S()->pinActive);
    OledService_OnRotary(-1);
    EXPECT_EQ(99, S()->pin.value);
    Press(2000);
    EXPECT_EQ(OledPin_Cancelled, OledPin_Status(&S()->pin));
    EXPECT_EQ(0, S()->pinActive);
}

TEST_F(OledServiceTest, PinWheelTurnsTheShortWayAndSettles) {
    Run(20);
    Press(700);
    OledService_OnRotary(-1);  // 99: one step backwards across 0
    Run(40);
    EXPECT_GT(S()->wheel, 12800) << "backwards from 0, not forwards round the turn";
    Run(1000);
    EXPECT_EQ(99 * 256, S()->wheel);
    const int before = updates;
    Run(200);
    EXPECT_EQ(before, updates) << "a wheel at rest draws nothing";
}

TEST_F(OledServiceTest, SetupCodeKeepsThePanelOnUntilItExpires) {
    Run(20);
    OledService_ShowSystemCode("ABCDE-FGHIJ-KLMNO-PQRST-XYZ", 120000);
    EXPECT_EQ(1, OledService_SystemCodeActive());
    EXPECT_STREQ("ABCDE-FGHIJ-KLMNO-PQRST", OledService_GetSystemCode()) << "23 characters";
    OledService_OnRotary(1);  // only wakes
    EXPECT_EQ(0, Nav().homeIndex);
    for (int i = 0; i < 120; i++) SystemClock_Advance(1000), OledService_RenderTick(d, Now());
    EXPECT_EQ(0, S()->displayOff) << "two minutes on without input";
    SystemClock_Advance(10);
    OledService_RenderTick(d, Now());
    EXPECT_EQ(0, OledService_SystemCodeActive());
    SystemClock_Advance(10);
    OledService_RenderTick(d, Now());
    EXPECT_EQ(1, S()->displayOff) << "no input since the code was shown: off at the next tick";
    OledService_OnRotary(1);
    Run(10);
    EXPECT_EQ(0, S()->displayOff);
    OledService_ShowSystemCode(nullptr, 0);
    EXPECT_EQ(0, OledService_SystemCodeActive());
    EXPECT_EQ(nullptr, OledService_GetSystemCode());
    for (char c : g_OledSystemCode.code) EXPECT_EQ(0, c) << "the code is wiped";
}

TEST_F(OledServiceTest, LongCodeWithoutHyphenTakesTheSmallFontOnOneLine) {
    OledService_ShowSystemCode("ABCDEFGHIJKLMNOPQRSTUVW", 60000);
    Run(10);
    auto litRow = [&](int y) {
        for (int x = 0; x < 128; x++)
            if (d->buffer[x + 128 * (y >> 3)] & (1 << (y & 7))) return true;
        return false;
    };
    bool title = false;
    for (int y = 5; y < 15; y++) title |= litRow(y);
    EXPECT_TRUE(title);
    EXPECT_FALSE(litRow(25)) << "no first line of a split";
    bool code = false;
    for (int y = 31; y < 41; y++) code |= litRow(y);
    EXPECT_TRUE(code);
    for (int y = 41; y < 64; y++) EXPECT_FALSE(litRow(y)) << y;
}

TEST_F(OledServiceTest, IdlePanelGoesOffAndWakesWithAFullRepaint) {
    Run(29990);
    EXPECT_EQ(0, S()->displayOff);
    Run(20);
    EXPECT_EQ(1, S()->displayOff);
    const int before = updates;
    Run(1000);
    EXPECT_EQ(before, updates) << "nothing is drawn while off";
    OledService_OnButtonDown(Now());
    Run(10);
    EXPECT_EQ(0, S()->displayOff);
    EXPECT_EQ(before + 1, updates);
    EXPECT_EQ(1, d->updateCount) << "invalidated: the whole picture comes again";
}

TEST_F(OledServiceTest, RemovingTheOpenPageFallsBackToTheOneBelow) {
    LinkPage("base", {"top"}, "keep");
    LinkPage("top", {}, "gone");
    OledNav_Push(&Nav(), "base");
    OledNav_Push(&Nav(), "top");
    EXPECT_EQ(0, OledService_UnregisterBundle("gone"));
    EXPECT_EQ("base", Top());
    EXPECT_EQ(0, Nav().focus);
    EXPECT_EQ(0, OledService_UnregisterBundle("keep"));
    EXPECT_EQ("home", Top());
}

TEST_F(OledServiceTest, DisabledAndEnabledAgainTheServiceKeepsItsPages) {
    LinkPage("a", {});
    Service* service = S()->service;
    ASSERT_NE(nullptr, service);
    ASSERT_EQ(0, service->Stop(service->user));
    Run(20);
    EXPECT_EQ(1, S()->blanked);
    ASSERT_EQ(0, service->Start(service->user));
    EXPECT_NE(nullptr, OledService_FindPageById("a"));
    OledNav_Push(&Nav(), "a");
    EXPECT_EQ("a", Top());
}

TEST_F(OledServiceTest, DrawingAPageNeverTakesOverAPendingValue) {
    VirtualDevice* dev = NewDevice(kDev, R"J([{"name": "Set", "direction": 0, "type": 10, "value": "FLOAT(20)"}])J");
    ASSERT_NE(nullptr, dev);
    VirtualPoint* p = Point(dev, "Set");
    ComValue v = Value("FLOAT(23.5)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(p, &v));
    OledPointValue out;
    ASSERT_EQ(1, OledService_PointResolver(Destination(kDev, "Set").c_str(), &out, nullptr));
    EXPECT_EQ(OledPointKind_Number, out.kind);
    ComValue owner;
    EXPECT_EQ(0, VirtualPoint_GetValue(p, &owner)) << "the owner still finds the write pending";
    EXPECT_EQ(0, OledService_PointResolver("nodevice.none", &out, nullptr));
    EXPECT_EQ(OledPointKind_None, out.kind);
}

}  // namespace
