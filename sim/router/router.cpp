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
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const char* kHelp =
    "router: a stand-in for the vUzu cloud router, for development and tests on loopback.\n"
    "\n"
    "  router [--port N] [--control N] [--bind ADDR] [--central-network UUID] [--central-id UUID]\n"
    "         [--id UUID] [--quiet]\n"
    "\n"
    "Controllers connect to --port (default 8080) and speak link frames (data and keepalive) with\n"
    "the network header. The router forwards a message to the connection that last sent from its\n"
    "destination id, and a message without destination to every other connection that used the\n"
    "same network (every other connection while none has used it: a unit joins its temporary\n"
    "enrollment network without sending on it). Messages to the central server id on the central\n"
    "network are answered here:\n"
    "\"Heartbeat\" gets u8 1, u8 0, u8 data-wanted (1 until a \"Data\" with the heartbeat's MD5\n"
    "arrived), \"Data\" is confirmed and kept. Answers are confirmed as the transport expects.\n"
    "\n"
    "Control port (--control, default port + 1), one command per line, one answer line each:\n"
    "  list                                   {\"controllers\":[{\"id\",\"network\",\"heartbeats\",\"data\"}]}\n"
    "  request TARGET FUNCTION CHANNEL METHOD JSON\n"
    "                                         sends a Request from --id to TARGET (a device uuid, or *\n"
    "                                         for the controller that connected last) on its network;\n"
    "                                         FUNCTION and CHANNEL in text form (STRING(Core), UUID(..),\n"
    "                                         UI8(0), or - for none); answers the reply's JSON body\n"
    "  service TARGET METHOD                  a ServiceRequest without function; answers HEX <body>\n"
    "  quit                                   ends the router\n"
    "Errors answer \"ERROR <reason>\"; a request unanswered for 5 s answers \"ERROR timeout\".\n"
    "\n"
    "Replies too large for one frame arrive in segments and are reassembled for the control port;\n"
    "requests from the control port must fit one frame.\n"
    "\n"
    "Not imitated: TLS, authentication of controllers, encrypted or signed sessions, flow control\n"
    "frames (ignored).\n";

bool g_Quiet = false;

void Log(const char* fmt, ...)
{
    if (g_Quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

uint64_t NowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// CRC-16/X-25: reflected 0x1021, initial 0xFFFF, final complement.
uint16_t Crc16(const uint8_t* p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return uint16_t(~crc);
}

// ---- tagged values -------------------------------------------------------------------------
enum : uint8_t { T_NONE = 0, T_UI8 = 1, T_UI16 = 2, T_UI64 = 4, T_STRING = 12, T_BUFFER = 13, T_UUID = 14 };

struct Value {
    uint8_t type = T_NONE;
    Bytes payload;  // the wire payload (a STRING without its NUL)
    bool operator==(const Value& o) const { return type == o.type && payload == o.payload; }
    bool operator<(const Value& o) const
    {
        return type != o.type ? type < o.type
                              : std::lexicographical_compare(payload.begin(), payload.end(), o.payload.begin(), o.payload.end());
    }
    bool present() const { return type != T_NONE; }
};

int FixedSize(uint8_t type)
{
    static const int sizes[18] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 4, 8, -1, -1, 16, 6, 6, 0};
    return type < 18 ? sizes[type] : -2;
}

bool ReadValue(const Bytes& b, size_t* p, Value* v)
{
    if (*p >= b.size()) return false;
    v->type = b[(*p)++];
    v->payload.clear();
    int size = FixedSize(v->type);
    if (size == -2) return false;
    if (v->type == T_STRING) {
        size_t end = *p;
        while (end < b.size() && b[end] != 0) end++;
        if (end >= b.size()) return false;
        v->payload.assign(b.begin() + long(*p), b.begin() + long(end));
        *p = end + 1;
        return true;
    }
    if (v->type == T_BUFFER) {
        if (*p >= b.size()) return false;
        size = b[(*p)++];
    }
    if (*p + size_t(size) > b.size()) return false;
    v->payload.assign(b.begin() + long(*p), b.begin() + long(*p) + size);
    *p += size_t(size);
    return true;
}

void WriteValue(Bytes& b, const Value& v)
{
    b.push_back(v.type);
    if (v.type == T_BUFFER) b.push_back(uint8_t(v.payload.size()));
    b.insert(b.end(), v.payload.begin(), v.payload.end());
    if (v.type == T_STRING) b.push_back(0);
}

std::string UuidText(const Bytes& u)
{
    if (u.size() != 16) return "?";
    char t[37];
    snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
             u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return t;
}

bool ParseUuid(const std::string& text, Bytes* out)
{
    Bytes u;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            i++;
            continue;
        }
        if (i + 1 >= text.size()) return false;
        char h[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long x = strtol(h, &end, 16);
        if (*end) return false;
        u.push_back(uint8_t(x));
        i += 2;
    }
    if (u.size() != 16) return false;
    *out = u;
    return true;
}

