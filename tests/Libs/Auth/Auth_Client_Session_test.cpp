// The auth client against an auth server played in memory: a transport with the server's device
// on the auth network, joined to the controller's bus transport as a wire would join them. The
// server side runs the real "Encrypt" handshake with the test-only server key; what it answers
// to "PubKey", "GetKey" and "GetPublicKey" is up to each test.
#include "Libs/Auth/Auth_Client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Libs/Bridge/Bridge.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Buffer.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareFixture.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuPair.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "support/Network.h"

using namespace testkeys;

namespace {

ComValue UuidValue(const char* text)
{
    uuid u = Id(text);
    ComValue v = {};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    memcpy(v.value.UUID, u.bytes, 16);
    return v;
}

std::string MethodOf(const ComMessage* m)
{
    return m->method.type == ComValue_Type_STRING ? m->method.value.STRING : "";
}

// A "GetKey" or "GetPublicKey" answer body carrying a record.
Bytes GetKeyReply(const Bytes& record)
{
    Bytes b(4 + record.size());
    b[0] = 2;  // version 2, code 0, no private record, a public one
    b[3] = 1;
    std::copy(record.begin(), record.end(), b.begin() + 4);
    return b;
}

class AuthClientTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_SystemTimeMS_IsSet = 1;
        InstallMaster();
        UseDeviceId();
        InstallPrivate("device", kDeviceId, OwnerTrustKeyType_Device);
        ComPublicKey* own = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device});
        InstallPublic(own);
        ComPublicKey_DisposePtr(&own);
        InstallPrivate("server", kServerId, OwnerTrustKeyType_Device);  // the server decrypts with it

        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, BridgeHandler_Initialize());
        ComValue id = UuidValue(kDeviceId);
        ASSERT_EQ(0, CloudClient_InitializeGlobal("127.0.0.1", FreeLoopbackPort(SOCK_STREAM), &id));
        ASSERT_EQ(0, Auth_Client_InitializeGlobal());
        bus = g_BusHandler->mainBus->transport;

        vUzuTransport_Initialize(&server);
        server.lower.user = this;
        server.lower.GetMaxSize = [](void*, const ComMessage*) { return 480; };
        ComValue serverId = UuidValue(kServerId), network = UuidValue(CONFIG_NETWORK);
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&server, &serverId, &network, &serverDevice));
        ComValue function = {}, channel = {};
        ComValue_Parse("STRING(Core)", &function);
        ComValue_Parse("STRING(Auth)", &channel);
        ASSERT_EQ(0, vUzuDevice_CreateSession(serverDevice, nullptr, &function, &channel, nullptr, &serverSession));
        serverSession->upper.user = this;
        serverSession->upper.MessageReceived = [](void* user, ComMessage* m, uint64_t now) {
            return static_cast<AuthClientTest*>(user)->Serve(m, now);
        };
        pubKey = Fixture("server.public");
    }
    void TearDown() override
    {
        Auth_Client_DisposeGlobal();
        while (serverDevice->sessions.first)
            vUzuDevice_DestroySession(serverDevice, static_cast<vUzuSession*>(serverDevice->sessions.first->item));
        vUzuTransport_Dispose(&server);
        CloudClient_DisposeGlobal();
        BridgeHandler_Dispose();
        StateMachineWorker_Dispose();
        OwnerTrust_CloudSync_Dispose();
        OwnerTrust_Dispose();
        g_SystemTimeMS_IsSet = 0;
        DrivenClockTest::TearDown();
    }

    uint64_t Now() { return SystemMonotonicMS(nullptr); }

    // The server's handler: records what arrived (decrypted) and answers the key requests.
    int Serve(ComMessage* m, uint64_t now)
    {
        std::string method = MethodOf(m);
        Buffer_ResetRead(&m->body);
        Bytes body(m->body.data, m->body.data + m->body.length);
        received.push_back({method, body, m->cryptography.AES_Decrypted != 0});
        Bytes reply;
        if (method == "GetKey" && body.size() >= 17) {
            uuid asked;
            uuid_Set(&asked, body.data() + 1);
            auto it = getKey.find(asked.text);
            if (it == getKey.end()) return 1;
            reply = it->second;
        } else if (method == "GetPublicKey") {
            if (getPublicKey.empty()) return 1;
            reply = getPublicKey;
        } else {
            return 1;
        }
        // Through the keyed session the request came on, so the answer is encrypted too.
        vUzuSession* through = serverSession;
        for (LinkedListNode* n = serverSession->spawned.first; n; n = n->next) {
            vUzuSession* s = static_cast<vUzuSession*>(n->item);
            if (ComValue_Compare(&s->function, &m->function) == 0) through = s;
        }
        ComMessage* answer = nullptr;
        if (vUzuSession_CreateResponseMessage(through, -1, m, &answer) != 0) return 1;
        Buffer_AddBuffer(&answer->body, reply.data(), uint32_t(reply.size()));
        if (vUzuSession_SendMessage(through, answer, 1000, 1, nullptr, nullptr) != 0)
            vUzuSession_DestroyMessage(through, answer);
        return 1;
    }

    // "PubKey" never reaches the server's session (which would offer its own file): the test
    // answers it here, with the reply it was given.
    bool AnswerPubKey(ComMessage* rx)
    {
        if (MethodOf(rx) != "PubKey" || rx->type != ComMessage_Type_ServiceRequest) return false;
        pubKeyAsked++;
        ComMessage* answer = nullptr;
        if (vUzuDevice_CreateResponseMessage(serverDevice, -1, rx, &answer) != 0) return true;
        Bytes head = {1, uint8_t(pubKeyCode)};
        Buffer_AddBuffer(&answer->body, head.data(), 2);
        if (pubKeyCode == 0) Buffer_AddBuffer(&answer->body, pubKey.data(), uint32_t(pubKey.size()));
        if (vUzuDevice_SendMessage(serverDevice, answer, 1000, 1) != 0) vUzuDevice_DestroyMessage(serverDevice, answer);
        return true;
    }

    bool Cross(vUzuTransport* from, vUzuTransport* to, bool toServer, uint64_t now)
    {
        return pair::CrossWire(from, to, now, [&](ComMessage* rx) {
            return !cut && !(toServer && (silent || AnswerPubKey(rx)));
        });
    }

    void Pump()
    {
        for (int i = 0; i < 50; i++) {
            uint64_t now = Now();
            if (g_AuthClient) Auth_Client_Work(g_AuthClient->task, now);
            if (cloudSync) OwnerTrust_CloudSync_Work(now);
            vUzuTransport_Work(bus, now);
            vUzuTransport_Work(&server, now);
            bool moved = Cross(bus, &server, true, now);
            moved = Cross(&server, bus, false, now) || moved;
            if (!moved && i > 2) break;
        }
    }
    void Run(uint64_t ms, uint64_t step = 100)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            Pump();
            SystemClock_Advance(step);
        }
        Pump();
    }
    int Count(const std::string& method)
    {
        int n = 0;
        for (const Received& r : received) n += r.method == method;
        return n;
    }
    std::string ServerKeyFile() { return ReadFileText(ComPublicKey_GetPath(kServerId)); }
    void GoOnline()
    {
        pubKeyCode = 0;
        pubKey = Fixture("server.public");
        for (int i = 0; i < 40 && !g_AuthClient->session; i++) Run(1000);
        ASSERT_NE(nullptr, g_AuthClient->session);
    }

    struct Received {
        std::string method;
        Bytes body;
        bool encrypted;
    };
    TempRoot root;
    vUzuTransport* bus = nullptr;
    vUzuTransport server;
    vUzuDevice* serverDevice = nullptr;
    vUzuSession* serverSession = nullptr;
    Bytes pubKey;
    int pubKeyCode = 0;
    int pubKeyAsked = 0;
    bool silent = false;  // the server does not answer at all
    bool cut = false;     // nothing crosses either way
    bool cloudSync = false;
    std::map<std::string, Bytes> getKey;  // id text -> reply body
    Bytes getPublicKey;
    std::vector<Received> received;
};

