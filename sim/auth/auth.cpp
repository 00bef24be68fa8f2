// Auth-server stand-in: connects to the cloud router (stand-in) like a controller does, answers
// as the auth server's id on the auth network, runs the "Encrypt" exchange with its RSA key,
// serves "PubKey", "GetKey" and "GetPublicKey" from key files, takes "SetPublicKey", records
// "SendMail" and "SendNotification", and misbehaves on request. Written from the wire formats
// alone (link frames, network header, segmented transfer, RSA and AES protection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "../common/Aes.h"
#include "../common/Rsa.h"
#include "../common/Wire.h"

namespace {

using namespace wire;

const char* kHelp =
    "auth: a stand-in for the vUzu auth server, for development and tests on loopback.\n"
    "\n"
    "  auth --key DER --pubkey RECORD [--router-port N] [--host ADDR] [--id UUID] [--network UUID]\n"
    "       [--router-id UUID] [--keys DIR] [--log FILE] [--pubkey-code N] [--decline] [--silent]\n"
    "       [--oversize] [--getkey-code N] [--quiet]\n"
    "\n"
    "It connects to the router (default 127.0.0.1:8080) and keeps its route alive with \"CF\" to\n"
    "the router's id. Requests to --id (on --network, by default the cloud's central network) are\n"
    "answered:\n"
    "  \"PubKey\"        u8 1, i8 code (--pubkey-code, default 0), then the --pubkey record bytes\n"
    "                  (a record of the server's key as the cloud would sign it; pick a faulty\n"
    "                  record file to offer a key with another id, self-signed, or signed by\n"
    "                  another key)\n"
    "  \"Encrypt\"       decrypted with --key (PKCS #1 RSAPrivateKey DER); a keyed sub-session is\n"
    "                  made and its function answered; --decline answers 1 (the server does not\n"
    "                  know the unit's key)\n"
    "  \"GetKey\"        the record DIR/<uuid>.public, code --getkey-code (default 0; 1 when absent)\n"
    "  \"GetPublicKey\"  the same file, status 0, or 1 when absent; --oversize sends 1025 bytes\n"
    "  \"SetPublicKey\", \"SendMail\", \"SendNotification\": confirmed and written to --log as one\n"
    "                  JSON line each ({\"method\", \"to\"|\"target\", ...})\n"
    "--silent answers nothing at all. Requests on a keyed sub-session are answered encrypted, and\n"
    "every sub-session gets a \"CF\" every 2 s until the unit releases it (at most 64 are kept).\n"
    "Replies larger than a frame go as a segmented transfer.\n"
    "\n"
    "Not imitated: checking the signature on \"Encrypt\", mail delivery, flow-control frames.\n";

// ---- crypto --------------------------------------------------------------------------------
sim::Rsa g_Rsa;

void Random(uint8_t* out, size_t n) { g_Rsa.Random(out, n); }

// IV | AES-256-CBC with PKCS #7 padding, under a fresh IV.
Bytes AesProtect(const uint8_t key[32], const Bytes& plain)
{
    uint8_t iv[16];
    Random(iv, 16);
    return sim::AesProtect(key, iv, plain);
}

using sim::AesOpen;

// ---- the stand-in --------------------------------------------------------------------------
struct Server {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    Value ownId, network, routerId;
    std::string keysDir, logPath;
    Bytes pubKey;
    int pubKeyCode = 0, getKeyCode = 0;
    bool decline = false, silent = false, oversize = false;
    int fd = -1;
    Bytes in, out;
    Numbering numbering;
    struct SubSession {
        std::vector<uint8_t> key;  // AES-256
        Value peer, network;
        uint64_t created = 0;
    };
    std::map<Value, SubSession> subSessions;  // by function
    Transfers segments;  // requests too large for one frame, arriving in segments
};
Server g;

Value NextId() { return g.numbering.NextId(); }
Value Sequence() { return g.numbering.Sequence(); }
void SendFrame(uint8_t type, const Bytes& payload) { AppendFrame(g.out, type, payload); }

// A message as it is, or cut into a segmented transfer when it does not fit one frame.
void Send(const Message& m)
{
    Bytes whole = BuildMessage(m);
    if (whole.size() <= kMaxFramePayload) {
        SendFrame(F_DATA, whole);
        return;
    }
    for (const Message& s : Segments(m, g.numbering, 20000, 0)) SendFrame(F_DATA, BuildMessage(s));
}

// An answer on the sub-session the request came on is protected with its key.
void Answer(const Message& r, uint8_t type, const Bytes& body)
{
    Message a = AnswerTo(r, type, true);
    auto sub = g.subSessions.find(r.func);
    if ((r.cryptoBits & C_AES) && sub != g.subSessions.end()) {
        a.body = AesProtect(sub->second.key.data(), body);
        a.crypto = true;
        a.cryptoBits = C_AES;
    } else {
        a.body = body;
    }
    Send(a);
}

void Record(const std::string& line)
{
    Log("   %s", line.c_str());
    if (g.logPath.empty()) return;
    FILE* f = fopen(g.logPath.c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// NUL-terminated strings from p on.
std::vector<std::string> Strings(const Bytes& b, size_t p, size_t count)
{
    std::vector<std::string> out;
    while (out.size() < count && p < b.size()) {
        size_t end = p;
        while (end < b.size() && b[end]) end++;
        out.emplace_back(b.begin() + long(p), b.begin() + long(end));
        p = end + 1;
    }
    return out;
}

Bytes KeyFile(const Bytes& id)
{
    if (g.keysDir.empty() || id.size() != 16) return {};
    FILE* f = fopen((g.keysDir + "/" + UuidText(id) + ".public").c_str(), "rb");
    if (!f) return {};
    Bytes b(4096);
    size_t n = fread(b.data(), 1, b.size(), f);
    fclose(f);
    b.resize(n);
    return b;
}

void HandleEncrypt(const Message& m)
{
    Bytes body = m.body;
    if (m.cryptoBits & C_SIGNED) {  // signer uuid, u8 size (0 = 256), signature
        if (body.size() < 17) return;
        size_t n = body[16] ? body[16] : 256;
        if (body.size() < 17 + n) return;
        body.erase(body.begin(), body.begin() + long(17 + n));
    }
    if (g.decline) {
        Answer(m, M_ServiceResponse, {1});
        return;
    }
    Bytes plain;
    if (!(m.cryptoBits & C_RSA) || !g_Rsa.Decrypt(body, &plain) || plain.size() < 35 || plain[0] != 1 || plain[1] != 1 ||
        plain[2] != 32) {
        Log("!! Encrypt that does not decrypt");
        Answer(m, M_ServiceResponse, {uint8_t(-1)});
        return;
    }
    Value function;
    function.type = T_UUID;
    function.payload.resize(16);
    Random(function.payload.data(), 16);
    if (g.subSessions.size() >= 64) {  // the oldest goes
        auto oldest = g.subSessions.begin();
        for (auto it = g.subSessions.begin(); it != g.subSessions.end(); ++it)
            if (it->second.created < oldest->second.created) oldest = it;
        g.subSessions.erase(oldest);
    }
    Server::SubSession& sub = g.subSessions[function];
    sub.key.assign(plain.begin() + 3, plain.begin() + 35);
    sub.peer = m.src;
    sub.network = m.net;
    sub.created = NowMs();
    Bytes answer = {0};
    WriteValue(answer, function);
    Answer(m, M_ServiceResponse, answer);
    Log("   Encrypt from %s: sub-session %s", UuidText(m.src.payload).c_str(), UuidText(function.payload).c_str());
}

void HandleRequest(Message m)
{
    std::string method = m.method.type == T_STRING ? m.method.text() : "";
    if (m.cryptoBits & C_AES) {
        auto sub = g.subSessions.find(m.func);
        Bytes plain;
        if (sub == g.subSessions.end() || !AesOpen(sub->second.key.data(), m.body, &plain)) {
            Log("!! %s on an unknown or broken sub-session", method.c_str());
            return;
        }
        m.body = plain;
    }
    Log("<- %s from %s", method.c_str(), UuidText(m.src.payload).c_str());
    const Bytes& b = m.body;
    if (m.type == M_ServiceRequest && method == "PubKey") {
        Bytes a = {1, uint8_t(g.pubKeyCode)};
        if (g.pubKeyCode == 0) a.insert(a.end(), g.pubKey.begin(), g.pubKey.end());
        Answer(m, M_ServiceResponse, a);
    } else if (m.type == M_ServiceRequest && method == "Encrypt") {
        HandleEncrypt(m);
    } else if (m.type == M_ServiceRequest && method == "EncryptRelease" && b.size() > 1) {
        size_t p = 1;
        Value function;
        if (ReadValue(b, &p, &function)) g.subSessions.erase(function);
    } else if (m.type == M_Request && method == "GetKey" && b.size() >= 18) {
        Bytes id(b.begin() + 1, b.begin() + 17), key = KeyFile(id);
        Bytes a = {2, uint8_t(key.empty() ? 1 : g.getKeyCode)};
        if (!key.empty() && g.getKeyCode == 0) a.push_back(0), a.push_back(1), a.insert(a.end(), key.begin(), key.end());
        Answer(m, M_Response, a);
    } else if (m.type == M_Request && method == "GetPublicKey" && b.size() >= 17) {
        Bytes id(b.begin() + 1, b.begin() + 17), key = KeyFile(id);
        Bytes a = {1, uint8_t(key.empty() ? 1 : 0)};
        if (g.oversize) a.assign(2 + 1025, 0), a[0] = 1;
        else a.insert(a.end(), key.begin(), key.end());
        Answer(m, M_Response, a);
    } else if (m.type == M_Ack && method == "SetPublicKey") {
        Send(AnswerTo(m, M_ConfirmAck, true));
        Record("{\"method\":\"SetPublicKey\",\"from\":\"" + UuidText(m.src.payload) + "\",\"bytes\":" +
               std::to_string(b.size() ? b.size() - 1 : 0) + "}");
    } else if (m.type == M_Request && method == "SendMail") {
        std::vector<std::string> s = Strings(b, 1, 3);
        s.resize(3);
        Answer(m, M_Response, {1, 0});
        Record("{\"method\":\"SendMail\",\"to\":\"" + JsonEscape(s[0]) + "\",\"subject\":\"" + JsonEscape(s[1]) +
               "\",\"body\":\"" + JsonEscape(s[2]) + "\"}");
    } else if (m.type == M_Request && method == "SendNotification" && b.size() >= 17) {
        std::vector<std::string> s = Strings(b, 17, 2);
        s.resize(2);
        Answer(m, M_Response, {b[0], 0});
        Record("{\"method\":\"SendNotification\",\"version\":" + std::to_string(b[0]) + ",\"target\":\"" +
               UuidText(Bytes(b.begin() + 1, b.begin() + 17)) + "\",\"title\":\"" + JsonEscape(s[0]) +
               "\",\"text\":\"" + JsonEscape(s[1]) + "\"}");
    }
}

// The confirmed whole of a segmented transfer is handled like a request that came in one frame.
void HandleSegment(const Message& m)
{
    Message answer, whole;
    bool done = TakeSegment(g.segments, m, &answer, &whole);
    Send(answer);
    if (done) HandleRequest(whole);
}

void HandleMessage(const Message& m)
{
    if (!(m.dst == g.ownId) || g.silent) return;
    if (m.type == M_SegmentRequest) HandleSegment(m);
    else if (m.type == M_ServiceRequest || m.type == M_Request || m.type == M_Ack) HandleRequest(m);
}

// The keep-alive "CF" from the server's id.
void SendCF(const Value& network, const Value& dst, const Value& function)
{
    Message m;
    m.type = M_Service;
    m.id = NextId();
    m.seq = Sequence();
    m.net = network;
    m.src = g.ownId;
    m.dst = dst;
    m.func = function;
    m.method.type = T_STRING;
    m.method.payload = {'C', 'F'};
    SendFrame(F_DATA, BuildMessage(m));
}

// To the router's own id, so that the router learns the route to the server; and on every keyed
// sub-session, which the unit drops when it stays silent for 10 s.
void KeepAlive()
{
    SendCF(g.network, g.routerId, Value{});
    if (g.silent) return;
    for (auto& [function, sub] : g.subSessions) SendCF(sub.network, sub.peer, function);
}

Bytes ReadFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "auth: cannot read %s\n", path.c_str());
        exit(2);
    }
    Bytes b(8192);
    size_t n = fread(b.data(), 1, b.size(), f);
    fclose(f);
    b.resize(n);
    return b;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string id = "3a7f5c2e-91d4-4b8a-a6e3-5d0c8f1b2e47", network = "6c1d1f4e-2a57-4b8e-9d1c-0e5a7c3b9f21",
                routerId = "c10dc10d-0000-4000-8000-00000000c10d", keyPath, pubKeyPath;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "auth: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        } else if (a == "--router-port") g.port = uint16_t(atoi(next().c_str()));
        else if (a == "--host") g.host = next();
        else if (a == "--id") id = next();
        else if (a == "--network") network = next();
        else if (a == "--router-id") routerId = next();
        else if (a == "--key") keyPath = next();
        else if (a == "--pubkey") pubKeyPath = next();
        else if (a == "--keys") g.keysDir = next();
        else if (a == "--log") g.logPath = next();
        else if (a == "--pubkey-code") g.pubKeyCode = atoi(next().c_str());
        else if (a == "--getkey-code") g.getKeyCode = atoi(next().c_str());
        else if (a == "--decline") g.decline = true;
        else if (a == "--silent") g.silent = true;
        else if (a == "--oversize") g.oversize = true;
        else if (a == "--quiet") g_Quiet = true;
        else {
            fprintf(stderr, "auth: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (!ParseUuid(id, &g.ownId) || !ParseUuid(network, &g.network) || !ParseUuid(routerId, &g.routerId)) {
        fprintf(stderr, "auth: the ids must be uuid texts\n");
        return 2;
    }
    if (keyPath.empty() || pubKeyPath.empty()) {
        fprintf(stderr, "auth: --key and --pubkey are required (see --help)\n");
        return 2;
    }
    g.pubKey = ReadFile(pubKeyPath);
    if (g.pubKey.empty()) {
        fprintf(stderr, "auth: --pubkey %s is empty\n", pubKeyPath.c_str());
        return 2;
    }
    if (!g_Rsa.Load(keyPath)) {
        fprintf(stderr, "auth: --key %s %s\n", keyPath.c_str(), g_Rsa.Why());
        return 2;
    }
    uint64_t nextRoute = 0, nextKeepalive = 0, retryAt = 0;
    for (;;) {
        uint64_t now = NowMs();
        if (g.fd < 0 && now >= retryAt) {
            g.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(g.port);
            inet_pton(AF_INET, g.host.c_str(), &a.sin_addr);
            if (connect(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(g.fd);
                g.fd = -1;
                retryAt = now + 500;
            } else {
                int one = 1;
                setsockopt(g.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Log("auth: connected to %s:%u as %s", g.host.c_str(), unsigned(g.port), id.c_str());
                g.in.clear();
                g.out.clear();
                nextRoute = 0;
            }
        }
        if (g.fd < 0) {
            usleep(100000);
            continue;
        }
        if (now >= nextRoute) {
            KeepAlive();
            nextRoute = now + 2000;
        }
        if (now >= nextKeepalive) {
            SendFrame(F_KEEPALIVE, {});
            nextKeepalive = now + 1000;
        }
        pollfd p = {g.fd, short(POLLIN | (g.out.empty() ? 0 : POLLOUT)), 0};
        poll(&p, 1, 100);
        bool dead = false;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t buf[4096];
            ssize_t n = recv(g.fd, buf, sizeof buf, 0);
            if (n <= 0) dead = true;
            else {
                g.in.insert(g.in.end(), buf, buf + n);
                ReadFrames(g.in, HandleMessage);
            }
        }
        while (!dead && !g.out.empty()) {
            ssize_t n = send(g.fd, g.out.data(), g.out.size(), MSG_NOSIGNAL);
            if (n > 0) g.out.erase(g.out.begin(), g.out.begin() + n);
            else {
                dead = n < 0 && errno != EAGAIN && errno != EINTR;
                break;
            }
        }
        if (dead) {
            Log("auth: the router closed the connection");
            close(g.fd);
            g.fd = -1;
            retryAt = now + 500;
        }
    }
}
