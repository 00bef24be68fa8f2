// tests/sim/StandIns.h
// The controller program against the stand-ins on loopback: the router stand-in started per
// test, its control port (the test acts as the cloud there), the program in the test's root
// folder, and the stand-in tools run as a person would run them.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../sim/common/Control.h"
#include "Libs/Auth/Auth_Client.h"
#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace standins {

inline const std::string kKeys = std::string(TULO_SOURCE_DIR) + "/tests/fixtures/test-only-keys/";

inline std::string Sim(const char* name) { return std::string(TULO_SIM_DIR) + "/" + name; }

// One command line to the control port and its answer line ("" when none came).
inline std::string Control(uint16_t port, const std::string& line, int timeoutMs = 7000)
{
    std::string answer;
    wire::ControlExchange("127.0.0.1", port, line, &answer, timeoutMs);
    return answer;
}

// A program's standard output and exit status; the arguments are passed as they stand.
struct Output {
    std::string text;
    int status = -1;
};
inline Output RunTool(const std::vector<std::string>& argv)
{
    std::string command;
    for (const std::string& a : argv) {
        std::string quoted = "'";
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    Output out;
    FILE* p = popen((command + "2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    out.status = pclose(p);
    return out;
}

// A parsed answer, released with the holder.
struct Json {
    json_t* v = nullptr;
    explicit Json(const std::string& text) { v = json_loads(text.c_str(), 0, nullptr); }
    ~Json() { json_decref(v); }
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    const char* str(const char* key, const char* key2 = nullptr) const
    {
        json_t* x = json_object_get(v, key);
        if (key2) x = json_object_get(x, key2);
        return json_string_value(x);
    }
    json_int_t code() const { return json_integer_value(json_object_get(v, "code")); }
    json_t* data() const { return json_object_get(v, "data"); }
};

// The router stand-in on free loopback ports (its output in router.log) and one controller.
class StandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = FreeLoopbackPort(SOCK_STREAM);
        control_ = FreeLoopbackPort(SOCK_STREAM);
        ASSERT_TRUE(StartRouter());
    }
    bool StartRouter()
    {
        std::vector<std::string> argv = {Sim("router"), "--port", std::to_string(port_), "--control",
                                         std::to_string(control_)};
        argv.insert(argv.end(), routerOptions_.begin(), routerOptions_.end());
        return router_.Start(argv, root_.file("router.log")) && WaitForTcpPort(control_, 5000);
    }
    // The program with the test's folder as its root; the resolver and the time server point
    // at silent loopback ports, so nothing of the test leaves the machine.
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
    TempRoot root_;
    std::vector<std::string> routerOptions_;  // further switches of the router, set before SetUp
    uint16_t port_ = 0, control_ = 0;
    ChildProcess router_, controller_;
};

// The auth-server stand-in beside the router, with the test-only master key as the unit's trust
// anchor.
class AuthServerTest : public StandInTest {
protected:
    void SetUp() override
    {
        StandInTest::SetUp();
        ASSERT_EQ(0, system(("mkdir -p " + root_.file("etc/tulo") + " && cp " + kKeys + "master.public " +
                             root_.file("etc/tulo/master.public"))
                                .c_str()));
    }
    void StartAuth(const std::vector<std::string>& extra)
    {
        std::vector<std::string> argv = {Sim("auth"), "--router-port", std::to_string(port_),
                                         "--key", kKeys + "server.der", "--log", root_.file("auth.log")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(auth_.Start(argv, root_.file("auth.out")));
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

    ChildProcess auth_;
};

}  // namespace standins
