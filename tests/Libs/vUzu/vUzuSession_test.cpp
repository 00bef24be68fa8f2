// tests/Libs/vUzu/vUzuSession_test.cpp
#include "Libs/vUzu/vUzuSession.h"

#include <jansson.h>

#include <algorithm>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/RawRsa.h"
#include "Libs/NLog/NLog.h"
#include "Libs/vUzu/vUzuPair.h"

using namespace pair;

namespace {

const char* kType = "5e55e55e-1111-4222-8333-444444444444";

struct Server {
    int calls = 0;
    int result = 7;
    bool giveData = true;
    std::string lastText;
    uint8_t validated = 0;
    uint8_t signer[16] = {};
    uint32_t lastLength = 0;
};

int ServeJSON(void* user, ComMessage* m, json_t* in, json_t** out, uint64_t)
{
    Server* s = static_cast<Server*>(user);
    s->calls++;
    char* text = json_dumps(in, JSON_COMPACT);
    s->lastText = text ? text : "";
    free(text);
    s->validated = m->cryptography.RSA_Validated;
    memcpy(s->signer, m->signer, 16);
    if (s->giveData)
        *out = json_pack("{s:i}", "pong", 1);
    return s->result;
}

int ServeRaw(void* user, ComMessage* m, uint64_t)
{
    Server* s = static_cast<Server*>(user);
    s->calls++;
    s->lastLength = m->body.unread;
    return 1;
}

struct Reply {
    int responses = 0;
    std::string text;
    uint8_t aes = 0;
};

int OnReply(void* user, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
{
    if (event != ComMessage_Event_RESPONSE || !answer)
        return 0;
    Reply* r = static_cast<Reply*>(user);
    r->responses++;
    r->aes = answer->cryptography.AES_Decrypted;
    json_t* j = ComMessage_ReadJSON(answer);
    char* text = j ? json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
    r->text = text ? text : "";
    free(text);
    json_decref(j);
    return 1;
}

struct Events {
    std::vector<uint32_t> seen;
};

int Record(EventHooks*, uint32_t event, EventHookEntry* entry, vUzuSession*)
{
    static_cast<Events*>(entry->ctx)->seen.push_back(event);
    return 0;
}

class SessionTest : public PairTest {
public:
    void PumpNow() { Pump(); }

protected:
    void SetUp() override
    {
        PairTest::SetUp();
        ComValue fn = U8(7), a = Uuid(kIdA), b = Uuid(kIdB);
        ASSERT_EQ(0, vUzuDevice_CreateSession(db, kType, &fn, nullptr, nullptr, &server));
        server->upper.user = &srv;
        server->upper.JSONMessageReceived = reinterpret_cast<void*>(ServeJSON);
        ASSERT_EQ(0, vUzuDevice_CreateSession(da, kType, &fn, nullptr, &b, &client));
        EventHooks_Hook(&client->hooks, &clientEvents, Record);
        EventHooks_Hook(&server->hooks, &serverEvents, Record);
        (void)a;
    }
    void Establish()
    {
        Keys::Install();
        ASSERT_EQ(0, vUzuSession_Encrypt(client));
        Run(1000);
        ASSERT_EQ(vUzuSession_EncryptState_Established, client->encryptState);
        ASSERT_NE(nullptr, client->encrypted);
        ASSERT_EQ(1, server->spawned.count);
    }
    void SendRequest(const char* json, Reply* reply)
    {
        json_t* j = json_loads(json, 0, nullptr);
        ComMessage* m = nullptr;
        ASSERT_EQ(0, vUzuSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Do", j, &m));
        json_decref(j);
        ASSERT_EQ(0, vUzuSession_SendMessage(client, m, 4000, 0, OnReply, reply));
    }
    bool WireCarries(char from, const std::string& text)
    {
        for (const Frame& f : frames)
            if (f.from == from && std::string(f.body.begin(), f.body.end()).find(text) != std::string::npos)
                return true;
        return false;
    }
    Server srv;
    Events clientEvents, serverEvents;
    vUzuSession* server = nullptr;
    vUzuSession* client = nullptr;
};

}  // namespace

TEST_F(SessionTest, HandshakeThenEncryptedJsonRequestAndReply)
{
    Establish();
    EXPECT_EQ(1, server->remoteSigned) << "A signed its Encrypt with its own key";
    EXPECT_NE(clientEvents.seen.end(),
              std::find(clientEvents.seen.begin(), clientEvents.seen.end(), (uint32_t)vUzuSession_Event_Encrypted));
    EXPECT_NE(serverEvents.seen.end(), std::find(serverEvents.seen.begin(), serverEvents.seen.end(),
                                                 (uint32_t)vUzuSession_Event_NewEncryptSpawn));
    std::vector<Frame> encrypts = FramesOf('A', ComMessage_Type_ServiceRequest);
    ASSERT_FALSE(encrypts.empty());
    EXPECT_TRUE(encrypts[0].crypto.RSA_Encrypted && encrypts[0].crypto.RSA_Signed);

    frames.clear();
    Reply reply;
    SendRequest("{\"op\":\"ping-secret\"}", &reply);
    Run(300);
    EXPECT_EQ(1, srv.calls);
    EXPECT_EQ("{\"op\":\"ping-secret\"}", srv.lastText);
    ASSERT_EQ(1, reply.responses);
    EXPECT_EQ("{\"code\":7,\"data\":{\"pong\":1}}", reply.text);
    EXPECT_FALSE(WireCarries('A', "ping-secret")) << "the request travels encrypted";
    EXPECT_FALSE(WireCarries('B', "pong")) << "so does its reply";
    std::vector<Frame> requests = FramesOf('A', ComMessage_Type_Request);
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(requests[0].crypto.AES_Encrypted);

    // Without data and with 0 nothing is answered; -403 is answered with its code alone.
    srv.giveData = false;
    srv.result = 0;
    Reply none;
    SendRequest("{}", &none);
    Run(300);
    EXPECT_EQ(0, none.responses);
    srv.result = -403;
    Reply denied;
    SendRequest("{}", &denied);
    Run(300);
    EXPECT_EQ("{\"code\":-403}", denied.text);

    // The requester going away releases its keyed session on the other side.
    vUzuDevice_DestroySession(da, client);
    client = nullptr;
    Run(300);
    EXPECT_EQ(0, server->spawned.count);
}

TEST_F(SessionTest, EmptyBodyOnKeyedSessionArrivesAs15Bytes)
{
    Establish();
    server->upper.JSONMessageReceived = nullptr;
    server->upper.MessageReceived = ServeRaw;
    ComMessage* m = nullptr;
    ASSERT_EQ(0, vUzuSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "Ping", 0, &m));
    ASSERT_EQ(0, vUzuSession_SendMessage(client, m, 1000, 0, nullptr, nullptr));
    Run(200);
    EXPECT_EQ(1, srv.calls);
    EXPECT_EQ(15u, srv.lastLength);
}

TEST_F(SessionTest, SignatureDecidesTheSignerNotTheFlag)
{
    Keys::Install();
    Auth_ClientKey* own = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kIdA, 0, &own));
    struct Case { const char* name; bool tamper; uint8_t validated; };
    const Case cases[] = {{"intact", false, 1}, {"tampered", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        srv = Server();
        tamper = [&](char from, ComMessage* m) {
            if (!c.tamper || from != 'A' || m->type != ComMessage_Type_Request)
                return;
            std::string body(m->body.data, m->body.data + m->body.length);
            size_t at = body.find("sign-me");
            ASSERT_NE(std::string::npos, at);
            m->body.data[at] = 't';  // still JSON, no longer what was signed
        };
        json_t* j = json_pack("{s:s}", "op", "sign-me");
        ComMessage* m = nullptr;
        ASSERT_EQ(0, vUzuSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Do", j, &m));
        json_decref(j);
        Reply reply;
        ASSERT_EQ(0, vUzuSession_SendSignedMessage(client, own->privateKey, m, 2000, 0, OnReply, &reply));
        Run(200);
        ASSERT_EQ(1, srv.calls) << "an unverified message is still handled, only without signer";
        EXPECT_EQ(c.validated, srv.validated);
        ComValue a = Uuid(kIdA);
        uint8_t zero[16] = {};
        EXPECT_EQ(0, memcmp(c.validated ? a.value.UUID : zero, srv.signer, 16));
    }
}

TEST_F(SessionTest, EncryptWithBadSignatureIsDeclined)
{
    Keys::Install();
    tamper = [](char from, ComMessage* m) {
        if (from == 'A' && m->type == ComMessage_Type_ServiceRequest && m->cryptography.RSA_Signed)
            m->body.data[20] ^= 0x80;  // a byte of the signature
    };
    ASSERT_EQ(0, vUzuSession_Encrypt(client));
    Run(1000);
    EXPECT_EQ(vUzuSession_EncryptState_Plain, client->encryptState);
    EXPECT_EQ(nullptr, client->encrypted);
    EXPECT_EQ(0, server->spawned.count);
    EXPECT_NE(clientEvents.seen.end(), std::find(clientEvents.seen.begin(), clientEvents.seen.end(),
                                                 (uint32_t)vUzuSession_Event_RemoteMissingPublicKey));
}

// An "Encrypt" made by hand with B's public key, unsigned; the function B answers, or NONE.
static ComValue SendEncrypt(PairTest* t, vUzuDevice* from, uint8_t keyByte, const uint8_t* nonce,
                            std::vector<Frame>& frames)
{
    ComPublicKey* bPub = nullptr;
    EXPECT_EQ(1, ComPublicKey_InitializePtr(kIdB, 0, &bPub));
    std::vector<uint8_t> plain = {1, 1, 32};
    plain.resize(35, keyByte);
    if (nonce) {
        plain.push_back(16);
        plain.insert(plain.end(), nonce, nonce + 16);
    }
    uint8_t cipher[128];
    uint32_t n = sizeof cipher;
    EXPECT_EQ(0, ComKey_Encrypt(ComPublicKey_GetKey(bPub), plain.data(), (uint32_t)plain.size(), cipher, &n));
    ComPublicKey_DisposePtr(&bPub);
    ComMessage* m = nullptr;
    EXPECT_EQ(0, vUzuDevice_CreateMessage(from, ComMessage_Type_ServiceRequest, -1, &m));
    ComMessage_SetMethodString(m, "Encrypt");
    m->dst = Uuid(kIdB);
    m->function = U8(7);
    Buffer_AddBuffer(&m->body, cipher, n);
    m->cryptography.RSA_Encrypted = 1;
    EXPECT_EQ(0, vUzuDevice_SendMessage(from, m, 1000, 0));
    size_t before = frames.size();
    static_cast<SessionTest*>(t)->PumpNow();
    ComValue function = {};
    for (size_t i = before; i < frames.size(); i++) {
        const Frame& f = frames[i];
        if (f.from != 'B' || f.type != ComMessage_Type_ServiceResponse || f.body.empty() || f.body[0] != 0)
            continue;
        Buffer b;
        std::vector<uint8_t> copy(f.body);
        Buffer_Set(&b, copy.data(), (uint32_t)copy.size());
        Buffer_ForwardWrite(&b, (uint32_t)copy.size());
        Buffer_ForwardRead(&b, 1);
        Buffer_ReadComValue(&b, &function);
    }
    return function;
}

TEST_F(SessionTest, RepeatedEncryptWithNonceReusesItsSession)
{
    Keys::Install(false, true);
    const uint8_t nonce[16] = {9, 9, 9};
    ComValue first = SendEncrypt(this, da, 0x11, nonce, frames);
    ComValue again = SendEncrypt(this, da, 0x11, nonce, frames);
    ComValue otherKey = SendEncrypt(this, da, 0x22, nonce, frames);
    ComValue noNonce1 = SendEncrypt(this, da, 0x33, nullptr, frames);
    ComValue noNonce2 = SendEncrypt(this, da, 0x33, nullptr, frames);
    ASSERT_EQ(ComValue_Type_UUID, first.type);
    EXPECT_EQ(0, ComValue_Compare(&first, &again));
    EXPECT_NE(0, ComValue_Compare(&first, &otherKey));
    EXPECT_NE(0, ComValue_Compare(&noNonce1, &noNonce2));
    EXPECT_EQ(4, server->spawned.count);
    EXPECT_EQ(0, server->remoteSigned);

    // "EncryptRelease" by function ends that keyed session.
    ComMessage* m = nullptr;
    ASSERT_EQ(0, vUzuDevice_CreateMessage(da, ComMessage_Type_ServiceRequest, -1, &m));
    ComMessage_SetMethodString(m, "EncryptRelease");
    m->dst = Uuid(kIdB);
    m->function = U8(7);
    Buffer_AddUInt8(&m->body, 1);
    Buffer_AddComValue(&m->body, &first);
    Buffer_AddUInt8(&m->body, 0);
    ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
    Pump();
    EXPECT_EQ(3, server->spawned.count);
}

TEST_F(SessionTest, SpawnedSessionsPerPeerAreBounded)
{
    Keys::Install(false, true);  // A has no key of its own: its Encrypt goes unsigned
    for (int i = 0; i < vUzuSession_MAX_SPAWNED_PER_PEER + 3; i++)
        SendEncrypt(this, da, (uint8_t)i, nullptr, frames);
    EXPECT_EQ(vUzuSession_MAX_SPAWNED_PER_PEER, server->spawned.count);
    Run(300);  // the released ones dispose themselves
    int keyed = 0;
    for (LinkedListNode* n = db->sessions.first; n; n = n->next)
        keyed += static_cast<vUzuSession*>(n->item)->creator == server;
    EXPECT_EQ(vUzuSession_MAX_SPAWNED_PER_PEER, keyed);
}

TEST_F(SessionTest, DisposingLeavesNothingPointingAtTheSession)
{
    Establish();
    vUzuSession* child = nullptr;
    ComValue ch = U8(3);
    ASSERT_EQ(0, vUzuSession_Spawn(server, nullptr, nullptr, &ch, nullptr, &child));
    EXPECT_EQ(server, child->parent);
    vUzuSession* keyed = static_cast<vUzuSession*>(server->spawned.first->item);
    EXPECT_EQ(server, keyed->creator);

    // A keyed session that goes away on its own leaves its creator's list.
    vUzuDevice_DestroySession(db, keyed);
    EXPECT_EQ(0, server->spawned.count);

    vUzuDevice_DestroySession(db, server);
    server = nullptr;
    EXPECT_EQ(nullptr, child->parent);
    vUzuDevice_DestroySession(db, child);

    // The requesting side: its sub-session and pending callbacks go with it.
    vUzuSession* sub = client->encrypted;
    ASSERT_NE(nullptr, sub);
    vUzuDevice_DestroySession(da, client);
    client = nullptr;
    EXPECT_EQ(-1, LinkedList_IndexOf(&da->sessions, sub));
    Run(300);
}

TEST_F(SessionTest, KeepAliveSchedule)
{
    vUzuSession* open = nullptr;
    ComValue fn = U8(9);
    ASSERT_EQ(0, vUzuDevice_CreateSession(da, nullptr, &fn, nullptr, nullptr, &open));
    frames.clear();
    Run(12000, 100);
    std::vector<Frame> cf;
    for (const Frame& f : FramesOf('A', ComMessage_Type_Service))
        if (f.method == "CF")
            cf.push_back(f);
    // Both sessions of A: about every 1000 ms for 10 s, then every 10000 ms.
    EXPECT_GE(cf.size(), 20u);
    EXPECT_LE(cf.size(), 26u);
}

TEST_F(SessionTest, PubKeyAnswersWithTheDevicePublicRecord)
{
    for (bool installed : {false, true}) {
        SCOPED_TRACE(installed);
        if (installed)
            Keys::Install(false, true);
        frames.clear();
        ComMessage* m = nullptr;
        ASSERT_EQ(0, vUzuDevice_CreateMessage(da, ComMessage_Type_ServiceRequest, -1, &m));
        ComMessage_SetMethodString(m, "PubKey");
        m->dst = Uuid(kIdB);
        m->function = U8(7);
        Buffer_AddUInt8(&m->body, 1);
        ASSERT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
        Pump();
        std::vector<Frame> answers = FramesOf('B', ComMessage_Type_ServiceResponse);
        ASSERT_EQ(1u, answers.size());
        std::vector<uint8_t> body = answers[0].body;
        ASSERT_GE(body.size(), 2u);
        EXPECT_EQ(1, body[0]);
        EXPECT_EQ(installed ? 0 : 1, body[1]);
        if (!installed)
            continue;
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, nullptr, 0);
        uint32_t n = (uint32_t)body.size() - 2;
        ASSERT_EQ((int)n, ComPublicKey_FromBytes(&pub, body.data() + 2, &n));
        EXPECT_STREQ(kIdB, pub.id.text);
        ComPublicKey_Dispose(&pub);
    }
}

