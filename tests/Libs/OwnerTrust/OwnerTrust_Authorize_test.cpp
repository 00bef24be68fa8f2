// tests/Libs/OwnerTrust/OwnerTrust_Authorize_test.cpp
// Who may do what: the table of ownership state, scope and signer; share grants; the rights
// list's text, scanner and matcher; the denial log; the owner keys pinned for signature checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/MD5.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/SystemTime.h"
#include "OwnerTrustKeys.h"
#include "TuloCore.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kEveryone = "00000000-0000-0000-0000-000000000000";

// Key indexes of the parties.
enum { kVerified = 0, kPending = 1, kGrantee = 2, kListed = 3, kStranger = 4 };

void PutLE(Bytes& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// One grant for the recipient (by id), scope 1, of epoch 1, with the given key pin.
Bytes Grant(const uint8_t grantId[16], const uint8_t recipient[16], const uint8_t pin[16] = nullptr)
{
    Bytes g(416, 0);
    g[0] = 1;
    memcpy(&g[1], grantId, 16);
    PutLE(g, 17, 1, 4);
    memcpy(&g[37], recipient, 16);
    memcpy(&g[53], "grantee@example.com", 19);
    if (pin) memcpy(&g[118], pin, 16);
    PutLE(g, 134, 1, 4);
    return g;
}

Bytes Region(const std::vector<Bytes>& grants)
{
    Bytes r(16, 0);
    r[0] = 1;
    PutLE(r, 1, 1, 4);
    r[5] = uint8_t(grants.size());
    for (const Bytes& g : grants) r.insert(r.end(), g.begin(), g.end());
    return r;
}

class AuthorizeTest : public otk::Fixture {
protected:
    void SetUp() override
    {
        otk::Fixture::SetUp();
        ASSERT_EQ(0, OwnerTrust_Initialize());
    }
    std::string Text(int i) { return otk::AllKeys().owner[i].id.text; }
    void Add(int i, bool verified)
    {
        ComPublicKey* k = otk::OwnerKey(i, OwnerTrustKeyType_Owner, verified);
        ASSERT_EQ(0, OwnerTrust_AddOwner(k));
        otk::Dispose(k);
    }
    // The grantee's key file: a master-signed owner-class certificate.
    void SaveGranteeKey(bool masterSigned = true)
    {
        ComPublicKey* k = otk::OwnerKey(kGrantee, OwnerTrustKeyType_Owner, masterSigned, "grantee@example.com");
        ASSERT_EQ(0, ComPublicKey_Save(k));
        ASSERT_EQ(0, ComPublicKey_GetHash(k, granteeHash));
        otk::Dispose(k);
    }
    void Grants(const std::vector<Bytes>& grants)
    {
        Bytes r = Region(grants);
        ASSERT_EQ(0, OwnerTrust_SetSharesRegion(r.data(), uint16_t(r.size())));
    }
    // A received message, signed (validated) by the key or not.
    ComMessage* Message(int signer, bool validated = true)
    {
        auto* m = new ComMessage;
        EXPECT_EQ(0, ComMessage_Initialize(m, 0, 0));
        ComMessage_SetMethodString(m, "Write");
        if (signer >= 0) memcpy(m->signer, Id(signer), 16);
        m->cryptography.RSA_Validated = signer >= 0 && validated;
        messages.push_back(m);
        return m;
    }
    void TearDownMessages()
    {
        for (ComMessage* m : messages) {
            ComMessage_Dispose(m);
            delete m;
        }
        messages.clear();
    }
    ~AuthorizeTest() override { TearDownMessages(); }

    uint8_t granteeHash[16] = {};
    std::vector<ComMessage*> messages;
};

}  // namespace

