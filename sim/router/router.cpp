// Cloud-router stand-in: accepts controllers over TCP on loopback, speaks the vUzu link frame and
// network header to them, routes messages between them by destination, plays the central server
// (answers "Heartbeat", takes "Data"), and lets a test or a person act as the cloud through a
// line-based control port. Written from the wire formats alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/Aes.h"
#include "../common/Rsa.h"
#include "../common/Wire.h"

namespace {

using namespace wire;

const char* kHelp =
    "router: a stand-in for the vUzu cloud router, for development and tests on loopback.\n"
    "\n"
    "  router [--port N] [--control N] [--bind ADDR] [--central-network UUID] [--central-id UUID]\n"
    "         [--id UUID] [--utc] [--quiet]\n"
    "\n"
    "Controllers connect to --port (default 8080) and speak link frames (data and keepalive) with\n"
    "the network header. The router forwards a message to the connection that last sent from its\n"
    "destination id, and a message without destination to every other connection of the same\n"
    "network (every other connection while none is on it: a unit joins its temporary enrollment\n"
    "network without sending on it). A connection's network is the one its central data\n"
    "(\"Data\") announced, and before that the first network it sent on; the other networks a\n"
    "unit's clients use (the file transfer's) do not change it. Messages to the central server id\n"
    "on the central network are answered here:\n"
    "\"Heartbeat\" gets u8 1, u8 0, u8 data-wanted (1 until a \"Data\" with the heartbeat's MD5\n"
    "arrived), \"Data\" is confirmed and kept. Answers are confirmed as the transport expects. With\n"
    "--utc each message to the central server is followed by the \"UTC\" broadcast of the machine's\n"
    "time, which confirms the unit's clock (a unit more than a second off sets the system clock).\n"
    "\n"
    "Control port (--control, default port + 1), one command per line, one answer line each:\n"
    "  list                                   {\"controllers\":[{\"id\",\"network\",\"heartbeats\",\"data\"}]}\n"
    "  request TARGET FUNCTION CHANNEL METHOD JSON\n"
    "                                         sends a Request from --id to TARGET (a device uuid, or *\n"
    "                                         for the first unit that connected: the first connection\n"
    "                                         that reports to the central server) on its network;\n"
    "                                         FUNCTION and CHANNEL in text form (STRING(Core), UUID(..),\n"
    "                                         UI8(0), or - for none); answers the reply's JSON body\n"
    "  signed TARGET FUNCTION CHANNEL METHOD HEX\n"
    "                                         the same with a body made by the caller (a signer uuid,\n"
    "                                         size byte and signature in front of the JSON body, as\n"
    "                                         cloudctl --sign-key makes it) and the signed flag set\n"
    "  srequest TARGET FUNCTION CHANNEL METHOD JSON\n"
    "                                         a request on a keyed sub-session: the unit's \"PubKey\",\n"
    "                                         an RSA-encrypted \"Encrypt\" with a fresh AES key, the\n"
    "                                         request AES-protected on the function the unit names,\n"
    "                                         its reply opened; then \"EncryptRelease\"\n"
    "  ssigned TARGET FUNCTION CHANNEL METHOD HEX\n"
    "                                         srequest with the caller's signed body (as for signed),\n"
    "                                         protected and flagged signed: sealed and owner-signed\n"
    "  service TARGET METHOD                  a ServiceRequest without function; answers HEX <body>\n"
    "  quit                                   ends the router\n"
    "Errors answer \"ERROR <reason>\"; a request unanswered for 5 s answers \"ERROR timeout\".\n"
    "\n"
    "Replies too large for one frame arrive in segments and are reassembled for the control port;\n"
    "requests too large for one frame go out as a segmented transfer (request, data, confirm).\n"
    "\n"
    "Not imitated: TLS, authentication of controllers, signing (a signed request is carried as the\n"
    "caller made it), flow control frames (ignored).\n";

std::string ValueText(const Value& v)
{
    switch (v.type) {
    case T_NONE: return "NONE()";
    case T_STRING: return "STRING(" + std::string(v.payload.begin(), v.payload.end()) + ")";
    case T_UUID: return "UUID(" + UuidText(v.payload) + ")";
    default: return "T" + std::to_string(v.type) + "(" + Hex(v.payload) + ")";
    }
}

// "-", "NONE()", "STRING(x)", "UUID(x)", "UI8(n)", "UI16(n)".
bool ParseValueText(const std::string& t, Value* v)
{
    *v = Value{};
    if (t == "-" || t == "NONE()") return true;
    size_t open = t.find('(');
    if (open == std::string::npos || t.back() != ')') return false;
    std::string name = t.substr(0, open), inner = t.substr(open + 1, t.size() - open - 2);
    if (name == "STRING") {
        v->type = T_STRING;
        v->payload.assign(inner.begin(), inner.end());
        return inner.size() <= 127;
    }
    if (name == "UUID") {
        v->type = T_UUID;
        return ParseUuid(inner, v);
    }
    if (name == "UI8" || name == "UI16") {
        unsigned long n = strtoul(inner.c_str(), nullptr, 10);
        v->type = name == "UI8" ? T_UI8 : T_UI16;
        if (v->type == T_UI8) v->payload = {uint8_t(n)};
        else v->payload = {uint8_t(n >> 8), uint8_t(n)};
        return true;
    }
    return false;
}

const char* TypeName(uint8_t t)
{
    static const char* names[] = {"NONE",   "Service", "ServiceRequest", "ServiceResponse", "ConfirmServiceResponse",
                                  "UnAck",  "Ack",     "ConfirmAck",     "Request",         "Response",
                                  "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse"};
    return t < 14 ? names[t] : "?";
}

// The JSON text of a JSON body: plain text with its NUL, or u8 0, u32 length and a zlib stream.
// ---- connections ---------------------------------------------------------------------------
struct Connection {
    int fd = -1;
    bool control = false;
    Bytes in, out;
    std::string lineIn;
    uint64_t nextKeepalive = 0;
    // Controllers: ids seen as source, their network, central bookkeeping.
    std::vector<Value> ids;
    Value network;           // the one the central data announced, else the first one used
    bool announced = false;  // network comes from the central data
    unsigned heartbeats = 0;
    Bytes dataMD5;
    std::string data;
    uint64_t connectedAt = 0;
    uint64_t order = 0;  // accepted as the order-th connection
};

// A request on a keyed sub-session, in its steps: the unit's public key, "Encrypt", the request.
struct Sealed {
    enum Step { PubKey, Encrypt, Request } step = PubKey;
    Value dst, func, chan, sub;
    std::string method;
    Bytes body;             // the plain body: a JSON body, or the caller's signed one
    bool ownerSigned = false;
    uint8_t key[32] = {}, nonce[16] = {};
};

struct Pending {
    int controlFd;
    uint64_t deadline;
    bool service;
    std::shared_ptr<Sealed> sealed;  // srequest
};

struct Router {
    uint16_t port = 8080, controlPort = 0;
    std::string bind = "127.0.0.1";
    Value centralNetwork, centralId, ownId;
    int listener = -1, controlListener = -1;
    std::map<int, std::unique_ptr<Connection>> conns;
    std::map<Value, int> routes;    // device id -> connection fd
    std::map<uint16_t, Pending> pending;  // message id of a control request -> waiting client
    Transfers segments;  // replies too large for one frame, arriving in segments
    Numbering numbering;
    uint64_t accepted = 0;
    bool quit = false;
};

Router g;
sim::Rsa g_Random;  // no key: the random source of the keys and IVs of sub-sessions

int Listen(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, g.bind.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        fprintf(stderr, "router: cannot listen on %s:%u: %s\n", g.bind.c_str(), unsigned(port), strerror(errno));
        exit(1);
    }
    return fd;
}

