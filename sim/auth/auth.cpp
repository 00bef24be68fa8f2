// Auth-server stand-in: connects to the cloud router (stand-in) like a controller does, answers
// as the auth server's id on the auth network, runs the "Encrypt" exchange with its RSA key,
// serves "PubKey", "GetKey" and "GetPublicKey" from key files, takes "SetPublicKey", records
// "SendMail" and "SendNotification", and misbehaves on request. Written from the wire formats
// alone (link frames, network header, segmented transfer, RSA and AES protection).
#include <arpa/inet.h>
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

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

// ---- tagged values and the network header -------------------------------------------------
enum : uint8_t { T_NONE = 0, T_UI8 = 1, T_UI16 = 2, T_UI64 = 4, T_STRING = 12, T_BUFFER = 13, T_UUID = 14 };

struct Value {
    uint8_t type = T_NONE;
    Bytes payload;
    bool operator==(const Value& o) const { return type == o.type && payload == o.payload; }
    bool operator<(const Value& o) const { return type != o.type ? type < o.type : payload < o.payload; }
    bool present() const { return type != T_NONE; }
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

bool ReadValue(const Bytes& b, size_t* p, Value* v)
{
    static const int sizes[18] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 4, 8, -1, -1, 16, 6, 6, 0};
    if (*p >= b.size()) return false;
    v->type = b[(*p)++];
    v->payload.clear();
    if (v->type >= 18) return false;
    int size = sizes[v->type];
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

bool ParseUuid(const std::string& text, Value* out)
{
    Bytes u;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            i++;
            continue;
        }
        if (i + 1 >= text.size() || !isxdigit(text[i]) || !isxdigit(text[i + 1])) return false;
        u.push_back(uint8_t(strtol(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    if (u.size() != 16) return false;
    out->type = T_UUID;
    out->payload = u;
    return true;
}

std::string UuidText(const Bytes& u)
{
    if (u.size() != 16) return "?";
    char t[37];
    snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
             u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return t;
}

enum : uint8_t {
    M_Service = 1, M_ServiceRequest = 2, M_ServiceResponse = 3, M_Ack = 6, M_ConfirmAck = 7, M_Request = 8,
    M_Response = 9, M_SegmentRequest = 11, M_SegmentResponse = 12,
};
enum : uint8_t { C_SIGNED = 1, C_RSA = 2, C_AES = 4 };

struct Message {
    uint8_t type = 0, proto = 1, content = 0;
    Value id, seq, net, src, dst, func, chan, method;
    bool segment = false;
    Value segId;
    uint32_t segAddr = 0, segSize = 0;
    uint8_t crypto = 0;
    Bytes body;
};

uint32_t Get32(const Bytes& b, size_t p) { return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3]; }
void Put32(Bytes& b, uint32_t v) { for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s)); }

bool ParseMessage(const Bytes& payload, Message* m)
{
    if (payload.size() < 7 || payload[0] == 0) return false;
    uint8_t f1 = payload[1], f2 = payload[2];
    m->type = payload[4];
    m->proto = payload[5];
    m->content = payload[6];
    size_t p = 7;
    Value* fields[8] = {&m->id, &m->seq, &m->net, &m->src, &m->dst, &m->func, &m->chan, &m->method};
    for (int i = 0; i < 8; i++) {
        *fields[i] = Value{};
        if (((f1 >> i) & 1) && !ReadValue(payload, &p, fields[i])) return false;
    }
    m->segment = f2 & 1;
    if (m->segment) {
        if (!ReadValue(payload, &p, &m->segId) || p + 8 > payload.size()) return false;
        m->segAddr = Get32(payload, p);
        m->segSize = Get32(payload, p + 4);
        p += 8;
    }
    m->crypto = 0;
    if ((f2 >> 2) & 1) {
        if (p + 2 > payload.size() || payload[p] != 1 || payload[p + 1] > 7) return false;
        m->crypto = payload[p + 1];
        p += 2;
    }
    m->body.assign(payload.begin() + long(p), payload.end());
    return true;
}

Bytes BuildMessage(const Message& m)
{
    const Value* fields[8] = {&m.id, &m.seq, &m.net, &m.src, &m.dst, &m.func, &m.chan, &m.method};
    uint8_t f1 = 0;
    for (int i = 0; i < 8; i++)
        if (fields[i]->present()) f1 |= uint8_t(1 << i);
    Bytes b = {1, f1, uint8_t((m.segment ? 1 : 0) | (m.crypto ? 4 : 0)), 0, m.type, m.proto, m.content};
    for (const Value* v : fields)
        if (v->present()) WriteValue(b, *v);
    if (m.segment) {
        WriteValue(b, m.segId);
        Put32(b, m.segAddr);
        Put32(b, m.segSize);
    }
    if (m.crypto) b.push_back(1), b.push_back(m.crypto);
    b.insert(b.end(), m.body.begin(), m.body.end());
    return b;
}

// ---- crypto --------------------------------------------------------------------------------
mbedtls_entropy_context g_Entropy;
mbedtls_ctr_drbg_context g_Drbg;
mbedtls_pk_context g_Key;

