// The board firmware updater inside the board record: programming, the version list, the
// cache, faults of the board and the hold, against the in-memory board of UpdaterFixture.h.
#include "Libs/Varnel/Bootloader/VarnelBootloaderClient.h"

#include <string>

#include "Libs/Varnel/Bootloader/UpdaterFixture.h"

namespace {

using S = VarnelBootloaderClient_State;

TEST_F(UpdaterTest, AGivenImageIsProgrammedVerifiedAndRebootedIntoEvenWhileHeld) {
    board.mode = 1, board.version = 0, board.appPresent = false;  // an erased board, as at first boot
    VarnelBootloaderClient_HoldUpdates(c, 1);
    Pump(3000);
    EXPECT_EQ((uint32_t)S::VarnelBootloaderClient_State_Idle, c->state);  // held: heartbeats start nothing
    EXPECT_EQ(-3, VarnelBootloaderClient_StartUpdate(c, 9));
    EXPECT_TRUE(updater.empty());
    EXPECT_EQ("VRN-IO", std::string(hw->identity.modelName));
    EXPECT_EQ(1, hw->identity.mode);

    bw::ImageSpec spec;
    spec.chunks = 30;
    WriteImage("image.qzf", spec);
    ASSERT_EQ(0, VarnelBootloaderClient_StartUpdateFromFile(c, "image.qzf", 8));
    EXPECT_EQ(-3, VarnelBootloaderClient_StartUpdateFromFile(c, "image.qzf", 8));  // busy
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Programing, 5000));
    hw->peerOnline = 1;  // even a board that looked present is not reset while it is programmed
    EXPECT_EQ(-1, Hardware_Reset(hw));
    EXPECT_EQ(Hardware_EraseError_Updating, hw->eraseError);
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000)) << VarnelBootloaderClient_StateName(c->state);
    EXPECT_TRUE(Logged("carries version 9, its name says 8"));
    EXPECT_EQ(9u, c->target);
    EXPECT_EQ(0, c->error);
    EXPECT_EQ(0u, c->tries);
    EXPECT_EQ(2, board.mode);
    EXPECT_EQ(9u, board.version);
    EXPECT_EQ(1, reboots);
    ASSERT_EQ(30u, progress.size());
    EXPECT_FLOAT_EQ(50.0f, progress[15]);  // after 15 of 30 acknowledged
    EXPECT_EQ(std::vector<std::string>({"Erase", "Program"}), std::vector<std::string>(updater.begin(), updater.begin() + 2));
    EXPECT_EQ("Reboot", updater.back());
    EXPECT_EQ(0, devicesWhileOwned);
    Pump(2000);
    EXPECT_EQ(9u, hw->identity.fwVersion);
    EXPECT_EQ(0, VarnelBootloaderClient_HasFilePath(c->imagePath.text));
}

TEST_F(UpdaterTest, AGivenImageThatDoesNotFitIsRefusedBeforeTheBoardIsErased) {
    struct Case { const char* what; bw::ImageSpec spec; bool write; const char* log; int32_t error; };
    bw::ImageSpec digest, model3, beta, name;
    digest.badDigest = true;
    model3.modelID = 3;
    beta.release = "beta";
    name.model = "VRN-XL";
    const Case cases[] = {
        {"digest", digest, true, "Hash error!", 20},       {"model id", model3, true, "does not fit this MCU (-4)", 20},
        {"release", beta, true, "does not fit this MCU (-5)", 20}, {"model name", name, true, "does not fit this MCU (-3)", 20},
        {"missing", {}, false, "cannot read", 19},
    };
    Pump(1500);
    board.stopAt = 0;  // whatever is programmed, the test would see the board stop
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        g_LogLines.clear();
        if (k.write) WriteImage("given.qzf", k.spec);
        else File_Remove("given.qzf");
        ASSERT_EQ(0, VarnelBootloaderClient_StartUpdateFromFile(c, "given.qzf", 0));
        ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_ERRORWAIT, 1000));
        EXPECT_EQ(k.error, c->error);
        EXPECT_TRUE(Logged(k.log));
        EXPECT_TRUE(Logged("VarnelBootloaderClient_State_Error: " + std::to_string(k.error)));
    }
    EXPECT_EQ(0u, board.erases);
    EXPECT_TRUE(updater.empty());
    EXPECT_EQ(2, board.mode);
}

