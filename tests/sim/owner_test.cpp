// An owned controller through the router and auth-server stand-ins: its trust record is written
// by cloudctl from the test owner's certificate, as a person does it by hand; the unit refuses
// the cloud's unsigned commands and obeys those the owner signed with cloudctl, and only those.
#include <gtest/gtest.h>
#include <jansson.h>

#include <unistd.h>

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

// The auth server and the unit, whose trust record the test wrote; cloudctl as the cloud.
class OwnerCloudTest : public AuthServerTest {
protected:
    void StartUnit()
    {
        // The auth server holds the owner's certificate, as the cloud does once it issued it.
        ASSERT_EQ(0, system(("mkdir -p " + root_.file("served") + " && cp " + kKeys + "owner.cert " +
                             root_.file("served/") + testkeys::kOwnerId + ".public")
                                .c_str()));
        StartAuth({"--pubkey", kKeys + "server.public", "--keys", root_.file("served")});
        StartController();
        ASSERT_TRUE(WaitFor([&] { return CloudOnline(); }, 40000)) << Logs();
        target_ = Controller();
    }
    // cloudctl with these arguments, signed with a fixture key as signer when one is given. The
    // unit spends a bounded number of private-key operations a second: a keyed sub-session it
    // was too busy to open ("Encrypt" answered -5) is asked for again in the next second.
    Output Cloud(const std::vector<std::string>& args, const char* key = nullptr, const char* signer = nullptr)
    {
        std::vector<std::string> argv = {Sim("cloudctl"), "--port", std::to_string(control_)};
        if (key) argv.insert(argv.end(), {"--sign-key", kKeys + key + ".der", "--signer", signer});
        argv.insert(argv.end(), args.begin(), args.end());
        Output out = RunTool(argv);
        for (int i = 0; i < 5 && out.text.find("ERROR Encrypt answered fb") == 0; i++) {
            usleep(1000000);
            out = RunTool(argv);
        }
        return out;
    }
    std::string target_;
};

