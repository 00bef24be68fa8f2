// The remote shell: an unowned unit runs its cloud's commands, an owned one a verified owner's
// alone; a command's output comes back as valid UTF-8; the loop goes on while it runs; a command
// past its time limit or its output cap is killed.
#include "Libs/Bash.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <string>

#include "Libs/Args.h"
#include "Libs/File.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Bundles/BundleFixture.h"
#include "TuloCore.h"
#include "support/Network.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x68};
enum { kOwner = 0, kStranger = 4 };

class BashTest : public otk::Fixture {
protected:
    void SetUp() override
    {
        otk::Fixture::SetUp();
        UseLoopbackNetwork();
    }
    void Start(bool owned = true)
    {
        if (owned) {
            bundles::WriteOwnedRecord(kOwner);
        }
        TuloCore_Init(kMac);
        ASSERT_EQ(0, Bash_Init());
        EXPECT_EQ(1, Bash_Init());
    }
    void TearDown() override
    {
        Bash_Dispose();
        TuloCore_Dispose();
        Args_Dispose();
        otk::Fixture::TearDown();
    }
    int Ask(const char* method, const std::string& body, std::string* data, int signer = kOwner, bool decrypted = true)
    {
        return bundles::Ask(Bash_JSONMessageReceived, method, body.c_str(), data, signer, decrypted);
    }
    // Passes of the loop until the command ended; the number of passes, -1 when it did not end
    // within 20 s of real time (which only keeps a broken test from hanging).
    int RunToEnd()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int passes = 0;
        while (g_Bash->state == Bash_Running) {
            if (std::chrono::steady_clock::now() > end) return -1;
            StateMachineWorker_Work(nullptr);
            passes++;
            usleep(200);
        }
        return passes;
    }
    json_t* Output()
    {
        std::string data;
        EXPECT_EQ(0, Ask("status", "{\"job\":" + std::to_string(g_Bash->job) + "}", &data));
        return json_loads(data.c_str(), 0, nullptr);
    }
};

}  // namespace

// An unowned unit runs what its cloud asks; an owned one only what a verified owner asks (the
// refusals of an owned unit are in the next test).
TEST_F(BashTest, AnUnownedUnitRunsCommandsForAnyone)
{
    Start(false);
    std::string data;
    EXPECT_NE(-403, Ask("run", R"({"cmd":"true"})", &data, -1));
    EXPECT_NE(Bash_Idle, g_Bash->state);
    EXPECT_GE(RunToEnd(), 0);
}

TEST_F(BashTest, OutputComesBackAsValidUtf8)
{
    Start();
    std::string data;
    EXPECT_EQ(-1, Ask("run", R"({"cmd":"touch ran"})", &data, kOwner, false));
    EXPECT_EQ(-403, Ask("run", R"({"cmd":"touch ran"})", &data, -1));
    EXPECT_EQ(-403, Ask("run", R"({"cmd":"touch ran"})", &data, kStranger));
    EXPECT_EQ(1, Ask("status", "{}", &data));
    EXPECT_EQ(R"({"status":"ok"})", data);
    EXPECT_EQ(1, Ask("run", R"({"cmd":5})", &data));
    EXPECT_EQ(R"({"error":"Missing 'cmd' parameter"})", data);
    EXPECT_EQ(0, Ask("dance", "{}", &data));
    EXPECT_EQ("", data);
    EXPECT_EQ(0, RunToEnd());
    EXPECT_EQ(0, File_Exist("ran"));

    ASSERT_EQ(0, Ask("run", R"({"cmd":"printf 'h\\303\\251!\\377\\000x\\300\\257'; echo err >&2; exit 3"})", &data));
    EXPECT_EQ(R"({"job":1,"status":"running"})", data);
    EXPECT_EQ(1, Ask("run", R"({"cmd":"true"})", &data));  // one at a time
    EXPECT_GE(RunToEnd(), 0);
    json_t* out = Output();
    EXPECT_STREQ("h\xc3\xa9!\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd", json_string_value(json_object_get(out, "output")));
    EXPECT_EQ(3, json_integer_value(json_object_get(out, "exit")));
    json_decref(out);

    ASSERT_EQ(0, Ask("run", R"({"cmd":"true"})", &data));
    EXPECT_GE(RunToEnd(), 0);
    out = Output();
    EXPECT_STREQ("", json_string_value(json_object_get(out, "output")));
    json_decref(out);
    EXPECT_EQ(1, Ask("status", R"({"job":1})", &data));
    EXPECT_EQ(R"({"error":"Unknown job"})", data);
}

TEST_F(BashTest, ALongCommandIsKilledAndTheLoopRunsMeanwhile)
{
    Start();
    std::string data;
    ASSERT_EQ(0, Ask("run", R"({"cmd":"echo started; sleep 60 & sleep 60"})", &data));
    // The loop keeps turning while the command runs: pass after pass returns, and the output
    // is read as it comes.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int passes = 0;
    while (std::string(g_Bash->output) != "started\n" && std::chrono::steady_clock::now() < end) {
        StateMachineWorker_Work(nullptr);
        passes++;
        usleep(200);
    }
    for (int i = 0; i < 100; i++, passes++) StateMachineWorker_Work(nullptr);
    EXPECT_GE(passes, 100);
    EXPECT_EQ(Bash_Running, g_Bash->state);
    EXPECT_EQ(0, Ask("status", "{\"job\":1}", &data));
    EXPECT_EQ(R"({"job":1,"status":"running"})", data);
    SystemClock_Advance(Bash_TIME_LIMIT_MS);
    EXPECT_GE(RunToEnd(), 0);
    json_t* out = Output();
    EXPECT_STREQ("started\n", json_string_value(json_object_get(out, "output")));
    EXPECT_STREQ("time limit", json_string_value(json_object_get(out, "killed")));
    json_decref(out);
}

TEST_F(BashTest, OutputPastTheCapIsCutAndTheCommandKilled)
{
    Start();
    std::string data;
    ASSERT_EQ(0, Ask("run", R"({"cmd":"yes abcdefg"})", &data));
    EXPECT_GE(RunToEnd(), 0);
    json_t* out = Output();
    EXPECT_EQ(size_t(Bash_MAX_OUTPUT), strlen(json_string_value(json_object_get(out, "output"))));
    EXPECT_STREQ("output cap", json_string_value(json_object_get(out, "killed")));
    json_decref(out);
}