TEST_F(UpdaterTest, TheVersionListChoosesTheHighestImageAndIsAskedOncePerInterval) {
    boardTarget = 0;
    site[Base() + "/?json=true"] = R"({"list": [{"name": "0.qzf", "dir": false}, {"name": "17.qzf", "dir": false},
        {"name": "9.qzf"}, {"name": "20.qzf", "dir": true}, {"name": "x.qzf"}, {"name": "21.bin"}, {"dir": false},
        {"name": "4294967316.qzf"}, {"name": "18.qzf.qzf"}, {"name": "+19.qzf"}, {"name": "22.qzf "}]})";
    board.version = 17;
    Pump(5000);
    EXPECT_EQ(17u, hw->identity.fwLatest);
    EXPECT_EQ((uint32_t)S::VarnelBootloaderClient_State_Idle, c->state);  // the board runs the latest already
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ(0u, server.requests()[0].find("GET " + Base() + "/?json=true HTTP/1.1"));
    Pump(60000);
    EXPECT_EQ(1u, server.requests().size()) << "a heartbeat with target 0 asks at most once an hour";

    // An explicit start asks at once; 17 is not cached, so it is downloaded, then programmed.
    site[Base() + "/17.qzf"] = ImageText(bw::BuildImage([] { bw::ImageSpec s; s.version = 17; return s; }()));
    board.version = 5;
    Pump(1500);
    ASSERT_EQ(0, VarnelBootloaderClient_StartUpdate(c, 0));
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Restarting, 10000)) << VarnelBootloaderClient_StateName(c->state);
    ASSERT_EQ(3u, server.requests().size());
    EXPECT_EQ(0u, server.requests()[2].find("GET " + Base() + "/17.qzf HTTP/1.1"));
    EXPECT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000));
    EXPECT_EQ(17u, board.version);
    EXPECT_EQ(2, board.mode);
    EXPECT_EQ(ImageText(bw::BuildImage([] { bw::ImageSpec s; s.version = 17; return s; }())), ReadFileText(root_.file(CachePath(17))));
}

// A target that changes after the list was asked for the one before it (at a first start the
// unit's own record, then the board's) is asked of the server at once, not an hour later.
TEST_F(UpdaterTest, ATargetThatChangesAsksTheVersionListAgain) {
    boardTarget = 0;
    site[Base() + "/?json=true"] = R"({"list": [{"name": "17.qzf", "dir": false}]})";
    board.version = 17;
    Pump(5000);
    ASSERT_EQ(1u, server.requests().size());  // the latest runs: the next list is an hour away
    site[Base() + "/?json=true"] = R"({"list": [{"name": "18.qzf", "dir": false}]})";
    site[Base() + "/18.qzf"] = ImageText(bw::BuildImage([] { bw::ImageSpec s; s.version = 18; return s; }()));
    Hardware_DeviceRecord record = hw->device;
    record.fwTarget = 17;  // a record that stays on 17; the board's own (the latest) follows it
    Hardware_AdoptPeerSettings(hw, &record);
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Restarting, 10000)) << VarnelBootloaderClient_StateName(c->state);
    ASSERT_EQ(3u, server.requests().size());
    EXPECT_EQ(0u, server.requests()[1].find("GET " + Base() + "/?json=true HTTP/1.1"));
    EXPECT_EQ(0u, server.requests()[2].find("GET " + Base() + "/18.qzf HTTP/1.1"));
    EXPECT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000));
    EXPECT_EQ(18u, board.version);
}