void SendFrame(Connection* c, uint8_t type, const Bytes& payload)
{
    AppendFrame(c->out, type, payload);
    c->nextKeepalive = NowMs() + 1000;
}

// A message of the router's own that does not fit one frame goes as a segmented transfer; the
// unit's answers to the segments need no reply (a refused transfer ends in the request's timeout).
void SendMessage(Connection* c, const Message& m)
{
    Bytes payload = BuildMessage(m, 1);
    if (payload.size() <= kMaxFramePayload) {
        SendFrame(c, F_DATA, payload);
        return;
    }
    if (!m.dst.present()) {
        Log("!! message of %zu bytes without destination does not fit a frame; dropped", payload.size());
        return;
    }
    std::vector<Message> segments = Segments(m, g.numbering, 12000, 1);
    Log("-> %zu bytes in %zu segments", m.body.size(), segments.size());
    for (const Message& segment : segments) SendFrame(c, F_DATA, BuildMessage(segment, 1));
}

void ControlReply(int fd, const std::string& line)
{
    auto it = g.conns.find(fd);
    if (it == g.conns.end()) return;
    std::string l = line + "\n";
    it->second->out.insert(it->second->out.end(), l.begin(), l.end());
}

bool g_SendTime = false;  // --utc

// The cloud's time, as the "UTC" broadcast (kind 2, u64 ms since 1970) a unit takes from its
// router alone: without it a unit with no time server never confirms its clock.
void SendTime(Connection* c)
{
    if (!g_SendTime) return;
    Message utc;
    utc.type = M_Service;
    utc.method = StringValue("UTC");
    uint64_t wall = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    utc.body = {2};
    for (int i = 7; i >= 0; i--) utc.body.push_back(uint8_t(wall >> (8 * i)));
    SendMessage(c, utc);
}

