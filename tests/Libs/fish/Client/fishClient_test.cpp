#include "Libs/fish/Client/fishClient.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../HTTP/HTTPPeers.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

using httppeers::Pump;
using httppeers::Reply;
using httppeers::ScriptedServer;

const uint8_t kRead[16] = {0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xaf};
const uint8_t kWrite[16] = {0xb0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xbf};
constexpr const char* kReadHex = "a00102030405060708090a0b0c0d0eaf";
constexpr const char* kWriteHex = "b00102030405060708090a0b0c0d0ebf";

std::vector<uint8_t> AnswerBody(int result, const std::string& url, bool withWrite = true)
{
    std::string b = {char(1), char(int8_t(result))};
    b += url;
    b += '\0';
    b.append(reinterpret_cast<const char*>(kRead), sizeof kRead);
    if (withWrite) b.append(reinterpret_cast<const char*>(kWrite), sizeof kWrite);
    return std::vector<uint8_t>(b.begin(), b.end());
}

// The controller's cloud connection on a router address where nobody listens: the "req" stays
// in the bus transport's queue, where the test reads it and answers it in the server's place.
class FishClientTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, BridgeHandler_Initialize());
        ComValue id = {};
        ComValue_Parse("UUID(5f3c9a1e-0000-0000-0000-0242ac110002)", &id);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", FreeLoopbackPort(SOCK_STREAM), &id));
        ASSERT_EQ(0, system("mkdir -p bundles dl"));
    }
    void TearDown() override
    {
        fishClient_Dispose();
        SimpleHTTPClient_DisposeAll();  // a retried download may still run
        CloudClient_DisposeGlobal();
        StateMachineWorker_Dispose();
        DrivenClockTest::TearDown();
    }
    static void Establish()
    {
        ASSERT_NE(nullptr, g_FishClient);
        ASSERT_NE(nullptr, g_FishClient->session);
        g_FishClient->session->session->encryptState = vUzuSession_EncryptState_Established;
    }
    static void Turns(int n, ScriptedServer* server = nullptr)
    {
        for (int i = 0; i < n; i++) {
            StateMachineWorker_Work(nullptr);
            if (server) server->Poll();
        }
    }
    static std::vector<ComMessage*> Requests()
    {
        std::vector<ComMessage*> found;
        for (LinkedListNode* n = g_BusHandler->mainBus->transport->queue.first; n; n = n->next) {
            auto* m = static_cast<ComMessage*>(n->item);
            if (m->method.type == ComValue_Type_STRING && strcmp(m->method.value.STRING, "req") == 0 &&
                m->state != ComMessage_State_REMOVE)
                found.push_back(m);
        }
        return found;
    }
    // Answers the one outstanding "req" as the server would, and retires it.
    static void Answer(const std::vector<uint8_t>& body)
    {
        std::vector<ComMessage*> reqs = Requests();
        ASSERT_EQ(1u, reqs.size());
        ComMessage* m = reqs[0];
        ComMessage answer;
        ComMessage_Initialize(&answer, ComMessage_Type_Response, 512);
        EXPECT_LE(body.size(), 512u);
        Buffer_AddBuffer(&answer.body, body.data(), uint32_t(body.size()));
        bool called = false;
        for (ComMessage_CallbackSlot& slot : m->callbacks) {
            if (slot.callback != fishClientFile_req_callback) continue;
            EXPECT_EQ(1, slot.callback(slot.user, ComMessage_Event_RESPONSE, m, &answer, 0));
            called = true;
        }
        EXPECT_TRUE(called);
        m->state = ComMessage_State_REMOVE;
        ComMessage_Dispose(&answer);
    }
    static bool StateIs(fishClientFile* const* h, int state) { return *h && (*h)->state == state; }
    TempRoot root_;
};

TEST_F(FishClientTest, RequestBodyAndAFileTheServerAlreadyHolds)
{
    ASSERT_TRUE(WriteFileText("bundles/a.bundle", "hello"));
    fishClientFile *first = nullptr, *second = nullptr;
    ASSERT_EQ(0, fishClient_OpenFile("bundles/a.bundle", &first));
    ASSERT_EQ(0, fishClient_OpenFile("bundles/a.bundle", &second));
    EXPECT_EQ(first, second);
    fishClient_CloseFile(&second);
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(1, first->handles.count);

    Turns(10);
    EXPECT_TRUE(Requests().empty());  // no encrypted session yet: the request waits
    EXPECT_EQ(fishClientFile_State_Request, first->state);
    Establish();
    ASSERT_TRUE(Pump([&] { return !Requests().empty(); }));
    const Buffer& b = Requests()[0]->body;
    uint8_t md5[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>("hello"), 5, md5);
    std::vector<uint8_t> expected = {1, 0, 0, 0, 5, 1};
    expected.insert(expected.end(), md5, md5 + 16);
    for (char ch : std::string("bundles/a.bundle")) expected.push_back(uint8_t(ch));
    expected.push_back(0);
    EXPECT_EQ(expected, std::vector<uint8_t>(b.data, b.data + b.length));
    EXPECT_EQ(ComMessage_Type_Request, Requests()[0]->type);

    Answer(AnswerBody(1, "https://files.example:8443/f/abc?v=2", false));
    EXPECT_EQ(fishClientFile_State_AlreadyHeld, first->state);
    ASSERT_TRUE(Pump([&] { return StateIs(&first, fishClientFile_State_Done); }));
    EXPECT_EQ(std::string("https://files.example:8443/f/abc?v=2&key=") + kReadHex, fishClientFile_GetURL(first, 0));
    fishClient_CloseFile(&first);
}

