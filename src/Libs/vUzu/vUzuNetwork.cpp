#include "Libs/vUzu/vUzuNetwork.h"

#include <cmath>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

namespace {

enum : uint8_t {
    kFlagId = 1 << 0,
    kFlagSequence = 1 << 1,
    kFlagNetwork = 1 << 2,
    kFlagSrc = 1 << 3,
    kFlagDst = 1 << 4,
    kFlagFunction = 1 << 5,
    kFlagChannel = 1 << 6,
    kFlagMethod = 1 << 7,
    kFlag2Segment = 1 << 0,
    kFlag2HighSpeed = 1 << 1,
    kFlag2Crypto = 1 << 2,
};

bool Present(const ComValue& v) { return v.type != ComValue_Type_NONE; }

// Bytes a present field is counted with: its type byte and its size (a BUFFER's count byte too).
int FieldSize(const ComValue& v)
{
    if (!Present(v)) return 0;
    ComValue copy = v;
    int n = 1 + ComValue_GetSize(&copy);
    if (v.type == ComValue_Type_BUFFER) n++;
    return n;
}

bool HasCrypto(const ComMessage* m)
{
    return m->cryptography.RSA_Signed || m->cryptography.RSA_Encrypted || m->cryptography.AES_Encrypted;
}

int HeaderSize(const ComMessage* m)
{
    int n = vUzuNetwork_FIXED_HEADER;
    n += FieldSize(m->id);
    n += Present(m->sequence) ? FieldSize(m->sequence) : 9;  // a NONE sequence goes out as UI64 0
    n += FieldSize(m->network) + FieldSize(m->src) + FieldSize(m->dst);
    n += FieldSize(m->function) + FieldSize(m->channel) + FieldSize(m->method);
    if (Present(m->segment.id)) n += FieldSize(m->segment.id) + 8;
    if (HasCrypto(m)) n += 2;
    return n;
}

bool IsTimeBroadcast(const ComMessage* m)
{
    return m->type == ComMessage_Type_Service && !Present(m->network) && !Present(m->src) && !Present(m->dst) &&
           m->method.type == ComValue_Type_STRING && strncmp(m->method.value.STRING, "UTC", 4) == 0;
}

// Reads the body of a "UTC" broadcast: kind 1 and a double, or kind 2 and a u64 (ms since 1970).
void ApplyTime(ComMessage* m)
{
    uint8_t kind = 0;
    if (Buffer_ReadUInt8(&m->body, &kind) != 0) return;
    uint64_t ms = 0;
    if (kind == 1) {
        double d = 0;
        if (Buffer_ReadDouble(&m->body, &d) != 0) return;
        // Only a time the count can hold is taken; anything else from the wire changes nothing.
        if (!(d >= 0.0) || d >= 18446744073709551616.0) return;
        ms = (uint64_t)d;
    } else if (kind == 2) {
        if (Buffer_ReadUInt64(&m->body, &ms) != 0) return;
    } else {
        return;
    }
    SetSystemTimeMS(&ms);
}

}  // namespace

int vUzuNetwork_Initialize(vUzuNetwork* network)
{
    memset(network, 0, sizeof *network);
    network->debugLevel = 0;
    network->acceptTime = 0;
    return 0;
}

int vUzuNetwork_InitializePtr(vUzuNetwork** out)
{
    if (!out) return -2;
    *out = (vUzuNetwork*)WAllocator_Alloc((int32_t)sizeof(vUzuNetwork));
    if (!*out) return -1;
    return vUzuNetwork_Initialize(*out);
}

void vUzuNetwork_Dispose(vUzuNetwork* network) { (void)network; }

void vUzuNetwork_DisposePtr(vUzuNetwork** network)
{
    if (!network || !*network) return;
    vUzuNetwork_Dispose(*network);
    WAllocator_Free(*network);
    *network = nullptr;
}

int vUzuNetwork_GetHeaderSize(ComMessage* message)
{
    if (!Present(message->sequence)) {
        ComValue_Clear(&message->sequence);
        message->sequence.type = ComValue_Type_UI64;
        message->sequence.size = 8;
    }
    return HeaderSize(message);
}

int vUzuNetwork_GetMaxSize(void* n, const ComMessage* message)
{
    vUzuNetwork* network = (vUzuNetwork*)n;
    int room = network->lower.GetMaxSize ? network->lower.GetMaxSize(network->lower.user, message) : ComMessage_MAX_SIZE;
    room -= HeaderSize(message);
    return room > 0 ? room : 0;
}

