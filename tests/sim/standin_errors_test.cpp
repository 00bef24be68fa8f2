// What the stand-ins and the bundle script say when a person gives them something wrong: one
// line naming the fault on standard error, and a status other than 0.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/TestSupport.h"

namespace {

struct Result {
    int status = -1;
    std::string output;  // standard output and standard error together
};

Result RunShell(const std::string& command)
{
    Result r;
    FILE* p = popen((command + " 2>&1 </dev/null").c_str(), "r");
    if (!p) return r;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct Case {
    const char* what;
    std::string command;
    const char* said;
};

TEST(StandInErrors, EachSaysWhatIsWrongInOneLineAndFails)
{
    TempRoot root;
    const std::string sims = TULO_SIM_DIR, source = TULO_SOURCE_DIR, here = root.path();
    ASSERT_EQ(0, RunShell(sims + "/gpio init " + here).status);
    const std::string owner = "7e577e57-0000-4000-8000-0000000000b1";
    const Case cases[] = {
        {"a press without GPIO lines", sims + "/gpio press " + here + "/nowhere 1", "no button line"},
        {"a press count that is no number", sims + "/gpio press " + here + " x", "TIMES must be a whole number"},
        {"a look without GPIO lines", sims + "/gpio show " + here + "/nowhere", "no GPIO lines"},
        {"a board shown that does not run", sims + "/board --root " + here + " show", "no board running"},
        {"an image version that is no number", sims + "/board image abc " + here + "/x.qzf", "must be a whole number"},
        {"a signing key that is missing",
         sims + "/cloudctl --port 1 --sign-key " + here + "/missing.der --signer " + owner + " core Read '{}'",
         "cannot be read"},
        {"a signing key that is no key",
         sims + "/cloudctl --port 1 --sign-key " + source + "/README.md --signer " + owner + " core Read '{}'",
         "is not an RSA private key"},
        {"an auth server key that is missing",
         sims + "/auth --key " + here + "/missing.der --pubkey " + source + "/tests/fixtures/test-only-keys/server.public",
         "cannot be read"},
        {"an auth server record that is missing",
         sims + "/auth --key " + source + "/tests/fixtures/test-only-keys/server.der --pubkey " + here + "/missing",
         "cannot read"},
        {"a bundle asset that is missing",
         "python3 " + source + "/scripts/make-test-bundle " + here + "/x.bundle --uuid 1 " + here + "/missing.logic",
         "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = RunShell(c.command);
        EXPECT_NE(0, r.status) << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
        EXPECT_EQ(std::string::npos, r.output.find("Traceback")) << r.output;
        size_t lines = 0;
        for (char ch : r.output) lines += ch == '\n';
        EXPECT_EQ(1u, lines) << r.output;
    }
}

}  // namespace
