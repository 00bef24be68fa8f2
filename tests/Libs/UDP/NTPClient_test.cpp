#include "Libs/UDP/NTPClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "support/TestSupport.h"

namespace {

constexpr uint8_t kSent[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// A reply of a synchronised stratum-2 server with 0xE8FE6F80 seconds (2023-11-14 22:13:20).
std::vector<uint8_t> Reply(const uint8_t* echo)
{
    std::vector<uint8_t> r(48, 0);
    r[0] = 0x24;  // leap 0, version 4, mode 4
    r[1] = 2;
    memcpy(r.data() + 24, echo, 8);
    r[40] = 0xE8, r[41] = 0xFE, r[42] = 0x6F, r[43] = 0x80;
    return r;
}

TEST(NTPParse, ServerRepliesOnly)
{
    uint64_t t = 0;
    std::vector<uint8_t> good = Reply(kSent);
    ASSERT_EQ(0, NTPClient_ParseReply(good.data(), 48, kSent, &t));
    EXPECT_EQ(1700000000000ull, t);

    struct Case { const char* what; int at; uint8_t value; int result; };
    const Case cases[] = {
        {"client mode", 0, 0x23, -2},   {"broadcast mode", 0, 0x25, -2}, {"stratum 0 (kiss)", 1, 0, -3},
        {"stratum 16", 1, 16, -3},      {"unsynchronised", 0, 0xE4, -4}, {"no echo", 24, 9, -6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> r = good;
        r[c.at] = c.value;
        EXPECT_EQ(c.result, NTPClient_ParseReply(r.data(), 48, kSent, &t));
    }
    std::vector<uint8_t> zero = good;
    memset(zero.data() + 40, 0, 8);
    EXPECT_EQ(-5, NTPClient_ParseReply(zero.data(), 48, kSent, &t));
    EXPECT_EQ(-1, NTPClient_ParseReply(good.data(), 47, kSent, &t));
}

class NTPClientTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        server_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(server_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(server_, reinterpret_cast<sockaddr*>(&a), &len);
        timeval tv{1, 0};
        setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        NTPClient_SetServer("127.0.0.1", ntohs(a.sin_port));
        ASSERT_EQ(0, NTPClient_InitializeGlobal());
    }
    void TearDown() override
    {
        NTPClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        close(server_);
        NTPClient_SetServer(nullptr, 0);
        DrivenClockTest::TearDown();
    }
    void Step(int passes = 1)
    {
        for (int i = 0; i < passes && g_NTPClient && g_NTPClient->task; i++) {
            NTPClient_Work(g_NTPClient->task, SystemMonotonicMS(nullptr));
            SystemClock_Advance(10);
        }
    }
    std::vector<uint8_t> ReceiveRequest()
    {
        uint8_t b[100];
        socklen_t len = sizeof from_;
        ssize_t n = recvfrom(server_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from_), &len);
        return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
    }
    void Send(const std::vector<uint8_t>& r)
    {
        sendto(server_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    struct Result { int calls = 0; int error = -1; uint64_t time = 0; };
    static void Callback(NTPClient*, uint64_t, int error, void* user, uint64_t time)
    {
        auto* r = static_cast<Result*>(user);
        r->calls++;
        r->error = error;
        r->time = time;
    }
    int server_ = -1;
    sockaddr_in from_{};
};

TEST_F(NTPClientTest, GenuineReplyGivesTheTimeAndEndsTheQuery)
{
    Result r;
    ASSERT_EQ(0, NTPClient_Get(nullptr, &r, Callback));
    Result other;
    EXPECT_EQ(1, NTPClient_Get(nullptr, &other, Callback));  // one query at a time
    Step(2);
    std::vector<uint8_t> req = ReceiveRequest();
    ASSERT_EQ(48u, req.size());
    EXPECT_EQ(0x1B, req[0]);

    std::vector<uint8_t> wrong = Reply(req.data() + 40);
    wrong[24] ^= 1;  // does not echo the request
    Send(wrong);
    Send(std::vector<uint8_t>(47, 0x24));
    Step(3);
    EXPECT_EQ(0, r.calls);
    EXPECT_EQ(NTPClient_State_Wait, g_NTPClient->state);

    Send(Reply(req.data() + 40));
    Step(2);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(1700000000000ull, r.time);
    EXPECT_EQ(0, other.calls);
    EXPECT_EQ(NTPClient_State_Idle, g_NTPClient->state);
    EXPECT_EQ(nullptr, g_NTPClient->udp);
    EXPECT_EQ(0, NTPClient_Get(nullptr, &r, Callback));  // a new query may start
}

TEST_F(NTPClientTest, SilentServerFailsTheQueryAfterItsLimit)
{
    Result r;
    ASSERT_EQ(0, NTPClient_Get(nullptr, &r, Callback));
    Step(2);
    ReceiveRequest();
    SystemClock_Advance(NTPClient_TIMEOUT_MS);
    Step(1);
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(1, r.error);
    EXPECT_EQ(0u, r.time);
    EXPECT_EQ(NTPClient_State_Idle, g_NTPClient->state);
}

TEST_F(NTPClientTest, CallbackMayDisposeTheClient)
{
    auto disposeInCallback = [](NTPClient* c, uint64_t, int, void* user, uint64_t) {
        *static_cast<int*>(user) += 1;
        NTPClient_Dispose(c);
    };
    int calls = 0;
    ASSERT_EQ(0, NTPClient_Get(nullptr, &calls, disposeInCallback));
    Step(2);
    std::vector<uint8_t> req = ReceiveRequest();
    Send(Reply(req.data() + 40));
    Step(2);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(nullptr, g_NTPClient);  // freed by its own task, no leak, no second call
}

}  // namespace