// The "network" of the central data's JSON text: "UUID(...)".
bool AnnouncedNetwork(const std::string& json, Value* network)
{
    size_t key = json.find("\"network\"");
    if (key == std::string::npos) return false;
    size_t open = json.find_first_not_of(" :\"", key + 9);
    size_t close = open == std::string::npos ? open : json.find(')', open);
    return close != std::string::npos && ParseValueText(json.substr(open, close + 1 - open), network) &&
           network->type == T_UUID;
}

void HandleCentral(Connection* c, const Message& m)
{
    SendTime(c);
    std::string method(m.method.payload.begin(), m.method.payload.end());
    if (m.type == M_Request && method == "Heartbeat") {
        c->heartbeats++;
        Bytes md5 = m.body.size() >= 17 ? Bytes(m.body.begin() + 1, m.body.begin() + 17) : Bytes{};
        uint8_t wanted = (c->data.empty() || md5 != c->dataMD5) ? 1 : 0;
        Message a = AnswerTo(m, M_Response, true);
        a.body = {1, 0, wanted};
        SendMessage(c, a);
        Log("   Heartbeat #%u from %s, data %s", c->heartbeats, ValueText(m.src).c_str(), wanted ? "wanted" : "current");
    } else if (m.type == M_Ack && method == "Data") {
        if (m.body.size() >= 18 && m.body[0] == 1) {
            c->dataMD5.assign(m.body.begin() + 1, m.body.begin() + 17);
            size_t end = 17;
            while (end < m.body.size() && m.body[end]) end++;
            c->data.assign(m.body.begin() + 17, m.body.begin() + long(end));
            Log("   Data from %s: %s", ValueText(m.src).c_str(), c->data.c_str());
            Value network;
            if (AnnouncedNetwork(c->data, &network)) {
                if (!(network == c->network)) Log("   network of %s: %s", ValueText(m.src).c_str(), ValueText(network).c_str());
                c->network = network;
                c->announced = true;
            }
        }
        SendMessage(c, AnswerTo(m, M_ConfirmAck, false));
    }
}

// Addresses m from the router's id to the unit behind c with the next message id; that id.
uint16_t Stamp(Connection* c, Message* m)
{
    m->proto = 1;
    uint16_t id = g.numbering.nextId;
    m->id = g.numbering.NextId();
    m->seq = g.numbering.Sequence();
    m->net = c->network;
    m->src = g.ownId;
    return id;
}