TEST_F(UpdaterTest, ACachedImageThatFailsIsFetchedOnceAgainAndABadDownloadIsNotRepeated) {
    boardTarget = 9;  // the application asks for version 9
    bw::ImageSpec bad;
    bad.badDigest = true;
    WriteImage(CachePath(9), bad);
    site[Base() + "/9.qzf"] = ImageText(bw::BuildImage(bad));  // the server's copy is bad as well
    Pump(3000);
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_ERRORWAIT, 3000)) << VarnelBootloaderClient_StateName(c->state);
    EXPECT_EQ(20, c->error);
    EXPECT_TRUE(Logged("the downloaded HW/VRN-IO_v2_stable_stable_9.qzf does not fit this MCU (-123)"));
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_NE(0, access(root_.file(CachePath(9)).c_str(), F_OK));
    EXPECT_EQ(0u, board.erases);

    site[Base() + "/9.qzf"] = ImageText(bw::BuildImage(bw::ImageSpec{}));
    Pump(16000);  // out of ERRORWAIT; the next heartbeat starts again
    EXPECT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000));
    EXPECT_EQ(9u, board.version);
    EXPECT_EQ(2u, server.requests().size());
}

TEST_F(UpdaterTest, NamesUnfitForAPathOrURLAreRefused) {
    struct Case { const char* text; int safe; };
    constexpr Case kCases[] = {
        {"VRN-IO", 1}, {"a.b_c-9", 1}, {"12345678901234567890123456789012", 1}, {"123456789012345678901234567890123", 0},
        {"", 0}, {"..", 0}, {"a..b", 0}, {"a/b", 0}, {"a b", 0}, {"a%2fb", 0}, {"a?x", 0}, {"\xc3\xa5", 0},
    };
    for (const Case& k : kCases) EXPECT_EQ(k.safe, VarnelBootloaderClient_IsSafeName(k.text)) << k.text;
    board.model = "../../etc";
    boardTarget = 0;
    Pump(3000);
    EXPECT_EQ(0u, server.requests().size());
    EXPECT_EQ(21, c->error);
    EXPECT_EQ(nullptr, VarnelBootloaderClient_GetQZRPath(c, &hw->identity));
}

TEST_F(UpdaterTest, LostAndLateAcknowledgementsEndInAVerifiedImage) {
    struct Case { const char* what; int drop, late; };
    for (Case k : {Case{"lost", 1, 0}, Case{"late", 0, 2}, Case{"lost and late", 2, 3}}) {
        SCOPED_TRACE(k.what);
        board.dropAcks = k.drop, board.lateAcks = k.late, board.resent = 0;
        WriteImage("image.qzf", {});
        Pump(100);
        ASSERT_EQ(0, VarnelBootloaderClient_StartUpdateFromFile(c, "image.qzf", 9));
        ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Restarting, 20000)) << VarnelBootloaderClient_StateName(c->state);
        EXPECT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000));
        EXPECT_EQ(9u, board.version);
        EXPECT_EQ(2, board.mode);
        EXPECT_GE(board.resent, 1u);
        EXPECT_TRUE(Logged("RETRY"));
        board.version = 5;
    }
}

TEST_F(UpdaterTest, ABoardThatStopsAnsweringEndsTheRoundAndRoundsAreBounded) {
    WriteImage("image.qzf", {});
    Pump(1500);
    board.stopAt = 50;
    ASSERT_EQ(0, VarnelBootloaderClient_StartUpdateFromFile(c, "image.qzf", 9));
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_ERRORWAIT, 20000)) << VarnelBootloaderClient_StateName(c->state);
    EXPECT_EQ(5, c->error);
    EXPECT_TRUE(Logged("VarnelBootloaderClient TIMEOUT! (Programing)"));
    EXPECT_TRUE(Logged("VarnelBootloaderClient_State_Error: 5"));

    // Back, in its bootloader, with another version that the board never verifies: its
    // heartbeats start round after round from the cache, the tries counted afresh for the new
    // version, and its fifth round halts before programming.
    board.stopped = false, board.stopAt = -1, board.badVerify = true;
    hw->identity.fwTarget = 11;
    bw::ImageSpec eleven;
    eleven.version = 11;
    WriteImage(CachePath(11), eleven);
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_SPRCHALT, 250000)) << VarnelBootloaderClient_StateName(c->state);
    EXPECT_EQ(6u, board.erases);  // the stopped round of 9, four of 11 and the one that halts
    EXPECT_TRUE(Logged("without \"Verified\", halted"));
    EXPECT_EQ(0u, server.requests().size());
    EXPECT_EQ(0, VarnelBootloaderClient_StartUpdate(c, 9));  // busy: ignored
    EXPECT_EQ((uint32_t)S::VarnelBootloaderClient_State_SPRCHALT, c->state);
}

