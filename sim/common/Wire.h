// sim/common/Wire.h
// The vUzu wire as the stand-ins speak it, written from the wire formats alone: link frames,
// tagged values, the network header, segmented transfers both ways, JSON bodies. Shared by
// the stand-ins and tools under sim/; none of them uses the controller's own modules.
#pragma once
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

inline bool g_Quiet = false;  // --quiet: no log lines on stdout

inline void Log(const char* fmt, ...)
{
    if (g_Quiet) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

inline uint64_t NowMs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The reflected 0x1021 register started at the seed, complemented and masked with the seed: the
// check of the unit's records (key files seed 0xAFAF, trust records 0x5A5A).
inline uint16_t Crc16Seeded(uint16_t seed, const uint8_t* p, size_t n)
{
    uint16_t crc = seed;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return uint16_t(seed & ~crc);
}

// CRC-16/X-25 (seed 0xFFFF): the link frames' check.
inline uint16_t Crc16(const uint8_t* p, size_t n) { return Crc16Seeded(0xFFFF, p, n); }

inline uint32_t Get32(const Bytes& b, size_t p)
{
    return uint32_t(b[p]) << 24 | uint32_t(b[p + 1]) << 16 | uint32_t(b[p + 2]) << 8 | b[p + 3];
}
inline void Put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

inline std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) s += digits[c >> 4], s += digits[c & 15];
    return s;
}

inline bool ParseHex(const std::string& text, Bytes* out)
{
    if (text.size() % 2) return false;
    Bytes b;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!isxdigit(uint8_t(text[i])) || !isxdigit(uint8_t(text[i + 1]))) return false;
        b.push_back(uint8_t(strtol(text.substr(i, 2).c_str(), nullptr, 16)));
    }
    *out = b;
    return true;
}

// Words separated by spaces; the maxParts-th part is the rest of the line as it stands.
inline std::vector<std::string> Split(const std::string& line, int maxParts)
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

// ---- tagged values -------------------------------------------------------------------------
enum : uint8_t { T_NONE = 0, T_UI8 = 1, T_UI16 = 2, T_UI64 = 4, T_STRING = 12, T_BUFFER = 13, T_UUID = 14 };

