// The "vuzu" log sink and its session "STRING(NLog)" on a started core.
#include "Libs/NLog/NLog_Sink_VUzu.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "CoreSessionProbe.h"
#include "Libs/Args.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrustKeys.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "TuloCore.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x88};
constexpr const char* kClient = "UUID(12345678-1234-4234-8234-123456789abc)";
constexpr const char* kOther = "UUID(87654321-1234-4234-8234-123456789abc)";

struct Line {
    long long seq;
    int level;
    std::string text;
};

class NLogSinkVUzuTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        NLog_Shutdown();
        NLog_Initialize();
        NLog_Sink_VUzu_Initialize(0);
        UseLoopbackNetwork();
        TuloCore_Init(kMac);
        ASSERT_EQ(0, NLog_Sink_VUzu_Start());
        EXPECT_EQ(1, NLog_Sink_VUzu_Start());
        NLog_Sink_VUzu_Clear();  // what the core's start logged
    }
    void TearDown() override
    {
        NLog_Sink_VUzu_Dispose();
        TuloCore_Dispose();
        Args_Dispose();
        NLog_Shutdown();
        DrivenClockTest::TearDown();
    }
    static int Ask(const char* method, std::string* data, uint64_t now, const char* from = kClient,
                   bool decrypted = true, const uint8_t* signer = nullptr)
    {
        return CoreSession_Ask(NLog_Sink_VUzu_JSONMessageReceived, method, from, now, data, decrypted,
                               ComMessage_Type_Request, signer);
    }
    static int AskSigned(const char* method, const char* from, int key, uint64_t now)
    {
        return Ask(method, nullptr, now, from, true, otk::AllKeys().owner[key].id.bytes);
    }
    static json_int_t StatusField(const char* name)
    {
        json_t* st = NLog_Sink_VUzu_Status();
        json_int_t v = json_integer_value(json_object_get(st, name));
        json_decref(st);
        return v;
    }
    // "line" messages to the client, oldest first.
    static std::vector<Line> Lines()
    {
        std::vector<Line> found;
        for (const std::string& body : CoreSession_TakeQueued("line", kClient)) {
            json_t* j = json_loads(body.c_str(), 0, nullptr);
            EXPECT_EQ(3u, json_object_size(j));
            const char* text = json_string_value(json_object_get(j, "line"));
            found.push_back({json_integer_value(json_object_get(j, "seq")),
                             int(json_integer_value(json_object_get(j, "level"))), text ? text : ""});
            json_decref(j);
        }
        return found;
    }
    static void Log(int n, const std::string& prefix = "line ")
    {
        for (int i = 0; i < n; i++) NLog_Write(NLog_INF, nullptr, nullptr, 0, "%s%d", prefix.c_str(), i);
    }
    TempRoot root_;
};

TEST_F(NLogSinkVUzuTest, ReadStreamsFromTheOldestLineWithConsecutiveNumbers)
{
    Log(3);
    NLog_Write(NLog_WRN, "Boiler", __FILE__, 42, "too hot");
    std::string status;
    const uint64_t t = 100000;
    ASSERT_EQ(0, Ask("read", &status, t));
    json_int_t first = StatusField("first");
    EXPECT_EQ("{\"count\":4,\"dropped\":0,\"first\":" + std::to_string(first) + ",\"next\":" +
                  std::to_string(first + 4) + ",\"streaming\":true}",
              status);
    NLog_Sink_VUzu_TaskFunc(nullptr, t);
    std::vector<Line> lines = Lines();
    ASSERT_EQ(4u, lines.size());
    for (int i = 0; i < 4; i++) EXPECT_EQ(first + i, lines[size_t(i)].seq);
    EXPECT_EQ("line 0", lines[0].text);  // a message without a tag as it stands
    EXPECT_EQ(NLog_INF, lines[0].level);
    EXPECT_EQ(NLog_WRN, lines[3].level);
    EXPECT_NE(std::string::npos, lines[3].text.find("{WRN}{Boiler} too hot")) << lines[3].text;

    // "clear" forgets the held lines; their numbers are not handed out again.
    json_int_t next = StatusField("next");
    ASSERT_EQ(0, Ask("clear", &status, t));
    EXPECT_EQ(next, StatusField("first"));
    EXPECT_EQ(0, StatusField("count"));
    NLog_Write(NLog_INF, nullptr, nullptr, 0, "bad \xff byte, good \xc3\xa5, cut \xe2\x82");
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 50);
    lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(next, lines[0].seq);
    EXPECT_EQ("bad ? byte, good \xc3\xa5, cut ??", lines[0].text);
}