TEST_F(AuthClientTest, ServerKeyIsPinnedOnlyWhenTheMasterSignedIt)
{
    ComPublicKey* selfSigned = Cert({"server", kServerId, "", OwnerTrustKeyType_Device, 0, "server", kServerId});
    ComPublicKey* otherSigner = Cert({"server", kServerId, "", OwnerTrustKeyType_Device, 0, "rogue", kRogueId});
    ComPublicKey* forged = Cert({"server", kServerId, "", OwnerTrustKeyType_Device, 0, "rogue", kMasterId});
    ComPublicKey* otherId = Cert({"server", kOwner2Id, "", OwnerTrustKeyType_Device, 0, "master", kMasterId});
    struct Case {
        const char* what;
        int code;
        Bytes key;
    };
    const Case refused[] = {
        {"no key offered (code 1)", 1, {}},
        {"self-signed", 0, ToBytes(selfSigned)},
        {"signed by another key", 0, ToBytes(otherSigner)},
        {"claims the master, signed by another key", 0, ToBytes(forged)},
        {"a key with another id", 0, ToBytes(otherId)},
    };
    for (const Case& c : refused) {
        pubKeyCode = c.code;
        pubKey = c.key;
        int before = pubKeyAsked;
        Run(6000);
        EXPECT_GT(pubKeyAsked, before) << c.what;
        EXPECT_EQ("", ServerKeyFile()) << c.what;
        EXPECT_EQ(nullptr, g_AuthClient->session) << c.what;
    }
    GoOnline();
    Bytes expected = Fixture("server.public");
    EXPECT_EQ(std::string(expected.begin(), expected.end()), ServerKeyFile());
    EXPECT_EQ(0, Count("Encrypt"));  // handled by the session layer, not the handler
    for (ComPublicKey* k : {selfSigned, otherSigner, forged, otherId}) ComPublicKey_DisposePtr(&k);
}

