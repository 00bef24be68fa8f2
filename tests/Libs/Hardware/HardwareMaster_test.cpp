// tests/Libs/Hardware/HardwareMaster_test.cpp
// The board's master against the in-memory board: its pass, "Discover", and the clock
// housekeeping between NTP, the system clock and the board's RTC on a driven clock.
#include "Libs/Hardware/HardwareMaster.h"

#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/UDP/NTPClient.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

namespace {

constexpr uint64_t kDay = 86400000ull;

class HardwareMasterTest : public HardwareTest {
protected:
    HardwareMaster master{};

    void SetUp() override {
        HardwareTest::SetUp();
        ASSERT_EQ(0, HardwareMaster_Initialize(&master, hw));
    }
    void TearDown() override {
        HardwareMaster_Dispose(&master);
        HardwareTest::TearDown();
    }
    std::vector<bw::PeripheralRecord> WithRTC() {
        std::vector<bw::PeripheralRecord> b = Board();
        b.push_back(Record(1700000000000ull, 10, 0, 1, "INT/RTC"));
        return b;
    }
    Peripheral* RTC() { return Hardware_SearchPeripheralByName(hw, "INT/RTC"); }
    void Reading(uint64_t ms) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_UI64;
        v.size = 8;
        v.value.UI64 = ms;
        Peripheral_SetRemote(RTC(), &v);
    }
    // The RTC times the board was sent since the last call.
    std::vector<uint64_t> SentToRTC() {
        std::vector<uint64_t> out;
        Run(200, true);
        for (const bw::Message& m : heard) {
            if (m.method.present() || m.body.size() < 3) continue;
            bw::Reader r(m.body);
            uint16_t index = 0;
            bw::Value v;
            if (r.GetT(index, 2) && index == RTC()->index && bw::GetValue(r, v) && v.type == bw::tUI64)
                out.push_back(v.number());
        }
        heard.clear();
        return out;
    }
};

TEST_F(HardwareMasterTest, ThePassRunsTheBoardLink) {
    // Only the master's task drives the link: the board comes online through it.
    for (int i = 0; i < 300 && !hw->peerOnline; i++) {
        if (Now() % 1000 < 10) BoardSend(Heartbeat());
        StateMachineWorker_Work(nullptr);
        SystemClock_Advance(10);
    }
    EXPECT_EQ(1, hw->peerOnline);
    EXPECT_EQ(1, master.lastOnline);
    EXPECT_NE(nullptr, Scheduler_Get(&master));
}

TEST_F(HardwareMasterTest, DiscoverIsAnsweredWithTheBoardIdNameAndArea) {
    ComValue function, channel;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_SetString(&function, "Hardware", 1);
    ComValue_SetUInt8(&channel, 1);
    ASSERT_EQ(0, vUzuDevice_CreateSession(hw->vuzuDevice, HardwareMaster_SESSION_TYPE, &function, &channel, nullptr,
                                          &master.session));
    json_t* saved = g_TuloCore.config;
    g_TuloCore.config = json_pack("{s:s}", "name", "Plant");
    struct Case { const char* method; std::vector<uint8_t> body; int handled; bool answered; };
    const Case cases[] = {{"Discover", {1}, 1, true}, {"Discover", {2}, 1, false}, {"Discover", {}, 0, false},
                          {"Other", {1}, 0, false}};
    for (const Case& c : cases) {
        ComMessage request;
        ASSERT_EQ(0, ComMessage_Initialize(&request, ComMessage_Type_Request, -1));
        request.id = Value("UI16(77)");
        request.src = Value("UI16(5)");
        ComMessage_SetMethodString(&request, c.method);
        for (uint8_t b : c.body) Buffer_AddUInt8(&request.body, b);
        EXPECT_EQ(c.handled, HardwareMaster_MessageReceived(&master, &request, Now())) << c.method;
        ComMessage_Dispose(&request);
        heard.clear();
        Run(100);
        bool answered = false;
        for (const bw::Message& m : heard) {
            if (m.type != bw::mResponse) continue;
            answered = true;
            bw::Bytes want = {1};
            want.insert(want.end(), 16, 0);
            for (char ch : std::string("Plant")) want.push_back((uint8_t)ch);
            want.push_back(0);
            want.push_back(0);  // no area
            EXPECT_EQ(want, m.body);
        }
        EXPECT_EQ(c.answered, answered) << c.method << " " << c.body.size();
    }
    json_decref(g_TuloCore.config);
    g_TuloCore.config = saved;
}