TEST_F(NLogSinkVUzuTest, EightLinesEvery50msWhileTheClientSpeaks)
{
    Log(20);
    const uint64_t t = 100000;
    NLog_Sink_VUzu_TaskFunc(nullptr, t);
    EXPECT_TRUE(Lines().empty());  // nobody asked
    ASSERT_EQ(0, Ask("load", nullptr, t));
    NLog_Sink_VUzu_TaskFunc(nullptr, t);
    EXPECT_EQ(8u, Lines().size());
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 49);
    EXPECT_TRUE(Lines().empty());
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 50);
    EXPECT_EQ(8u, Lines().size());
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 100);
    EXPECT_EQ(4u, Lines().size());

    // A "status" keeps the stream alive; 30 s of silence ends it.
    ASSERT_EQ(0, Ask("status", nullptr, t + 20000));
    Log(1);
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 20000 + NLog_Sink_VUzu_CLIENT_SILENCE_MS);
    EXPECT_EQ(1u, Lines().size());
    Log(1);
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 20001 + NLog_Sink_VUzu_CLIENT_SILENCE_MS);
    EXPECT_TRUE(Lines().empty());
    std::string status;
    EXPECT_EQ(0, Ask("status", &status, t + 60000));
    EXPECT_NE(std::string::npos, status.find("\"streaming\":false"));
}

TEST_F(NLogSinkVUzuTest, LinesEvictedBeforeTheyWereSentAreCountedAndTheStreamGoesOn)
{
    const uint64_t t = 100000;
    Log(2);
    ASSERT_EQ(0, Ask("read", nullptr, t));
    NLog_Sink_VUzu_TaskFunc(nullptr, t);
    ASSERT_EQ(2u, Lines().size());
    // More than the ring holds while the stream is behind.
    const std::string filler(1000, 'f');
    Log(200, filler);
    EXPECT_GT(StatusField("dropped"), 0);
    EXPECT_LT(StatusField("count"), 200);
    json_int_t first = StatusField("first");
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 50);
    std::vector<Line> lines = Lines();
    ASSERT_EQ(8u, lines.size());
    EXPECT_EQ(first, lines[0].seq);
    EXPECT_EQ(filler + std::to_string(200 - StatusField("count")), lines[0].text);
    EXPECT_EQ(first + 7, lines[7].seq);
}

TEST_F(NLogSinkVUzuTest, RefusalsAndOtherClients)
{
    std::string data;
    EXPECT_EQ(-1, Ask("read", &data, 5, kClient, false));
    EXPECT_EQ(-1, Ask("dance", &data, 5));
    EXPECT_EQ("\"Unknown method\"", data);
    ASSERT_EQ(0, Ask("read", &data, 6));
    // Another peer may look, but not end or empty this client's stream (no owner here).
    Log(3);
    EXPECT_EQ(0, Ask("status", &data, 7, kOther));
    EXPECT_EQ(-403, Ask("stop", &data, 7, kOther));
    EXPECT_EQ(-403, Ask("clear", &data, 7, kOther));
    EXPECT_GE(StatusField("count"), 3);  // the refusals are logged too
    EXPECT_EQ(0, Ask("stop", &data, 8));
    EXPECT_NE(std::string::npos, data.find("\"streaming\":false"));
}