TEST_F(FishClientTest, UploadGoesToTheServersUrlWithTheWriteKey)
{
    const std::string data(30000, 'q');
    ASSERT_TRUE(WriteFileText("bundles/b.bundle", data));
    ScriptedServer server([](const std::string&, int) { return Reply{"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}; });
    fishClientFile* h = nullptr;
    ASSERT_EQ(0, fishClient_OpenFile("bundles/b.bundle", &h));
    Establish();
    ASSERT_TRUE(Pump([&] { return !Requests().empty(); }));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/up/b?v=1";
    Answer(AnswerBody(0, url));
    ASSERT_TRUE(Pump([&] { return StateIs(&h, fishClientFile_State_Done); }, &server))
        << h->state << " " << server.connections() << " " << (h->url.text ? h->url.text : "");
    ASSERT_EQ(1u, server.requests().size());
    EXPECT_EQ(0u, server.requests()[0].find(std::string("PUT /up/b?v=1&key=") + kWriteHex + " HTTP/1.1\r\n"))
        << server.requests()[0].substr(0, 80);
    EXPECT_EQ(data, server.requests()[0].substr(server.requests()[0].find("\r\n\r\n") + 4));
    EXPECT_FLOAT_EQ(100.0f, h->progress);
    EXPECT_EQ(url + "&key=" + kReadHex, fishClientFile_GetURL(h, 0));
    EXPECT_EQ(url + "&key=" + kWriteHex, fishClientFile_GetURL(h, 1));
    fishClient_CloseFile(&h);
}

TEST_F(FishClientTest, DownloadIsItsOwnTransferBesideAnUploadOfThePath)
{
    ScriptedServer server([](const std::string&, int) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"}; });
    ASSERT_TRUE(WriteFileText("dl/f.bin", "old"));
    fishClientFile *up = nullptr, *down = nullptr;
    ASSERT_EQ(0, fishClient_OpenFile("dl/f.bin", &up));
    ASSERT_EQ(0, fishClient_OpenFileForReceive("dl/f.bin", ("http://127.0.0.1:" + std::to_string(server.port()) +
                                                            "/get").c_str(), 0, &down));
    EXPECT_NE(up, down);
    EXPECT_EQ(-1, fishClientFile_Receive(up));
    ASSERT_TRUE(Pump([&] { return StateIs(&down, fishClientFile_State_Done); }, &server));
    EXPECT_EQ("body", ReadFileText("dl/f.bin"));
    EXPECT_EQ(0, fishClientFile_Receive(down));
    EXPECT_EQ(1, fishClientFile_Receive(down));
    fishClient_CloseFile(&up);
    fishClient_CloseFile(&down);
    EXPECT_EQ(-2, fishClient_OpenFileForReceive(nullptr, "http://x/y", 0, &down));
    EXPECT_EQ(-2, fishClient_OpenFile("dl/f.bin", nullptr));
    ASSERT_TRUE(WriteFileText("dl/huge.bin", ""));
    ASSERT_EQ(0, truncate("dl/huge.bin", fishClient_MAX_SIZE + 1));
    int queued = g_FishClient->files.count;
    EXPECT_EQ(-1, fishClient_OpenFile("dl/huge.bin", &up));
    EXPECT_EQ(queued, g_FishClient->files.count);
}

TEST_F(FishClientTest, ServerErrorsAreRetriedAfterAPauseAndMissingFilesAreAwaited)
{
    fishClientFile* h = nullptr;
    ASSERT_EQ(0, fishClient_OpenFile("bundles/later.bundle", &h));
    EXPECT_EQ(fishClientFile_State_WaitFile, h->state);
    EXPECT_EQ(-2, fishClientFile_Send(h));
    Establish();
    Turns(10);
    EXPECT_EQ(fishClientFile_State_WaitFile, h->state);
    ASSERT_TRUE(WriteFileText("bundles/later.bundle", "x"));
    ASSERT_TRUE(Pump([&] { return !Requests().empty(); }));

    Answer(AnswerBody(2, ""));
    EXPECT_EQ(fishClientFile_State_AttemptFailed, h->state);
    Turns(10);
    EXPECT_EQ(fishClientFile_State_Retry, h->state);  // paused
    SystemClock_Advance(fishClient_RETRY_PAUSE_MS - 1);
    Turns(10);
    EXPECT_TRUE(Requests().empty());
    SystemClock_Advance(1);
    ASSERT_TRUE(Pump([&] { return !Requests().empty(); }));

    Answer({2, 0});  // a wrong marker
    EXPECT_EQ(fishClientFile_State_AttemptFailed, h->state);
    fishClient_CloseFile(&h);
}

TEST_F(FishClientTest, MangledAnswersAreRetriedNeverTrusted)
{
    fishClientFile* h = nullptr;
    ASSERT_TRUE(WriteFileText("bundles/m.bundle", "m"));
    ASSERT_EQ(0, fishClient_OpenFile("bundles/m.bundle", &h));
    void* user = reinterpret_cast<void*>(uintptr_t(h->id));
    const std::vector<uint8_t> good = AnswerBody(0, "http://files.example/m");
    uint32_t x = 88172645u;
    for (int i = 0; i < 300; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::vector<uint8_t> body(good.begin(), good.begin() + long(x % (good.size() + 1)));
        if (!body.empty() && (x & 0x100)) body[x % body.size()] = uint8_t(x >> 8);
        ComMessage answer;
        ComMessage_Initialize(&answer, ComMessage_Type_Response, 512);
        Buffer_AddBuffer(&answer.body, body.data(), uint32_t(body.size()));
        h->state = fishClientFile_State_WaitAnswer;
        EXPECT_EQ(1, fishClientFile_req_callback(user, ComMessage_Event_RESPONSE, nullptr, &answer, 0));
        EXPECT_TRUE(h->state == fishClientFile_State_Granted || h->state == fishClientFile_State_AlreadyHeld ||
                    h->state == fishClientFile_State_AttemptFailed)
            << h->state;
        ComMessage_Dispose(&answer);
    }
    // Events other than an answer, and an id that names no transfer.
    EXPECT_EQ(0, fishClientFile_req_callback(user, ComMessage_Event_TIMEOUT, nullptr, nullptr, 0));
    EXPECT_EQ(fishClientFile_State_RequestTimeout, h->state);
    EXPECT_EQ(0, fishClientFile_req_callback(reinterpret_cast<void*>(uintptr_t(999999)), ComMessage_Event_ERROR,
                                             nullptr, nullptr, 0));
    EXPECT_EQ(fishClientFile_State_RequestTimeout, h->state);
    fishClient_CloseFile(&h);
}

TEST_F(FishClientTest, UnwatchedTransfersExpireUnlessDataIsInFlight)
{
    ScriptedServer silent([](const std::string&, int) { return Reply{"", false}; });
    ASSERT_TRUE(WriteFileText("bundles/c.bundle", "c"));
    fishClientFile *done = nullptr, *busy = nullptr, *gone = nullptr;
    ASSERT_EQ(0, fishClient_OpenFileForReceive("dl/busy.bin", ("http://127.0.0.1:" + std::to_string(silent.port()) +
                                                               "/slow").c_str(), 0, &busy));
    ASSERT_EQ(0, fishClient_OpenFileForReceive("dl/gone.bin", ("http://127.0.0.1:" + std::to_string(silent.port()) +
                                                               "/slow").c_str(), 0, &gone));
    ASSERT_EQ(0, fishClient_OpenFile("bundles/c.bundle", &done));
    Establish();
    ASSERT_TRUE(Pump([&] { return !Requests().empty(); }, &silent));
    Answer(AnswerBody(1, "https://files.example/c"));
    ASSERT_TRUE(Pump([&] { return StateIs(&done, fishClientFile_State_Done) && silent.requests().size() == 2; },
                     &silent));
    EXPECT_EQ(fishClientFile_State_Downloading, busy->state);
    fishClientFile* watchedDone = done;
    fishClient_CloseFile(&done);
    fishClient_CloseFile(&busy);
    // The last user may dispose a transfer whose exchange is still under way: the exchange ends
    // with it (under the sanitizers a late callback into the freed record would fail here).
    fishClientFile_DisposePtr(&gone);
    EXPECT_EQ(nullptr, gone);
    EXPECT_EQ(2, g_FishClient->files.count);

    SystemClock_Advance(fishClient_GRACE_MS);
    Turns(10, &silent);
    ASSERT_EQ(1, g_FishClient->files.count);  // the finished one is gone, the busy one stays
    EXPECT_NE(watchedDone, LinkedList_GetFirst(&g_FishClient->files));
    // The busy one's exchange times out and, with no data in flight any more and nobody
    // watching, the transfer expires.
    SystemClock_Advance(SimpleHTTPClient_DEFAULT_TIMEOUT);
    Turns(20, &silent);
    EXPECT_EQ(0, g_FishClient->files.count);
}

}  // namespace