namespace {

// "Encrypt" requests made by hand, as a hostile peer would send them, with B's public key.
class HostileEncryptTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        Keys::Install();
        ASSERT_EQ(1, ComPublicKey_InitializePtr(kIdB, 0, &bPub));
    }
    void TearDown() override
    {
        ComPublicKey_DisposePtr(&bPub);
        SessionTest::TearDown();
    }
    const ComKey* B() { return ComPublicKey_GetKey(bPub); }
    std::vector<uint8_t> Encrypted(const std::vector<uint8_t>& plain)
    {
        std::vector<uint8_t> cipher(128);
        uint32_t n = (uint32_t)cipher.size();
        EXPECT_EQ(0, ComKey_Encrypt(B(), plain.data(), (uint32_t)plain.size(), cipher.data(), &n));
        cipher.resize(n);
        return cipher;
    }
    static std::vector<uint8_t> Plain(uint8_t keyByte)
    {
        std::vector<uint8_t> p = {1, 1, 32};
        p.resize(35, keyByte);
        p.push_back(16);
        p.resize(52, 0x77);
        return p;
    }
    // Sends an "Encrypt" whose RSA body is body (after a signature prefix when given) to fn
    // and gives B's answer: its body, or {} when B did not answer.
    std::vector<uint8_t> Answer(const std::vector<uint8_t>& body, const ComValue& fn,
                                const std::vector<uint8_t>& prefix = {})
    {
        ComMessage* m = nullptr;
        EXPECT_EQ(0, vUzuDevice_CreateMessage(da, ComMessage_Type_ServiceRequest, -1, &m));
        ComMessage_SetMethodString(m, "Encrypt");
        m->dst = Uuid(kIdB);
        m->function = fn;
        Buffer_AddBuffer(&m->body, prefix.data(), (uint32_t)prefix.size());
        Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
        m->cryptography.RSA_Encrypted = 1;
        m->cryptography.RSA_Signed = !prefix.empty();
        EXPECT_EQ(0, vUzuDevice_SendMessage(da, m, 1000, 0));
        frames.clear();
        Pump();
        std::vector<Frame> answers = FramesOf('B', ComMessage_Type_ServiceResponse);
        return answers.empty() ? std::vector<uint8_t>() : answers.back().body;
    }
    uint32_t KeyUses() { return g_AuthClient ? g_AuthClient->budgetUsed : 0; }
    ComPublicKey* bPub = nullptr;
};

}  // namespace