void Random(uint8_t* out, size_t n) { mbedtls_ctr_drbg_random(&g_Drbg, out, n); }

bool RsaDecrypt(const Bytes& in, Bytes* out)
{
    uint8_t plain[512];
    size_t n = 0;
    if (in.size() != mbedtls_pk_get_len(&g_Key) ||
        mbedtls_rsa_pkcs1_decrypt(mbedtls_pk_rsa(g_Key), mbedtls_ctr_drbg_random, &g_Drbg, MBEDTLS_RSA_PRIVATE, &n,
                                  in.data(), plain, sizeof plain) != 0)
        return false;
    out->assign(plain, plain + n);
    return true;
}

// IV | AES-256-CBC with PKCS #7 padding.
Bytes AesProtect(const uint8_t key[32], const Bytes& plain)
{
    Bytes padded = plain;
    uint8_t pad = uint8_t(16 - padded.size() % 16);
    padded.insert(padded.end(), pad, pad);
    uint8_t iv[16], ivCopy[16];
    Random(iv, 16);
    memcpy(ivCopy, iv, 16);
    Bytes out(iv, iv + 16);
    Bytes cipher(padded.size());
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, padded.size(), ivCopy, padded.data(), cipher.data());
    mbedtls_aes_free(&aes);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

bool AesOpen(const uint8_t key[32], const Bytes& in, Bytes* out)
{
    if (in.size() < 32 || (in.size() - 16) % 16) return false;
    uint8_t iv[16];
    memcpy(iv, in.data(), 16);
    Bytes plain(in.size() - 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_dec(&aes, key, 256);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, plain.size(), iv, in.data() + 16, plain.data());
    mbedtls_aes_free(&aes);
    uint8_t pad = plain.back();
    if (pad == 0 || pad > 16 || pad > plain.size()) return false;
    plain.resize(plain.size() - pad);
    *out = plain;
    return true;
}

// ---- the stand-in --------------------------------------------------------------------------
struct Reassembly {
    uint8_t type = 0;
    Value id;
    Bytes body;
};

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
    uint16_t nextId = 1;
    uint64_t sequence = 0;
    struct SubSession {
        std::vector<uint8_t> key;  // AES-256
        Value peer, network;
        uint64_t created = 0;
    };
    std::map<Value, SubSession> subSessions;  // by function
    std::map<std::pair<Value, Value>, Reassembly> segments;
};
Server g;

Value NextId()
{
    uint16_t id = g.nextId++;
    Value v;
    v.type = T_UI16;
    v.payload = {uint8_t(id >> 8), uint8_t(id)};
    return v;
}

Value Sequence()
{
    Value v;
    v.type = T_UI64;
    for (int s = 56; s >= 0; s -= 8) v.payload.push_back(uint8_t(g.sequence >> s));
    g.sequence++;
    return v;
}

void SendFrame(uint8_t type, const Bytes& payload)
{
    uint8_t h[5] = {type, uint8_t(payload.size() >> 8), uint8_t(payload.size()), 0, 0};
    uint16_t crc = Crc16(h, 3);
    h[3] = uint8_t(crc >> 8);
    h[4] = uint8_t(crc);
    g.out.insert(g.out.end(), h, h + 5);
    if (!payload.empty()) {
        g.out.insert(g.out.end(), payload.begin(), payload.end());
        uint16_t pc = Crc16(payload.data(), payload.size());
        g.out.push_back(uint8_t(pc >> 8));
        g.out.push_back(uint8_t(pc));
    }
}

// A message as it is, or cut into a segmented transfer when it does not fit one frame.
void Send(const Message& m)
{
    Bytes whole = BuildMessage(m);
    if (whole.size() <= 480) {
        SendFrame(0xFF, whole);
        return;
    }
    Message s = m;
    s.type = M_SegmentRequest;
    s.segment = true;
    s.segId = NextId();
    s.content = m.content;
    s.id = NextId();
    s.seq = Sequence();
    s.segAddr = 0;
    s.segSize = uint32_t(m.body.size());
    s.body = {1, m.type};
    WriteValue(s.body, m.id);
    Put32(s.body, 20000);
    SendFrame(0xFF, BuildMessage(s));
    for (size_t offset = 0; offset < m.body.size(); offset += 300) {
        size_t n = std::min<size_t>(300, m.body.size() - offset);
        s.id = NextId();
        s.seq = Sequence();
        s.segAddr = uint32_t(offset + 1);
        s.segSize = 0;
        s.body = {1};
        s.body.insert(s.body.end(), m.body.begin() + long(offset), m.body.begin() + long(offset + n));
        SendFrame(0xFF, BuildMessage(s));
    }
    s.id = NextId();
    s.seq = Sequence();
    s.segAddr = 1;
    s.segSize = uint32_t(m.body.size());
    s.body = {1};
    SendFrame(0xFF, BuildMessage(s));
}