class OwnedUnitTest : public OwnerCloudTest {
protected:
    void SetUp() override
    {
        AuthServerTest::SetUp();
        Output own = RunTool({Sim("cloudctl"), "own", root_.path(), kKeys + "owner.cert"});
        ASSERT_EQ(0, own.status) << own.text;
        StartUnit();
    }
    // cloudctl's "core" command to the unit, signed with a fixture key as signer when given.
    std::string Command(const std::string& method, const std::string& body, const std::string& key = "",
                        const char* signer = nullptr)
    {
        return Cloud({"core", method, body, target_}, key.empty() ? nullptr : key.c_str(), signer).text;
    }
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

// Who may give which command, end to end: the unit in each ownership state, its trust record and
// rights list written by the test before it starts, and every command sent by the router stand-in
// over a keyed sub-session (the sessions answer nothing in the clear), signed by each party.
// The owner-only commands are the cloud's while the unit is unowned and a verified owner's once
// it has owners; the rest is the Access scope's.
enum class State { Unowned, Pending, Owned };

class OwnerCommandsTest : public OwnerCloudTest, public ::testing::WithParamInterface<State> {
protected:
    void SetUp() override
    {
        AuthServerTest::SetUp();
        ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
        ASSERT_EQ(0, OwnerTrust_Initialize());
        if (GetParam() == State::Owned) {
            ComPublicKey* owner = testkeys::FromBytes(testkeys::Fixture("owner.cert"));
            ASSERT_EQ(0, OwnerTrust_AddOwner(owner));
            ComPublicKey_DisposePtr(&owner);
        }
        if (GetParam() != State::Unowned) {
            ComPublicKey* pending = testkeys::Cert({"owner2", testkeys::kOwner2Id, "co@example.test", OwnerTrustKeyType_Owner});
            ASSERT_EQ(0, OwnerTrust_AddOwner(pending));
            ComPublicKey_DisposePtr(&pending);
        }
        ASSERT_EQ(0, OwnerTrust_Rights_SetString((std::string(testkeys::kRogueId) + "#L!!!!;").c_str()));
        OwnerTrust_Dispose();
        // The listed party's master-signed certificate, with which the unit checks its signatures.
        ComPublicKey* listed = testkeys::Cert({"rogue", testkeys::kRogueId, "guest@example.test",
                                               OwnerTrustKeyType_Account, 0, "master", testkeys::kMasterId});
        testkeys::WriteFile(root_.file("etc/tulo/certs/") + testkeys::kRogueId + ".public", testkeys::ToBytes(listed));
        ComPublicKey_DisposePtr(&listed);
        StartUnit();
    }
    // The reply's code of a request to the unit on a keyed sub-session ("Core" function, the
    // channel given), signed with a fixture key when one is given.
    json_int_t Ask(const std::string& channel, const std::string& method, const std::string& body,
                   const char* key = nullptr, const char* signer = nullptr)
    {
        Output out = Cloud({"raw", "srequest " + target_ + " STRING(Core) " + channel + " " + method + " " + body}, key,
                           signer);
        Json reply(out.text);
        EXPECT_TRUE(reply.v) << out.text;
        return reply.v ? reply.code() : -1000;
    }
};

TEST_P(OwnerCommandsTest, EachPartyMayGiveWhatItsScopeAllows)
{
    const State state = GetParam();
    const std::string unknown = R"({"id":"00000000-0000-4000-8000-0000000000ff"})";
    const std::string metrics = std::string("UUID(") + "d6e86843-9806-4f5d-8dca-a9db067be64d" + ")";
    const std::string reports = std::string("UUID(") + "ae9796d5-a4dd-40d0-aa40-31c2339b97f4" + ")";
    const std::string notes = std::string("UUID(") + "6eb71068-c92a-44ee-84c8-47803afdd9ab" + ")";
    // The definition services are off at first: an admitted party switches them on.
    const char* enableKey = state == State::Unowned ? nullptr : state == State::Pending ? "owner2" : "owner";
    const char* enableId = state == State::Unowned ? nullptr
                           : state == State::Pending ? testkeys::kOwner2Id
                                                     : testkeys::kOwnerId;
    for (const char* service : {"d6e86843-9806-4f5d-8dca-a9db067be64d", "ae9796d5-a4dd-40d0-aa40-31c2339b97f4",
                                "6eb71068-c92a-44ee-84c8-47803afdd9ab"}) {
        Output out = Cloud({"raw", "request " + target_ + " STRING(Core) STRING(Services) enable {\"id\":\"" + service + "\"}"},
                           enableKey, enableId);
        ASSERT_EQ(0, Json(out.text).code()) << out.text << Logs();
    }

    struct Command {
        const char* what;
        std::string channel, method, body;
        bool ownerOnly;
    };
    int n = 0;  // each allowed change of a target is a change again only with a new value
    auto next = [&] { return std::to_string(++n); };
    std::vector<Command> commands = {
        {"shell run", "STRING(BASH)", "run", R"({"cmd":"true"})", true},
        {"update start", "STRING(OTA)", "start", R"({"version":-1})", true},
        {"software target", "-", "Write", "", true},
        {"Modbus daemon", "UUID(a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17)", "write_config", "", true},
        {"alarm block", "STRING(ALARMS)", "block", unknown, false},
        {"alarm delete", "STRING(ALARMS)", "delete", unknown, false},
        {"metric create", metrics, "create", "{}", false},
        {"metric update", metrics, "update", unknown, false},
        {"metric delete", metrics, "delete", unknown, false},
        {"report create", reports, "create", "{}", false},
        {"report update", reports, "update", unknown, false},
        {"report delete", reports, "delete", unknown, false},
        {"notification create", notes, "create", "{}", false},
        {"notification update", notes, "update", unknown, false},
        {"notification delete", notes, "delete", unknown, false},
    };
    struct Signer {
        const char* who;
        const char* key;
        const char* id;
        bool access[3], owner[3];  // per state: Unowned, Pending, Owned
    };
    const Signer signers[] = {
        {"unsigned", nullptr, nullptr, {1, 0, 0}, {1, 0, 0}},
        {"the Verified owner", "owner", testkeys::kOwnerId, {1, 0, 1}, {1, 0, 1}},
        {"a Pending owner", "owner2", testkeys::kOwner2Id, {1, 1, 1}, {1, 0, 0}},
        {"a rights entry", "rogue", testkeys::kRogueId, {1, 1, 1}, {1, 0, 0}},
    };
    const int column = int(state);
    for (const Signer& s : signers)
        for (Command c : commands) {
            SCOPED_TRACE(std::string(c.what) + " by " + s.who);
            if (c.method == "Write") c.body = R"({"software":{"server":"http://127.0.0.1:9/)" + next() + "\"}}";
            if (c.method == "write_config") c.body = R"({"daemon_path":"/nonexistent/modbusd-)" + next() + "\"}";
            bool allowed = c.ownerOnly ? s.owner[column] : s.access[column];
            json_int_t code = Ask(c.channel, c.method, c.body, s.key, s.id);
            if (allowed) EXPECT_NE(-403, code);
            else EXPECT_EQ(-403, code);
        }
}

INSTANTIATE_TEST_SUITE_P(States, OwnerCommandsTest, ::testing::Values(State::Unowned, State::Pending, State::Owned),
                         [](const ::testing::TestParamInfo<State>& info) {
                             return info.param == State::Unowned ? "Unowned"
                                    : info.param == State::Pending ? "Pending"
                                                                   : "Owned";
                         });

}  // namespace