// Bad padding, a bad length and bad contents all answer alike, after one private-key
// operation each: the answer is no oracle on the device key.
TEST_F(HostileEncryptTest, EveryMalformedBodyGetsTheSameAnswerAfterTheSameWork)
{
    std::vector<uint8_t> shortCipher = Encrypted(Plain(1));
    shortCipher.pop_back();
    std::vector<uint8_t> badMarker = Plain(1), badKeyLength = Plain(1);
    badMarker[1] = 2;
    badKeyLength[2] = 31;
    struct Case { const char* name; std::vector<uint8_t> body; };
    const Case cases[] = {
        {"bad padding", RawCiphertext(B(), 1, true, Plain(1))},
        {"no separator", RawCiphertext(B(), 2, false, Plain(1))},
        {"ciphertext a byte short", shortCipher},
        {"plain text too short", Encrypted({1, 1, 32, 9, 9})},
        {"bad marker", Encrypted(badMarker)},
        {"bad key length", Encrypted(badKeyLength)},
    };
    const std::vector<uint8_t> malformed = {(uint8_t)vUzuSession_EncryptAnswer_Malformed};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(malformed, Answer(c.body, U8(7)));
        EXPECT_EQ(1u, KeyUses()) << "one private-key operation, in a second of its own";
        EXPECT_EQ(0, server->spawned.count);
        SystemClock_Advance(1000);
    }
    std::vector<uint8_t> good = Answer(Encrypted(Plain(1)), U8(7));
    ASSERT_FALSE(good.empty());
    EXPECT_EQ(vUzuSession_EncryptAnswer_Accepted, (int8_t)good[0]);
    EXPECT_EQ(1, server->spawned.count);
}

