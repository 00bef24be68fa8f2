// tests/Libs/Shelly/ShellyStandIns.h
// The Shelly device stand-ins (sim/shelly/shelly.py) inside the test's own network namespace:
// device addresses added to tulo0 (10.77.0.0/24), one stand-in process serving the given
// devices on port 80 there (and announcing those with mdns=1), and plain blocking requests to
// their control paths, with which a test reads and flips a device's state.
#pragma once
#include <arpa/inet.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/NetNamespace.h"
#include "support/Network.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace shellysim {

inline std::string Script() { return std::string(TULO_SOURCE_DIR) + "/sim/shelly/shelly.py"; }

// The system's interpreter, which has the Debian packages (python3-zeroconf), before any other.
inline std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// True when the interpreter can import the zeroconf library (for devices announced by mDNS).
inline bool HaveZeroconf() { return system((Python() + " -c 'import zeroconf' >/dev/null 2>&1").c_str()) == 0; }

// "10.77.0.N": an address of the test's network.
inline std::string Address(int host) { return "10.77.0." + std::to_string(host); }

// True when this process can bind the address: it is one of this machine's already.
inline bool Bindable(const std::string& address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bool ok = inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 && bind(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// Adds address/24 to tulo0 unless it is one of this machine's already; true when it is there.
inline bool AddAddress(const std::string& address)
{
    return Bindable(address) || RunIp({"addr", "add", address + "/24", "dev", "tulo0"});
}

struct Answer {
    int status = -1;  // -1: no connection or no answer within the time
    std::string body;
};

// One GET over a fresh connection, the way the stand-in's control paths are read.
inline Answer Get(const std::string& address, const std::string& path, uint16_t port = 80, int timeoutMs = 3000)
{
    Answer a;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return a;
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
    std::string reply;
    if (connect(fd, (sockaddr*)&to, sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    }
    close(fd);
    size_t head = reply.find("\r\n\r\n");
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || head == std::string::npos) return a;
    a.status = atoi(reply.c_str() + 9);
    a.body = reply.substr(head + 4);
    return a;
}

// What a device's control path reports.
struct Request {
    std::string path, auth;  // auth: none, basic, digest-md5, digest-sha256, or - for a reset
    int status;              // 0 for a reset
    std::string authorization;  // the request's Authorization header, "" when it had none
};
struct State {
    bool ok = false;
    std::string mac;
    std::vector<bool> outputs;
    std::vector<Request> requests;
};

inline State ReadState(const std::string& address, const std::string& path = "/sim/state")
{
    State s;
    Answer a = Get(address, path);
    json_t* j = a.status == 200 ? json_loads(a.body.c_str(), 0, nullptr) : nullptr;
    if (!j) return s;
    s.ok = true;
    const char* mac = json_string_value(json_object_get(j, "mac"));
    s.mac = mac ? mac : "";
    size_t i;
    json_t* v;
    json_array_foreach(json_object_get(j, "outputs"), i, v) s.outputs.push_back(json_is_true(v));
    json_array_foreach(json_object_get(j, "requests"), i, v)
    {
        const char* p = json_string_value(json_object_get(v, "path"));
        const char* how = json_string_value(json_object_get(v, "auth"));
        const char* header = json_string_value(json_object_get(v, "authorization"));
        s.requests.push_back({p ? p : "", how ? how : "", int(json_integer_value(json_object_get(v, "status"))),
                              header ? header : ""});
    }
    json_decref(j);
    return s;
}

// Flips channel id of the device as a person at its wall switch would.
inline bool SetOutput(const std::string& address, int id, bool on)
{
    return ReadState(address, "/sim/set?id=" + std::to_string(id) + "&on=" + (on ? "1" : "0")).ok;
}
// Changes settings at run time: "delay=500", "reset=2", "mac=...", "auth=basic&password=x".
inline bool Configure(const std::string& address, const std::string& query)
{
    return ReadState(address, "/sim/config?" + query).ok;
}
inline bool ClearRequests(const std::string& address) { return ReadState(address, "/sim/clear").ok; }

// The requests whose path starts with prefix.
inline int CountRequests(const State& s, const std::string& prefix)
{
    int n = 0;
    for (const Request& r : s.requests) n += r.path.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// One stand-in process with its devices, each given as the KEY=VALUE,... text of --device; the
// addresses are added to tulo0 first. Its output goes to logPath.
class StandIns {
public:
    bool Start(const std::vector<std::string>& devices, const std::string& logPath, const std::string& mdnsInterface = "")
    {
        log_ = logPath;
        std::vector<std::string> argv = {Python(), Script(), "serve"};
        for (const std::string& d : devices) {
            size_t at = d.find("address=");
            if (at == std::string::npos) return false;
            std::string address = d.substr(at + 8, d.find(',', at) - at - 8);
            if (!AddAddress(address)) return false;
            argv.push_back("--device");
            argv.push_back(d);
        }
        if (!mdnsInterface.empty()) {
            argv.push_back("--mdns-interface");
            argv.push_back(mdnsInterface);
        }
        if (!process_.Start(argv, logPath)) return false;
        return WaitFor([&] { return ReadFileText(log_).find("shelly: ready") != std::string::npos || !Alive(); }, 15000) &&
               Alive();
    }
    void Stop() { process_.Stop(); }
    bool Running() const { return process_.Running(); }
    std::string Log() const { return ReadFileText(log_); }

private:
    bool Alive() const { return process_.Running() && ProcessAlive(process_.pid()); }
    ChildProcess process_;
    std::string log_;
};

}  // namespace shellysim