// A locked unit answers nobody: the stream is neither opened, ended, emptied nor kept alive.
TEST_F(NLogSinkVUzuTest, DeniedRequestsAnswer403AndChangeNothing)
{
    const uint64_t t = 100000;
    Log(3);
    ASSERT_EQ(0, Ask("read", nullptr, t));
    const json_int_t first = StatusField("first");
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    std::string data;
    for (const char* method : {"clear", "stop", "read", "load", "status", "dance"}) {
        EXPECT_EQ(-403, Ask(method, &data, t + 1000, kOther)) << method;
        EXPECT_EQ(-403, Ask(method, &data, t + 1000)) << "the stream's own client, " << method;
        EXPECT_EQ("", data) << method;
    }
    g_OwnerTrust.lock = OwnerTrustLock_None;
    EXPECT_EQ(first, StatusField("first")) << "nothing was cleared";
    // Still streaming to the opener from the oldest line, and the refusals did not count as the
    // client's life: 30 s after its own request the stream ends.
    NLog_Sink_VUzu_TaskFunc(nullptr, t + 1000);
    std::vector<Line> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("line 0", lines[0].text);
    Log(1);
    NLog_Sink_VUzu_TaskFunc(nullptr, t + NLog_Sink_VUzu_CLIENT_SILENCE_MS + 1);
    EXPECT_TRUE(Lines().empty());
}

// On an owned unit a co-owner still waiting for verification may open and watch a stream, but
// ending or emptying another client's stream takes the verified owner's signature.
TEST_F(NLogSinkVUzuTest, OnlyAVerifiedOwnerEndsOrEmptiesAnotherClientsStream)
{
    enum { kVerified = 0, kPending = 1, kOtherPending = 2 };
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
    otk::WriteMaster();
    OwnerTrust_Dispose();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    for (int key : {kVerified, kPending, kOtherPending}) {
        ComPublicKey* k = otk::OwnerKey(key, OwnerTrustKeyType_Owner, key == kVerified);
        ASSERT_EQ(0, OwnerTrust_AddOwner(k)) << key;
        otk::Dispose(k);
    }
    ASSERT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    constexpr const char* kThird = "UUID(abcdef01-1234-4234-8234-123456789abc)";

    const uint64_t t = 100000;
    Log(3);
    EXPECT_EQ(-403, Ask("read", nullptr, t)) << "unsigned, on an owned unit";
    ASSERT_EQ(0, AskSigned("read", kClient, kPending, t));
    const json_int_t first = StatusField("first");
    EXPECT_EQ(0, AskSigned("status", kOther, kOtherPending, t));
    EXPECT_EQ(-403, AskSigned("stop", kOther, kOtherPending, t));
    EXPECT_EQ(-403, AskSigned("clear", kOther, kOtherPending, t));
    EXPECT_EQ(-403, Ask("stop", nullptr, t, kOther));
    EXPECT_EQ(first, StatusField("first")) << "nothing was cleared";
    NLog_Sink_VUzu_TaskFunc(nullptr, t);
    EXPECT_FALSE(Lines().empty()) << "still streaming";

    EXPECT_EQ(0, AskSigned("clear", kThird, kVerified, t + 50));
    EXPECT_EQ(0, StatusField("count"));
    std::string status;
    EXPECT_EQ(0, Ask("stop", &status, t + 50, kThird, true, otk::AllKeys().owner[kVerified].id.bytes));
    EXPECT_NE(std::string::npos, status.find("\"streaming\":false")) << status;
    // The opener itself needs no more than it had.
    ASSERT_EQ(0, AskSigned("read", kClient, kPending, t + 100));
    EXPECT_EQ(0, AskSigned("stop", kClient, kPending, t + 100));
    OwnerTrust_Dispose();
}

}  // namespace