// A signature that fails is answered before, and instead of, any decryption.
TEST_F(HostileEncryptTest, BadSignatureIsDeclinedWithoutDecrypting)
{
    ComValue a = Uuid(kIdA);
    std::vector<uint8_t> prefix(a.value.UUID, a.value.UUID + 16);
    prefix.push_back(128);
    prefix.resize(prefix.size() + 128, 0x42);  // no signature of A's
    const std::vector<uint8_t> declined = {(uint8_t)vUzuSession_EncryptAnswer_Declined};
    for (bool padding : {true, false}) {
        SCOPED_TRACE(padding ? "good padding" : "bad padding");
        std::vector<uint8_t> body = padding ? Encrypted(Plain(1)) : RawCiphertext(B(), 1, true, Plain(1));
        EXPECT_EQ(declined, Answer(body, U8(7), prefix));
    }
    EXPECT_EQ(0u, KeyUses());
    EXPECT_EQ(0, server->spawned.count);
}

TEST_F(HostileEncryptTest, PeerKeyUsesPastTheBudgetAreRefused)
{
    const std::vector<uint8_t> malformed = {(uint8_t)vUzuSession_EncryptAnswer_Malformed};
    const std::vector<uint8_t> busy = {(uint8_t)vUzuSession_EncryptAnswer_Busy};
    std::vector<uint8_t> body = RawCiphertext(B(), 1, true, Plain(1));
    for (int i = 0; i < Auth_Client_PEER_KEY_USES_PER_SECOND; i++)
        ASSERT_EQ(malformed, Answer(body, U8(7))) << i;
    EXPECT_EQ(busy, Answer(body, U8(7)));
    SystemClock_Advance(1000);
    EXPECT_EQ(malformed, Answer(body, U8(7)));
}