std::string ValueText(const Value& v)
{
    switch (v.type) {
    case T_NONE: return "NONE()";
    case T_STRING: return "STRING(" + std::string(v.payload.begin(), v.payload.end()) + ")";
    case T_UUID: return "UUID(" + UuidText(v.payload) + ")";
    default: {
        std::string s = "T" + std::to_string(v.type) + "(";
        char h[3];
        for (uint8_t c : v.payload) snprintf(h, sizeof h, "%02x", c), s += h;
        return s + ")";
    }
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
        return ParseUuid(inner, &v->payload);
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

Value StringValue(const std::string& s)
{
    Value v;
    v.type = T_STRING;
    v.payload.assign(s.begin(), s.end());
    return v;
}

// ---- messages ------------------------------------------------------------------------------
enum : uint8_t {
    M_Service = 1, M_ServiceRequest = 2, M_ServiceResponse = 3, M_ConfirmServiceResponse = 4, M_Ack = 6,
    M_ConfirmAck = 7, M_Request = 8, M_Response = 9, M_ConfirmResponse = 10, M_SegmentRequest = 11,
    M_SegmentResponse = 12,
};

struct Message {
    uint8_t hops = 0, type = 0, proto = 1, content = 0, highSpeed = 0;
    Value id, seq, net, src, dst, func, chan, method;
    bool segment = false;
    Value segId;
    uint32_t segAddr = 0, segSize = 0;
    bool crypto = false;
    uint8_t cryptoBits = 0;
    Bytes body;
};

uint32_t Get32(const Bytes& b, size_t p) { return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3]; }
void Put32(Bytes& b, uint32_t v) { for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s)); }

bool ParseMessage(const Bytes& payload, Message* m)
{
    size_t p = 0;
    if (payload.size() < 7 || payload[0] == 0) return false;
    uint8_t f1 = payload[1], f2 = payload[2];
    m->hops = payload[3];
    m->type = payload[4];
    m->proto = payload[5];
    m->content = payload[6];
    m->highSpeed = (f2 >> 1) & 1;
    if (m->content > 2) return false;
    p = 7;
    Value* fields[8] = {&m->id, &m->seq, &m->net, &m->src, &m->dst, &m->func, &m->chan, &m->method};
    for (int i = 0; i < 8; i++) {
        *fields[i] = Value{};
        if ((f1 >> i) & 1)
            if (!ReadValue(payload, &p, fields[i])) return false;
    }
    m->segment = f2 & 1;
    if (m->segment) {
        if (!ReadValue(payload, &p, &m->segId) || p + 8 > payload.size()) return false;
        m->segAddr = Get32(payload, p);
        m->segSize = Get32(payload, p + 4);
        p += 8;
    }
    m->crypto = (f2 >> 2) & 1;
    if (m->crypto) {
        if (p + 2 > payload.size() || payload[p] != 1 || payload[p + 1] > 7) return false;
        m->cryptoBits = payload[p + 1];
        p += 2;
    }
    m->body.assign(payload.begin() + long(p), payload.end());
    return true;
}