// A request from the router's id to the unit behind c, its answer awaited for the control client fd.
void SendRequest(Connection* c, int fd, Message m, bool service, std::shared_ptr<Sealed> sealed = nullptr)
{
    uint16_t id = Stamp(c, &m);
    g.pending[id] = Pending{fd, NowMs() + 5000, service, std::move(sealed)};
    SendMessage(c, m);
}

// The RSA public key (PKCS #1 DER) in a unit's key record: u8 version, u16 n, then the uuid,
// u8 mail length and mail, the key type (version 3), u64 time, u16 bits, u16 DER length, DER.
bool RecordKey(const Bytes& r, size_t p, Bytes* der)
{
    if (r.size() < p + 3 + 16 + 1) return false;
    uint8_t version = r[p];
    p += 3 + 16;
    p += 1 + r[p];
    if (version == 3) p++;
    p += 8 + 2;
    if (r.size() < p + 2) return false;
    size_t n = size_t(r[p] << 8 | r[p + 1]);
    p += 2;
    if (r.size() < p + n) return false;
    der->assign(r.begin() + long(p), r.begin() + long(p + n));
    return true;
}

// The next step of a srequest, on the answer m to the last.
void SealedStep(Connection* c, int fd, const std::shared_ptr<Sealed>& s, const Message& m)
{
    Message next;
    next.dst = s->dst;
    if (s->step == Sealed::PubKey) {
        Bytes der, plain = {1, 1, 32}, cipher;
        sim::Rsa unit;
        if (m.body.size() < 2 || m.body[0] != 1 || m.body[1] != 0 || !RecordKey(m.body, 2, &der) ||
            !unit.LoadPublic(der.data(), der.size())) {
            ControlReply(fd, "ERROR the unit offers no public key (PubKey answered " + Hex(m.body) + ")");
            return;
        }
        g_Random.Random(s->key, 32);
        g_Random.Random(s->nonce, 16);
        plain.insert(plain.end(), s->key, s->key + 32);
        plain.push_back(16);
        plain.insert(plain.end(), s->nonce, s->nonce + 16);
        if (!unit.Encrypt(plain, &cipher)) {
            ControlReply(fd, "ERROR the unit's key does not encrypt");
            return;
        }
        next.type = M_ServiceRequest;
        next.func = s->func;
        next.method = StringValue("Encrypt");
        next.crypto = true;
        next.cryptoBits = C_RSA;
        next.body = cipher;
        s->step = Sealed::Encrypt;
        SendRequest(c, fd, next, true, s);
        return;
    }
    if (s->step == Sealed::Encrypt) {
        size_t p = 1;
        if (m.body.empty() || m.body[0] != 0 || !ReadValue(m.body, &p, &s->sub) || s->sub.type != T_UUID) {
            ControlReply(fd, "ERROR Encrypt answered " + Hex(m.body));
            return;
        }
        uint8_t iv[16];
        g_Random.Random(iv, 16);
        next.type = M_Request;
        next.func = s->sub;
        next.chan = s->chan;
        next.method = StringValue(s->method);
        next.content = CONTENT_JSON;
        next.crypto = true;
        next.cryptoBits = uint8_t(C_AES | (s->ownerSigned ? C_SIGNED : 0));
        next.body = sim::AesProtect(s->key, iv, s->body);
        s->step = Sealed::Request;
        SendRequest(c, fd, next, false, s);
        return;
    }
    Bytes plain;
    std::string text;
    if (!(m.cryptoBits & C_AES) || !sim::AesOpen(s->key, m.body, &plain)) ControlReply(fd, "ERROR the reply does not decrypt");
    else if (m.content != 2 || !JsonText(plain, &text)) ControlReply(fd, "ERROR the reply has no JSON body");
    else ControlReply(fd, text);
    // Done with the sub-session: the unit need not wait for its idle deadline.
    Message release;
    release.type = M_ServiceRequest;
    Stamp(c, &release);
    release.dst = s->dst;
    release.func = s->func;
    release.method = StringValue("EncryptRelease");
    release.body = {1};
    WriteValue(release.body, s->sub);
    SendMessage(c, release);
}

