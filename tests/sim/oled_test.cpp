// tests/sim/oled_test.cpp
// The display chain (bridge, driver, frame buffer, OLED service) against the display stand-in
// over a pseudo-terminal: what the stand-in's SH1106 model shows is compared with the frame buffer
// and with golden pictures under tests/fixtures/oled (TULO_UPDATE_GOLDEN=1 writes them anew).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "../../sim/oled/Png.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/I2C_Serial.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/Varnel/Oled/SH1106.h"
#include "Libs/Varnel/Oled/OledPages.h"
#include "support/PointModelFixture.h"
#include "support/Processes.h"

namespace {

class OledStandIn : public PointModelTest {
protected:
    pid_t sim = -1;
    HardwareMaster master{};

    void SetUp() override {
        PointModelTest::SetUp();
        const std::string root = root_.path();
        sim = fork();
        if (sim == 0) {
            std::string exe = std::string(TULO_SIM_DIR) + "/oled", log = root + "/oled.log";
            execl(exe.c_str(), exe.c_str(), "run", "--root", root.c_str(), "--log", log.c_str(), (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(sim, 0);
        ASSERT_TRUE(WaitFor([&] { return access((root + "/tmp/oled.ram").c_str(), F_OK) == 0; }, 5000));
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, OledService_Initialize());
        HardwareMaster_StartDisplay(&master);
        ASSERT_NE(nullptr, master.display);
        ASSERT_TRUE(Until([&] { return master.bridge->state == I2CSerialState_Running; }, 5000));
    }
    void TearDown() override {
        HardwareMaster_StopDisplay(&master);
        OledService_Dispose();
        Services_DisposeGlobal();
        if (sim > 0) {
            kill(sim, SIGTERM);
            int status;
            ReapChild(sim, &status, 5000);
        }
        PointModelTest::TearDown();
    }

    // Real time passes for the stand-in; the driven clocks follow it.
    bool Until(const std::function<bool()>& done, int ms) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        while (Clock::now() - start < std::chrono::milliseconds(ms)) {
            StateMachineWorker_Work(nullptr);
            HardwareMaster_DisplayWork(&master, SystemMonotonicMS(nullptr));
            if (done()) return true;
            usleep(2000);
            const Clock::time_point now = Clock::now();
            const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            SystemClock_Advance((uint64_t)step.count());
            last += step;
        }
        return false;
    }
    // The display as found, without waiting for four probes.
    void BringUp() {
        HardwareMaster_OnDisplayPresence(master.driver, 1, &master);
        ASSERT_TRUE(Until([&] { return master.driver->state == SH1106State_Running && !master.driver->waitUntil; }, 5000));
    }
    std::string Sim(const std::string& args) {
        const std::string cmd = std::string(TULO_SIM_DIR) + "/oled " + args + " --root " + root_.path();
        return std::system(cmd.c_str()) == 0 ? "ok" : "failed";
    }
    // A command's standard output in out; its exit status.
    int Output(const std::string& command, std::string* out) {
        const std::string file = root_.file("output.txt");
        const int status = std::system((command + " > " + file).c_str());
        *out = ReadFileText(file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The long run's reader of the setup code, on what the stand-in shows.
    int ReadCode(std::string* code) {
        return Output("python3 " + std::string(TULO_SOURCE_DIR) + "/tests/sim/longrun_peers.py code " + TULO_SIM_DIR +
                          "/oled " + root_.path(),
                      code);
    }
    bool Screen(png::Image* img) {
        const std::string file = root_.file("screen.png");
        if (Sim("png " + file + " --scale 1") != "ok") return false;
        return png::Decode(ReadFileText(file), img);
    }
    // The frame buffer as the panel should show it.
    std::vector<uint8_t> Expected() const {
        std::vector<uint8_t> gray(128 * 64);
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 128; x++)
                gray[(size_t)y * 128 + x] = master.display->buffer[x + 128 * (y >> 3)] & (1 << (y & 7)) ? 255 : 0;
        return gray;
    }
    // The view drawn after the last input, and sent.
    bool Drawn() const {
        const OledService* s = g_OledService;
        const bool drawn = g_OledSystemCode.shown ? !s->redrawNow : s->pinActive ? !s->pin.redraw : !s->nav.dirty;
        return drawn && memcmp(master.display->buffer, master.display->shadow, Display_BUFFER_SIZE) == 0;
    }
    // Waits until the stand-in shows the frame buffer, then compares it with the golden picture.
    void ExpectShown(const char* golden) {
        ASSERT_TRUE(Until([&] { return Drawn(); }, 5000))
            << "dirty " << (int)g_OledService->nav.dirty << " redraw " << (int)g_OledService->redrawNow << " pin "
            << (int)g_OledService->pinActive << " equal "
            << (memcmp(master.display->buffer, master.display->shadow, Display_BUFFER_SIZE) == 0) << " ready "
            << I2C_Serial_Ready(master.bridge) << " state " << master.driver->state << " updates "
            << master.display->updateCount;
        png::Image img;
        bool same = Until([&] { return Screen(&img) && img.gray == Expected(); }, 8000);
        ASSERT_TRUE(same) << "the stand-in's panel never showed the frame buffer";
        const std::string path = std::string(TULO_SOURCE_DIR) + "/tests/fixtures/oled/" + golden + ".png";
        if (getenv("TULO_UPDATE_GOLDEN")) {
            ASSERT_TRUE(WriteFileText(path, png::Encode(img)));
            return;
        }
        png::Image want;
        ASSERT_TRUE(png::Decode(ReadFileText(path), &want)) << path;
        EXPECT_TRUE(want.gray == img.gray) << golden << ": the screen differs from " << path;
    }
};

TEST_F(OledStandIn, FoundDisplayIsInitialisedAndShowsTheValuesPage) {
    VirtualDevice* dev = NewDevice(kDev, oledpages::kPoints);
    ASSERT_NE(nullptr, dev);
    json_t* page = oledpages::ValuesPage(kDev);
    ASSERT_EQ(0, OledService_RegisterPage("bundle", page));
    json_decref(page);
    // Four answered probes make the display present; the presence callback brings it up.
    ASSERT_TRUE(Until([&] { return master.driver->present == 1; }, 10000));
    ASSERT_TRUE(Until([&] { return master.driver->state == SH1106State_Running; }, 5000));
    OledNav_Push(&g_OledService->nav, "values");
    ExpectShown("values");
    const std::string log = ReadFileText(root_.file("oled.log"));
    EXPECT_NE(std::string::npos, log.find("command 0xAF (display on)"));
}

TEST_F(OledStandIn, HomeCarouselFollowsTheKnob) {
    BringUp();
    const char* names[][2] = {{"heat", "Heating"}, {"air", "Air"}, {"water", "Water"}};
    for (auto& n : names) {
        json_t* page = oledpages::PinnedPage(n[0], n[1]);
        ASSERT_EQ(0, OledService_RegisterPage("bundle", page));
        json_decref(page);
    }
    // Sorted by name: Air, Heating, Water; one step right selects Heating.
    ASSERT_EQ("ok", Sim("knob +1"));
    ASSERT_TRUE(Until([&] { return g_OledService->nav.homeIndex == 1; }, 3000));
    ExpectShown("carousel");
}

TEST_F(OledStandIn, SetupCodeSplitsAtItsMiddleHyphen) {
    BringUp();
    OledService_ShowSystemCode("ABCDE-FGHIJ-KLMNO-PQRST", 120000);
    ExpectShown("setup-code");
}

TEST_F(OledStandIn, PinEntryFromAHoldAtHome) {
    BringUp();
    ASSERT_EQ("ok", Sim("click 700"));
    ASSERT_TRUE(Until([&] { return g_OledService->pinActive == 1; }, 3000));
    ASSERT_TRUE(Until([&] { return g_OledService->nav.pressStart == 0 && master.bridge->ready; }, 3000));
    for (const char* step : {"knob +4", "knob +1"}) ASSERT_EQ("ok", Sim(step));
    ASSERT_TRUE(Until([&] { return g_OledService->pin.value == 5; }, 3000));
    ASSERT_EQ("ok", Sim("click 100"));
    ASSERT_TRUE(Until([&] { return g_OledService->pin.entered == 1; }, 3000));
    ASSERT_EQ("ok", Sim("knob -4"));
    ASSERT_TRUE(Until([&] { return g_OledService->pin.value == 1 && g_OledService->wheel == 256; }, 3000));
    ExpectShown("pin-entry");
}

TEST_F(OledStandIn, ModelFollowsStartLineRemappingAndPower) {
    BringUp();
    OledService_ShowSystemCode("ABCDE-FGHIJ", 60000);
    ExpectShown("setup-code-one-line");
    const std::vector<uint8_t> fb = Expected();
    auto shows = [&](const std::function<int(int, int)>& from) {
        png::Image img;
        return Until([&] {
            if (!Screen(&img)) return false;
            for (int y = 0; y < 64; y++)
                for (int x = 0; x < 128; x++) {
                    const int at = from(x, y);
                    if (img.gray[(size_t)y * 128 + x] != (at < 0 ? 0 : fb[(size_t)at])) return false;
                }
            return true;
        }, 5000);
    };
    auto command = [&](uint8_t c) {
        ASSERT_TRUE(Until([&] { return I2C_Serial_Ready(master.bridge) == 1; }, 3000));
        ASSERT_EQ(0, SH1106_SendCommand(master.driver, c));
    };
    command(0x48);  // start line 8: row y shows the picture's row y + 8
    EXPECT_TRUE(shows([](int x, int y) { return ((y + 8) & 63) * 128 + x; }));
    command(0x40);
    command(0xA1);
    command(0xC8);  // upside down
    EXPECT_TRUE(shows([](int x, int y) { return (63 - y) * 128 + (127 - x); }));
    command(0xAE);
    EXPECT_TRUE(shows([](int, int) { return -1; })) << "a panel that is off is dark";
}

// The panel as text, and the setup code read back from it: glyphs that touch (WH, YQ, KN), the
// descender of Q. Another screen, or the code's screen inverted, does not read as a code.
TEST_F(OledStandIn, TextShowsThePanelAndTheCodeReadsBackFromIt) {
    BringUp();
    const std::string code = "WHYQ-KN7E-HWC0-JYT8";
    OledService_ShowSystemCode(code.c_str(), 120000);
    std::string text, read;
    auto textIs = [&](const std::vector<uint8_t>& gray) {
        if (Output(std::string(TULO_SIM_DIR) + "/oled text --root " + root_.path(), &text) != 0) return false;
        std::string want;
        for (int y = 0; y < 64; y++) {
            for (int x = 0; x < 128; x++) want.push_back(gray[(size_t)y * 128 + x] ? '#' : '.');
            want.push_back('\n');
        }
        return text == want;
    };
    ASSERT_TRUE(Until([&] { return Drawn() && textIs(Expected()); }, 8000)) << text;
    ASSERT_EQ(0, ReadCode(&read)) << text;
    EXPECT_EQ(code + "\n", read);

    std::vector<uint8_t> inverted = Expected();
    for (uint8_t& g : inverted) g = g ? 0 : 255;
    ASSERT_TRUE(Until([&] { return I2C_Serial_Ready(master.bridge) == 1; }, 3000));
    ASSERT_EQ(0, SH1106_SendCommand(master.driver, 0xA7));
    EXPECT_TRUE(Until([&] { return textIs(inverted); }, 5000)) << text;
    EXPECT_EQ(1, ReadCode(&read)) << read;

    ASSERT_TRUE(Until([&] { return I2C_Serial_Ready(master.bridge) == 1; }, 3000));
    ASSERT_EQ(0, SH1106_SendCommand(master.driver, 0xA6));
    OledService_ShowSystemCode("ABCDE-FGHIJ", 60000);
    ASSERT_TRUE(Until([&] { return Drawn() && textIs(Expected()); }, 8000)) << text;
    EXPECT_EQ(1, ReadCode(&read)) << "a code of another form: " << read;
}

TEST_F(OledStandIn, SilentBridgeIsRetriedResetAndFoundAgain) {
    BringUp();
    ASSERT_EQ("ok", Sim("silence on"));
    OledService_ShowSystemCode("12345", 60000);
    ASSERT_TRUE(Until([&] { return master.bridge->state != I2CSerialState_Running; }, 5000));
    ASSERT_EQ("ok", Sim("silence off"));
    // The stand-in announces itself once the controller has been quiet for a while.
    ASSERT_TRUE(Until([&] { return master.bridge->state == I2CSerialState_Running; }, 10000));
    OledService_Redraw();
    Display_Invalidate(master.display);
    ExpectShown("setup-code-short");
}

}  // namespace