Bytes BuildMessage(const Message& m)
{
    Bytes b;
    const Value* fields[8] = {&m.id, &m.seq, &m.net, &m.src, &m.dst, &m.func, &m.chan, &m.method};
    uint8_t f1 = 0;
    for (int i = 0; i < 8; i++)
        if (fields[i]->present()) f1 |= uint8_t(1 << i);
    uint8_t f2 = uint8_t((m.segment ? 1 : 0) | (m.highSpeed ? 2 : 0) | (m.crypto ? 4 : 0));
    b = {1, f1, f2, uint8_t(m.hops + 1), m.type, m.proto, m.content};
    for (const Value* v : fields)
        if (v->present()) WriteValue(b, *v);
    if (m.segment) {
        WriteValue(b, m.segId);
        Put32(b, m.segAddr);
        Put32(b, m.segSize);
    }
    if (m.crypto) b.push_back(1), b.push_back(m.cryptoBits);
    b.insert(b.end(), m.body.begin(), m.body.end());
    return b;
}

const char* TypeName(uint8_t t)
{
    static const char* names[] = {"NONE",   "Service", "ServiceRequest", "ServiceResponse", "ConfirmServiceResponse",
                                  "UnAck",  "Ack",     "ConfirmAck",     "Request",         "Response",
                                  "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse"};
    return t < 14 ? names[t] : "?";
}

// The JSON text of a JSON body: plain text with its NUL, or u8 0, u32 length and a zlib stream.
bool JsonText(const Bytes& body, std::string* out)
{
    if (body.empty()) return false;
    if (body[0] != 0) {
        size_t end = 0;
        while (end < body.size() && body[end]) end++;
        out->assign(body.begin(), body.begin() + long(end));
        return true;
    }
    if (body.size() < 5) return false;
    uLongf length = Get32(body, 1);
    if (length > 4u * 1024 * 1024) return false;
    std::string text(length, '\0');
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &length, body.data() + 5, uLong(body.size() - 5)) != Z_OK)
        return false;
    text.resize(length);
    *out = text;
    return true;
}

Bytes JsonBody(const std::string& text)
{
    Bytes b;
    if (text.size() < 500) {
        b.assign(text.begin(), text.end());
        b.push_back(0);
        return b;
    }
    uLongf room = compressBound(uLong(text.size()));
    Bytes z(room);
    compress2(z.data(), &room, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 6);
    b.push_back(0);
    Put32(b, uint32_t(text.size()));
    b.insert(b.end(), z.begin(), z.begin() + long(room));
    return b;
}

std::string JsonEscape(const std::string& s)
{
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += c;
        else if (uint8_t(c) < 0x20) {
            char h[8];
            snprintf(h, sizeof h, "\\u%04x", c);
            o += h;
        } else o += c;
    }
    return o;
}

// ---- connections ---------------------------------------------------------------------------
struct Connection {
    int fd = -1;
    bool control = false;
    Bytes in, out;
    std::string lineIn;
    uint64_t nextKeepalive = 0;
    // Controllers: ids seen as source, the network of their own traffic, central bookkeeping.
    std::vector<Value> ids;
    Value network;
    unsigned heartbeats = 0;
    Bytes dataMD5;
    std::string data;
    uint64_t connectedAt = 0;
};

struct Pending {
    int controlFd;
    uint64_t deadline;
    bool service;
};

// A message too large for one frame, arriving in segments addressed to the router.
struct Reassembly {
    uint8_t type = 0;
    Value id;
    Bytes body;
    uint32_t size = 0;
};

struct Router {
    uint16_t port = 8080, controlPort = 0;
    std::string bind = "127.0.0.1";
    Value centralNetwork, centralId, ownId;
    int listener = -1, controlListener = -1;
    std::map<int, std::unique_ptr<Connection>> conns;
    std::map<Value, int> routes;    // device id -> connection fd
    std::map<uint16_t, Pending> pending;  // message id of a control request -> waiting client
    std::map<std::pair<Value, Value>, Reassembly> segments;  // (src, segment id) -> transfer
    uint16_t nextId = 1;
    uint64_t sequence = 0;
    int lastController = -1;
    bool quit = false;
};