// Keyed sessions used to open keyed sessions of their own, past every bound.
TEST_F(HostileEncryptTest, KeyedSessionsDoNotNest)
{
    std::vector<uint8_t> good = Answer(Encrypted(Plain(1)), U8(7));
    ASSERT_EQ(vUzuSession_EncryptAnswer_Accepted, (int8_t)good[0]);
    Buffer b;
    Buffer_Set(&b, good.data(), (uint32_t)good.size());
    Buffer_ForwardWrite(&b, (uint32_t)good.size());
    Buffer_ForwardRead(&b, 1);
    ComValue keyedFn;
    ASSERT_EQ(0, Buffer_ReadComValue(&b, &keyedFn));
    uint32_t sessions = db->sessions.count;
    EXPECT_TRUE(Answer(Encrypted(Plain(2)), keyedFn).empty());
    EXPECT_EQ(sessions, db->sessions.count);
    vUzuSession* keyed = static_cast<vUzuSession*>(server->spawned.first->item);
    EXPECT_EQ(0, keyed->spawned.count);
}

// The bound per session leaves room for many sessions of a device; the device has its own.
TEST_F(HostileEncryptTest, KeyedSessionsOfADeviceAreBounded)
{
    vUzuSession* second = nullptr;
    ComValue fn8 = U8(8);
    ASSERT_EQ(0, vUzuDevice_CreateSession(db, kType, &fn8, nullptr, nullptr, &second));
    int peer = 0;
    tamper = [&](char from, ComMessage* m) {
        if (from == 'A' && m->type == ComMessage_Type_ServiceRequest) {
            m->src = Uuid(kIdA);
            m->src.value.UUID[15] = (uint8_t)peer;  // every request from another peer
            m->src.value.UUID[14] = (uint8_t)(peer >> 8);
        }
    };
    const int half = vUzuSession_MAX_KEYED_PER_DEVICE / 2 + 1;
    int refused = 0;
    for (int i = 0; i < 2 * half; i++) {
        peer = i + 1;
        std::vector<uint8_t> answer = Answer(Encrypted(Plain((uint8_t)i)), i < half ? U8(7) : fn8);
        ASSERT_FALSE(answer.empty()) << i;
        refused += (int8_t)answer[0] == vUzuSession_EncryptAnswer_NoSession;
        if (i % 16 == 15)
            SystemClock_Advance(1000);  // within the key budget, well before keyed sessions idle out
    }
    EXPECT_EQ(vUzuSession_MAX_KEYED_PER_DEVICE, server->spawned.count + second->spawned.count);
    EXPECT_EQ(2 * half - vUzuSession_MAX_KEYED_PER_DEVICE, refused);
}

