// The share session's commands and replies, recipient enrollment against its grant, and the
// mail certificates that put a recipient on the alarm mail list.
#include <jansson.h>

#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareFixture.h"

using namespace sharetest;

namespace {

class ShareApiTest : public sharetest::Fixture {
protected:
    // The handler's result, with the reply kept in `reply`.
    int32_t Send(const char* method, json_t* body, const char* signer = nullptr)
    {
        json_decref(reply);
        reply = nullptr;
        now += 1000;  // past the enrollment rate limit
        int32_t r = OwnerTrust_Share_JSON_Received(nullptr, Message(method, signer), body, &reply, now);
        json_decref(body);
        return r;
    }
    int Result() { return int(json_integer_value(json_object_get(reply, "result"))); }
    std::string Error()
    {
        const char* e = json_string_value(json_object_get(reply, "error"));
        return e ? e : "";
    }
    json_t* EnrollBody(const Submission& s, const char* id = kRecipientId)
    {
        return json_pack("{s:s s:s s:s s:s}", "cmd", "enroll", "uuid", id, "pubkey", B64(s.key).c_str(), "selfSig",
                         B64(s.selfSig).c_str());
    }
    int32_t Admitted()
    {
        return OwnerTrust_AuthorizeMessage(Message("Read", kRecipientId), OwnerTrustScope_Access);
    }
    void TearDown() override
    {
        json_decref(reply);
        sharetest::Fixture::TearDown();
    }
    json_t* reply = nullptr;
    uint64_t now = kMonoStart;
};

TEST_F(ShareApiTest, MethodsCommandsAndReplyTexts)
{
    EXPECT_EQ(-1, Send("share", json_object()));
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(-1, Send("share", json_pack("{s:s}", "cmd", "frobnicate")));
    EXPECT_EQ(-1, Send("other", json_pack("{s:s}", "cmd", "list")));
    EXPECT_EQ(0, Send("share", json_pack("{s:s}", "cmd", "install")));
    EXPECT_EQ(-1, Result());
    EXPECT_EQ("bad format", Error());

    // The URL-safe alphabet without padding decodes as the standard one does.
    std::string text = B64(Grant({}));
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    EXPECT_EQ(0, Send("share", json_pack("{s:s s:s}", "cmd", "install", "grant", text.c_str())));
    EXPECT_EQ(0, Result());
    EXPECT_EQ(nullptr, json_object_get(reply, "error"));
    EXPECT_EQ(0, Send("share", json_pack("{s:s s:s}", "cmd", "install", "grant", B64(Grant({.scope = 4})).c_str())));
    EXPECT_EQ(-3, Result());
    EXPECT_EQ("unknown scope", Error());
    EXPECT_EQ(0, Send("share", json_pack("{s:s s:s}", "cmd", "revoke", "instruction", B64(Revoke(1, 0)).c_str())));
    EXPECT_EQ(0, Result());
    EXPECT_EQ(0, Send("transfer", json_pack("{s:s}", "grant", "!!!!")));
    EXPECT_EQ(-1, Result());
    EXPECT_STREQ("refused", OwnerTrust_Share_ResultText(-20));
    EXPECT_STREQ("already enrolled", OwnerTrust_Share_ResultText(-19));
}

TEST_F(ShareApiTest, ListIsForAVerifiedOwnerAlone)
{
    ASSERT_EQ(0, Install({.grant = 1, .expiresAt = 1900000000}));
    ASSERT_EQ(0, Install({.grant = 2, .recipient = nullptr, .mail = "bymail@example.test", .scope = 3}));
    ASSERT_EQ(0, Enroll(Submit()));
    EXPECT_EQ(-403, Send("share", json_pack("{s:s}", "cmd", "list")));
    EXPECT_EQ(nullptr, reply);
    EXPECT_EQ(-403, Send("share", json_pack("{s:s}", "cmd", "list"), kRecipientId));
    ASSERT_EQ(0, Send("share", json_pack("{s:s}", "cmd", "list"), kOwnerId));
    EXPECT_EQ(0, Result());
    EXPECT_EQ(0, json_integer_value(json_object_get(reply, "epoch")));
    json_t* grants = json_object_get(reply, "grants");
    ASSERT_EQ(2u, json_array_size(grants));
    json_t* first = json_array_get(grants, 0);
    EXPECT_STREQ(kRecipientId, json_string_value(json_object_get(first, "recipient")));
    EXPECT_EQ(1900000000, json_integer_value(json_object_get(first, "expiresAt")));
    EXPECT_TRUE(json_is_true(json_object_get(first, "enrolled")));
    EXPECT_TRUE(json_is_false(json_object_get(first, "mailVerified")));
    json_t* second = json_array_get(grants, 1);
    EXPECT_STREQ("00000000-0000-0000-0000-000000000000", json_string_value(json_object_get(second, "recipient")));
    EXPECT_STREQ("bymail@example.test", json_string_value(json_object_get(second, "mail")));
    EXPECT_EQ(3, json_integer_value(json_object_get(second, "scope")));
    EXPECT_TRUE(json_is_false(json_object_get(second, "enrolled")));
}

// An owner grants, the recipient enrolls and is obeyed, a revocation stops it.
TEST_F(ShareApiTest, AnEnrolledRecipientIsAdmittedUntilItsGrantIsRevoked)
{
    ASSERT_EQ(0, Install({}));
    EXPECT_EQ(0, Admitted());
    ASSERT_EQ(0, Send("share", EnrollBody(Submit())));
    ASSERT_EQ(0, Result()) << Error();
    EXPECT_EQ(1, Admitted());
    ComPublicKey* cert = nullptr;
    ASSERT_EQ(1, ComPublicKey_InitializePtr(kRecipientId, 0, &cert));
    EXPECT_EQ(OwnerTrustKeyType_Share, cert->keyType);
    EXPECT_STREQ("friend@example.test", cert->mail);
    EXPECT_STREQ(kDeviceId, cert->signer.text);
    ComPublicKey_DisposePtr(&cert);
    ASSERT_EQ(0, OwnerTrust_Share_Revoke(Revoke(1, 0).data(), 302));
    EXPECT_EQ(0, Admitted());
}

TEST_F(ShareApiTest, EnrollmentRefusals)
{
    const uint64_t nowS = kWallStart / 1000;
    Submission good = Submit();
    struct Case {
        const char* what;
        GrantSpec grant;
        Submission submission;
        const char* id;
        int result;
        const char* error;
    };
    static const uint8_t otherPin[16] = {1};
    const Case cases[] = {
        {"issued 604801 s ago", {.issuedAt = nowS - 604801}, good, kRecipientId, -18, "invite expired"},
        {"no grant names it", {.recipient = kOwner2Id}, good, kRecipientId, -17, "no invite"},
        {"proof by another key", {}, Submit(kRecipientId, "rogue", "owner2"), kRecipientId, -4, "bad signature"},
        {"a pin that does not match", {.pin = otherPin}, good, kRecipientId, -4, "bad signature"},
        {"the device's own id", {.recipient = kDeviceId}, Submit(kDeviceId), kDeviceId, -1, "bad format"},
        {"an owner's id", {.recipient = kOwnerId}, Submit(kOwnerId), kOwnerId, -1, "bad format"},
        {"the master key's id", {.recipient = kMasterId}, Submit(kMasterId), kMasterId, -1, "bad format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, OwnerTrust_Share_Revoke(Revoke(0, OwnerTrust_Share_GetEpoch() + 1).data(), 302));
        GrantSpec g = c.grant;
        g.epoch = OwnerTrust_Share_GetEpoch();
        ASSERT_EQ(0, Install(g));
        std::string before = ReadFileText(ComPublicKey_GetPath(c.id));
        ASSERT_EQ(0, Send("share", EnrollBody(c.submission, c.id)));
        EXPECT_EQ(c.result, Result());
        EXPECT_EQ(c.error, Error());
        EXPECT_EQ(before, ReadFileText(ComPublicKey_GetPath(c.id))) << "nothing is stored";
    }
    // Inside the window, then again while the certificate is valid.
    ASSERT_EQ(0, OwnerTrust_Share_Revoke(Revoke(0, 50).data(), 302));
    ASSERT_EQ(0, Install({.epoch = 50, .issuedAt = nowS - 604799}));
    ASSERT_EQ(0, Send("share", EnrollBody(good)));
    EXPECT_EQ(0, Result());
    ASSERT_EQ(0, Send("share", EnrollBody(good)));
    EXPECT_EQ(-19, Result());
    EXPECT_EQ("already enrolled", Error());

    std::string big = B64(Bytes(1025, 7));
    ASSERT_EQ(0, Send("share", json_pack("{s:s s:s s:s s:s}", "cmd", "enroll", "uuid", kRecipientId, "pubkey",
                                         big.c_str(), "selfSig", B64(good.selfSig).c_str())));
    EXPECT_EQ(-1, Result());
}

TEST_F(ShareApiTest, APinnedGrantAdmitsTheKeyItPinsOnce)
{
    ComPublicKey* k = FromBytes(Submit().key);
    uint8_t pin[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(k, pin));
    ComPublicKey_DisposePtr(&k);
    ASSERT_EQ(0, Install({.pin = pin}));
    EXPECT_EQ(0, Enroll(Submit()));
    EXPECT_EQ(1, Admitted()) << "the device-signed certificate stands for the pinned key";
}

TEST_F(ShareApiTest, EnrollmentsAreHeldToOneASecond)
{
    ASSERT_EQ(0, Install({}));
    json_t* out = nullptr;
    const uint64_t t = kMonoStart;
    json_t* forged = EnrollBody(Submit(kRecipientId, "rogue", "owner2"));
    EXPECT_EQ(0, OwnerTrust_Share_JSON_Received(nullptr, Message("share"), forged, &out, t));
    EXPECT_EQ(-4, json_integer_value(json_object_get(out, "result")));
    json_decref(out);
    json_decref(forged);
    json_t* body = EnrollBody(Submit());
    EXPECT_EQ(0, OwnerTrust_Share_JSON_Received(nullptr, Message("share"), body, &out, t + 999));
    EXPECT_EQ(-20, json_integer_value(json_object_get(out, "result")));
    json_decref(out);
    EXPECT_EQ(0, OwnerTrust_Share_JSON_Received(nullptr, Message("share"), body, &out, t + 1000));
    EXPECT_EQ(0, json_integer_value(json_object_get(out, "result")));
    json_decref(out);
    json_decref(body);
}

TEST_F(ShareApiTest, RegistrationInstallsAndBindsInOneStep)
{
    Submission s = Submit();
    Bytes g = Grant({.scope = 2});
    EXPECT_EQ(-1, OwnerTrust_Share_RegisterShare(g.data(), 415, s.key.data(), int32_t(s.key.size()), s.selfSig.data(),
                                                 int32_t(s.selfSig.size())));
    ASSERT_EQ(0, Send("share", json_pack("{s:s s:s s:s s:s}", "cmd", "registershare", "grant", B64(g).c_str(), "pubkey",
                                         B64(s.key).c_str(), "selfSig", B64(s.selfSig).c_str())));
    EXPECT_EQ(0, Result()) << Error();
    EXPECT_EQ(1, OwnerTrust_Share_Count());
    OwnerTrustShareGrant d;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &d));
    EXPECT_EQ(1, OwnerTrust_Share_IsEnrolled(&d));
    EXPECT_EQ(0, Admitted()) << "scope 2 gives mail, not access";
    EXPECT_EQ(-19, OwnerTrust_Share_RegisterShare(g.data(), 416, s.key.data(), int32_t(s.key.size()),
                                                  s.selfSig.data(), int32_t(s.selfSig.size())));
    Bytes reserved = Grant({.grant = 2, .recipient = kOwnerId});
    EXPECT_EQ(-1, OwnerTrust_Share_RegisterShare(reserved.data(), 416, s.key.data(), int32_t(s.key.size()),
                                                 s.selfSig.data(), int32_t(s.selfSig.size())));
}