Router g;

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
    uint8_t h[5] = {type, uint8_t(payload.size() >> 8), uint8_t(payload.size()), 0, 0};
    uint16_t crc = Crc16(h, 3);
    h[3] = uint8_t(crc >> 8);
    h[4] = uint8_t(crc);
    c->out.insert(c->out.end(), h, h + 5);
    if (!payload.empty()) {
        c->out.insert(c->out.end(), payload.begin(), payload.end());
        uint16_t pc = Crc16(payload.data(), payload.size());
        c->out.push_back(uint8_t(pc >> 8));
        c->out.push_back(uint8_t(pc));
    }
    c->nextKeepalive = NowMs() + 1000;
}

void SendMessage(Connection* c, const Message& m)
{
    Bytes payload = BuildMessage(m);
    if (payload.size() > 500) {
        Log("!! message of %zu bytes does not fit a frame; dropped", payload.size());
        return;
    }
    SendFrame(c, 0xFF, payload);
}

void ControlReply(int fd, const std::string& line)
{
    auto it = g.conns.find(fd);
    if (it == g.conns.end()) return;
    std::string l = line + "\n";
    it->second->out.insert(it->second->out.end(), l.begin(), l.end());
}

Value Sequence()
{
    Value v;
    v.type = T_UI64;
    for (int s = 56; s >= 0; s -= 8) v.payload.push_back(uint8_t(g.sequence >> s));
    g.sequence++;
    return v;
}

// The answer to a request: addresses swapped, the request's id, sequence and selectors kept.
Message AnswerTo(const Message& r, uint8_t type, bool withMethod)
{
    Message a;
    a.type = type;
    a.proto = 1;
    a.id = r.id;
    a.seq = r.seq;
    a.net = r.net;
    a.src = r.dst;
    a.dst = r.src;
    a.func = r.func;
    a.chan = r.chan;
    if (withMethod) a.method = r.method;
    a.segment = r.segment;
    a.segId = r.segId;
    a.segAddr = r.segAddr;
    a.segSize = r.segSize;
    if (type == M_ConfirmResponse || type == M_ConfirmServiceResponse) a.proto = 0;
    return a;
}

void HandleCentral(Connection* c, const Message& m)
{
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
        }
        SendMessage(c, AnswerTo(m, M_ConfirmAck, false));
    }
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
        g.pending.erase(it);
        if (service) {
            std::string hex = "HEX ";
            char h[3];
            for (uint8_t b : m.body) snprintf(h, sizeof h, "%02x", b), hex += h;
            ControlReply(fd, hex);
            return;
        }
        std::string text;
        if (m.content == 2 && JsonText(m.body, &text)) ControlReply(fd, text);
        else ControlReply(fd, "ERROR the reply has no JSON body");
    }
}

void HandleOwnAnswer(Connection* c, const Message& m);