TEST_F(AuthorizeTest, StateScopeAndSignerTable)
{
    const uint8_t grantId[16] = {9, 9};
    SaveGranteeKey();
    std::string rights = Text(kListed) + "#L!!!!;";
    // signer index, or -1 unsigned; per state: Access, Owner, Owner2, scope 7.
    struct Row {
        const char* who;
        int signer;
        int unowned[4], pending[4], owned[4];
    };
    const Row rows[] = {
        {"unsigned", -1, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"Verified owner", kVerified, {1, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 0}},
        {"Pending owner", kPending, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"share grantee", kGrantee, {1, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}},
        {"rights entry", kListed, {1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"stranger", kStranger, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    const uint32_t scopes[4] = {OwnerTrustScope_Access, OwnerTrustScope_Owner, OwnerTrustScope_Owner2, 7};
    auto check = [&](const char* state, const int (Row::*column)[4]) {
        for (const Row& r : rows)
            for (int s = 0; s < 4; s++) {
                SCOPED_TRACE(std::string(state) + ", " + r.who + ", scope " + std::to_string(scopes[s]));
                EXPECT_EQ((r.*column)[s], OwnerTrust_Authorize(r.signer < 0 ? nullptr : Id(r.signer), scopes[s]));
            }
    };
    ASSERT_EQ(0, OwnerTrust_Rights_SetString(rights.c_str()));
    check("Unowned", &Row::unowned);

    Add(kPending, false);
    Grants({Grant(grantId, Id(kGrantee))});
    ASSERT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    check("Pending", &Row::pending);

    Add(kVerified, true);
    ASSERT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    check("Owned", &Row::owned);

    // Locked: nobody, for anything.
    g_OwnerTrust.lock = OwnerTrustLock_Damaged;
    for (const Row& r : rows) EXPECT_EQ(0, OwnerTrust_Authorize(r.signer < 0 ? nullptr : Id(r.signer), 0)) << r.who;
    g_OwnerTrust.lock = OwnerTrustLock_None;
}

// The remote shell and the start of a software update ask for scope Owner.
TEST_F(AuthorizeTest, OwnerScopeNeedsAVerifiedOwnerOfAnOwnedUnit)
{
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(Message(-1), OwnerTrustScope_Owner)) << "Unowned";
    ASSERT_EQ(0, OwnerTrust_Rights_SetString((std::string(kEveryone) + "#LRWCD;").c_str()));
    Add(kPending, false);
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(Message(kPending), OwnerTrustScope_Owner)) << "Pending";
    EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(Message(kPending), OwnerTrustScope_Access));
    Add(kVerified, true);
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(Message(kPending), OwnerTrustScope_Owner)) << "Pending co-owner";
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(Message(kStranger), OwnerTrustScope_Owner)) << "rights never give Owner";
    EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(Message(kVerified), OwnerTrustScope_Owner));
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(Message(kVerified, false), OwnerTrustScope_Owner)) << "signature not validated";
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(nullptr, OwnerTrustScope_Access));
}

// The commands that replace the program or what runs beside it: the cloud's while the unit is
// unowned, a verified owner's alone once it has owners; share grants and the rights list, which
// admit to everything else, never admit to these.
TEST_F(AuthorizeTest, OwnerCommandsAreAnyonesWhileUnownedAndAVerifiedOwnersAfter)
{
    const uint8_t grantId[16] = {9, 9};
    SaveGranteeKey();
    ASSERT_EQ(0, OwnerTrust_Rights_SetString((Text(kListed) + "#LRWCD;").c_str()));
    struct Row {
        const char* who;
        int signer;
        int unowned, pending, owned;
    };
    const Row rows[] = {
        {"unsigned", -1, 1, 0, 0},     {"Verified owner", kVerified, 1, 0, 1}, {"Pending owner", kPending, 1, 0, 0},
        {"share grantee", kGrantee, 1, 0, 0}, {"rights entry", kListed, 1, 0, 0}, {"stranger", kStranger, 1, 0, 0},
    };
    auto check = [&](const char* state, int Row::*column) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(state) + ", " + r.who);
            EXPECT_EQ(r.*column, OwnerTrust_AuthorizeOwnerCommand(Message(r.signer)));
        }
    };
    check("Unowned", &Row::unowned);
    Add(kPending, false);
    Grants({Grant(grantId, Id(kGrantee))});
    ASSERT_EQ(OwnerTrustState_Pending, OwnerTrust_GetState());
    check("Pending", &Row::pending);
    Add(kVerified, true);
    ASSERT_EQ(OwnerTrustState_Owned, OwnerTrust_GetState());
    check("Owned", &Row::owned);
    EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(Message(kGrantee), OwnerTrustScope_Access)) << "the grant is live";
    EXPECT_EQ(0, OwnerTrust_AuthorizeOwnerCommand(Message(kVerified, false))) << "signature not validated";
    EXPECT_EQ(0, OwnerTrust_AuthorizeOwnerCommand(nullptr));
}