namespace {

std::vector<std::string> g_PeerLines;

void CapturePeerLine(NLogSink*, const NLogEntry* e)
{
    if (e->level >= NLog_WRN) g_PeerLines.emplace_back(e->message, e->messageLength);
}

int CountLines(const std::string& part)
{
    return (int)std::count_if(g_PeerLines.begin(), g_PeerLines.end(),
                              [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace

// A peer repeating a bad request at will writes one line per cause and period, and the next
// line of that cause tells how many were left out.
TEST_F(SessionTest, FloodsOfBadRequestsWriteOneLinePerCauseAndPeriod)
{
    static NLogSink sink = {"peer-lines", NLog_WRN, CapturePeerLine, nullptr, nullptr};
    NLog_Initialize();
    NLog_AddSink(&sink);
    Keys::Install();
    Auth_ClientKey* own = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kIdA, 0, &own));
    // Signed requests name a signer the unit has no key for.
    tamper = [](char from, ComMessage* m) {
        if (from == 'A' && m->cryptography.RSA_Signed && m->body.length >= 16) memset(m->body.data, 0x5d, 16);
    };
    auto flood = [&](int n) {
        for (int i = 0; i < n; i++) {
            ComMessage* m = nullptr;
            ASSERT_EQ(0, vUzuSession_CreateMessage(client, nullptr, ComMessage_Type_UnAck, "Do", -1, &m));
            ASSERT_EQ(0, Buffer_AddBuffer(&m->body, "{not json", 10));
            m->content = ComMessage_Content_JSON;
            ASSERT_EQ(0, vUzuSession_SendMessage(client, m, 1000, 0, nullptr, nullptr));
            json_t* j = json_pack("{s:i}", "n", i);
            ASSERT_EQ(0, vUzuSession_CreateJSONMessage(client, nullptr, ComMessage_Type_UnAck, "Do", j, &m));
            json_decref(j);
            ASSERT_EQ(0, vUzuSession_SendSignedMessage(client, own->privateKey, m, 1000, 0, nullptr, nullptr));
            Pump();
        }
    };
    // The throttles are the program's: one request of each and one period later they are open.
    flood(1);
    SystemClock_Advance(NLog_PEER_LINE_MS);
    g_PeerLines.clear();
    srv = Server();
    flood(200);
    EXPECT_EQ(200, srv.calls) << "the signed requests are still handled, as unsigned ones";
    EXPECT_EQ(1, CountLines("Failed to read JSON from message!"));
    EXPECT_EQ(1, CountLines("Failed to parse JSON (uncompressed) data from message!"));
    EXPECT_EQ(1, CountLines("Failed to get rsaKey from ComPublicKey!"));
    size_t burst = g_PeerLines.size();
    EXPECT_LE(burst, 6u);

    SystemClock_Advance(NLog_PEER_LINE_MS);
    flood(1);
    EXPECT_EQ(1, CountLines("Failed to read JSON from message! (+199 suppressed)"));
    EXPECT_EQ(1, CountLines("Failed to get rsaKey from ComPublicKey! (+199 suppressed)"));
    EXPECT_LE(g_PeerLines.size(), 2 * burst);
    tamper = nullptr;
}

namespace {

struct Keeper {
    vUzuSession_KeptRequest kept = {};
    int calls = 0;
};

int KeepIt(void* user, ComMessage* m, json_t*, json_t**, uint64_t)
{
    Keeper* k = static_cast<Keeper*>(user);
    k->calls++;
    return vUzuSession_KeepRequest(nullptr, m, &k->kept) == 0 ? 0 : -1;
}

}  // namespace

// A handler that keeps its request answers it later, as protected as the request came, and a
// requester gone meanwhile gets nothing.
TEST_F(SessionTest, KeptRequestIsAnsweredLaterThroughItsKeyedSession)
{
    Establish();
    Keeper keeper;
    server->upper.user = &keeper;
    server->upper.JSONMessageReceived = reinterpret_cast<void*>(KeepIt);
    Reply reply;
    SendRequest("{\"op\":\"later\"}", &reply);
    Run(300);
    ASSERT_EQ(1, keeper.calls);
    EXPECT_EQ(0, reply.responses) << "nothing is answered while the work goes on";
    ASSERT_NE(nullptr, keeper.kept.request);
    EXPECT_EQ(-2, vUzuSession_KeepRequest(nullptr, keeper.kept.request, &keeper.kept)) << "one at a time";

    frames.clear();
    EXPECT_EQ(0, vUzuSession_AnswerKept(&keeper.kept, 0, json_pack("{s:s}", "output", "secret-out")));
    EXPECT_EQ(nullptr, keeper.kept.request);
    Run(300);
    ASSERT_EQ(1, reply.responses);
    EXPECT_EQ("{\"code\":0,\"data\":{\"output\":\"secret-out\"}}", reply.text);
    EXPECT_EQ(1, reply.aes);
    EXPECT_FALSE(WireCarries('B', "secret-out"));
    EXPECT_EQ(1, vUzuSession_AnswerKept(&keeper.kept, 0, nullptr)) << "answered once";

    // The requester goes away before the answer: its keyed session is released, and the answer
    // has nowhere to go.
    Reply lost;
    SendRequest("{}", &lost);
    Run(300);
    ASSERT_NE(nullptr, keeper.kept.through);
    vUzuDevice_DestroySession(da, client);
    client = nullptr;
    Run(300);
    ASSERT_EQ(0, server->spawned.count);
    EXPECT_EQ(nullptr, keeper.kept.through);
    EXPECT_EQ(1, vUzuSession_AnswerKept(&keeper.kept, 0, json_object()));
    EXPECT_EQ(nullptr, keeper.kept.request);
}

// A request whose body inflates past the bound is not read, but its requester is answered at
// once instead of waiting out its timeout.
TEST_F(SessionTest, RequestInflatingPastTheBoundIsAnswered413)
{
    Reply reply;
    std::string blob(ComMessage_JSON_MAX_SIZE + 10, 'q');
    json_t* j = json_pack("{s:s}", "name", blob.c_str());
    ComMessage* m = nullptr;
    ASSERT_EQ(0, vUzuSession_CreateJSONMessage(client, nullptr, ComMessage_Type_Request, "Write", j, &m));
    json_decref(j);
    ASSERT_EQ(0, vUzuSession_SendMessage(client, m, 4000, 0, OnReply, &reply));
    Run(1000);
    EXPECT_EQ(0, srv.calls);
    ASSERT_EQ(1, reply.responses);
    EXPECT_EQ("{\"code\":-413}", reply.text);
}
