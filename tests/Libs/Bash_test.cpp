// The remote shell: an unowned unit runs its cloud's commands, an owned one a verified owner's
// alone; "run" is answered once the command has ended, with its output as valid UTF-8; the loop
// goes on while it runs; a command past its time limit or its output cap is killed and answered
// as failed.
#include "Libs/Bash.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/File.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/Bundles/BundleFixture.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuTransport.h"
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
};

// The unit's end of a bus of its own: a session with the shell's handler, requests handed to it
// as the session layer receives them once decrypted, and its answers taken off the transport.
class BashSessionTest : public BashTest {
protected:
    void Open()
    {
        Start();
        vUzuTransport_Initialize(&bus_);
        bus_.lower.GetMaxSize = [](void*, const ComMessage*) { return 480; };
        ComValue id{}, net{};
        ASSERT_GT(ComValue_Parse("UUID(b2b2b2b2-0000-4000-8000-00000000000b)", &id), 0);
        ASSERT_GT(ComValue_Parse("UUID(c3c3c3c3-0000-4000-8000-00000000000c)", &net), 0);
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&bus_, &id, &net, &device_));
        ComValue function{};
        ComValue_SetString(&function, "BASH", 1);
        ASSERT_EQ(0, vUzuDevice_CreateSession(device_, Bash_SESSION_TYPE, &function, nullptr, nullptr, &session_));
        session_->upper.user = g_Bash;
        session_->upper.JSONMessageReceived = reinterpret_cast<void*>(&Bash_JSONMessageReceived);
        open_ = true;
    }
    void TearDown() override
    {
        Bash_Dispose();  // forgets a request kept on the session below
        if (open_) {
            vUzuDevice_DestroySession(device_, session_);
            vUzuTransport_Dispose(&bus_);
        }
        BashTest::TearDown();
    }
    // A request of the owner, its signature verified and its body decrypted.
    void Send(const char* method, const char* body, uint16_t id)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, -1);
        ComMessage_SetMethodString(&m, method);
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.UI16 = id;
        ComValue_Parse("UUID(a1a1a1a1-0000-4000-8000-00000000000a)", &m.src);
        m.dst = device_->ownId;
        m.function = session_->function;
        m.cryptography.AES_Decrypted = 1;
        m.cryptography.RSA_Validated = 1;
        memcpy(m.signer, otk::AllKeys().owner[kOwner].id.bytes, 16);
        json_t* j = json_loads(body, 0, nullptr);
        ASSERT_EQ(0, ComMessage_SetJSON(&m, j));
        json_decref(j);
        Buffer_ResetRead(&m.body);
        vUzuSession_MessageReceived(session_, &m, SystemMonotonicMS(nullptr));
        ComMessage_Dispose(&m);
    }
    // The answers the session sent since the last call: "id code data", data as compact text.
    std::vector<std::string> Answers()
    {
        std::vector<std::string> answers;
        uint64_t now = SystemMonotonicMS(nullptr);
        vUzuTransport_Work(&bus_, now);
        for (int n = 0; n < 16; n++) {
            ComMessage m;
            ComMessage_Initialize(&m, 0, 600);
            int r = vUzuTransport_NextMessage(&bus_, &m, now);
            if (r == 1 && m.type == ComMessage_Type_Response) {
                Buffer_ResetRead(&m.body);
                json_t* j = ComMessage_ReadJSON(&m);
                char* text = j ? json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
                answers.push_back(std::to_string(m.id.value.UI16) + " " + (text ? text : "(unreadable)"));
                free(text);
                json_decref(j);
            }
            ComMessage_Dispose(&m);
            if (r != 1) break;
        }
        return answers;
    }
    vUzuTransport bus_{};
    vUzuDevice* device_ = nullptr;
    vUzuSession* session_ = nullptr;
    bool open_ = false;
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

TEST_F(BashSessionTest, RunIsAnsweredWithItsOutputOnceTheCommandHasEnded)
{
    Open();
    std::string data;
    EXPECT_EQ(-1, Ask("run", R"({"cmd":"touch ran"})", &data, kOwner, false));
    EXPECT_EQ(-403, Ask("run", R"({"cmd":"touch ran"})", &data, -1));
    EXPECT_EQ(-403, Ask("run", R"({"cmd":"touch ran"})", &data, kStranger));
    for (const char* body : {"{}", R"({"job":1})"}) {
        EXPECT_EQ(1, Ask("status", body, &data));
        EXPECT_EQ(R"({"status":"ok"})", data);
    }
    EXPECT_EQ(1, Ask("run", R"({"cmd":5})", &data));
    EXPECT_EQ(R"({"error":"Missing 'cmd' parameter"})", data);
    EXPECT_EQ(0, Ask("dance", "{}", &data));
    EXPECT_EQ("", data);
    EXPECT_EQ(0, RunToEnd());
    EXPECT_EQ(0, File_Exist("ran"));

    // The answer to "run" waits for the command's end; a second command meanwhile is refused
    // at once.
    Send("run", R"({"cmd":"printf 'h\\303\\251!\\377\\000x\\300\\257'; echo err >&2; exit 3"})", 7);
    EXPECT_EQ(Bash_Running, g_Bash->state);
    EXPECT_TRUE(Answers().empty());
    Send("run", R"({"cmd":"true"})", 8);
    EXPECT_EQ(std::vector<std::string>{R"(8 {"code":1,"data":{"error":"A command is running"}})"}, Answers());
    EXPECT_GE(RunToEnd(), 0);
    EXPECT_EQ(std::vector<std::string>{"7 {\"code\":0,\"data\":{\"output\":\"h\xc3\xa9!\xef\xbf\xbd\xef\xbf\xbdx\xef"
                                       "\xbf\xbd\xef\xbf\xbd\",\"status\":\"ok\"}}"},
              Answers());

    Send("run", R"({"cmd":"true"})", 9);
    EXPECT_GE(RunToEnd(), 0);
    EXPECT_EQ(std::vector<std::string>{R"(9 {"code":0,"data":{"output":"","status":"ok"}})"}, Answers());
    EXPECT_TRUE(Answers().empty()) << "answered once";
}

// A command cut by a bound answers as a command that failed.
TEST_F(BashSessionTest, ALongCommandIsKilledAndTheLoopRunsMeanwhile)
{
    Open();
    Send("run", R"({"cmd":"echo started; sleep 60 & sleep 60"})", 3);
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
    EXPECT_TRUE(Answers().empty());
    SystemClock_Advance(Bash_TIME_LIMIT_MS);
    EXPECT_GE(RunToEnd(), 0);
    EXPECT_EQ(1, g_Bash->killed);
    EXPECT_EQ(std::vector<std::string>{R"(3 {"code":1,"data":{"error":"Failed to run command"}})"}, Answers());
}

TEST_F(BashSessionTest, OutputPastTheCapIsCutAndTheCommandKilled)
{
    Open();
    Send("run", R"({"cmd":"yes abcdefg"})", 4);
    EXPECT_GE(RunToEnd(), 0);
    EXPECT_EQ(2, g_Bash->killed);
    EXPECT_EQ(size_t(Bash_MAX_OUTPUT), g_Bash->length);
    EXPECT_EQ(std::vector<std::string>{R"(4 {"code":1,"data":{"error":"Failed to run command"}})"}, Answers());
}