TEST_F(AuthorizeTest, DenialsAreLoggedOncePerSecondWithTheSuppressedCount)
{
    Add(kVerified, true);
    // The log state lives for the whole program: start a period of its own, well after the
    // denials of other tests (the driven clock restarts for each).
    SystemClock_Advance(100000);
    OwnerTrust_AuthorizeMessage(Message(-1), OwnerTrustScope_Access);
    SystemClock_Advance(1000);
    otk::Lines().clear();
    for (int i = 0; i < 10; i++) EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(Message(-1), OwnerTrustScope_Access));
    ASSERT_EQ(1, otk::CountLines("Denied: "));
    EXPECT_EQ(1, otk::CountLines("Denied: signer (unsigned), scope 0, ownership state 2, method Write, src "));
    EXPECT_EQ(1, otk::CountLines(" — the request carried no validated signature"));
    SystemClock_Advance(999);
    OwnerTrust_AuthorizeMessage(Message(kStranger), OwnerTrustScope_Owner);
    EXPECT_EQ(1, otk::CountLines("Denied: "));
    SystemClock_Advance(1);
    OwnerTrust_AuthorizeMessage(Message(kStranger), OwnerTrustScope_Owner);
    ASSERT_EQ(2, otk::CountLines("Denied: "));
    const std::string& last = otk::Lines().back();
    EXPECT_NE(std::string::npos, last.find("signer " + Text(kStranger) + ", scope 1"));
    EXPECT_NE(std::string::npos, last.find(" (+10 denials suppressed)")) << last;
    EXPECT_EQ(std::string::npos, otk::Lines().front().find("suppressed"));
    EXPECT_EQ(std::string::npos, last.find("no validated signature"));
}