void HandleOwnAnswer(Connection* c, const Message& m)
{
    if (m.type == M_Response || m.type == M_ServiceResponse) {
        SendMessage(c, AnswerTo(m, m.type == M_Response ? M_ConfirmResponse : M_ConfirmServiceResponse, false));
        uint16_t id = m.id.payload.size() == 2 ? uint16_t(m.id.payload[0] << 8 | m.id.payload[1]) : 0;
        auto it = g.pending.find(id);
        if (it == g.pending.end()) return;
        int fd = it->second.controlFd;
        bool service = it->second.service;
        std::shared_ptr<Sealed> sealed = it->second.sealed;
        g.pending.erase(it);
        if (sealed) {
            SealedStep(c, fd, sealed, m);
            return;
        }
        if (service) {
            ControlReply(fd, "HEX " + Hex(m.body));
            return;
        }
        std::string text;
        if (m.content == 2 && JsonText(m.body, &text)) ControlReply(fd, text);
        else ControlReply(fd, "ERROR the reply has no JSON body");
    }
}

// The confirmed whole of a segmented transfer is handled like a message that came in one frame.
void HandleSegment(Connection* c, const Message& m)
{
    Message answer, whole;
    bool done = TakeSegment(g.segments, m, &answer, &whole);
    SendMessage(c, answer);
    if (!done) return;
    Log("   reassembled %s of %zu bytes", TypeName(whole.type), whole.body.size());
    HandleOwnAnswer(c, whole);
}

void HandleMessage(Connection* c, const Message& m)
{
    Log("<- %s %s src %s dst %s net %s fn %s ch %s%s", TypeName(m.type),
        m.method.type == T_STRING ? std::string(m.method.payload.begin(), m.method.payload.end()).c_str() : "-",
        ValueText(m.src).c_str(), ValueText(m.dst).c_str(), ValueText(m.net).c_str(), ValueText(m.func).c_str(),
        ValueText(m.chan).c_str(), m.crypto ? " (protected)" : "");
    if (m.src.present()) {
        bool known = false;
        for (const Value& v : c->ids) known = known || v == m.src;
        if (!known) c->ids.push_back(m.src);
        g.routes[m.src] = c->fd;
        // A unit's other clients (the file transfer's) speak on networks of their own: requests
        // go out on the network its central data announced, and before that on its first one.
        if (m.net.present() && !(m.net == g.centralNetwork) && !c->announced && !c->network.present())
            c->network = m.net;
    }
    if (m.dst == g.centralId) return HandleCentral(c, m);
    if (m.dst == g.ownId) return m.type == M_SegmentRequest ? HandleSegment(c, m) : HandleOwnAnswer(c, m);
    if (m.hops >= 4) return;  // made enough hops
    Message f = m;
    if (m.dst.present()) {
        auto r = g.routes.find(m.dst);
        if (r == g.routes.end() || r->second == c->fd) return;
        auto t = g.conns.find(r->second);
        if (t != g.conns.end()) SendMessage(t->second.get(), f);
        return;
    }
    if (!m.net.present()) return;
    bool heard = false;
    for (auto& [fd, other] : g.conns)
        if (!other->control && fd != c->fd && other->network == m.net) SendMessage(other.get(), f), heard = true;
    // A network no other connection has sent on (a unit's temporary enrollment network, which it
    // joins without a word) reaches every controller; each keeps only what is on its networks.
    if (!heard)
        for (auto& [fd, other] : g.conns)
            if (!other->control && fd != c->fd) SendMessage(other.get(), f);
}

Connection* Target(const std::string& t, Value* dst)
{
    if (t == "*") {
        // The first connection that reports to the central server, a unit (other stand-ins, such
        // as the auth server, do not); before any has, the first connection heard at all.
        Connection* first = nullptr;
        for (auto& [fd, c] : g.conns) {
            if (c->control || c->ids.empty()) continue;
            bool unit = c->heartbeats > 0 || !c->data.empty();
            bool firstUnit = first && (first->heartbeats > 0 || !first->data.empty());
            if (!first || (unit && !firstUnit) || (unit == firstUnit && c->order < first->order)) first = c.get();
        }
        if (!first) return nullptr;
        *dst = first->ids.front();
        return first;
    }
    Value v;
    std::string text = t.rfind("UUID(", 0) == 0 ? t : "UUID(" + t + ")";
    if (!ParseValueText(text, &v)) return nullptr;
    auto r = g.routes.find(v);
    if (r == g.routes.end()) return nullptr;
    auto it = g.conns.find(r->second);
    if (it == g.conns.end()) return nullptr;
    *dst = v;
    return it->second.get();
}

