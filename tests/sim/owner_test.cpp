// An owned controller through the router and auth-server stand-ins: its trust record is written
// by cloudctl from the test owner's certificate, as a person does it by hand; the unit refuses
// the cloud's unsigned commands and obeys those the owner signed with cloudctl, and only those.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "sim/StandIns.h"

namespace {

using namespace standins;

class OwnedUnitTest : public AuthServerTest {
protected:
    void SetUp() override
    {
        AuthServerTest::SetUp();
        Output own = RunTool({Sim("cloudctl"), "own", root_.path(), kKeys + "owner.cert"});
        ASSERT_EQ(0, own.status) << own.text;
        // The auth server holds the owner's certificate, as the cloud does once it issued it.
        ASSERT_EQ(0, system(("mkdir -p " + root_.file("served") + " && cp " + kKeys + "owner.cert " +
                             root_.file("served/") + testkeys::kOwnerId + ".public")
                                .c_str()));
        StartAuth({"--pubkey", kKeys + "server.public", "--keys", root_.file("served")});
        StartController();
        ASSERT_TRUE(WaitFor([&] { return CloudOnline(); }, 40000)) << Logs();
        target_ = Controller();
    }
    // cloudctl's "core" command to the unit, signed with a fixture key as signer when given.
    std::string Command(const std::string& method, const std::string& body, const std::string& key = "",
                        const char* signer = nullptr)
    {
        std::vector<std::string> argv = {Sim("cloudctl"), "--port", std::to_string(control_)};
        if (!key.empty()) argv.insert(argv.end(), {"--sign-key", kKeys + key + ".der", "--signer", signer});
        argv.insert(argv.end(), {"core", method, body, target_});
        return RunTool(argv).text;
    }
    std::string target_;
};

TEST_F(OwnedUnitTest, RefusesUnsignedCommandsAndObeysOnlyTheOwnersSignature)
{
    Json discover(Core("Discover"));
    ASSERT_STREQ("verified", json_string_value(json_object_get(json_object_get(discover.data(), "ownership"), "state")))
        << Logs();

    EXPECT_EQ(-403, Json(Command("Write", R"({"name":"Unsigned"})")).code());
    EXPECT_EQ(-403, Json(Command("Read", "{}")).code());
    Json obeyed(Command("Write", R"({"name":"Signed by the owner"})", "owner", testkeys::kOwnerId));
    EXPECT_EQ(0, obeyed.code()) << Logs();

    struct Case {
        const char* what;
        const char* key;
        const char* signer;
    };
    const Case refused[] = {
        {"another key under the owner's id", "rogue", testkeys::kOwnerId},
        {"the owner's key under an id that owns nothing", "owner", testkeys::kOwner2Id},
        {"a key that owns nothing, under its own id", "owner2", testkeys::kOwner2Id},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(-403, Json(Command("Write", std::string(R"({"name":")") + c.what + "\"}", c.key, c.signer)).code());
    }
    Json read(Command("Read", "{}", "owner", testkeys::kOwnerId));
    EXPECT_EQ(0, read.code());
    EXPECT_STREQ("Signed by the owner", json_string_value(json_object_get(read.data(), "name"))) << Logs();
}

// The owner admits another key through the rights list: the unit checks that key's signatures
// with the master-signed certificate it holds for it, and the entry gives Access, not the
// owner's scope. (The unit fetches no certificate for a signer it holds none for.)
TEST_F(OwnedUnitTest, ARightsEntryAdmitsAKeyWhoseCertificateTheUnitHolds)
{
    ComPublicKey* cert = testkeys::Cert({"owner2", testkeys::kOwner2Id, "guest@example.test",
                                         OwnerTrustKeyType_Account, 0, "master", testkeys::kMasterId});
    testkeys::WriteFile(root_.file("etc/tulo/certs/") + testkeys::kOwner2Id + ".public", testkeys::ToBytes(cert));
    ComPublicKey_DisposePtr(&cert);
    const std::string rights = std::string(R"({"rights":")") + testkeys::kOwner2Id + R"(#L!!!!;"})";

    EXPECT_EQ(-403, Json(Command("SetRights", rights, "owner2", testkeys::kOwner2Id)).code());
    Json set(Command("SetRights", rights, "owner", testkeys::kOwnerId));
    ASSERT_EQ(0, set.code()) << Logs();
    EXPECT_EQ(0, json_integer_value(json_object_get(set.data(), "result")));

    EXPECT_EQ(0, Json(Command("Read", "{}", "owner2", testkeys::kOwner2Id)).code()) << Logs();
    EXPECT_EQ(0, Json(Command("Write", R"({"name":"Guest"})", "owner2", testkeys::kOwner2Id)).code());
    EXPECT_EQ(-403, Json(Command("GetRights", "{}", "owner2", testkeys::kOwner2Id)).code());
    EXPECT_EQ(-403, Json(Command("Read", "{}", "rogue", testkeys::kOwner2Id)).code());
    EXPECT_EQ(-403, Json(Command("Read", "{}")).code());
}

// What cloudctl writes, read back by the unit's own store: it outranks every record an earlier
// run left (here only a previous copy, sequence 3), and a file that is no owner certificate
// writes nothing.
TEST(CloudctlOwnTest, TheUnitAdoptsTheRecordAheadOfOlderOnes)
{
    TempRoot root;
    const std::string primary = Platform_Path("/etc/tulo/owner.trust");
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo")));
    ASSERT_EQ(0, OwnerTrust_Initialize());  // a fresh record, sequence 1
    ASSERT_EQ(0, OwnerTrust_Store_Reset());
    ASSERT_EQ(0, OwnerTrust_Store_Reset());
    OwnerTrust_Dispose();
    ASSERT_EQ(0, rename(primary.c_str(), (primary + ".bak").c_str()));

    struct Refused {
        const char* what;
        std::string file;
    };
    ASSERT_TRUE(WriteFileText(root.file("cut.cert"), ReadFileText(kKeys + "owner.cert").substr(0, 200)));
    const Refused refused[] = {
        {"a device key's record", kKeys + "server.public"},
        {"a record without key type", kKeys + "master.public"},
        {"a private key", kKeys + "owner.der"},
        {"a cut certificate", root.file("cut.cert")},
        {"no file", root.file("none.cert")},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        Output out = RunTool({Sim("cloudctl"), "own", root.path(), r.file});
        EXPECT_NE(0, out.status) << out.text;
        EXPECT_EQ("", ReadFileText(primary));
    }

    Output own = RunTool({Sim("cloudctl"), "own", root.path(), kKeys + "owner.cert"});
    ASSERT_EQ(0, own.status) << own.text;
    ASSERT_EQ(0, OwnerTrust_Initialize());
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    OwnerTrustOwnerInfo owner{};
    ASSERT_EQ(0, OwnerTrust_GetOwner(0, &owner));
    char id[uuid_TEXT_SIZE];
    uuid_ToString(owner.uuid, id);
    EXPECT_STREQ(testkeys::kOwnerId, id);
    EXPECT_EQ(2, owner.state);  // Verified
    EXPECT_STREQ("owner@example.test", owner.mail);
    OwnerTrust_Dispose();
}

}  // namespace