Message AnswerTo(const Message& r, uint8_t type)
{
    Message a;
    a.type = type;
    a.id = r.id;
    a.seq = r.seq;
    a.net = r.net;
    a.src = g.ownId;
    a.dst = r.src;
    a.func = r.func;
    a.chan = r.chan;
    a.method = r.method;
    return a;
}

// An answer on the sub-session the request came on is protected with its key.
void Answer(const Message& r, uint8_t type, const Bytes& body)
{
    Message a = AnswerTo(r, type);
    auto sub = g.subSessions.find(r.func);
    if ((r.crypto & C_AES) && sub != g.subSessions.end()) {
        a.body = AesProtect(sub->second.key.data(), body);
        a.crypto = C_AES;
    } else {
        a.body = body;
    }
    Send(a);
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
    if (m.crypto & C_SIGNED) {  // signer uuid, u8 size (0 = 256), signature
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
    if (!(m.crypto & C_RSA) || !RsaDecrypt(body, &plain) || plain.size() < 35 || plain[0] != 1 || plain[1] != 1 ||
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
    if (m.crypto & C_AES) {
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
        Send(AnswerTo(m, M_ConfirmAck));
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

// Request (address 0, size n), data (address offset + 1) and confirm (address 1, size n).
void HandleSegment(const Message& m)
{
    auto key = std::make_pair(m.src, m.segId);
    Message a = AnswerTo(m, M_SegmentResponse);
    a.segment = true;
    a.segId = m.segId;
    a.segAddr = m.segAddr;
    a.segSize = m.segSize;
    bool first = !m.body.empty() && m.body[0] == 1;
    if (m.segAddr == 0 && m.segSize > 0) {
        size_t p = 2;
        Reassembly r;
        if (!first || m.body.size() < 2 || m.segSize > 64 * 1024 || !ReadValue(m.body, &p, &r.id)) {
            a.body = {3};
        } else {
            r.type = m.body[1];
            r.body.assign(m.segSize, 0);
            g.segments[key] = r;
            a.body = {0, 0};
        }
        Send(a);
    } else if (m.segSize > 0) {
        auto it = g.segments.find(key);
        a.body = {uint8_t(it == g.segments.end() || !first ? 2 : 0)};
        Send(a);
        if (it == g.segments.end()) return;
        Message whole = m;
        whole.type = it->second.type;
        whole.id = it->second.id;
        whole.segment = false;
        whole.body = it->second.body;
        g.segments.erase(it);
        HandleRequest(whole);
    } else {
        auto it = g.segments.find(key);
        size_t offset = m.segAddr - 1, n = m.body.empty() ? 0 : m.body.size() - 1;
        if (it == g.segments.end() || !first || n == 0 || offset + n > it->second.body.size()) {
            a.body = {3};
        } else {
            std::copy(m.body.begin() + 1, m.body.end(), it->second.body.begin() + long(offset));
            a.body = {0};
            Put32(a.body, uint32_t(n));
        }
        Send(a);
    }
}

void HandleMessage(const Message& m)
{
    if (!(m.dst == g.ownId) || g.silent) return;
    if (m.type == M_SegmentRequest) HandleSegment(m);
    else if (m.type == M_ServiceRequest || m.type == M_Request || m.type == M_Ack) HandleRequest(m);
}

void ReadFrames()
{
    Bytes& b = g.in;
    size_t p = 0;
    while (b.size() - p >= 5) {
        uint8_t t = b[p];
        uint16_t crc = uint16_t(b[p + 3] << 8 | b[p + 4]);
        size_t n = size_t(b[p + 1] << 8 | b[p + 2]);
        if ((t != 0xFF && t != 0xAA && t != 0xAB && t != 0xAC) || Crc16(&b[p], 3) != crc || n > 500) {
            p++;
            continue;
        }
        size_t total = 5 + n + (n ? 2 : 0);
        if (b.size() - p < total) break;
        if (t == 0xFF && n && Crc16(&b[p + 5], n) == uint16_t(b[p + 5 + n] << 8 | b[p + 6 + n])) {
            Message m;
            if (ParseMessage(Bytes(b.begin() + long(p + 5), b.begin() + long(p + 5 + n)), &m)) HandleMessage(m);
        }
        p += total;
    }
    b.erase(b.begin(), b.begin() + long(p));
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
    SendFrame(0xFF, BuildMessage(m));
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
    mbedtls_entropy_init(&g_Entropy);
    mbedtls_ctr_drbg_init(&g_Drbg);
    mbedtls_pk_init(&g_Key);
    Bytes der = ReadFile(keyPath);
    g.pubKey = ReadFile(pubKeyPath);
    if (mbedtls_ctr_drbg_seed(&g_Drbg, mbedtls_entropy_func, &g_Entropy, nullptr, 0) != 0 ||
        mbedtls_pk_parse_key(&g_Key, der.data(), der.size(), nullptr, 0) != 0 ||
        mbedtls_pk_get_type(&g_Key) != MBEDTLS_PK_RSA) {
        fprintf(stderr, "auth: %s is not an RSA private key\n", keyPath.c_str());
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
            SendFrame(0xAA, {});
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
                ReadFrames();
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