void ControlCommand(Connection* ctl, const std::string& line)
{
    std::vector<std::string> p = Split(line, 6);
    if (p.empty()) return;
    if (p[0] == "quit") {
        g.quit = true;
        return;
    }
    if (p[0] == "list") {
        std::string o = "{\"controllers\":[";
        bool first = true;
        for (auto& [fd, c] : g.conns) {
            if (c->control || c->ids.empty()) continue;
            if (!first) o += ",";
            first = false;
            o += "{\"id\":\"" + UuidText(c->ids.front().payload) + "\",\"network\":\"" +
                 JsonEscape(ValueText(c->network)) + "\",\"heartbeats\":" + std::to_string(c->heartbeats) +
                 ",\"data\":" + (c->data.empty() ? "null" : c->data) + "}";
        }
        ControlReply(ctl->fd, o + "]}");
        return;
    }
    bool service = p[0] == "service", sealedSigned = p[0] == "ssigned";
    bool isSigned = p[0] == "signed" || sealedSigned, sealed = p[0] == "srequest" || sealedSigned;
    if ((!service && ((p[0] != "request" && !isSigned && !sealed) || p.size() < 6)) || (service && p.size() < 3)) {
        ControlReply(ctl->fd, "ERROR usage: request|srequest TARGET FUNCTION CHANNEL METHOD JSON | signed|ssigned "
                              "TARGET FUNCTION CHANNEL METHOD HEX | service TARGET METHOD | list");
        return;
    }
    Bytes signedBody;
    if (isSigned && !ParseHex(p[5], &signedBody)) {
        ControlReply(ctl->fd, "ERROR the body is not hex");
        return;
    }
    Message m;
    Connection* c = Target(p[1], &m.dst);
    if (!c) {
        ControlReply(ctl->fd, "ERROR no such controller");
        return;
    }
    m.type = service ? M_ServiceRequest : M_Request;
    if (service) {
        m.method = StringValue(p[2]);
        SendRequest(c, ctl->fd, m, true);
        return;
    }
    if (!ParseValueText(p[2], &m.func) || !ParseValueText(p[3], &m.chan)) {
        ControlReply(ctl->fd, "ERROR bad FUNCTION or CHANNEL");
        return;
    }
    if (sealed) {
        auto s = std::make_shared<Sealed>();
        s->dst = m.dst;
        s->func = m.func;
        s->chan = m.chan;
        s->method = p[4];
        s->body = isSigned ? signedBody : JsonBody(p[5]);
        s->ownerSigned = isSigned;
        Message pubKey;
        pubKey.type = M_ServiceRequest;
        pubKey.dst = m.dst;
        pubKey.func = m.func;
        pubKey.method = StringValue("PubKey");
        pubKey.body = {1};
        SendRequest(c, ctl->fd, pubKey, true, s);
        return;
    }
    m.method = StringValue(p[4]);
    m.content = CONTENT_JSON;
    m.body = isSigned ? signedBody : JsonBody(p[5]);
    if (isSigned) {
        m.crypto = true;
        m.cryptoBits = C_SIGNED;
    }
    SendRequest(c, ctl->fd, m, false);
}

void Close(int fd)
{
    auto it = g.conns.find(fd);
    if (it == g.conns.end()) return;
    if (!it->second->control) Log("-- controller connection %d closed", fd);
    for (auto r = g.routes.begin(); r != g.routes.end();) r = r->second == fd ? g.routes.erase(r) : std::next(r);
    close(fd);
    g.conns.erase(it);
}