TEST_F(HardwareMasterTest, NtpSetsTheClockThenTheRTCAndTheRTCOnlyStandsIn) {
    SyncAsBoard(1700000000000ull, WithRTC());
    ASSERT_NE(nullptr, RTC());
    const uint64_t ntp = kWallStart + 2 * kDay;
    struct Case {
        const char* what;
        uint8_t clockSet;
        int error;
        int64_t rtcFromSystem;    // 0: no reading; else the reading, relative to the system clock
        int64_t ntpFromSystem;
        int64_t wantClockMove;    // where the system clock ends, relative to where it was
        bool rtcWritten;
    };
    const Case cases[] = {
        {"NTP answer, RTC 5 s behind", 1, 0, -5000, 0, 0, true},
        {"NTP answer 2 s off, RTC 1 s from NTP", 1, 0, 1000, 2000, 2000, false},
        {"NTP answer, no RTC reading", 1, 0, 0, 60000, 60000, true},
        {"no answer, RTC behind a set clock", 1, 1, -5000, 0, 0, false},
        {"no answer, RTC ahead of a set clock", 1, 1, 5000, 0, 5000, false},
        {"no answer, RTC behind an unset clock", 0, 1, -60000, 0, -60000, false},
        {"no answer, RTC 4 s off", 0, 1, 4000, 0, 0, false},
        {"no answer, no reading", 0, 1, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SystemClock_SetWall(ntp);
        g_SystemTimeMS_IsSet = c.clockSet;
        SentToRTC();
        const uint64_t system = SystemTimeMS(nullptr);
        if (c.rtcFromSystem) Reading(system + (uint64_t)c.rtcFromSystem);
        else Peripheral_GetValue(RTC(), ComValue_Type_UI64, nullptr, 1);
        const uint64_t answer = c.error ? 0 : system + (uint64_t)c.ntpFromSystem;
        HardwareMaster_NTP_Callback(nullptr, Now(), c.error, &master, answer);
        EXPECT_EQ(system + (uint64_t)c.wantClockMove, SystemTimeMS(nullptr)) << c.what;
        std::vector<uint64_t> sent = SentToRTC();
        if (c.rtcWritten) {
            ASSERT_FALSE(sent.empty()) << c.what;
            EXPECT_EQ(answer, sent.front()) << c.what;
        } else {
            for (uint64_t t : sent) EXPECT_NE(answer, t) << c.what;
        }
        EXPECT_EQ(nullptr, RTC()->ownerToken) << c.what;
    }
    // A board whose RTC was never set does not pull the clock back to 1999.
    g_SystemTimeMS_IsSet = 0;
    const uint64_t before = SystemTimeMS(nullptr);
    Reading(Hardware_UNSET_CLOCK_MS - 1000);
    HardwareMaster_NTP_Callback(nullptr, Now(), 1, &master, 0);
    EXPECT_EQ(before, SystemTimeMS(nullptr));
    g_SystemTimeMS_IsSet = 1;
}

TEST_F(HardwareMasterTest, AnAnswerAfterStopDoesNothing) {
    SyncAsBoard(1700000000000ull, WithRTC());
    ASSERT_EQ(0, NTPClient_InitializeGlobal());
    g_NTPClient->user = &master;
    g_NTPClient->callback = HardwareMaster_NTP_Callback;
    HardwareMaster_Dispose(&master);
    EXPECT_EQ(nullptr, g_NTPClient->callback);
    EXPECT_EQ(nullptr, Scheduler_Get(&master));
    const uint64_t before = SystemTimeMS(nullptr);
    HardwareMaster_NTP_Callback(nullptr, Now(), 0, &master, before + kDay);  // a stale pointer
    EXPECT_EQ(before, SystemTimeMS(nullptr));
    NTPClient_DisposeGlobal();
    ASSERT_EQ(0, HardwareMaster_Initialize(&master, hw));
}

}  // namespace