struct Value {
    uint8_t type = T_NONE;
    Bytes payload;  // the wire payload (a STRING without its NUL)
    bool operator==(const Value& o) const { return type == o.type && payload == o.payload; }
    bool operator<(const Value& o) const { return type != o.type ? type < o.type : payload < o.payload; }
    bool present() const { return type != T_NONE; }
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

inline bool ReadValue(const Bytes& b, size_t* p, Value* v)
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

inline void WriteValue(Bytes& b, const Value& v)
{
    b.push_back(v.type);
    if (v.type == T_BUFFER) b.push_back(uint8_t(v.payload.size()));
    b.insert(b.end(), v.payload.begin(), v.payload.end());
    if (v.type == T_STRING) b.push_back(0);
}

inline Value U16Value(uint16_t n)
{
    Value v;
    v.type = T_UI16;
    v.payload = {uint8_t(n >> 8), uint8_t(n)};
    return v;
}

inline Value U64Value(uint64_t n)
{
    Value v;
    v.type = T_UI64;
    for (int s = 56; s >= 0; s -= 8) v.payload.push_back(uint8_t(n >> s));
    return v;
}

inline Value StringValue(const std::string& s)
{
    Value v;
    v.type = T_STRING;
    v.payload.assign(s.begin(), s.end());
    return v;
}

inline std::string UuidText(const Bytes& u)
{
    if (u.size() != 16) return "?";
    char t[37];
    snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
             u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return t;
}

// 32 hex digits, dashes anywhere between pairs.
inline bool ParseUuid(const std::string& text, Value* out)
{
    Bytes u;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            i++;
            continue;
        }
        if (i + 1 >= text.size() || !isxdigit(uint8_t(text[i])) || !isxdigit(uint8_t(text[i + 1]))) return false;
        u.push_back(uint8_t(strtol(text.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    if (u.size() != 16) return false;
    out->type = T_UUID;
    out->payload = u;
    return true;
}

// ---- the network header --------------------------------------------------------------------
enum : uint8_t {
    M_Service = 1, M_ServiceRequest = 2, M_ServiceResponse = 3, M_ConfirmServiceResponse = 4, M_Ack = 6,
    M_ConfirmAck = 7, M_Request = 8, M_Response = 9, M_ConfirmResponse = 10, M_SegmentRequest = 11,
    M_SegmentResponse = 12, M_ConfirmSegmentResponse = 13,
};
// Bits of the cryptography byte.
enum : uint8_t { C_SIGNED = 1, C_RSA = 2, C_AES = 4 };
enum : uint8_t { CONTENT_JSON = 2 };

struct Message {
    uint8_t hops = 0, type = 0, proto = 1, content = 0, highSpeed = 0;
    Value id, seq, net, src, dst, func, chan, method;
    bool segment = false;
    Value segId;
    uint32_t segAddr = 0, segSize = 0;
    bool crypto = false;     // the cryptography field is present
    uint8_t cryptoBits = 0;  // C_ bits
    Bytes body;
};

inline bool ParseMessage(const Bytes& payload, Message* m)
{
    if (payload.size() < 7 || payload[0] == 0) return false;
    uint8_t f1 = payload[1], f2 = payload[2];
    m->hops = payload[3];
    m->type = payload[4];
    m->proto = payload[5];
    m->content = payload[6];
    m->highSpeed = (f2 >> 1) & 1;
    if (m->content > 2) return false;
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
    m->crypto = (f2 >> 2) & 1;
    m->cryptoBits = 0;
    if (m->crypto) {
        if (p + 2 > payload.size() || payload[p] != 1 || payload[p + 1] > 7) return false;
        m->cryptoBits = payload[p + 1];
        p += 2;
    }
    m->body.assign(payload.begin() + long(p), payload.end());
    return true;
}

// The header's hop count is the message's plus addHops (a router counts itself).
inline Bytes BuildMessage(const Message& m, uint8_t addHops = 0)
{
    const Value* fields[8] = {&m.id, &m.seq, &m.net, &m.src, &m.dst, &m.func, &m.chan, &m.method};
    uint8_t f1 = 0;
    for (int i = 0; i < 8; i++)
        if (fields[i]->present()) f1 |= uint8_t(1 << i);
    uint8_t f2 = uint8_t((m.segment ? 1 : 0) | (m.highSpeed ? 2 : 0) | (m.crypto ? 4 : 0));
    Bytes b = {1, f1, f2, uint8_t(m.hops + addHops), m.type, m.proto, m.content};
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

// The answer to a request: addresses swapped, the request's id, sequence and selectors kept.
inline Message AnswerTo(const Message& r, uint8_t type, bool withMethod)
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

// Message ids and sequence numbers of one sender.
struct Numbering {
    uint16_t nextId = 1;
    uint64_t sequence = 0;
    Value NextId() { return U16Value(nextId++); }
    Value Sequence() { return U64Value(sequence++); }
};

// ---- link frames ---------------------------------------------------------------------------
enum : uint8_t { F_DATA = 0xFF, F_KEEPALIVE = 0xAA };
enum { kMaxFramePayload = 500 };

// type, u16 length, CRC of those three bytes, then the payload and its CRC (when not empty).
inline void AppendFrame(Bytes& out, uint8_t type, const Bytes& payload)
{
    uint8_t h[5] = {type, uint8_t(payload.size() >> 8), uint8_t(payload.size()), 0, 0};
    uint16_t crc = Crc16(h, 3);
    h[3] = uint8_t(crc >> 8);
    h[4] = uint8_t(crc);
    out.insert(out.end(), h, h + 5);
    if (!payload.empty()) {
        out.insert(out.end(), payload.begin(), payload.end());
        uint16_t pc = Crc16(payload.data(), payload.size());
        out.push_back(uint8_t(pc >> 8));
        out.push_back(uint8_t(pc));
    }
}

// Takes every whole frame off the front of in and hands each data frame's message on; bytes
// that start no valid frame are skipped one by one, as the link resynchronises.
inline void ReadFrames(Bytes& in, const std::function<void(const Message&)>& onMessage)
{
    Bytes& b = in;
    size_t p = 0;
    while (b.size() - p >= 5) {
        uint8_t t = b[p];
        uint16_t crc = uint16_t(b[p + 3] << 8 | b[p + 4]);
        size_t n = size_t(b[p + 1] << 8 | b[p + 2]);
        if ((t != 0xFF && t != 0xAA && t != 0xAB && t != 0xAC) || Crc16(&b[p], 3) != crc || n > kMaxFramePayload) {
            p++;
            continue;
        }
        size_t total = 5 + n + (n ? 2 : 0);
        if (b.size() - p < total) break;
        if (n && Crc16(&b[p + 5], n) != uint16_t(b[p + 5 + n] << 8 | b[p + 6 + n])) {
            Log("!! payload check failed");
        } else if (t == F_DATA && n) {
            Message m;
            if (ParseMessage(Bytes(b.begin() + long(p + 5), b.begin() + long(p + 5 + n)), &m)) onMessage(m);
            else Log("!! malformed network header");
        }
        p += total;
    }
    b.erase(b.begin(), b.begin() + long(p));
}

// ---- segmented transfers -------------------------------------------------------------------
// A message too large for one frame as the segments that carry it, in the order they are sent:
// the request (address 0, size n: u8 1, the type, the id, u32 step), the data (address offset
// + 1: u8 1 and as many bytes as the frame leaves room for) and the confirm (address 1, size n:
// u8 1). Each keeps m's addresses, selectors and protection flags and gets an id and sequence of
// its own; the receiver answers each and delivers m whole, under m's id, after the confirm.
inline std::vector<Message> Segments(const Message& m, Numbering& numbering, uint32_t stepMs, uint8_t addHops)
{
    std::vector<Message> out;
    Message s = m;
    s.type = M_SegmentRequest;
    s.segment = true;
    s.segId = numbering.NextId();
    auto next = [&](uint32_t address, uint32_t size, const Bytes& body) {
        s.id = numbering.NextId();
        s.seq = numbering.Sequence();
        s.segAddr = address;
        s.segSize = size;
        s.body = body;
        out.push_back(s);
    };
    Bytes request = {1, m.type};
    WriteValue(request, m.id);
    Put32(request, stepMs);
    next(0, uint32_t(m.body.size()), request);
    s.body = {1};
    size_t room = kMaxFramePayload - BuildMessage(s, addHops).size();
    for (size_t offset = 0; offset < m.body.size(); offset += room) {
        Bytes data = {1};
        size_t n = std::min(room, m.body.size() - offset);
        data.insert(data.end(), m.body.begin() + long(offset), m.body.begin() + long(offset + n));
        next(uint32_t(offset + 1), 0, data);
    }
    next(1, uint32_t(m.body.size()), {1});
    return out;
}

// Transfers to this end, reassembled.
struct Reassembly {
    uint8_t type = 0;
    Value id;
    Bytes body;
};
using Transfers = std::map<std::pair<Value, Value>, Reassembly>;  // (src, segment id) -> transfer

// One segment of a transfer addressed to this end: request (address 0, size n), data (address
// offset + 1) and confirm (address 1, size n, no data). *answer is the segment answer to send;
// true when a confirm completed a transfer, with *whole the message as one frame would carry it.
inline bool TakeSegment(Transfers& transfers, const Message& m, Message* answer, Message* whole)
{
    auto key = std::make_pair(m.src, m.segId);
    *answer = AnswerTo(m, M_SegmentResponse, true);
    bool first = !m.body.empty() && m.body[0] == 1;
    if (m.segAddr == 0 && m.segSize > 0) {
        size_t p = 2;
        Reassembly r;
        if (!first || m.body.size() < 2 || m.segSize > 64 * 1024 || !ReadValue(m.body, &p, &r.id)) {
            answer->body = {3};
        } else {
            r.type = m.body[1];
            r.body.assign(m.segSize, 0);
            transfers[key] = r;
            answer->body = {0, 0};
        }
        return false;
    }
    if (m.segAddr == 1 && m.segSize > 0 && m.body.size() == 1) {
        auto it = transfers.find(key);
        answer->body = {uint8_t(it == transfers.end() || !first ? 2 : 0)};
        if (it == transfers.end()) return false;
        *whole = m;
        whole->type = it->second.type;
        whole->id = it->second.id;
        whole->segment = false;
        whole->body = it->second.body;
        transfers.erase(it);
        return true;
    }
    auto it = transfers.find(key);
    size_t offset = m.segAddr ? m.segAddr - 1 : 0;
    size_t n = m.body.empty() ? 0 : m.body.size() - 1;
    if (it == transfers.end() || !first || n == 0 || offset + n > it->second.body.size()) {
        answer->body = {3};
    } else {
        std::copy(m.body.begin() + 1, m.body.end(), it->second.body.begin() + long(offset));
        answer->body = {0};
        Put32(answer->body, uint32_t(n));
    }
    return false;
}

// ---- JSON bodies ---------------------------------------------------------------------------
// The JSON text of a JSON body: plain text with its NUL, or u8 0, u32 length and a zlib stream.
inline bool JsonText(const Bytes& body, std::string* out)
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

inline Bytes JsonBody(const std::string& text)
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

inline std::string JsonEscape(const std::string& s)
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

}  // namespace wire
