// Sharing an owned unit through the router stand-in, as the apps do it: the owner's app signs a
// grant (shareapp), the recipient enrolls its own key (shareapp) and signs a "Core" "Read"
// (cloudctl), which the unit obeys until the owner's signed revocation stops it.
#include <gtest/gtest.h>
#include <jansson.h>
#include <linux/capability.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "sim/StandIns.h"

namespace {

using namespace standins;

constexpr const char* kGrantId = "5a5a5a5a-0000-4000-8000-000000000001";
constexpr const char* kRecipientId = "7e577e57-0000-4000-8000-0000000000c1";  // recipient.der

class SharedUnitTest : public AuthServerTest {
protected:
    void SetUp() override
    {
        // The unit confirms its clock by the router's time (an enrollment needs it), and one
        // that is more than a second off sets the system clock: never this machine's. Without
        // the capability the drop fails, and the unit could not set the clock anyway.
        prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
        routerOptions_ = {"--utc"};
        AuthServerTest::SetUp();
        Output own = RunTool({Sim("cloudctl"), "own", root_.path(), kKeys + "owner.cert"});
        ASSERT_EQ(0, own.status) << own.text;
        StartController();
        auto state = [&] {
            Json d(Core("Discover"));
            const char* s = json_string_value(json_object_get(json_object_get(d.data(), "ownership"), "state"));
            return std::string(s ? s : "");
        };
        ASSERT_TRUE(WaitFor([&] { return state() == "verified"; }, 20000)) << Logs();
        target_ = Controller();
    }
    // shareapp's answer line: the session's result object under "data".
    int Share(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {Sim("shareapp"), "--port", std::to_string(control_), "--target", target_});
        Output out = RunTool(argv);
        Json j(out.text);
        EXPECT_EQ(0, j.code()) << out.text;
        json_t* result = json_object_get(j.data(), "result");
        EXPECT_TRUE(json_is_integer(result)) << out.text << Logs();
        return int(json_integer_value(result));
    }
    // The recipient's signed "Core" "Read": the handler's code.
    json_int_t RecipientReads()
    {
        return Json(RunTool({Sim("cloudctl"), "--port", std::to_string(control_), "--sign-key", kKeys + "recipient.der",
                             "--signer", kRecipientId, "core", "Read", "{}", target_})
                        .text)
            .code();
    }
    std::string target_;
};

TEST_F(SharedUnitTest, ARecipientIsObeyedFromItsEnrollmentUntilTheRevocation)
{
    const std::string owner = kKeys + "owner.der", recipient = kKeys + "recipient.der";
    EXPECT_EQ(-403, RecipientReads());
    ASSERT_EQ(0, Share({"grant", "--key", owner, "--device", target_, "--grant", kGrantId, "--recipient",
                        kRecipientId, "--mail", "friend@example.test"}));
    EXPECT_EQ(-403, RecipientReads()) << "named, but not enrolled";
    // Until the router's time has confirmed the unit's clock (its first answer to the unit does),
    // an enrollment is refused as out of its window.
    int enrolled = -18;
    ASSERT_TRUE(WaitFor(
        [&] {
            enrolled = Share({"enroll", "--key", recipient, "--recipient", kRecipientId});
            return enrolled != -18 && enrolled != -20;
        },
        60000));
    ASSERT_EQ(0, enrolled);
    EXPECT_EQ(0, RecipientReads()) << Logs();
    EXPECT_EQ(-4, Share({"revoke", "--key", recipient, "--device", target_, "--grant", kGrantId}))
        << "a recipient cannot revoke";
    ASSERT_EQ(0, Share({"revoke", "--key", owner, "--device", target_, "--grant", kGrantId}));
    EXPECT_EQ(-403, RecipientReads());
    EXPECT_EQ(-6, Share({"grant", "--key", owner, "--device", target_, "--grant", kGrantId, "--recipient",
                         kRecipientId, "--mail", "friend@example.test"}));
}

}  // namespace