TEST_F(UpdaterTest, EraseOnlyLeavesTheBoardInItsBootloader) {
    Pump(1500);
    VarnelBootloaderClient_HoldUpdates(c, 1);  // as the factory reset does
    ASSERT_EQ(0, VarnelBootloaderClient_EraseApp(c));
    EXPECT_EQ(-3, VarnelBootloaderClient_EraseApp(c));
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 3000));
    EXPECT_EQ(std::vector<std::string>{"Erase"}, updater);
    EXPECT_EQ(1, board.mode);
    Pump(3000);  // and stays there: no update starts while the first boot or the reset holds it
    EXPECT_EQ(1u, board.erases);

    // "Erased" lost: the bootloader's heartbeat ends the erase run the same way.
    answer = false;
    board.mode = 2;
    ASSERT_EQ(0, VarnelBootloaderClient_EraseApp(c));
    Pump(600);
    EXPECT_EQ((uint32_t)S::VarnelBootloaderClient_State_Erasing, c->state);
    board.mode = 1;
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 3000));
    EXPECT_TRUE(Logged("Erase retry..."));
}

TEST_F(UpdaterTest, ABoardInItsBootloaderWithNothingToProgramGoesBackToItsApplication) {
    board.mode = 1;  // the application is there, the board just sits in its bootloader
    hw->device.fwTarget = hw->identity.fwTarget = -1;
    VarnelBootloaderClient_HoldUpdates(c, 1);
    Pump(3000);
    EXPECT_EQ(0, reboots);  // held: the factory reset wants it there
    VarnelBootloaderClient_HoldUpdates(c, 0);
    Pump(3000);
    EXPECT_EQ(1, reboots);
    EXPECT_EQ(2, board.mode);
    EXPECT_EQ(0u, board.erases);
    // Running its application again, the board's version becomes the pinned target.
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000));
    EXPECT_EQ(5, hw->device.fwTarget);
    EXPECT_EQ(0, hw->synced);
}

int Rom(void* user, const char* model, uint8_t id, uint8_t beta, char* path, uint32_t size, uint32_t* version) {
    if (!user || std::string(model) != "VRN-IO" || id != 2 || beta != 0) return 1;
    snprintf(path, size, "%s", (const char*)user);
    *version = 9;
    return 0;
}

TEST_F(UpdaterTest, ABoardInItsBootloaderGetsTheShippedImageWhenTheServerFails) {
    board.mode = 1, board.version = 0, board.appPresent = false;
    WriteImage("usr/lib/tulo/firmware/VRN-IO.qzf", {});  // the list is not served: 404
    VarnelBootloaderClient_SetRomLookup(c, Rom, (void*)"/usr/lib/tulo/firmware/VRN-IO.qzf");
    ASSERT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Restarting, 20000)) << Log();
    EXPECT_TRUE(Logged("programming the ROM firmware /usr/lib/tulo/firmware/VRN-IO.qzf (9)"));
    EXPECT_TRUE(PumpUntil(S::VarnelBootloaderClient_State_Idle, 20000));
    EXPECT_EQ(9u, board.version);
    EXPECT_EQ(1u, server.requests().size());
    EXPECT_EQ(0, VarnelBootloaderClient_TryRomFallback(c));  // running its application: no fallback
}

TEST_F(UpdaterTest, ABoardRecordDisposedWhileARequestRunsLeavesItsAnswerNothingToTouch) {
    silent = true;  // the server takes the request and never answers
    boardTarget = 0;
    Pump(1500);
    ASSERT_EQ((uint32_t)S::VarnelBootloaderClient_State_GettingLatest, c->state);
    StopBoard();
    c = nullptr;
    hw = nullptr;
    for (int i = 0; i < 800; i++) {  // the request times out after 5000 ms and calls back
        SystemClock_Advance(10);
        StateMachineWorker_Work(nullptr);
        server.Poll();
    }
    StartBoard();  // TearDown stops it again
    c = hw->client;
}

}  // namespace
