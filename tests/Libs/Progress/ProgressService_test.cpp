// The session "STRING(Progress)" on a started core: its replies and the "update" stream.
#include "Libs/Progress/ProgressService.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "../NLog/CoreSessionProbe.h"
#include "Libs/Args.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Progress/Progress.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x77};
constexpr const char* kClient = "UUID(12345678-1234-4234-8234-123456789abc)";

class ProgressServiceTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        UseLoopbackNetwork();
        TuloCore_Init(kMac);
        Progress_DisposeGlobal();
        ASSERT_EQ(0, ProgressService_Start());
        EXPECT_EQ(1, ProgressService_Start());
        ASSERT_NE(nullptr, g_Progress_Session);
        EXPECT_STREQ("Progress", g_Progress_Session->channel.value.STRING);
    }
    void TearDown() override
    {
        ProgressService_Dispose();
        EXPECT_EQ(nullptr, g_Progress_Session);
        TuloCore_Dispose();
        Args_Dispose();
        Progress_DisposeGlobal();
        DrivenClockTest::TearDown();
    }
    static int Ask(const char* method, std::string* data, uint64_t now, bool decrypted = true,
                   uint32_t type = ComMessage_Type_Request)
    {
        return CoreSession_Ask(ProgressService_JSONMessageReceived, method, kClient, now, data, decrypted, type);
    }
    static std::vector<std::string> Updates() { return CoreSession_TakeQueued("update", kClient); }
    TempRoot root_;
};

TEST_F(ProgressServiceTest, Replies)
{
    std::string data;
    EXPECT_EQ(-1, Ask("status", &data, 5, false));  // not decrypted
    EXPECT_EQ(0, Ask("status", &data, 5, true, ComMessage_Type_UnAck));  // not a request: no reply
    EXPECT_EQ("", data);
    uint32_t id = Progress_Begin("Metrics", "Recompute");
    EXPECT_EQ(0, Ask("status", &data, 5));
    EXPECT_NE(std::string::npos, data.find("\"count\":1")) << data;
    EXPECT_NE(std::string::npos, data.find("\"streaming\":false"));
    EXPECT_NE(std::string::npos, data.find("\"module\":\"Metrics\""));
    EXPECT_EQ(-1, Ask("dance", &data, 7));
    EXPECT_EQ("\"Unknown method\"", data);
    EXPECT_EQ(7u, g_Progress_ClientSeen);  // an unknown method is still a sign of life
    EXPECT_EQ(0, Ask("load", &data, 8));
    EXPECT_NE(std::string::npos, data.find("\"streaming\":true"));
    EXPECT_EQ(0, Ask("stop", &data, 9));
    EXPECT_NE(std::string::npos, data.find("\"streaming\":false"));
    Progress_End(&id);
}

// A locked unit answers nobody: every method, known or not, is refused before it acts, and a
// refused request is no sign of the client's life either.
TEST_F(ProgressServiceTest, DeniedRequestsAnswer403AndChangeNothing)
{
    std::string data;
    ASSERT_EQ(0, Ask("read", &data, 5));
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    for (const char* method : {"stop", "load", "read", "status", "dance"}) {
        EXPECT_EQ(-403, Ask(method, &data, 9)) << method;
        EXPECT_EQ("", data) << method;
    }
    EXPECT_EQ(1, g_Progress_Streaming);
    EXPECT_EQ(5u, g_Progress_ClientSeen);
    EXPECT_EQ(-1, Ask("stop", &data, 9, false)) << "an unencrypted request is refused first";
    g_OwnerTrust.lock = OwnerTrustLock_None;
    EXPECT_EQ(0, Ask("stop", &data, 10));
    EXPECT_EQ(0, g_Progress_Streaming);
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    EXPECT_EQ(-403, Ask("load", &data, 11));
    EXPECT_EQ(0, g_Progress_Streaming);
    g_OwnerTrust.lock = OwnerTrustLock_None;
}

TEST_F(ProgressServiceTest, StreamPacingKeepAliveAndSilence)
{
    const uint64_t t0 = 100000;
    ProgressService_TaskFunc(nullptr, t0);
    EXPECT_TRUE(Updates().empty());  // nobody asked
    ASSERT_EQ(0, Ask("read", nullptr, t0));
    ProgressService_TaskFunc(nullptr, t0);
    ASSERT_EQ(1u, Updates().size());  // the first goes out at once, unchanged table or not

    // Several changes within 250 ms make one update.
    uint32_t id = Progress_Begin("Report", "Build");
    Progress_Update(id, "page 1", 0.5f, 0.1f);
    ProgressService_TaskFunc(nullptr, t0 + 100);
    EXPECT_TRUE(Updates().empty());
    ProgressService_TaskFunc(nullptr, t0 + 250);
    std::vector<std::string> u = Updates();
    ASSERT_EQ(1u, u.size());
    EXPECT_NE(std::string::npos, u[0].find("page 1")) << u[0];
    EXPECT_EQ(std::string::npos, u[0].find("streaming"));

    // Unchanged: a keep-alive every 5000 ms.
    ProgressService_TaskFunc(nullptr, t0 + 5000);
    EXPECT_TRUE(Updates().empty());
    ProgressService_TaskFunc(nullptr, t0 + 5250);
    EXPECT_EQ(1u, Updates().size());

    // A client silent for more than 30 s is dropped.
    ProgressService_TaskFunc(nullptr, t0 + ProgressService_CLIENT_SILENCE_MS);
    EXPECT_EQ(1, g_Progress_Streaming);
    EXPECT_EQ(1u, Updates().size());  // a keep-alive was due
    ProgressService_TaskFunc(nullptr, t0 + ProgressService_CLIENT_SILENCE_MS + 1);
    EXPECT_EQ(0, g_Progress_Streaming);
    Progress_Update(id, "page 2", -1, -1);
    ProgressService_TaskFunc(nullptr, t0 + ProgressService_CLIENT_SILENCE_MS + 500);
    EXPECT_TRUE(Updates().empty());
    Progress_End(&id);
}

}  // namespace
