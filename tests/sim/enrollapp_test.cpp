// The enrollment of a unit as a person does it on a development machine: the controller program
// with the router, auth-server and GPIO stand-ins, a press of the button, the code read from the
// controller's console, and the app stand-in claiming the unit with it. The self-signed owner
// lands Pending, the auth server's master-signed certificate makes the unit Owned, and from then
// on an unsigned "Core" "Write" is refused.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace {

const std::string kKeys = std::string(TULO_SOURCE_DIR) + "/tests/fixtures/test-only-keys/";

// A program's whole output and its exit status.
std::string Shell(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int s = pclose(p);
    if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

class EnrollEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPort(SOCK_STREAM);
        control_ = FreeLoopbackPort(SOCK_STREAM);
        ASSERT_TRUE(router_.Start({std::string(TULO_SIM_DIR) + "/router", "--port", std::to_string(port_), "--control",
                                   std::to_string(control_)},
                                  root_.file("router.log")) &&
                    WaitForTcpPort(control_, 5000));
        // The test master as trust anchor; the auth server holds the owner's master-signed record.
        ASSERT_EQ(0, system(("mkdir -p " + root_.file("etc/tulo") + " " + root_.file("served") + " && cp " + kKeys +
                             "master.public " + root_.file("etc/tulo/") + " && cp " + kKeys + "owner.cert " +
                             root_.file("served/") + testkeys::kOwnerId + ".public")
                                .c_str()));
        ASSERT_TRUE(auth_.Start({std::string(TULO_SIM_DIR) + "/auth", "--router-port", std::to_string(port_), "--key",
                                 kKeys + "server.der", "--pubkey", kKeys + "server.public", "--keys", root_.file("served")},
                                root_.file("auth.out")));
        ASSERT_EQ("", Shell(std::string(TULO_SIM_DIR) + "/gpio init " + root_.path()));
        setenv("TULO_ROOT", root_.path().c_str(), 1);
        setenv("TULO_IFACE", "lo", 1);
        ASSERT_TRUE(controller_.Start({TULO_PROGRAM_PATH, "rp-router=127.0.0.1", "rp-router-port=" + std::to_string(port_),
                                       "dns-server=127.0.0.1", "dns-port=" + std::to_string(FreeLoopbackPort(SOCK_DGRAM)),
                                       "ntp-server=127.0.0.1"},
                                      root_.file("controller.log")));
        unsetenv("TULO_ROOT");
        unsetenv("TULO_IFACE");
    }
    std::string Cloud(const std::string& args)
    {
        return Shell(std::string(TULO_SIM_DIR) + "/cloudctl --port " + std::to_string(control_) + " " + args);
    }
    // A "Core" request to the unit (by its id: the app and the auth server are connections too).
    json_t* Core(const std::string& method, const std::string& body)
    {
        std::string answer = Cloud("raw 'request " + unit_ + " STRING(Core) - " + method + " " + body + "'");
        return json_loads(answer.c_str(), 0, nullptr);
    }
    // Asked at most twice a second: a flood of requests would fill the unit's send queue, which
    // its exchanges with the auth server need too.
    std::string State()
    {
        usleep(500000);
        json_t* j = Core("Discover", "{}");
        const char* s =
            json_string_value(json_object_get(json_object_get(json_object_get(j, "data"), "ownership"), "state"));
        std::string text = s ? s : "";
        json_decref(j);
        return text;
    }
    std::string Logs()
    {
        return "router:\n" + ReadFileText(root_.file("router.log")) + "\nauth:\n" + ReadFileText(root_.file("auth.out")) +
               "\ncontroller:\n" + ReadFileText(root_.file("controller.log")) + "\nlog file:\n" +
               ReadFileText(root_.file("N_cur.log"));
    }

    // The unit's id from the router's list (the auth server is a connection too), once it is on.
    bool FindUnit()
    {
        return WaitFor(
            [&] {
                json_t* list = json_loads(Cloud("list").c_str(), 0, nullptr);
                json_t* c;
                size_t i;
                json_array_foreach(json_object_get(list, "controllers"), i, c)
                {
                    const char* id = json_string_value(json_object_get(c, "id"));
                    if (id && std::string(id) != CONFIG_SERVERID && json_integer_value(json_object_get(c, "heartbeats")) > 0)
                        unit_ = id;
                }
                json_decref(list);
                return !unit_.empty();
            },
            60000);
    }
    // One press opens the window; the code appears on the console standing in for the display.
    std::string ShownCode()
    {
        EXPECT_EQ("pressed 1 time(s)\n", Shell(std::string(TULO_SIM_DIR) + "/gpio press " + root_.path() + " 1"));
        std::smatch found;
        std::string console;
        std::regex shown("SETUP CODE ([0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})");
        if (!WaitFor(
                [&] {
                    console = ReadFileText(root_.file("controller.log"));
                    return std::regex_search(console, found, shown);
                },
                30000))
            return "";
        return found[1];
    }
    std::string Enroll(const std::string& code, const std::string& key, int timeout, int* status,
                       const std::string& more = "")
    {
        return Shell("python3 " + std::string(TULO_SOURCE_DIR) + "/sim/enrollapp/enrollapp.py --port " +
                         std::to_string(port_) + " --timeout " + std::to_string(timeout) + " --code " + code +
                         " --key " + kKeys + key + " " + more,
                     status);
    }

    TempRoot root_;
    ProcessReaper reaper_;
    uint16_t port_ = 0, control_ = 0;
    ChildProcess router_, auth_, controller_;
    std::string unit_;
};