int vUzuNetwork_BuildMessage(vUzuNetwork* network, ComMessage* frame, const ComMessage* m)
{
    (void)network;
    ComMessage_Set(frame, m);
    Buffer* b = &frame->body;
    ComValue sequence = m->sequence;
    if (!Present(sequence)) {
        ComValue_Clear(&sequence);
        sequence.type = ComValue_Type_UI64;
        sequence.size = 8;
    }
    uint8_t flags1 = kFlagSequence;
    if (Present(m->id)) flags1 |= kFlagId;
    if (Present(m->network)) flags1 |= kFlagNetwork;
    if (Present(m->src)) flags1 |= kFlagSrc;
    if (Present(m->dst)) flags1 |= kFlagDst;
    if (Present(m->function)) flags1 |= kFlagFunction;
    if (Present(m->channel)) flags1 |= kFlagChannel;
    if (Present(m->method)) flags1 |= kFlagMethod;
    uint8_t flags2 = 0;
    if (Present(m->segment.id)) flags2 |= kFlag2Segment;
    if (m->highSpeed) flags2 |= kFlag2HighSpeed;
    if (HasCrypto(m)) flags2 |= kFlag2Crypto;

    const uint8_t fixed[vUzuNetwork_FIXED_HEADER] = {
        vUzuNetwork_VERSION, flags1, flags2, (uint8_t)(m->hops < 255 ? m->hops + 1 : 255), (uint8_t)m->type, (uint8_t)m->proto,
        (uint8_t)m->content,
    };
    if (Buffer_AddBuffer(b, fixed, sizeof fixed) != 0) return -14;

    const struct {
        const ComValue* value;
        int error;
    } fields[] = {
        {&m->id, -1},  {&sequence, -2},    {&m->network, -3}, {&m->src, -6},
        {&m->dst, -7}, {&m->function, -4}, {&m->channel, -5}, {&m->method, -8},
    };
    for (const auto& f : fields) {
        if (!Present(*f.value)) continue;
        if (Buffer_AddComValue(b, f.value) != 0) return f.error;
    }
    if (flags2 & kFlag2Segment) {
        if (Buffer_AddComValue(b, &m->segment.id) != 0) return -9;
        if (Buffer_AddUInt32(b, m->segment.address) != 0) return -10;
        if (Buffer_AddUInt32(b, m->segment.size) != 0) return -11;
    }
    if (flags2 & kFlag2Crypto) {
        if (Buffer_AddUInt8(b, 1) != 0) return -12;
        uint8_t bits = (uint8_t)((m->cryptography.RSA_Signed ? 1 : 0) | (m->cryptography.RSA_Encrypted ? 2 : 0) |
                                 (m->cryptography.AES_Encrypted ? 4 : 0));
        if (Buffer_AddUInt8(b, bits) != 0) return -13;
    }
    if (m->body.length && Buffer_AddBuffer(b, m->body.data, m->body.length) != 0) {
        ComMessage_Print("vUzuNetwork_BuildMessage", frame);
        return -14;
    }
    return 0;
}

int vUzuNetwork_NextMessage(void* n, ComMessage* frame, uint64_t now)
{
    vUzuNetwork* network = (vUzuNetwork*)n;
    if (!network->upper.NextMessage) return 0;
    uint8_t area[ComMessage_MAX_SIZE];
    ComMessage staging;
    ComMessage_Clear(&staging);
    staging.type = ComMessage_Type_UnAck;
    Buffer_Set(&staging.body, area, sizeof area);
    if (network->upper.NextMessage(network->upper.user, &staging, now) != 1) return 0;
    if (vUzuNetwork_BuildMessage(network, frame, &staging) != 0) return 0;
    if (network->debugLevel > 2 && (network->debugLevel != 3 || staging.type != ComMessage_Type_Service))
        ComMessage_Print("vUzuNetwork_NextMessage", &staging);
    return 1;
}

int vUzuNetwork_MessageReceived(void* n, ComMessage* m, uint64_t now)
{
    vUzuNetwork* network = (vUzuNetwork*)n;
    Buffer* b = &m->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version == 0) return 0;
    uint8_t flags1 = 0, flags2 = 0;
    if (b->unread < 2) return -1;
    Buffer_ReadUInt8(b, &flags1);
    Buffer_ReadUInt8(b, &flags2);
    if (b->unread < 4) return -2;
    uint8_t hops = 0, type = 0, proto = 0, content = 0;
    Buffer_ReadUInt8(b, &hops);
    Buffer_ReadUInt8(b, &type);
    Buffer_ReadUInt8(b, &proto);
    Buffer_ReadUInt8(b, &content);
    if (content >= ComMessage_Content_COUNT) return -3;
    m->hops = hops;
    m->type = type;
    m->proto = proto;
    m->content = content;
    m->highSpeed = (flags2 & kFlag2HighSpeed) ? 1 : 0;

    const struct {
        uint8_t flag;
        ComValue* value;
        int error;
    } fields[] = {
        {kFlagId, &m->id, -4},          {kFlagSequence, &m->sequence, -5}, {kFlagNetwork, &m->network, -6},
        {kFlagSrc, &m->src, -7},        {kFlagDst, &m->dst, -8},           {kFlagFunction, &m->function, -9},
        {kFlagChannel, &m->channel, -10}, {kFlagMethod, &m->method, -11},
    };
    for (const auto& f : fields) {
        if (flags1 & f.flag) {
            if (Buffer_ReadComValue(b, f.value) != 0) return f.error;
        } else {
            ComValue_Clear(f.value);
        }
    }
    if (flags2 & kFlag2Segment) {
        if (Buffer_ReadComValue(b, &m->segment.id) != 0) return -12;
        if (Buffer_ReadUInt32(b, &m->segment.address) != 0) return -13;
        if (Buffer_ReadUInt32(b, &m->segment.size) != 0) return -14;
    } else {
        ComValue_Clear(&m->segment.id);
        m->segment.address = 0;
        m->segment.size = 0;
    }
    memset(&m->cryptography, 0, sizeof m->cryptography);
    memset(m->signer, 0, sizeof m->signer);
    if (flags2 & kFlag2Crypto) {
        uint8_t marker = 0, bits = 0;
        if (Buffer_ReadUInt8(b, &marker) != 0) return -15;
        if (marker != 1) return -16;
        if (Buffer_ReadUInt8(b, &bits) != 0) return -17;
        if (bits > 7) return -18;
        m->cryptography.RSA_Signed = bits & 1;
        m->cryptography.RSA_Encrypted = (bits >> 1) & 1;
        m->cryptography.AES_Encrypted = (bits >> 2) & 1;
    }
    if (IsTimeBroadcast(m)) {
        if (network->acceptTime) ApplyTime(m);
        return 1;
    }
    m->time = now;
    if (!network->upper.MessageReceived) return 0;
    return network->upper.MessageReceived(network->upper.user, m, now) == 1 ? 1 : 0;
}