// Request (address 0, size n), data (address offset + 1) and confirm (address 1, size n)
// segments; the confirmed whole is handled like a message that came in one frame.
void HandleSegment(Connection* c, const Message& m)
{
    auto key = std::make_pair(m.src, m.segId);
    Message a = AnswerTo(m, M_SegmentResponse, true);
    bool first = !m.body.empty() && m.body[0] == 1;
    if (m.segAddr == 0 && m.segSize > 0) {
        size_t p = 2;
        Reassembly r;
        if (!first || m.body.size() < 2 || m.segSize > 64 * 1024 || !ReadValue(m.body, &p, &r.id)) {
            a.body = {3};
        } else {
            r.type = m.body[1];
            r.size = m.segSize;
            r.body.assign(m.segSize, 0);
            g.segments[key] = r;
            a.body = {0, 0};
        }
    } else if (m.segAddr == 1 && m.segSize > 0 && m.body.size() == 1) {
        auto it = g.segments.find(key);
        a.body = {uint8_t(it == g.segments.end() || !first ? 2 : 0)};
        SendMessage(c, a);
        if (it == g.segments.end()) return;
        Message whole = m;
        whole.type = it->second.type;
        whole.id = it->second.id;
        whole.segment = false;
        whole.body = it->second.body;
        g.segments.erase(it);
        Log("   reassembled %s of %zu bytes", TypeName(whole.type), whole.body.size());
        HandleOwnAnswer(c, whole);
        return;
    } else {
        auto it = g.segments.find(key);
        size_t offset = m.segAddr ? m.segAddr - 1 : 0;
        size_t n = m.body.empty() ? 0 : m.body.size() - 1;
        if (it == g.segments.end() || !first || offset + n > it->second.size || n == 0) {
            a.body = {3};
        } else {
            std::copy(m.body.begin() + 1, m.body.end(), it->second.body.begin() + long(offset));
            a.body = {0};
            Put32(a.body, uint32_t(n));
        }
    }
    SendMessage(c, a);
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
        if (m.net.present() && !(m.net == g.centralNetwork)) c->network = m.net;
        g.lastController = c->fd;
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

void ReadFrames(Connection* c)
{
    Bytes& b = c->in;
    size_t p = 0;
    while (b.size() - p >= 5) {
        uint8_t t = b[p];
        if (t != 0xFF && t != 0xAA && t != 0xAB && t != 0xAC) {
            p++;
            continue;
        }
        uint16_t crc = uint16_t(b[p + 3] << 8 | b[p + 4]);
        size_t n = size_t(b[p + 1] << 8 | b[p + 2]);
        if (Crc16(&b[p], 3) != crc || n > 500) {
            p++;
            continue;
        }
        size_t total = 5 + n + (n ? 2 : 0);
        if (b.size() - p < total) break;
        if (n) {
            uint16_t pc = uint16_t(b[p + 5 + n] << 8 | b[p + 6 + n]);
            if (Crc16(&b[p + 5], n) != pc) {
                Log("!! payload check failed");
                p += total;
                continue;
            }
        }
        if (t == 0xFF && n) {
            Message m;
            Bytes payload(b.begin() + long(p + 5), b.begin() + long(p + 5 + n));
            if (ParseMessage(payload, &m)) HandleMessage(c, m);
            else Log("!! malformed network header");
        }
        p += total;
    }
    b.erase(b.begin(), b.begin() + long(p));
}

std::vector<std::string> Split(const std::string& line, int maxParts)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < line.size() && int(parts.size()) < maxParts - 1) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        if (j > i) parts.push_back(line.substr(i, j - i));
        i = j;
    }
    while (i < line.size() && line[i] == ' ') i++;
    if (i < line.size()) parts.push_back(line.substr(i));
    return parts;
}

Connection* Target(const std::string& t, Value* dst)
{
    int fd = -1;
    if (t == "*") {
        fd = g.lastController;
        auto it = g.conns.find(fd);
        if (it == g.conns.end() || it->second->ids.empty()) return nullptr;
        *dst = it->second->ids.front();
        return it->second.get();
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
    bool service = p[0] == "service";
    if ((!service && (p[0] != "request" || p.size() < 6)) || (service && p.size() < 3)) {
        ControlReply(ctl->fd, "ERROR usage: request TARGET FUNCTION CHANNEL METHOD JSON | service TARGET METHOD | list");
        return;
    }
    Message m;
    Connection* c = Target(p[1], &m.dst);
    if (!c) {
        ControlReply(ctl->fd, "ERROR no such controller");
        return;
    }
    m.type = service ? M_ServiceRequest : M_Request;
    m.proto = 1;
    uint16_t id = g.nextId++;
    m.id.type = T_UI16;
    m.id.payload = {uint8_t(id >> 8), uint8_t(id)};
    m.seq = Sequence();
    m.net = c->network;
    m.src = g.ownId;
    if (service) {
        m.method = StringValue(p[2]);
    } else {
        if (!ParseValueText(p[2], &m.func) || !ParseValueText(p[3], &m.chan)) {
            ControlReply(ctl->fd, "ERROR bad FUNCTION or CHANNEL");
            return;
        }
        m.method = StringValue(p[4]);
        m.content = 2;
        m.body = JsonBody(p[5]);
    }
    g.pending[id] = Pending{ctl->fd, NowMs() + 5000, service};
    SendMessage(c, m);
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
                        ReadFrames(c);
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
            if (!c->control && now >= c->nextKeepalive) SendFrame(c.get(), 0xAA, {});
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
