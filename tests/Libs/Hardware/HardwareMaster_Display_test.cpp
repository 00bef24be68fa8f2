// tests/Libs/Hardware/HardwareMaster_Display_test.cpp
// The master's display half against the in-memory board: a board restart makes the display be
// found afresh, the bridge's events reach the OLED service, the presence callback brings the
// display up or down.
#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/Services/Services.h"
#include "Libs/Varnel/Oled/Display.h"
#include "Libs/Varnel/Oled/I2C_Serial.h"
#include "Libs/Varnel/Oled/OledPages.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/Varnel/Oled/SH1106.h"

namespace {

class MasterDisplayTest : public HardwareTest {
protected:
    HardwareMaster master{};

    void SetUp() override {
        HardwareTest::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, OledService_Initialize());
        ASSERT_EQ(0, HardwareMaster_Initialize(&master, hw));
        ASSERT_NE(nullptr, master.driver);
        ASSERT_NE(nullptr, master.display);
    }
    void TearDown() override {
        HardwareMaster_Dispose(&master);
        OledService_Dispose();
        Services_DisposeGlobal();
        HardwareTest::TearDown();
    }
    void Pass() {
        if (Now() % 1000 < 10) BoardSend(Heartbeat());
        HardwareMaster_Work(master.task, Now());
        SystemClock_Advance(10);
    }
};

TEST_F(MasterDisplayTest, BoardComingOnlineResetsAPresentDisplayOnce) {
    master.driver->present = 1;
    int resets = 0;
    for (int i = 0; i < 300; i++) {
        const bool was = hw->peerOnline;
        Pass();
        if (!was && hw->peerOnline) resets += master.driver->present == 0;
        if (master.driver->present == 0 && hw->peerOnline) master.driver->present = 1, master.driver->disagree = 0;
    }
    EXPECT_EQ(1, hw->peerOnline);
    EXPECT_EQ(1, resets);
    EXPECT_EQ(1, master.driver->present) << "no further reset while the board stays online";
}

TEST_F(MasterDisplayTest, AnEraseSentWakesThePanelOnce) {
    // The idle timer restarts in the pass in which the erase state becomes Sent, and only then.
    auto woken = [&] {
        g_OledService->lastActivity = 1;
        Pass();
        return g_OledService->lastActivity != 1;
    };
    for (int i = 0; i < 300 && !hw->peerOnline; i++) Pass();
    ASSERT_EQ(1, hw->peerOnline);
    EXPECT_FALSE(woken());
    ASSERT_EQ(0, Hardware_Reset(hw));
    EXPECT_TRUE(woken());
    ASSERT_EQ(Hardware_EraseState_Sent, hw->eraseState);
    EXPECT_FALSE(woken());
}

TEST_F(MasterDisplayTest, BridgeEventsReachTheService) {
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}) {
        json_t* page = oledpages::PinnedPage(id, id);
        ASSERT_EQ(0, OledService_RegisterPage("b", page));
        json_decref(page);
    }
    g_OledService->nav.homeIndex = 5;
    struct Case { int code; int index; };
    const Case cases[] = {{0, 4}, {1, 0}, {7, 1}, {8, 5}, {4, 5}, {5, 5}, {6, 5}};
    for (const Case& c : cases) {
        I2C_Serial_Callback(master.bridge, I2CSerialEvent_Input, c.code, &master);
        EXPECT_EQ(c.index, g_OledService->nav.homeIndex) << "code " << c.code;
    }
    I2C_Serial_Callback(master.bridge, I2CSerialEvent_Input, 2, &master);
    EXPECT_EQ(Now(), g_OledService->nav.pressStart);
    SystemClock_Advance(100);
    I2C_Serial_Callback(master.bridge, I2CSerialEvent_Input, 3, &master);
    EXPECT_EQ(0u, g_OledService->nav.pressStart);
    EXPECT_STREQ("f", OledNav_CurrentPageId(&g_OledService->nav)) << "a short press opened the sixth page";

    master.driver->present = 1;
    I2C_Serial_Callback(master.bridge, I2CSerialEvent_Ready, 0, &master);
    EXPECT_EQ(0, master.driver->present) << "a bridge that announced itself asks for the display afresh";
}

TEST_F(MasterDisplayTest, PresenceBringsTheDisplayUpAndDown) {
    master.display->updateCount = 50;
    HardwareMaster_OnDisplayPresence(master.driver, 1, &master);
    EXPECT_EQ(1, master.driver->enabled);
    EXPECT_EQ(SH1106State_WaitBridge, master.driver->state);
    EXPECT_EQ(0, master.display->updateCount) << "the whole picture comes again";
    EXPECT_EQ(1, g_OledService->redrawNow);
    HardwareMaster_OnDisplayPresence(master.driver, 0, &master);
    EXPECT_EQ(0, master.driver->enabled);
}

}  // namespace
