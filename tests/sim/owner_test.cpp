// An owned controller through the router and auth-server stand-ins: its trust record is written
// by cloudctl from the test owner's certificate, as a person does it by hand; the unit refuses
// the cloud's unsigned commands and obeys those the owner signed with cloudctl, and only those.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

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

}  // namespace
