// sim/board/BoardWire.h
// The I/O board's side of the wire, written from the formats alone: link frames, the message
// header, tagged values, the device record and the peripheral records. Shared by the board
// stand-in and by the tests that check the controller's bytes against it; it uses nothing of
// the controller.
#pragma once
#include <cstdint>
#include <cstring>
#include <mbedtls/md5.h>
#include <string>
#include <vector>

namespace boardwire {

using Bytes = std::vector<uint8_t>;

// CRC-16/X.25 as the link uses it: reflected 0x8408 from 0xFFFF, complemented.
inline uint16_t Crc(const uint8_t* p, size_t n, uint16_t initial = 0xFFFF) {
    uint16_t reg = initial;
    for (size_t i = 0; i < n; i++) {
        reg ^= p[i];
        for (int k = 0; k < 8; k++) reg = (reg & 1) ? (uint16_t)((reg >> 1) ^ 0x8408) : (uint16_t)(reg >> 1);
    }
    return (uint16_t)(initial & ~reg);
}

inline void Put(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(i < 8 ? (uint8_t)(v >> (8 * i)) : 0);
}
inline void PutFloat(Bytes& b, float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    Put(b, u, 4);
}
inline void PutText(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

// A bounded reader: every Get fails (false) when too few bytes remain.
struct Reader {
    const uint8_t* p;
    size_t n, at = 0;
    Reader(const uint8_t* data, size_t size) : p(data), n(size) {}
    explicit Reader(const Bytes& b) : p(b.data()), n(b.size()) {}
    size_t left() const { return n - at; }
    bool Get(uint64_t& v, int size) {
        if (left() < (size_t)size) return false;
        v = 0;
        for (int i = 0; i < size; i++) v = v << 8 | p[at++];
        return true;
    }
    template <typename T> bool GetT(T& out, int size) {
        uint64_t v;
        if (!Get(v, size)) return false;
        out = (T)v;
        return true;
    }
    bool Text(std::string& out, size_t max = 255) {
        const void* nul = memchr(p + at, 0, left());
        if (!nul) return false;
        size_t len = (const uint8_t*)nul - (p + at);
        out.assign((const char*)p + at, len < max ? len : max);
        at += len + 1;
        return true;
    }
    Bytes Rest() {
        Bytes r(p + at, p + n);
        at = n;
        return r;
    }
};

// ---- Frames ----
enum : uint8_t { kData = 0xFF, kKeepalive = 0xAA, kFlowRequest = 0xAB, kFlowGrant = 0xAC };
constexpr size_t kMaxPayload = 500;

inline Bytes Frame(uint8_t type, const Bytes& payload) {
    Bytes f = {type};
    Put(f, payload.size(), 2);
    Put(f, Crc(f.data(), 3), 2);
    if (!payload.empty()) {
        f.insert(f.end(), payload.begin(), payload.end());
        Put(f, Crc(payload.data(), payload.size()), 2);
    }
    return f;
}

// Hunts for frames in a byte stream; bad frames are dropped and counted.
struct FrameReader {
    Bytes buf;
    uint32_t bad = 0;
    // Appends bytes; returns every complete valid frame (type, payload) found.
    std::vector<std::pair<uint8_t, Bytes>> Feed(const uint8_t* p, size_t n) {
        buf.insert(buf.end(), p, p + n);
        std::vector<std::pair<uint8_t, Bytes>> out;
        for (;;) {
            size_t start = 0;
            while (start < buf.size() && buf[start] != kData && buf[start] != kKeepalive && buf[start] != kFlowRequest &&
                   buf[start] != kFlowGrant)
                start++;
            buf.erase(buf.begin(), buf.begin() + (long)start);
            if (buf.size() < 5) return out;
            size_t len = (size_t)buf[1] << 8 | buf[2];
            uint16_t hc = (uint16_t)(buf[3] << 8 | buf[4]);
            if (len > kMaxPayload || Crc(buf.data(), 3) != hc) {
                bad++;
                buf.erase(buf.begin());
                continue;
            }
            size_t whole = 5 + len + (len ? 2 : 0);
            if (buf.size() < whole) return out;
            Bytes payload(buf.begin() + 5, buf.begin() + 5 + (long)len);
            bool ok = !len || Crc(payload.data(), len) == (uint16_t)(buf[5 + len] << 8 | buf[6 + len]);
            if (ok) out.emplace_back(buf[0], std::move(payload));
            else bad++;
            buf.erase(buf.begin(), buf.begin() + (long)(ok ? whole : 1));
        }
    }
};

// ---- Tagged values (type byte, then the payload) ----
enum : uint8_t {
    tNONE = 0, tUI8 = 1, tUI16 = 2, tUI32 = 3, tUI64 = 4, tI8 = 5, tI16 = 6, tI32 = 7, tI64 = 8, tBOOL = 9,
    tFLOAT = 10, tDOUBLE = 11, tSTRING = 12, tBUFFER = 13, tUUID = 14, tE48ID = 15, tMAC = 16, tIP = 17,
};

struct Value {
    uint8_t type = tNONE;
    Bytes raw;  // the payload as it travels
    bool present() const { return type != tNONE; }
    bool operator==(const Value& o) const { return type == o.type && raw == o.raw; }
    static Value U16(uint16_t v) { Value x{tUI16, {}}; Put(x.raw, v, 2); return x; }
    static Value U64(uint64_t v) { Value x{tUI64, {}}; Put(x.raw, v, 8); return x; }
    static Value Bool(bool v) { return Value{tBOOL, {(uint8_t)(v ? 1 : 0)}}; }
    static Value Float(float f) { Value x{tFLOAT, {}}; PutFloat(x.raw, f); return x; }
    static Value Text(const std::string& s) { Value x{tSTRING, {}}; PutText(x.raw, s); return x; }
    static Value Uuid(const uint8_t id[16]) { return Value{tUUID, Bytes(id, id + 16)}; }
    std::string text() const { return type == tSTRING && !raw.empty() ? std::string((const char*)raw.data()) : ""; }
    uint64_t number() const {  // integers and BOOL
        uint64_t v = 0;
        for (uint8_t b : raw) v = v << 8 | b;
        return v;
    }
    float asFloat() const {
        if (type == tFLOAT && raw.size() == 4) {
            uint32_t u = (uint32_t)number();
            float f;
            memcpy(&f, &u, 4);
            return f;
        }
        return (float)number();
    }
};

inline void PutValue(Bytes& b, const Value& v) {
    b.push_back(v.type);
    b.insert(b.end(), v.raw.begin(), v.raw.end());
}

inline bool GetValue(Reader& r, Value& v) {
    if (!r.GetT(v.type, 1) || v.type > tIP) return false;
    static const int kFixed[] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 1, 4, 8, -1, -2, 16, 6, 6, 0};
    int size = kFixed[v.type];
    if (size == -1) {
        std::string s;
        if (!r.Text(s)) return false;
        v.raw.assign(s.begin(), s.end());
        v.raw.push_back(0);
        return true;
    }
    if (size == -2) {
        uint8_t n;
        if (!r.GetT(n, 1) || r.left() < n) return false;
        v.raw.assign(r.p + r.at, r.p + r.at + n);
        v.raw.insert(v.raw.begin(), n);
        r.at += n;
        return true;
    }
    if (r.left() < (size_t)size) return false;
    v.raw.assign(r.p + r.at, r.p + r.at + size);
    r.at += size;
    return true;
}

// ---- Messages (the network header, then the body) ----
enum : uint8_t { mUnAck = 5, mRequest = 8, mResponse = 9, mConfirmResponse = 10 };

struct Message {
    uint8_t type = mUnAck, proto = 1, content = 0, hops = 0;
    Value id, sequence, network, src, dst, function, channel, method;
    Bytes body;
};

inline Bytes Encode(const Message& m) {
    const Value* fields[] = {&m.id, &m.sequence, &m.network, &m.src, &m.dst, &m.function, &m.channel, &m.method};
    uint8_t flags1 = 0;
    for (int i = 0; i < 8; i++) flags1 |= fields[i]->present() ? (uint8_t)(1 << i) : 0;
    // Bit order of the first flags byte: id 0, sequence 1, network 2, src 3, dst 4, function 5,
    // channel 6, method 7 -- the same order as the fields.
    Bytes b = {1, flags1, 0, (uint8_t)(m.hops + 1), m.type, m.proto, m.content};
    for (const Value* v : fields)
        if (v->present()) PutValue(b, *v);
    b.insert(b.end(), m.body.begin(), m.body.end());
    return b;
}

inline bool Decode(const Bytes& payload, Message& m) {
    Reader r(payload);
    uint8_t version, flags1, flags2;
    if (!r.GetT(version, 1) || version != 1 || !r.GetT(flags1, 1) || !r.GetT(flags2, 1) || !r.GetT(m.hops, 1) ||
        !r.GetT(m.type, 1) || !r.GetT(m.proto, 1) || !r.GetT(m.content, 1))
        return false;
    Value* fields[] = {&m.id, &m.sequence, &m.network, &m.src, &m.dst, &m.function, &m.channel, &m.method};
    for (int i = 0; i < 8; i++)
        if ((flags1 & (1 << i)) && !GetValue(r, *fields[i])) return false;
    if (flags2 & 1) {  // segment: id, u32 address, u32 size
        Value seg;
        uint64_t skip;
        if (!GetValue(r, seg) || !r.Get(skip, 4) || !r.Get(skip, 4)) return false;
    }
    if (flags2 & 4) {  // crypto: marker and bits
        uint64_t skip;
        if (!r.Get(skip, 2)) return false;
    }
    m.body = r.Rest();
    return true;
}

// ---- Records ----
struct DeviceRecord {
    uint64_t saveTime = 0;
    uint16_t count = 0;
    int32_t fwTarget = -1;
    std::string release = "stable";
    bool operator==(const DeviceRecord& o) const {
        return saveTime == o.saveTime && count == o.count && fwTarget == o.fwTarget && release == o.release;
    }
};

inline void PutDevice(Bytes& b, const DeviceRecord& d) {
    b.push_back(4);
    Put(b, d.saveTime, 8);
    Put(b, d.count, 2);
    Put(b, (uint32_t)d.fwTarget, 4);
    for (size_t i = 0; i < 17; i++) b.push_back(i < d.release.size() && i < 16 ? (uint8_t)d.release[i] : 0);
}

inline bool GetDevice(Reader& r, DeviceRecord& d) {
    uint8_t version;
    uint32_t target;
    if (!r.GetT(version, 1) || version != 4 || !r.Get(d.saveTime, 8) || !r.GetT(d.count, 2) || !r.GetT(target, 4) ||
        r.left() < 17)
        return false;
    d.fwTarget = (int32_t)target;
    d.release.assign((const char*)r.p + r.at, strnlen((const char*)r.p + r.at, 16));
    r.at += 17;
    return true;
}

struct PeripheralRecord {
    uint64_t saveTime = 0;
    uint8_t type = 0, id = 0, direction = 0, flags = 3;  // wire flags: bit 1 enabled, bit 0 configured
    std::string name;
    uint32_t logInterval = 0;
    Bytes settings;  // the type's settings record as it travels
    bool operator==(const PeripheralRecord& o) const {
        return saveTime == o.saveTime && type == o.type && id == o.id && direction == o.direction && flags == o.flags &&
               name == o.name && logInterval == o.logInterval && settings == o.settings;
    }
};

inline void PutPeripheral(Bytes& b, const PeripheralRecord& p) {
    b.push_back(3);
    Put(b, p.saveTime, 8);
    b.insert(b.end(), {p.type, p.id, p.direction, p.flags});
    PutText(b, p.name);
    Put(b, p.logInterval, 4);
    b.insert(b.end(), p.settings.begin(), p.settings.end());
}

inline bool GetPeripheral(Reader& r, PeripheralRecord& p) {
    uint8_t version;
    if (!r.GetT(version, 1) || (version != 2 && version != 3) || !r.Get(p.saveTime, 8) || !r.GetT(p.type, 1) ||
        !r.GetT(p.id, 1) || !r.GetT(p.direction, 1) || !r.GetT(p.flags, 1) || !r.Text(p.name, 32))
        return false;
    p.logInterval = 0;
    if (version == 3 && !r.GetT(p.logInterval, 4)) return false;
    p.settings = r.Rest();
    return true;
}

// Default settings records by type, as a board fresh from reset carries them.
inline Bytes DefaultSettings(uint8_t type) {
    Bytes s;
    switch (type) {
    case 2: case 3: s = {1}; s.resize(34, 0); break;
    case 5: s = {4, 0}; PutText(s, "None"); s.push_back(0);
        PutFloat(s, 0), PutFloat(s, 10), PutFloat(s, 0), PutFloat(s, 100), Put(s, 0, 12); break;
    case 6: s = {2, 0, 0}; PutFloat(s, 0), PutFloat(s, 100), PutFloat(s, 0), PutFloat(s, 10), Put(s, 0, 12); break;
    case 9: s = {1}; break;
    case 10: s = {1, 0, 0}; break;
    default: break;
    }
    return s;
}

// ---- Bootloader (function "VRN-BTL") ----
// What the board's bootloader checks at "Verify": the programmed bytes' count, their FNV-1a
// hash and their CRC-16/X.25. The image carries the same ten bytes as its tail.
inline Bytes VerifyTail(const Bytes& firmware) {
    uint32_t fnv = 2166136261u;
    for (uint8_t b : firmware) fnv = (fnv ^ b) * 16777619u;
    Bytes t;
    Put(t, firmware.size(), 4);
    Put(t, fnv, 4);
    Put(t, Crc(firmware.data(), firmware.size()), 2);
    return t;
}

// The firmware of the stand-in's images begins with its version, big-endian.
inline uint32_t FirmwareVersion(const Bytes& firmware) {
    Reader r(firmware);
    uint32_t v = 0;
    return r.GetT(v, 4) ? v : 0;
}


// A board firmware image (".qzf") for the stand-in, built from the format: MD5 of the body,
// its length, then the body (an unchecked word, channel, model name, a third text, model id,
// version, release, chunk count, the chunks, the Verify tail).
struct ImageSpec {
    uint32_t version = 9;
    uint8_t modelID = 2;
    std::string model = "VRN-IO";
    std::string channel = "stable";
    std::string release = "production";
    uint32_t chunks = 8;        // the firmware is cut into this many chunks
    uint32_t chunkSize = 40;
    bool badDigest = false;     // one body byte changed after the digest was taken
};

// The firmware an image carries: its version first, as the stand-in reads it.
inline Bytes ImageFirmware(const ImageSpec& s) {
    Bytes f;
    Put(f, s.version, 4);
    for (uint32_t i = 4; i < s.chunks * s.chunkSize; i++) f.push_back((uint8_t)(i * 7 + s.version));
    return f;
}

inline Bytes BuildImage(const ImageSpec& s) {
    const Bytes firmware = ImageFirmware(s);
    Bytes body;
    Put(body, 0x51A7u, 4);
    PutText(body, s.channel);
    PutText(body, s.model);
    PutText(body, "board");
    body.push_back(s.modelID);
    Put(body, s.version, 4);
    PutText(body, s.release);
    Put(body, s.chunks, 4);
    for (uint32_t i = 0; i < s.chunks; i++) {
        body.push_back((uint8_t)s.chunkSize);
        body.insert(body.end(), firmware.begin() + i * s.chunkSize, firmware.begin() + (i + 1) * s.chunkSize);
    }
    const Bytes tail = VerifyTail(firmware);
    body.insert(body.end(), tail.begin(), tail.end());
    Bytes image(16);
    mbedtls_md5_ret(body.data(), body.size(), image.data());
    Put(image, body.size(), 4);
    if (s.badDigest) body[body.size() / 2] ^= 1;
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

inline Message BootloaderMessage(const char* method) {
    Message m;
    m.function = Value::Text("VRN-BTL");
    m.channel = Value::Text("BTL");
    m.method = Value::Text(method);
    return m;
}

// The board's bootloader and the updater's view of its application: erases, takes chunks
// (a chunk sent again with the same progress replaces the last one), verifies, reboots into
// what it holds. Fault switches for the controller's tests.
struct Bootloader {
    uint8_t mode = 2;  // 1 bootloader, 2 application
    uint8_t modelID = 2, hwVersion = 1, beta = 0;
    std::string model = "VRN-IO";
    uint32_t version = 5;       // the running application's; 0 none
    bool appPresent = true;
    Bytes written;              // programmed since the last "Erase"
    size_t lastChunk = 0;       // length of the last chunk written
    float lastProgress = -1;
    bool verified = false;
    uint32_t chunks = 0, resent = 0, erases = 0;
    // Faults.
    int dropAcks = 0;           // the next N "Programmed" are not sent
    int lateAcks = 0;           // the next N "Programmed" come late (the caller delays them)
    float stopAt = -1;          // a chunk at or beyond this progress: the board stops answering
    bool badVerify = false;     // "Verify" never matches
    bool stopped = false;

    Message Heartbeat(int32_t fwTarget, const std::string& channel) const {
        Message m = BootloaderMessage("Heartbeat");
        m.channel = Value();
        m.body = {1, mode, modelID};
        PutText(m.body, model);
        m.body.insert(m.body.end(), {hwVersion, beta});
        Put(m.body, version, 4);
        if (mode == 2) {
            Put(m.body, (uint32_t)fwTarget, 4);
            PutText(m.body, channel);
        }
        return m;
    }
    // The answer to an updater message into now (send at once) or late (send after the
    // resend time); "Reboot" sets rebooted.
    void Handle(const Message& m, std::vector<Message>& now, std::vector<Message>& late, bool& rebooted) {
        rebooted = false;
        if (stopped) return;
        const std::string method = m.method.text();
        if (method == "Erase") {
            mode = 1, appPresent = false, version = 0, verified = false;
            written.clear(), lastChunk = 0, lastProgress = -1, erases++;
            now.push_back(BootloaderMessage("Erased"));
        } else if (method == "Program" && mode == 1) {
            Reader r(m.body);
            uint32_t bits;
            uint8_t n;
            if (!r.GetT(bits, 4) || !r.GetT(n, 1) || r.left() < n) return;
            float progress;
            memcpy(&progress, &bits, 4);
            if (stopAt >= 0 && progress >= stopAt) {
                stopped = true;
                return;
            }
            if (progress == lastProgress && lastChunk <= written.size()) {
                written.resize(written.size() - lastChunk), resent++;
            } else {
                chunks++;
            }
            written.insert(written.end(), r.p + r.at, r.p + r.at + n);
            lastChunk = n, lastProgress = progress;
            Message ack = BootloaderMessage("Programmed");
            if (dropAcks > 0) dropAcks--;
            else if (lateAcks > 0) lateAcks--, late.push_back(ack);
            else now.push_back(ack);
        } else if (method == "Verify" && mode == 1) {
            if (!badVerify && m.body == VerifyTail(written)) {
                verified = true;
                now.push_back(BootloaderMessage("Verified"));
            }
        } else if (method == "Reboot" && mode == 1) {
            if (verified) version = FirmwareVersion(written), appPresent = true, verified = false;
            if (appPresent) mode = 2;
            rebooted = true;
        }
    }
};

}  // namespace boardwire
