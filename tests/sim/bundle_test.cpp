// tests/sim/bundle_test.cpp
// The unit's second main road, end to end with the real program: a signed bundle made by
// scripts/make-test-bundle brings a logic application and a display page; the page is pinned to
// the home carousel of the display stand-in, opens with a click of the knob, and shows the
// application's points as the application drives them. The screens are compared with golden
// pictures under tests/fixtures/oled (TULO_UPDATE_GOLDEN=1 writes them anew).
#include <unistd.h>

#include <algorithm>
#include <string>

#include "../../sim/oled/Png.h"
#include "sim/StandIns.h"

namespace {

using namespace standins;

const std::string kSource = TULO_SOURCE_DIR;
constexpr const char* kApplication = "6c0f4a52-8d1e-4b7a-9e35-2f6a1c0d9b84";

class SecondMainRoad : public StandInTest {
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        ASSERT_EQ(0, system(("mkdir -p " + root_.file("etc/tulo") + " " + root_.file("bundles") + " && cp " + kKeys +
                             "master.public " + root_.file("etc/tulo/"))
                                .c_str()));
        // The page names its points by the application's file name in the bundle, "ventilation".
        ASSERT_EQ(0, system(("python3 " + kSource + "/scripts/make-test-bundle " + root_.file("bundles/vent.bundle") +
                             " --uuid 0d0d0d0d-1111-4222-8333-444455556666 --name Ventilation apps/ventilation.logic=" +
                             kSource + "/examples/logic/ventilation.json ventilation.oled=" + kSource +
                             "/examples/oled/ventilation.oled")
                                .c_str()));
        ASSERT_TRUE(oled_.Start({Sim("oled"), "run", "--root", root_.path(), "--log", root_.file("oled.log")}));
        ASSERT_TRUE(WaitFor([&] { return access(root_.file("tmp/oled.ram").c_str(), F_OK) == 0; }, 10000));
        StartController();
    }
    bool Oled(const std::string& args)
    {
        return system((Sim("oled") + " " + args + " --root " + root_.path()).c_str()) == 0;
    }
    bool Screen(png::Image* img)
    {
        const std::string file = root_.file("screen.png");
        return Oled("png " + file + " --scale 1") && png::Decode(ReadFileText(file), img);
    }
    static bool Dark(const png::Image& img)
    {
        return std::all_of(img.gray.begin(), img.gray.end(), [](uint8_t g) { return g == 0; });
    }
    // Waits until the panel shows the golden picture; on a mismatch the last screen is kept
    // beside the log files as NAME.got.png. With TULO_UPDATE_GOLDEN the screen is written once
    // it has stayed the same for two seconds.
    bool Shows(const char* golden, int ms)
    {
        const std::string path = kSource + "/tests/fixtures/oled/" + golden + ".png";
        png::Image want, got, last;
        const bool update = getenv("TULO_UPDATE_GOLDEN") != nullptr;
        if (!update && !png::Decode(ReadFileText(path), &want)) return false;
        int steady = 0;
        const bool shown = WaitFor(
            [&] {
                if (!Screen(&got)) return false;
                if (!update) return got.gray == want.gray;
                steady = got.gray == last.gray && !Dark(got) ? steady + 1 : 0;
                last = got;
                return steady >= 100;
            },
            ms);
        if (update && shown) return WriteFileText(path, png::Encode(got));
        if (!shown) WriteFileText(root_.file(std::string(golden) + ".got.png"), png::Encode(got));
        return shown;
    }
    // The cloud sets one of the application's input points; the reply's code.
    json_int_t Set(const char* point, const char* value)
    {
        Json reply(Control(control_, std::string("request * STRING(Core) STRING(VirtualDevice) point {\"cmd\":\"set\",\"id\":\"") +
                                         kApplication + "." + point + "\",\"value\":\"" + value + "\"}"));
        return reply.v ? reply.code() : -1000;
    }
    std::string Logs()
    {
        return "controller:\n" + ReadFileText(root_.file("controller.log")) + ReadFileText(root_.file("N_cur.log")) + "\ndisplay:\n" + ReadFileText(root_.file("oled.log"));
    }
    ChildProcess oled_;
};

TEST_F(SecondMainRoad, BundlePageShowsTheRunningApplicationsPoints)
{
    // The bundle's page is the only one pinned to home: the carousel shows its icon and name.
    png::Image home;
    ASSERT_TRUE(WaitFor([&] { return Screen(&home) && !Dark(home); }, 60000)) << Logs();
    ASSERT_TRUE(Shows("bundle-home", 30000)) << Logs();
    ASSERT_TRUE(Oled("click"));
    ASSERT_TRUE(Shows("bundle-page-idle", 30000)) << "fan off, speed 0%, window closed\n" << Logs();

    // The cloud's writes reach the application, and its outputs the page, without any input.
    ASSERT_TRUE(WaitFor([&] { return Set("Presence", "BOOL(True)") == 0; }, 60000)) << Logs();
    EXPECT_TRUE(Shows("bundle-page-running", 20000)) << "fan on, speed 75%\n" << Logs();
    ASSERT_EQ(0, Set("WindowOpen", "BOOL(True)"));
    EXPECT_TRUE(Shows("bundle-page-window-open", 20000)) << "the open window stops the fan\n" << Logs();
}

}  // namespace