TEST_F(EnrollEndToEnd, ButtonCodeAndAppMakeTheUnitOwned)
{
    ASSERT_TRUE(FindUnit()) << Logs();
    ASSERT_EQ("unowned", State()) << Logs();
    std::string code = ShownCode();
    ASSERT_NE("", code) << Logs();
    EXPECT_EQ(std::string::npos, ReadFileText(root_.file("N_cur.log")).find(code)) << "the code is in no log file";

    int status = -1;
    std::string app = Enroll(code, "owner-unsigned.public", 30, &status, "--info");
    EXPECT_EQ(0, status) << app << Logs();
    EXPECT_NE(std::string::npos, app.find("OtClaimAck status 0, owner " + std::string(testkeys::kOwnerId))) << app;
    EXPECT_NE(std::string::npos, app.find("state 1")) << "Pending after the claim\n" << app;

    // A wrong code is refused without a PAKE success (the window is still open: multi-owner).
    std::string wrong = code;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    std::string refused = Enroll(wrong, "owner-unsigned.public", 3, &status);
    EXPECT_NE(0, status) << refused;

    ASSERT_TRUE(WaitFor([&] { return State() == "verified"; }, 180000))
        << Cloud("raw 'request " + unit_ + " STRING(Core) - Discover {}'") << Logs();
    json_t* write = Core("Write", "{\"name\":\"Boiler room\"}");
    EXPECT_EQ(-403, json_integer_value(json_object_get(write, "code"))) << Logs();
    json_decref(write);
}

// The owner's master-signed certificate does not fit one frame: the app sends its claim as a
// segmented transfer, and the unit, which checks the certificate against its master key, is
// Owned at once, before any key sync with the auth server.
TEST_F(EnrollEndToEnd, AMasterSignedKeyMakesTheUnitOwnedAtOnce)
{
    ASSERT_TRUE(FindUnit()) << Logs();
    ASSERT_EQ("unowned", State()) << Logs();
    std::string code = ShownCode();
    ASSERT_NE("", code) << Logs();
    int status = -1;
    std::string app = Enroll(code, "owner.cert", 30, &status, "--info");
    EXPECT_EQ(0, status) << app << Logs();
    EXPECT_NE(std::string::npos, app.find("OtClaim of ")) << "sent in segments\n" << app;
    EXPECT_NE(std::string::npos, app.find("OtClaimAck status 0, owner " + std::string(testkeys::kOwnerId))) << app;
    EXPECT_NE(std::string::npos, app.find("state 2")) << "Owned after the claim\n" << app;
    json_t* write = Core("Write", "{\"name\":\"Boiler room\"}");
    EXPECT_EQ(-403, json_integer_value(json_object_get(write, "code"))) << Logs();
    json_decref(write);
    EXPECT_EQ("verified", State());
}

}  // namespace
