// The controller program against the router and auth-server stand-ins on loopback: the auth
// session comes online only with a server key the test-only master signed, and mail reaches the
// server once it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_TestKeys.h"
#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace {

const std::string kKeys = std::string(TULO_SOURCE_DIR) + "/tests/fixtures/test-only-keys/";

std::string Control(uint16_t port, const std::string& line, int timeoutMs = 7000)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string l = line + "\n";
        send(fd, l.data(), l.size(), 0);
        char buf[4096];
        while (answer.find('\n') == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, size_t(n));
        }
    }
    close(fd);
    return answer.substr(0, answer.find('\n'));
}

class AuthStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPort(SOCK_STREAM);
        control_ = FreeLoopbackPort(SOCK_STREAM);
        ASSERT_TRUE(router_.Start({std::string(TULO_SIM_DIR) + "/router", "--port", std::to_string(port_),
                                   "--control", std::to_string(control_)},
                                  root_.file("router.log")) &&
                    WaitForTcpPort(control_, 5000));
        ASSERT_EQ(0, system(("mkdir -p " + root_.file("etc/tulo") + " && cp " + kKeys + "master.public " +
                             root_.file("etc/tulo/master.public"))
                                .c_str()));
    }
    void StartAuth(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {std::string(TULO_SIM_DIR) + "/auth", "--router-port", std::to_string(port_),
                                         "--key", kKeys + "server.der", "--log", root_.file("auth.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(auth_.Start(argv, root_.file("auth.out")));
    }
    void StartController()
    {
        setenv("TULO_ROOT", root_.path().c_str(), 1);
        setenv("TULO_IFACE", "lo", 1);
        ASSERT_TRUE(controller_.Start({TULO_PROGRAM_PATH, "rp-router=127.0.0.1", "rp-router-port=" + std::to_string(port_),
                                       "dns-server=127.0.0.1",
                                       "dns-port=" + std::to_string(FreeLoopbackPort(SOCK_DGRAM)),
                                       "ntp-server=127.0.0.1"},
                                      root_.file("controller.log")));
        unsetenv("TULO_ROOT");
        unsetenv("TULO_IFACE");
    }
    // The controller among the router's connections (the stand-in is one too).
    std::string Controller()
    {
        json_t* list = json_loads(Control(control_, "list").c_str(), 0, nullptr);
        std::string id = "*";
        json_t* c;
        size_t i;
        json_array_foreach(json_object_get(list, "controllers"), i, c)
        {
            const char* text = json_string_value(json_object_get(c, "id"));
            if (text && std::string(text) != CONFIG_SERVERID) id = text;
        }
        json_decref(list);
        return id;
    }
    std::string Core(const std::string& method)
    {
        return Control(control_, "request " + Controller() + " STRING(Core) - " + method + " {}");
    }
    // The controller's own report of its auth session ("Hardware" connection.cloud).
    bool CloudOnline()
    {
        std::string answer = Core("Hardware");
        json_t* j = json_loads(answer.c_str(), 0, nullptr);
        json_t* cloud = json_object_get(json_object_get(json_object_get(j, "data"), "connection"), "cloud");
        bool online = json_is_true(cloud);
        json_decref(j);
        return online;
    }
    std::string Logs()
    {
        return "router:\n" + ReadFileText(root_.file("router.log")) + "\nauth:\n" + ReadFileText(root_.file("auth.out")) +
               "\ncontroller:\n" + ReadFileText(root_.file("controller.log"));
    }
    std::string PinnedKey()
    {
        return ReadFileText(root_.file(std::string("etc/tulo/certs/") + CONFIG_SERVERID + ".public"));
    }

    TempRoot root_;
    uint16_t port_ = 0, control_ = 0;
    ChildProcess router_, auth_, controller_;
};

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
        std::vector<std::string> argv = {std::string(TULO_SIM_DIR) + "/auth", "--router-port", std::to_string(port_),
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
