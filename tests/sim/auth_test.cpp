// The controller program against the router and auth-server stand-ins on loopback: the auth
// session comes online only with a server key the test-only master signed, and mail reaches the
// server once it is.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "sim/StandIns.h"

namespace {

using namespace standins;

class AuthStandInTest : public AuthServerTest {};

TEST_F(AuthStandInTest, SessionComesOnlineWithTheMasterSignedServerKey)
{
    StartAuth({"--pubkey", kKeys + "server.public"});
    StartController();
    ASSERT_TRUE(WaitFor([&] { return CloudOnline(); }, 40000)) << Logs();
    EXPECT_EQ(ReadFileText(kKeys + "server.public"), PinnedKey());
}

TEST_F(AuthStandInTest, FaultyServersLeaveTheUnitOfflineAndUnpinned)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool answers;
    };
    const Case cases[] = {
        {"self-signed key", {"--pubkey", kKeys + "server-self-signed.public"}, true},
        {"key signed by another key", {"--pubkey", kKeys + "server-other-signer.public"}, true},
        {"key with another id", {"--pubkey", kKeys + "server-wrong-id.public"}, true},
        {"no key offered (code 1)", {"--pubkey", kKeys + "server.public", "--pubkey-code", "1"}, true},
        {"silence", {"--pubkey", kKeys + "server.public", "--silent"}, false},
    };
    StartController();
    int n = 0;
    for (const Case& c : cases) {
        auth_.Stop();
        std::string out = root_.file("auth-" + std::to_string(n++) + ".out");
        std::vector<std::string> argv = {Sim("auth"), "--router-port", std::to_string(port_),
                                         "--key", kKeys + "server.der"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(auth_.Start(argv, out));
        if (c.answers) {
            EXPECT_TRUE(WaitFor([&] { return ReadFileText(out).find("<- PubKey") != std::string::npos; }, 20000))
                << c.what << "\n" << Logs();
        }
        EXPECT_FALSE(WaitFor([&] { return CloudOnline(); }, 6000)) << c.what;
        EXPECT_EQ("", PinnedKey()) << c.what;
    }
}

TEST_F(AuthStandInTest, ADeclinedEncryptionIsAnsweredWithTheUnitsKey)
{
    StartAuth({"--pubkey", kKeys + "server.public", "--decline"});
    StartController();
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(root_.file("auth.log")).find("SetPublicKey") != std::string::npos; },
                        40000))
        << Logs();
    EXPECT_FALSE(CloudOnline());
}

TEST_F(AuthStandInTest, APendingOwnerIsPromotedByTheCertificateTheServerHolds)
{
    // The unit's trust record, written here: one Pending owner (the root is this test's folder).
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* pending = testkeys::Cert({"owner", testkeys::kOwnerId, "owner@example.test", OwnerTrustKeyType_Owner});
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(pending));
    ComPublicKey_DisposePtr(&pending);
    OwnerTrust_Dispose();
    ASSERT_EQ(0, system(("mkdir -p " + root_.file("served") + " && cp " + kKeys + "owner.cert " +
                         root_.file("served/") + testkeys::kOwnerId + ".public")
                            .c_str()));
    StartAuth({"--pubkey", kKeys + "server.public", "--keys", root_.file("served")});
    StartController();
    auto state = [&] {
        std::string answer = Core("Discover");
        json_t* j = json_loads(answer.c_str(), 0, nullptr);
        const char* s = json_string_value(json_object_get(json_object_get(json_object_get(j, "data"), "ownership"), "state"));
        std::string text = s ? s : "";
        json_decref(j);
        return text;
    };
    ASSERT_TRUE(WaitFor([&] { return state() == "pending"; }, 20000)) << Logs();
    // The first poll goes out 30 s after the session is online.
    ASSERT_TRUE(WaitFor([&] { return state() == "verified"; }, 90000)) << Logs();
    EXPECT_NE(std::string::npos, ReadFileText(root_.file("auth.out")).find("<- GetPublicKey"));
}

}  // namespace