TEST_F(AuthorizeTest, ShareGrantsAdmitOnlyTheKeyTheyPin)
{
    Add(kVerified, true);
    SaveGranteeKey();
    const uint8_t first[16] = {1}, second[16] = {2}, wrongPin[16] = {0xEE};
    Grants({Grant(first, Id(kGrantee), wrongPin), Grant(second, Id(kGrantee), granteeHash)});
    EXPECT_EQ(1, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    EXPECT_EQ(1, otk::CountLines("matched " + Text(kGrantee) + " but its key pin does not"));
    EXPECT_EQ(1, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access)) << "from the cache";
    EXPECT_EQ(1, otk::CountLines("but its key pin does not")) << "the cache spared the walk";
    EXPECT_EQ(0, OwnerTrust_Share_ResolveForAuthorize(Id(kGrantee), 1));

    // The key file changes: it is read again, and this one chains to nothing.
    SaveGranteeKey(false);
    EXPECT_EQ(0, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    EXPECT_EQ(1, otk::CountLines("chains to neither the masterkey"));

    // Only the pinning grant: now refused.
    SaveGranteeKey();
    Grants({Grant(first, Id(kGrantee), wrongPin)});
    EXPECT_EQ(0, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    // A grant of another epoch, or revoked, is not live.
    Bytes region = Region({Grant(first, Id(kGrantee))});
    region[1] = 2;
    ASSERT_EQ(0, OwnerTrust_SetSharesRegion(region.data(), uint16_t(region.size())));
    EXPECT_EQ(0, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    region = Region({Grant(first, Id(kGrantee))});
    region[6] = 1;
    region.insert(region.end(), first, first + 16);
    ASSERT_EQ(0, OwnerTrust_SetSharesRegion(region.data(), uint16_t(region.size())));
    EXPECT_EQ(0, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    region[6] = 0;
    region.resize(region.size() - 16);
    ASSERT_EQ(0, OwnerTrust_SetSharesRegion(region.data(), uint16_t(region.size())));
    EXPECT_EQ(1, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
}

// A grantee enrolled by this unit holds a Share certificate signed by the device's own key;
// its expiry is in seconds and counts from the expiry second on.
TEST_F(AuthorizeTest, DeviceSignedShareCertificateAdmitsItsGrantee)
{
    Add(kVerified, true);
    ComPrivateKey device;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&device, nullptr, 1));
    ASSERT_EQ(0, ComPrivateKey_Generate(&device, ComKey_Size_1024, otk::kDevice, 1));
    ASSERT_EQ(0, ComPrivateKey_Save(&device));  // the device's signer must be loadable
    ComPublicKey devicePublic;
    ASSERT_EQ(0, ComPublicKey_Initialize(&devicePublic, nullptr, 0));
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&device, &devicePublic));
    devicePublic.id = device.id;
    ASSERT_EQ(0, ComPublicKey_Save(&devicePublic));
    const uint64_t nowSeconds = kWallStart / 1000;
    auto saveShareCert = [&](uint64_t expirySeconds, const ComPrivateKey& signer) {
        ComPublicKey* k = otk::OwnerKey(kGrantee, OwnerTrustKeyType_Share, false, "grantee@example.com");
        ASSERT_EQ(0, ComPublicKey_Sign(k, expirySeconds, signer.id.bytes, signer.key));
        ASSERT_EQ(0, ComPublicKey_Save(k));
        otk::Dispose(k);
    };
    const uint8_t grant[16] = {5};
    Grants({Grant(grant, Id(kGrantee))});
    g_SystemTimeMS_IsSet = 1;
    struct Case {
        const char* what;
        uint64_t expiry;
        bool byDevice;
        int allowed;
    };
    const Case cases[] = {
        {"no expiry", 0, true, 1},
        {"expires in the next second", nowSeconds + 1, true, 1},
        {"expires this second", nowSeconds, true, 0},
        {"signed by another key", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        saveShareCert(c.expiry, c.byDevice ? device : otk::AllKeys().owner[kStranger]);
        EXPECT_EQ(c.allowed, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    }
    // A decision cached while the certificate was valid ends with the certificate, though its
    // file stays the same.
    saveShareCert(nowSeconds + 1, device);
    EXPECT_EQ(1, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    SystemClock_Advance(1000);
    EXPECT_EQ(0, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    SystemClock_SetWall(kWallStart);
    EXPECT_EQ(1, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access));
    g_SystemTimeMS_IsSet = 0;
    saveShareCert(nowSeconds + 1, device);
    EXPECT_EQ(0, OwnerTrust_Authorize(Id(kGrantee), OwnerTrustScope_Access)) << "clock unknown";
    ComPublicKey_Dispose(&devicePublic);
    ComPrivateKey_Dispose(&device);
}

TEST_F(AuthorizeTest, RightsListTextIsStoredInCanonicalForm)
{
    std::string upper = Text(kListed);
    for (char& c : upper) c = char(toupper(c));
    struct Case {
        const char* what;
        std::string text;
        int32_t result;
        std::string stored;
    };
    const std::string a = Text(kListed), b = Text(kStranger);
    const Case cases[] = {
        {"prefix dropped, lower case", "U-" + upper + "#LR!!X;", 0, a + "#LR!!X;"},
        {"each prefix", "A-" + a + "#L!!!!;G-" + b + "#!R!!!;", 0, a + "#L!!!!;" + b + "#!R!!!;"},
        {"last entry for an id wins and ends last", a + "#L!!!!;" + b + "#!R!!!;" + a + "#XXXXX;", 0, b + "#!R!!!;" + a + "#XXXXX;"},
        {"last entry without ';'", a + "#LRWCD", 0, a + "#LRWCD;"},
        {"bad uuid, four and six characters are dropped", "nope#LRWCD;" + a + "#LRWC;" + b + "#LRWCDX;" + a + "#L!!!!;", 0, a + "#L!!!!;"},
        {"separators around entries", ";;" + a + "#L!!!!;;", 0, a + "#L!!!!;"},
        {"slot character Y", a + "#LY!!!;", -1, "(kept)"},
        {"a letter in another slot", a + "#RL!!!;", -1, "(kept)"},
        {"1024 characters", a + "#L!!!!;" + std::string(1024 - 43, ';'), -2, "(kept)"},
        {"1023 characters", a + "#L!!!!;" + std::string(1023 - 43, ';'), 0, a + "#L!!!!;"},
        {"empty clears", "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char before[1024];
        ASSERT_EQ(0, OwnerTrust_Rights_GetString(before, sizeof before));
        EXPECT_EQ(c.result, OwnerTrust_Rights_SetString(c.text.c_str()));
        char after[1024];
        ASSERT_EQ(0, OwnerTrust_Rights_GetString(after, sizeof after));
        EXPECT_EQ(c.result == 0 ? c.stored : std::string(before), std::string(after));
    }
    const char* text = nullptr;
    uint16_t length = 7;
    OwnerTrust_GetRights(&text, &length);
    EXPECT_EQ(0, length) << "an empty list is no region";
    ASSERT_EQ(0, OwnerTrust_Rights_SetString((a + "#L!!!!;").c_str()));
    char small[10];
    EXPECT_EQ(-2, OwnerTrust_Rights_GetString(small, sizeof small));
    EXPECT_EQ(-1, OwnerTrust_Rights_GetString(nullptr, 10));
}

// Rights_Match answers per slot; OwnerTrust_Rights_Authorizes lets one 'X' in any slot deny the
// signer, so lists that the matcher alone would grant ("XR!!!" for everyone, "LR!!X" for one
// id) deny here.
TEST_F(AuthorizeTest, RightsListGrantsDeniesAndTheWildcard)
{
    Add(kVerified, true);
    const std::string a = Text(kListed);
    const std::string every = kEveryone;
    struct Case {
        const char* what;
        std::string text;
        int matchR;     // Rights_Match for slot R of the listed id
        int listed;     // OwnerTrust_Rights_Authorizes of the listed id
        int stranger;   // of another id
    };
    const Case cases[] = {
        {"own entry grants L", a + "#L!!!!;", 1, 1, 0},
        {"own entry with an X in slot D denies", a + "#LR!!X;", 2, 0, 0},
        {"wildcard grants every signer", every + "#L!!!!;", 1, 1, 1},
        {"wildcard XR!!! denies every signer", every + "#XR!!!;", 2, 0, 0},
        {"X after a wildcard grant", every + "#!R!!!;" + a + "#!X!!!;", 0, 0, 1},
        {"X before a wildcard grant", a + "#!X!!!;" + every + "#!R!!!;", 0, 0, 1},
        {"nothing but '!'", a + "#!!!!!;", 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, OwnerTrust_Rights_SetString(c.text.c_str()));
        const char* text = nullptr;
        uint16_t length = 0;
        OwnerTrust_GetRights(&text, &length);
        EXPECT_EQ(c.matchR, Rights_Match(Id(kListed), text, Rights_R));
        EXPECT_EQ(c.listed, OwnerTrust_Rights_Authorizes(Id(kListed), 0));
        EXPECT_EQ(c.stranger, OwnerTrust_Rights_Authorizes(Id(kStranger), 0));
        EXPECT_EQ(c.listed, OwnerTrust_Authorize(Id(kListed), OwnerTrustScope_Access));
        EXPECT_EQ(0, OwnerTrust_Authorize(nullptr, OwnerTrustScope_Access)) << "the wildcard needs a signer";
        EXPECT_EQ(0, OwnerTrust_Rights_Authorizes(Id(kListed), 1));
    }
}

TEST_F(AuthorizeTest, ScannerAndEditors)
{
    const std::string a = Text(kListed);
    uuid id;
    char p[6];
    // A 39th id character is dropped before '#'; anywhere else it ends the scan for good.
    std::string text = "U-" + a + "x#LRWCD;" + a + "#L!!!!;";
    const char* next = Rights_GetNext(text.c_str(), &id, p);
    ASSERT_NE(nullptr, next);
    EXPECT_STREQ("LRWCD", p);
    EXPECT_EQ(a, id.text);
    EXPECT_NE(nullptr, Rights_GetNext(next, &id, p));
    text = "U-" + a + "xy#LRWCD;" + a + "#L!!!!;";
    EXPECT_EQ(nullptr, Rights_GetNext(text.c_str(), &id, p));
    EXPECT_EQ(nullptr, Rights_GetNext("", &id, p));

    char list[200];
    snprintf(list, sizeof list, "%s#L!!!!;x#LRWCD;%s#!R!!!", a.c_str(), a.c_str());
    EXPECT_EQ(2, Rights_Remove(list, a.c_str()));
    EXPECT_STREQ("x#LRWCD;", list);
    EXPECT_EQ(0, Rights_Remove(nullptr, "x"));
    EXPECT_EQ(0, Rights_Set(list, sizeof list, "x", "!!!!D"));
    EXPECT_STREQ("x#!!!!D;", list);
    EXPECT_EQ(-1, Rights_Set(list, 12, "yy", "LRWCD"));
    EXPECT_STREQ("x#!!!!D;", list);
    EXPECT_EQ(-1, Rights_Set(nullptr, 10, "x", "LRWCD"));
}

TEST_F(AuthorizeTest, PinnedOwnerKeysVerifyTheOwnersSignatures)
{
    EXPECT_EQ(nullptr, OwnerTrust_GetPinnedSignerKey(Id(kVerified)));
    Add(kVerified, true);
    Add(kPending, false);
    EXPECT_EQ(1, OwnerTrust_IsOwnerUuid(Id(kPending)));
    EXPECT_EQ(0, OwnerTrust_IsOwnerUuid(Id(kStranger)));
    ComKey* key = OwnerTrust_GetPinnedSignerKey(Id(kPending));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(key, OwnerTrust_GetPinnedSignerKey(Id(kPending))) << "parsed once";
    const uint8_t data[] = "Write";
    uint8_t signature[256];
    uint32_t n = sizeof signature;
    ASSERT_EQ(0, ComKey_CreateSignature(otk::AllKeys().owner[kPending].key, data, 5, signature, &n));
    EXPECT_EQ(0, ComKey_VerifySignature(key, data, 5, signature, n));
    EXPECT_NE(0, ComKey_VerifySignature(OwnerTrust_GetPinnedSignerKey(Id(kVerified)), data, 5, signature, n));
    EXPECT_EQ(nullptr, OwnerTrust_GetPinnedSignerKey(Id(kStranger)));

    // A promotion replaces the blob: the pin is made again from the certificate.
    ComPublicKey* cert = otk::OwnerKey(kPending, OwnerTrustKeyType_Owner, true);
    ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(cert));
    otk::Dispose(cert);
    key = OwnerTrust_GetPinnedSignerKey(Id(kPending));
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(0, ComKey_VerifySignature(key, data, 5, signature, n));
}
