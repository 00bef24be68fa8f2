// The first-boot install of the board's firmware from the shipped image, driven through the
// board's real firmware updater against the in-memory board: the marker goes only once the
// board runs the image's version, and every failure gives up with the marker kept and the
// updater's automatic updates released.
#include "McuInstall.h"

#include <string>

#include "Libs/Varnel/Bootloader/UpdaterFixture.h"

namespace {

constexpr const char* kImage = "usr/lib/tulo/firmware/VRN-IO_v2_production_9.qzf";
constexpr const char* kMarker = "etc/tulo/mcu-install";

class McuInstallTest : public UpdaterTest {
protected:
    void SetUp() override
    {
        UpdaterTest::SetUp();
        std::filesystem::create_directories(root_.file("etc/tulo"));
        ASSERT_TRUE(WriteFileText(root_.file(kMarker), ""));
        McuInstall_Initialize(hw);
    }
    // The installer's turn, then one pass of the link and the board, 10 ms apart.
    void Run(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            McuInstall_Work(Now());
            if (McuInstall_GetState() >= McuInstall_WaitModel && McuInstall_GetState() <= McuInstall_Programming)
                holdAlwaysSet &= c->hold == 1;
            Pump(0);
            SystemClock_Advance(10);
        }
    }
    bool RunUntil(int state, uint64_t ms)
    {
        for (uint64_t t = 0; t < ms && McuInstall_GetState() != state; t += 10) Run(10);
        return McuInstall_GetState() == state;
    }
    bool MarkerThere() { return File_Exist(root_.file(kMarker).c_str()) == 1; }
    bool holdAlwaysSet = true;
};

}  // namespace

TEST_F(McuInstallTest, TheShippedImageIsInstalledOverTheOldApplicationAndTheMarkerRemoved)
{
    board.mode = 2, board.version = 5;  // the old application runs
    WriteImage(kImage, {});             // version 9
    EXPECT_EQ(McuInstall_RomLookup, c->romLookup);  // the updater's own fallback
    ASSERT_TRUE(RunUntil(McuInstall_Done, 120000)) << Log();
    EXPECT_EQ(9u, board.version);
    EXPECT_EQ(2u, board.erases);  // the application erase, then the programming run's own
    EXPECT_EQ(1, reboots);
    EXPECT_FALSE(MarkerThere());
    EXPECT_TRUE(holdAlwaysSet);
    EXPECT_EQ(0, c->hold);
    EXPECT_TRUE(Logged("first-boot MCU install DONE: VRN-IO running (9)")) << Log();
    // Done: nothing more is asked of the board, even when a marker comes back.
    ASSERT_TRUE(WriteFileText(root_.file(kMarker), ""));
    Run(70000);
    EXPECT_EQ(1, reboots);
    EXPECT_EQ(1, LogCount("first-boot MCU install requested"));
}

TEST_F(McuInstallTest, AnErasedBoardInItsBootloaderIsProgrammedWithoutAnotherErase)
{
    board.mode = 1, board.version = 0, board.appPresent = false;
    WriteImage(kImage, {});
    ASSERT_TRUE(RunUntil(McuInstall_Done, 120000)) << Log();
    EXPECT_EQ(9u, board.version);
    EXPECT_EQ(1u, board.erases);
    EXPECT_FALSE(MarkerThere());
}

TEST_F(McuInstallTest, EveryFailureGivesUpKeepingTheMarkerUntilTheNextStart)
{
    struct Case {
        const char* what;
        bool image;
        uint32_t carried;  // the version the image really carries (its name says 9)
        bool beats;
        uint64_t runMs;
        const char* reason;
        int reboots;
    } const cases[] = {
        {"no image for this board", false, 9, true, 5000, "no ROM firmware for this model", 0},
        {"board silent", true, 9, false, 300000 + 20, "the MCU never reported its model", 0},
        // Each programming run reboots into another version than the name promised: three runs
        // in all, each after its own erase.
        {"image carries another version", true, 8, true, 200000,
         "the MCU application never reported the bootloader after Erase", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        g_LogLines.clear();
        board = bw::Bootloader{};
        VarnelBootloader_HWInfo_Clear(&hw->identity);  // not heard from since this start
        hw->peerOnline = 0;
        board.mode = 2, board.version = 5;
        beats = k.beats;
        reboots = 0;
        std::filesystem::remove(root_.file(kImage));
        if (k.image) {
            bw::ImageSpec spec;
            spec.version = k.carried;
            WriteImage(kImage, spec);
        }
        ASSERT_TRUE(WriteFileText(root_.file(kMarker), ""));
        McuInstall_Initialize(hw);
        Run(k.runMs);
        EXPECT_EQ(McuInstall_Watching, McuInstall_GetState()) << Log();
        EXPECT_EQ(1, LogCount(std::string("first-boot MCU install: ") + k.reason + "; the marker")) << Log();
        EXPECT_EQ(k.reboots, reboots);
        EXPECT_TRUE(MarkerThere());
        EXPECT_EQ(0, c->hold);  // automatic updates are the updater's again
        // Given up: the marker is not looked at again in this run.
        Run(61000);
        EXPECT_EQ(1, LogCount("first-boot MCU install requested"));
        EXPECT_EQ(k.reboots, reboots);
        if (HasFailure()) return;
    }
}

TEST(McuInstallRomName, OnlyPlainDecimalNumbersThatFitAreRead)
{
    TempRoot root;
    const std::string dir = root.file("usr/lib/tulo/firmware");
    struct Case {
        const char* name;
        uint32_t version;  // 0: never chosen
    } const cases[] = {
        {"M_v3_4294967295.qzf", 4294967295u}, {"M_v3_beta_7.qzf", 0},       {"M_v3_4294967297.qzf", 0},
        {"M_v3_+5.qzf", 0},                   {"M_v3_ 5.qzf", 0},           {"M_v3_\t5.qzf", 0},
        {"M_v+3_5.qzf", 0},                   {"M_v256_5.qzf", 0},          {"M_v3_production5.qzf", 0},
        {"M_v3_abcdefghijklmnop_5.qzf", 0},   {"M_v3__5.qzf", 0},           {"M_v3_5.qzf ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(WriteFileText(dir + "/" + c.name, "image"));
        char path[McuInstall_MAX_PATH];
        uint32_t version = 0;
        EXPECT_EQ(c.version ? 0 : -3, McuInstall_FindRomFile("M", 3, 0, path, sizeof path, &version));
        EXPECT_EQ(c.version, version);
        if (c.version) {
            EXPECT_EQ(std::string("/usr/lib/tulo/firmware/") + c.name, path);
        }
    }
}