TEST_F(AuthClientTest, SilentServerKeepsTheClientOffline)
{
    silent = true;
    Run(20000, 500);
    EXPECT_EQ(nullptr, g_AuthClient->session);
    EXPECT_EQ("", ServerKeyFile());
}

TEST_F(AuthClientTest, GetKeyRefusesWhatIsNotAnchored)
{
    // Local copies: the unit's own key (unsigned, as the core makes it) and an unsigned key of a peer.
    ComPublicKey* peerLocal = Cert({"owner2", kOwner2Id, "friend@example.test", OwnerTrustKeyType_Share});
    InstallPublic(peerLocal);
    Auth_ClientKey* own = nullptr;
    Auth_ClientKey* peer = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kDeviceId, 0, &own));
    ASSERT_EQ(0, Auth_Client_AddKey(kOwner2Id, 1, &peer));
    GoOnline();
    std::string ownBefore = ReadFileText(ComPublicKey_GetPath(kDeviceId));
    std::string peerBefore = ReadFileText(ComPublicKey_GetPath(kOwner2Id));

    ComPublicKey* substituted = Cert({"rogue", kDeviceId, "", OwnerTrustKeyType_Device, 0, "master", kMasterId});
    ComPublicKey* unsignedPeer = Cert({"rogue", kOwner2Id, "friend@example.test", OwnerTrustKeyType_Share});
    ComPublicKey* selfSignedPeer = Cert({"rogue", kOwner2Id, "friend@example.test", 4, 0, "rogue", kOwner2Id});
    ComPublicKey* wrongId = Cert({"rogue", kRogueId, "friend@example.test", 4, 0, "master", kMasterId});
    ComPublicKey* server = Cert({"rogue", kServerId, "", OwnerTrustKeyType_Device, 0, "master", kMasterId});
    struct Case {
        const char* what;
        const char* id;
        Bytes record;
    };
    const Case refused[] = {
        {"own id, master-signed, other RSA material", kDeviceId, ToBytes(substituted)},
        {"a peer's key without a signature", kOwner2Id, ToBytes(unsignedPeer)},
        {"a peer's self-signed key", kOwner2Id, ToBytes(selfSignedPeer)},
        {"a key with another id", kOwner2Id, ToBytes(wrongId)},
        {"the pinned server key", kServerId, ToBytes(server)},
    };
    Auth_ClientKey* serverKey = nullptr;
    ASSERT_EQ(0, Auth_Client_GetKey(kServerId, &serverKey));
    std::string serverBefore = ServerKeyFile();
    for (const Case& c : refused) {
        getKey.clear();
        getKey[c.id] = GetKeyReply(c.record);
        int asked = Count("GetKey");
        for (Auth_ClientKey* k : {own, peer, serverKey}) k->lastRequest = 0;  // poll now
        Run(1000);
        EXPECT_GE(Count("GetKey"), asked + 3) << c.what;
        EXPECT_EQ(ownBefore, ReadFileText(ComPublicKey_GetPath(kDeviceId))) << c.what;
        EXPECT_EQ(peerBefore, ReadFileText(ComPublicKey_GetPath(kOwner2Id))) << c.what;
        EXPECT_EQ(serverBefore, ServerKeyFile()) << c.what;
        EXPECT_FALSE(File_Exist(ComPublicKey_GetPath(kRogueId))) << c.what;
    }
    // A master-signed copy of the peer's key is taken, and the entry reloads it.
    ComPublicKey* anchored = Cert({"rogue", kOwner2Id, "friend@example.test", 4, 0, "master", kMasterId});
    Bytes good = ToBytes(anchored);
    getKey.clear();
    getKey[kOwner2Id] = GetKeyReply(good);
    peer->lastRequest = 0;
    Run(1000);
    EXPECT_EQ(std::string(good.begin(), good.end()), ReadFileText(ComPublicKey_GetPath(kOwner2Id)));
    EXPECT_EQ(1, peer->publicKey->isSigned);
    // The unit's own certificate, master-signed over the key on disk, replaces the unsigned copy;
    // a version-1 reply (a private record first, passed over) carries it.
    ComPublicKey* ownCert = Cert({"device", kDeviceId, "", OwnerTrustKeyType_Device, 0, "master", kMasterId});
    Bytes ownBytes = ToBytes(ownCert);
    ComPrivateKey decoy;
    ComPrivateKey_Initialize(&decoy, nullptr, 0);
    uuid_Parse(&decoy.id, kRogueId);
    uint32_t derLength = 0;
    ASSERT_EQ(0, ComKey_ToBytes(Private("rogue"), ComKey_KIND_PRIVATE, decoy.data, sizeof decoy.data, &derLength));
    decoy.dataLength = uint16_t(derLength);
    decoy.sizeIndex = ComKey_Size_2048;
    decoy.keyType = 1;
    decoy.lockType = ComPrivateKey_LockType_None;
    uint8_t privateBytes[2048];
    uint32_t privateLength = sizeof privateBytes;
    ASSERT_GT(ComPrivateKey_ToBytes(&decoy, privateBytes, &privateLength), 0);
    ComPrivateKey_Dispose(&decoy);
    Bytes v1 = {1, 0};
    v1.insert(v1.end(), privateBytes, privateBytes + privateLength);
    v1.insert(v1.end(), ownBytes.begin(), ownBytes.end());
    getKey.clear();
    getKey[kDeviceId] = v1;
    own->lastRequest = 0;
    Run(1000);
    EXPECT_EQ(std::string(ownBytes.begin(), ownBytes.end()), ReadFileText(ComPublicKey_GetPath(kDeviceId)));
    EXPECT_FALSE(File_Exist(ComPrivateKey_GetPath(kRogueId)));
    ComPublicKey_DisposePtr(&ownCert);
    // The same record again writes nothing: the file is not replaced (a save renames a new one in).
    struct stat before, after;
    ASSERT_EQ(0, stat(ComPublicKey_GetPath(kOwner2Id), &before));
    peer->lastRequest = 0;
    Run(1000);
    ASSERT_EQ(0, stat(ComPublicKey_GetPath(kOwner2Id), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    for (ComPublicKey* k : {peerLocal, substituted, unsignedPeer, selfSignedPeer, wrongId, server, anchored})
        ComPublicKey_DisposePtr(&k);
}

TEST_F(AuthClientTest, GetKeyIsNeverInFlightTwice)
{
    Auth_ClientKey* own = nullptr;
    ASSERT_EQ(0, Auth_Client_AddKey(kDeviceId, 0, &own));
    GoOnline();
    getKey.clear();  // the server keeps quiet about keys
    Run(200);
    ASSERT_EQ(1, own->requestState);
    uint64_t first = own->lastRequest;
    Run(2000);
    EXPECT_EQ(1, own->requestState);
    EXPECT_EQ(first, own->lastRequest);
    Run(5000);  // the transport gave the request up: the next poll counts from then
    EXPECT_EQ(0, own->requestState);
    uint64_t removed = own->lastRequest;
    EXPECT_GT(removed, first);
    Run(Auth_ClientKey_POLL_MS - 10000, 1000);
    EXPECT_EQ(removed, own->lastRequest);
    Run(10000, 1000);
    EXPECT_GT(own->lastRequest, removed);
}

TEST_F(AuthClientTest, MailWaitsWhileOfflineAndTheOldestGoesWhenFull)
{
    pubKeyCode = 1;  // the server offers no key: the session stays offline
    Run(2000);
    ASSERT_NE(nullptr, g_AuthClient->handle);
    for (int i = 0; i < Auth_Client_MAIL_QUEUE + 1; i++) {
        std::string to = "user" + std::to_string(i) + "@example.test";
        ASSERT_EQ(0, Auth_Client_SendMail(g_AuthClient, to.c_str(), "Subject", "Body"));
    }
    EXPECT_EQ(1u, g_AuthClient->mailDropped);
    Run(70000, 1000);  // longer than a minute offline: nothing is dropped for that
    EXPECT_EQ(0, Count("SendMail"));
    GoOnline();
    Run(Auth_Client_MAIL_QUEUE * 200);
    ASSERT_EQ(Auth_Client_MAIL_QUEUE, Count("SendMail"));
    const Received* first = nullptr;
    for (const Received& r : received)
        if (r.method == "SendMail" && !first) first = &r;
    std::string text(first->body.begin() + 1, first->body.end());
    EXPECT_EQ(std::string("user1@example.test"), text.c_str());  // user0 was the oldest
    EXPECT_TRUE(first->encrypted);
    EXPECT_EQ(-4, Auth_Client_SendMail(g_AuthClient, nullptr, "s", "b"));
}

// The number of extra strings a notification carries: the byte after title and text.
int ExtrasCount(const Bytes& body)
{
    size_t p = 17;  // version, target
    for (int strings = 0; strings < 2 && p < body.size(); p++)
        if (body[p] == 0) strings++;
    return p < body.size() ? body[p] : -1;
}

TEST_F(AuthClientTest, NotificationsCarryAtMost255Extras)
{
    GoOnline();
    uint8_t user[16] = {1, 2, 3};
    std::vector<const char*> extras(300, "x");
    extras[1] = nullptr;  // sent as an empty string
    ASSERT_EQ(0, Auth_Client_SendNotificationEx(g_AuthClient, user, "Title", "Text", nullptr, 5));
    ASSERT_EQ(0, Auth_Client_SendNotificationEx(g_AuthClient, user, "Title", "Text", extras.data(), 300));
    ASSERT_EQ(0, Auth_Client_SendNotification(g_AuthClient, user, "Title", "Text"));
    Run(2000);
    std::vector<Bytes> sent;
    for (const Received& r : received)
        if (r.method == "SendNotification") sent.push_back(r.body);
    ASSERT_EQ(3u, sent.size());
    std::multiset<int> counts;  // the long one travels in segments and may arrive last
    for (const Bytes& b : sent) {
        EXPECT_EQ(Bytes(user, user + 16), Bytes(b.begin() + 1, b.begin() + 17));
        counts.insert(b[0] == 1 ? -100 : ExtrasCount(b));
    }
    EXPECT_EQ((std::multiset<int>{-100, 0, 255}), counts);
    EXPECT_EQ(-1, Auth_Client_SendNotificationEx(nullptr, user, "t", "x", nullptr, 0));
}

TEST_F(AuthClientTest, TwoPendingOwnersAreAskedForTenSecondsApartThenThePollRests)
{
    cloudSync = true;
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* first = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ComPublicKey* second = Cert({"owner2", kOwner2Id, "second@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(first));
    ASSERT_EQ(0, OwnerTrust_AddOwner(second));
    GoOnline();
    getPublicKey = {1, 1};  // the server has no certificate for either
    auto asked = [&] { return Count("GetPublicKey"); };
    Run(29000, 500);
    EXPECT_EQ(0, asked());
    Run(2000, 500);
    EXPECT_EQ(1, asked());
    Run(10000, 500);
    EXPECT_EQ(2, asked());
    Run(800000, 10000);
    EXPECT_EQ(2, asked());
    Run(120000, 10000);  // 900 s after the last one, the next pass over both
    EXPECT_EQ(4, asked());

    // The line is cut: the keyed session falls silent and the unit is offline, which forgets
    // the schedule. Back online, the next request waits 30 s again.
    cut = true;
    Run(15000, 500);
    EXPECT_EQ(nullptr, g_AuthClient->session);
    cut = false;
    for (int i = 0; i < 60 && !g_AuthClient->session; i++) Run(500);
    ASSERT_NE(nullptr, g_AuthClient->session);
    Run(28000, 500);
    EXPECT_EQ(4, asked());
    Run(3000, 500);
    EXPECT_EQ(5, asked());
    for (ComPublicKey* k : {first, second}) ComPublicKey_DisposePtr(&k);
}

TEST_F(AuthClientTest, APendingOwnerIsPromotedByItsCertificateOnly)
{
    cloudSync = true;
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
    ASSERT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    GoOnline();

    // A master-signed certificate for the owner's id but another key, then one for a stranger.
    ComPublicKey* otherKey = Cert({"owner2", kOwnerId, "owner@example.test", 2, 0, "master", kMasterId});
    ComPublicKey* stranger = Cert({"owner2", kOwner2Id, "friend@example.test", 2, 0, "master", kMasterId});
    getPublicKey = {1, 0};
    Bytes b = ToBytes(otherKey);
    getPublicKey.insert(getPublicKey.end(), b.begin(), b.end());
    Run(31000, 500);
    EXPECT_EQ(1, Count("GetPublicKey"));
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    EXPECT_EQ(1u, OwnerTrust_CloudSync_GetDeniedCerts());
    EXPECT_EQ(-3, OwnerTrust_PromotePendingWithCert(stranger));
    EXPECT_EQ(2u, OwnerTrust_CloudSync_GetDeniedCerts());

    // An oversized payload is refused; the poll rests 900 s after the last candidate.
    getPublicKey.assign(2 + 1025, 0);
    getPublicKey[0] = 1;
    Run(900000, 10000);
    EXPECT_EQ(2, Count("GetPublicKey"));
    EXPECT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());

    getPublicKey = {1, 0};
    Bytes cert = Fixture("owner.cert");
    getPublicKey.insert(getPublicKey.end(), cert.begin(), cert.end());
    Run(900000, 10000);
    Run(2000);  // the reply's last segments
    EXPECT_EQ(3, Count("GetPublicKey"));
    EXPECT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    EXPECT_EQ(1, OwnerTrust_CloudSync_BootVerify());
    for (ComPublicKey* k : {pending, otherKey, stranger}) ComPublicKey_DisposePtr(&k);
}

TEST_F(AuthClientTest, AnEnrolledShareRecipientsMailCertificateIsFetchedOnce)
{
    cloudSync = true;
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* pending = Cert({"owner", kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
    ComPublicKey* cert = FromBytes(Fixture("owner.cert"));
    ASSERT_EQ(0, OwnerTrust_PromotePendingWithCert(cert));
    Bytes grant = sharetest::Grant({});
    ASSERT_EQ(0, OwnerTrust_Share_Install(grant.data(), int32_t(grant.size())));
    sharetest::Submission s = sharetest::Submit();
    ASSERT_EQ(0, OwnerTrust_Share_Enroll(Id(kRogueId).bytes, s.key.data(), int32_t(s.key.size()), s.selfSig.data(),
                                         int32_t(s.selfSig.size())));
    GoOnline();
    ComPublicKey* mail = Cert({"rogue", kRogueId, "friend@example.test", OwnerTrustKeyType_Share, 0, "master", kMasterId});
    getPublicKey = {1, 0};
    Bytes b = ToBytes(mail);
    getPublicKey.insert(getPublicKey.end(), b.begin(), b.end());
    Run(29000, 500);
    EXPECT_EQ(0, Count("GetPublicKey"));
    Run(4000, 500);
    ASSERT_EQ(1, Count("GetPublicKey"));
    auto asked = std::find_if(received.begin(), received.end(), [](const Received& r) { return r.method == "GetPublicKey"; });
    ASSERT_EQ(17u, asked->body.size());
    EXPECT_EQ(0, memcmp(asked->body.data() + 1, Id(kRogueId).bytes, 16));
    EXPECT_EQ(1, OwnerTrust_Share_HasMailCert(Id(kRogueId).bytes));
    Run(2000);
    auto mailed = std::find_if(received.begin(), received.end(), [](const Received& r) { return r.method == "SendMail"; });
    ASSERT_NE(received.end(), mailed) << "the owner hears of the confirmed recipient";
    std::string text(mailed->body.begin(), mailed->body.end());
    EXPECT_NE(std::string::npos, text.find("owner@example.test"));
    EXPECT_NE(std::string::npos, text.find("A shared user now receives alarms"));
    EXPECT_NE(std::string::npos, text.find("\"friend@example.test\" has confirmed their email address"));
    Run(1000000, 10000);
    EXPECT_EQ(1, Count("GetPublicKey")) << "a confirmed recipient is not asked for again";
    for (ComPublicKey* k : {pending, cert, mail}) ComPublicKey_DisposePtr(&k);
    OwnerTrust_Attest_Dispose();
}

}  // namespace