void Accept(int listener, bool control)
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->control = control;
        c->connectedAt = NowMs();
        c->order = ++g.accepted;
        if (!control) Log("-- controller connection %d accepted", fd);
        g.conns[fd] = std::move(c);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string centralNet = "6c1d1f4e-2a57-4b8e-9d1c-0e5a7c3b9f21";
    std::string centralId = "0a4e8b3c-5d21-4f6a-8c7e-93b1d2e4f5a6";
    std::string ownId = "c10dc10d-0000-4000-8000-00000000c10d";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "router: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        } else if (a == "--port") g.port = uint16_t(atoi(next().c_str()));
        else if (a == "--control") g.controlPort = uint16_t(atoi(next().c_str()));
        else if (a == "--bind") g.bind = next();
        else if (a == "--central-network") centralNet = next();
        else if (a == "--central-id") centralId = next();
        else if (a == "--id") ownId = next();
        else if (a == "--quiet") g_Quiet = true;
        else if (a == "--utc") g_SendTime = true;
        else {
            fprintf(stderr, "router: unknown argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (!g.controlPort) g.controlPort = uint16_t(g.port + 1);
    if (!ParseValueText("UUID(" + centralNet + ")", &g.centralNetwork) ||
        !ParseValueText("UUID(" + centralId + ")", &g.centralId) || !ParseValueText("UUID(" + ownId + ")", &g.ownId)) {
        fprintf(stderr, "router: the ids must be uuid texts\n");
        return 2;
    }
    g.listener = Listen(g.port);
    g.controlListener = Listen(g.controlPort);
    Log("router: controllers on %s:%u, control on %s:%u", g.bind.c_str(), unsigned(g.port), g.bind.c_str(),
        unsigned(g.controlPort));

    while (!g.quit) {
        std::vector<pollfd> fds = {{g.listener, POLLIN, 0}, {g.controlListener, POLLIN, 0}};
        for (auto& [fd, c] : g.conns) fds.push_back({fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
        poll(fds.data(), nfds_t(fds.size()), 100);
        if (fds[0].revents & POLLIN) Accept(g.listener, false);
        if (fds[1].revents & POLLIN) Accept(g.controlListener, true);
        std::vector<int> dead;
        for (size_t i = 2; i < fds.size(); i++) {
            auto it = g.conns.find(fds[i].fd);
            if (it == g.conns.end()) continue;
            Connection* c = it->second.get();
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buf[4096];
                ssize_t n = recv(c->fd, buf, sizeof buf, 0);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    dead.push_back(c->fd);
                    continue;
                }
                if (n > 0) {
                    if (c->control) {
                        c->lineIn.append(reinterpret_cast<char*>(buf), size_t(n));
                        size_t nl;
                        while ((nl = c->lineIn.find('\n')) != std::string::npos) {
                            std::string line = c->lineIn.substr(0, nl);
                            if (!line.empty() && line.back() == '\r') line.pop_back();
                            c->lineIn.erase(0, nl + 1);
                            ControlCommand(c, line);
                        }
                    } else {
                        c->in.insert(c->in.end(), buf, buf + n);
                        ReadFrames(c->in, [c](const Message& m) { HandleMessage(c, m); });
                    }
                }
            }
        }
        for (int fd : dead) Close(fd);
        uint64_t now = NowMs();
        for (auto it = g.pending.begin(); it != g.pending.end();) {
            if (now >= it->second.deadline) {
                ControlReply(it->second.controlFd, "ERROR timeout");
                it = g.pending.erase(it);
            } else ++it;
        }
        dead.clear();
        for (auto& [fd, c] : g.conns) {
            // The controller's link treats 6 s of silence as a dead line.
            if (!c->control && now >= c->nextKeepalive) SendFrame(c.get(), F_KEEPALIVE, {});
            while (!c->out.empty()) {
                ssize_t n = send(fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
                if (n > 0) c->out.erase(c->out.begin(), c->out.begin() + n);
                else {
                    if (n < 0 && errno != EAGAIN && errno != EINTR) dead.push_back(fd);
                    break;
                }
            }
        }
        for (int fd : dead) Close(fd);
    }
    for (auto& [fd, c] : g.conns) close(fd);
    return 0;
}
