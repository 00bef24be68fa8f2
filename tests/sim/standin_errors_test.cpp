// What the stand-ins and the bundle script say when a person gives them something wrong: one
// line naming the fault on standard error, and a status other than 0.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "StandIns.h"
#include "support/TestSupport.h"

namespace {

using standins::Output;
using standins::RunTool;

struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* said;
};

TEST(StandInErrors, EachSaysWhatIsWrongInOneLineAndFails)
{
    TempRoot root;
    const std::string sims = TULO_SIM_DIR, source = TULO_SOURCE_DIR, here = root.path();
    ASSERT_EQ(0, RunTool({sims + "/gpio", "init", here}).status);
    const std::string owner = "7e577e57-0000-4000-8000-0000000000b1";
    const std::string keys = source + "/tests/fixtures/test-only-keys";
    const Case cases[] = {
        {"a press without GPIO lines", {sims + "/gpio", "press", here + "/nowhere", "1"}, "no button line"},
        {"a press count that is no number", {sims + "/gpio", "press", here, "x"}, "TIMES must be a whole number"},
        {"a look without GPIO lines", {sims + "/gpio", "show", here + "/nowhere"}, "no GPIO lines"},
        {"a board shown that does not run", {sims + "/board", "--root", here, "show"}, "no board running"},
        {"an image version that is no number", {sims + "/board", "image", "abc", here + "/x.qzf"}, "must be a whole number"},
        {"a signing key that is missing",
         {sims + "/cloudctl", "--port", "1", "--sign-key", here + "/missing.der", "--signer", owner, "core", "Read", "{}"},
         "cannot be read"},
        {"a signing key that is no key",
         {sims + "/cloudctl", "--port", "1", "--sign-key", source + "/README.md", "--signer", owner, "core", "Read", "{}"},
         "is not an RSA private key"},
        {"an auth server key that is missing",
         {sims + "/auth", "--key", here + "/missing.der", "--pubkey", keys + "/server.public"}, "cannot be read"},
        {"an auth server record that is missing",
         {sims + "/auth", "--key", keys + "/server.der", "--pubkey", here + "/missing"}, "cannot read"},
        {"a bundle asset that is missing",
         {"python3", source + "/scripts/make-test-bundle", here + "/x.bundle", "--uuid", "1", here + "/missing.logic"},
         "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Output r = RunTool(c.argv);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0) << r.text;
        EXPECT_NE(std::string::npos, r.text.find(c.said)) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("Traceback")) << r.text;
        size_t lines = 0;
        for (char ch : r.text) lines += ch == '\n';
        EXPECT_EQ(1u, lines) << r.text;
    }
}

}  // namespace