class MailCertTest : public ShareApiTest {
protected:
    ComPublicKey* MailCert(const std::string& key = "rogue", const char* mail = "friend@example.test")
    {
        return Cert({key, kRecipientId, mail, OwnerTrustKeyType_Share, 0, "master", kMasterId});
    }
    std::string MailFile() { return Platform_Path(("/etc/tulo/certs/" + std::string(kRecipientId) + ".mail").c_str()); }
};

TEST_F(MailCertTest, AConfirmedRecipientIsListedOncePerGrant)
{
    ASSERT_EQ(0, Install({.grant = 1}));
    ComPublicKey* cert = MailCert();
    EXPECT_EQ(-17, OwnerTrust_Share_StoreMailCert(cert)) << "not enrolled yet";
    int32_t cursor = 0;
    uuid next;
    EXPECT_EQ(0, OwnerTrust_Share_NextUnverifiedMail(&cursor, &next));
    ASSERT_EQ(0, Enroll(Submit()));
    ASSERT_EQ(0, Install({.grant = 2}));
    cursor = 0;
    EXPECT_EQ(1, OwnerTrust_Share_NextUnverifiedMail(&cursor, &next));
    EXPECT_STREQ(kRecipientId, next.text);
    EXPECT_EQ(1, cursor);

    ComPublicKey* other = MailCert("owner2");
    EXPECT_EQ(-4, OwnerTrust_Share_StoreMailCert(other));
    EXPECT_FALSE(File_Exist(MailFile().c_str()));
    ComPublicKey* unsignedCert = Cert({"rogue", kRecipientId, "friend@example.test", OwnerTrustKeyType_Share});
    EXPECT_EQ(-4, OwnerTrust_Share_StoreMailCert(unsignedCert));

    EXPECT_EQ(0, OwnerTrust_Share_StoreMailCert(cert));
    cursor = 0;
    EXPECT_EQ(0, OwnerTrust_Share_NextUnverifiedMail(&cursor, &next));
    char list[64];
    EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
    EXPECT_STREQ("friend@example.test;friend@example.test", list);
    char small[30];
    EXPECT_EQ(-2, OwnerTrust_Share_GetVerifiedMailList(small, sizeof small));
    EXPECT_STREQ("", small);
    char one[20];
    OwnerTrustShareGrant g;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &g));
    EXPECT_EQ(1, OwnerTrust_Share_GetVerifiedMail(&g, one, sizeof one));
    EXPECT_EQ(-2, OwnerTrust_Share_GetVerifiedMail(&g, one, 19));
    for (ComPublicKey* c : {cert, other, unsignedCert}) ComPublicKey_DisposePtr(&c);
}

}  // namespace
