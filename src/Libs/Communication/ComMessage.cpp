#include "Libs/Communication/ComMessage.h"

#include <jansson.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/Scheduler.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"

const char* const ComMessage_Type_PRI[ComMessage_Type_COUNT] = {
    "NONE",    "Service",         "ServiceRequest", "ServiceResponse",  "ConfirmServiceResponse",
    "UnAck",   "Ack",             "ConfirmAck",     "Request",          "Response",
    "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};
const char* const ComMessage_State_PRI[ComMessage_State_COUNT] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};
const char* const ComMessage_ProtoType_PRI[ComMessage_ProtoType_COUNT] = {
    "NONE", "VUZU", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "ZORBIX", "NIMBLE",
};
const char* const ComMessage_Content_PRI[ComMessage_Content_COUNT] = {"RAW", "STRING", "JSON"};
const char* const ComMessage_Event_PRI[ComMessage_Event_COUNT] = {
    "SENDING",  "SENT",    "RESENT", "SEGMENTED", "REQUESTING",  "TRANSFERING", "RESPONSE",
    "SEGMENTEDRESPONSE", "CONFIRMED", "DONE", "TIMEOUT", "ERROR", "REMOVED", "CHUNK_START",
    "CHUNK_NEXT", "CHUNK_SENT", "CHUNK_END", "DECRYPTION_ERROR",
};

namespace {

const char* Name(const char* const* table, uint32_t count, uint32_t code)
{
    return code < count ? table[code] : "UNKNOWN";
}

// Frees a text that jansson allocated, with jansson's own free function.
void FreeJanssonText(char* text)
{
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    if (f)
        f(text);
    else
        free(text);
}

// Parses a JSON text from a peer within the per-message heap budget.
json_t* ParseBounded(const char* text, size_t length)
{
    json_error_t error;
    WAllocator_Stats before, after;
    WAllocator_GetStats(&before);
    uint64_t token = WAllocator_BeginBudget(ComMessage_JSON_PARSE_BUDGET);
    json_t* value = json_loadb(text, length, JSON_DECODE_ANY, &error);
    WAllocator_EndBudget(token);
    WAllocator_GetStats(&after);
    // jansson does not always say that memory ran out; the allocator knows.
    if (!value && after.refused != before.refused)
        NLOG_PEER_ERR("ComMessage", "JSON data of %u bytes needs more than %u bytes of memory to parse!",
                      (unsigned)length, (unsigned)ComMessage_JSON_PARSE_BUDGET);
    return value;
}

}  // namespace

void ComMessage_Clear(ComMessage* m) { memset(m, 0, sizeof *m); }

int ComMessage_Initialize(ComMessage* m, uint32_t type, int32_t bodySize)
{
    ComMessage_Clear(m);
    if (bodySize < 0) {
        if (Buffer_Allocate(&m->body, Buffer_DEFAULT_EXPAND, 1) != 0) return -1;
    } else if (bodySize > 0) {
        if (Buffer_Allocate(&m->body, (uint32_t)bodySize, 0) != 0) return -1;
    }
    m->type = type;
    m->highSpeed = 0;
    return 0;
}

int ComMessage_InitializePtr(uint32_t type, int32_t bodySize, ComMessage** out)
{
    if (!out) return -1;
    *out = nullptr;
    ComMessage* m = (ComMessage*)WAllocator_Alloc((int32_t)sizeof(ComMessage));
    if (!m) return -1;
    if (ComMessage_Initialize(m, type, bodySize) != 0) {
        WAllocator_Free(m);
        return -2;
    }
    *out = m;
    return 0;
}

void ComMessage_Dispose(ComMessage* m)
{
    if (m) Buffer_Free(&m->body);
}

void ComMessage_DisposePtr(ComMessage** m)
{
    if (!m || !*m) return;
    ComMessage_Dispose(*m);
    WAllocator_Free(*m);
    *m = nullptr;
}

int ComMessage_Alloc(ComMessage* m, uint32_t size)
{
    Buffer_Free(&m->body);
    return Buffer_Allocate(&m->body, size, 0) == 0 ? 0 : -1;
}

void ComMessage_Reset(ComMessage* m) { Buffer_Reset(&m->body); }

void ComMessage_Free(ComMessage* m) { Buffer_Free(&m->body); }

void ComMessage_Set(ComMessage* dst, const ComMessage* src)
{
    dst->type = src->type;
    dst->proto = src->proto;
    dst->content = src->content;
    dst->highSpeed = src->highSpeed;
    dst->id = src->id;
    dst->sequence = src->sequence;
    dst->network = src->network;
    dst->src = src->src;
    dst->dst = src->dst;
    dst->function = src->function;
    dst->channel = src->channel;
    dst->method = src->method;
    dst->segment = src->segment;
    dst->hops = src->hops;
    dst->retryCount = src->retryCount;
    dst->cryptography = src->cryptography;
    memcpy(dst->signer, src->signer, sizeof dst->signer);
}

int ComMessage_Copy(ComMessage* dst, const ComMessage* src)
{
    ComMessage_Set(dst, src);
    Buffer_Reset(&dst->body);
    if (src->body.length == 0) return 0;
    return Buffer_AddBuffer(&dst->body, src->body.data, src->body.length) == 0 ? 0 : -1;
}

int ComMessage_Clone(ComMessage* dst, const ComMessage* src) { return ComMessage_Copy(dst, src); }

int ComMessage_SetMethodString(ComMessage* m, const char* text)
{
    size_t n = text ? strnlen(text, ComMessage_MAX_METHOD + 1) : 0;
    if (n > ComMessage_MAX_METHOD) return -1;
    ComValue_Clear(&m->method);
    if (n) ComValue_SetString(&m->method, text, 0);
    return 0;
}

int ComMessage_ReadValue(ComMessage* m, ComValue* out) { return Buffer_ReadComValue(&m->body, out); }

int ComMessage_WriteValue(ComMessage* m, const ComValue* value) { return Buffer_AddComValue(&m->body, value); }

int ComMessage_SetJSON(ComMessage* m, const json_t* value)
{
    char* text = value ? json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
    if (value && !text) {
        NLOG_ERR("ComMessage", "Failed to dump JSON data!");
        return -1;
    }
    const char* t = text ? text : "{}";
    const size_t len = strlen(t);
    int result = 0;
    if (len < ComMessage_JSON_COMPRESS_FROM) {
        if (Buffer_AddBuffer(&m->body, t, (uint32_t)len + 1) != 0) result = -2;
    } else {
        const uLong bound = compressBound((uLong)len);
        uint8_t* packed = bound <= 0x7FFFFFFF ? (uint8_t*)WAllocator_Alloc((int32_t)bound) : nullptr;
        if (!packed) {
            result = -3;
        } else {
            z_stream z;
            memset(&z, 0, sizeof z);
            z.zalloc = WAllocator_ZAlloc;
            z.zfree = WAllocator_ZFree;
            int code = deflateInit(&z, 6);
            if (code == Z_OK) {
                z.next_in = (Bytef*)t;
                z.avail_in = (uInt)len;
                z.next_out = packed;
                z.avail_out = (uInt)bound;
                code = deflate(&z, Z_FINISH);
                if (code == Z_STREAM_END) code = Z_OK;
                deflateEnd(&z);
            }
            if (code == Z_MEM_ERROR) {
                result = -3;
            } else if (code != Z_OK) {
                NLOG_ERR("ComMessage", "Compression failed! Code: %i", code);
                result = -4;
            } else if (Buffer_AddUInt8(&m->body, 0) != 0 || Buffer_AddUInt32(&m->body, (uint32_t)len) != 0 ||
                       Buffer_AddBuffer(&m->body, packed, (uint32_t)z.total_out) != 0) {
                result = -2;
            }
            WAllocator_Free(packed);
        }
    }
    if (text) FreeJanssonText(text);
    if (result == 0) m->content = ComMessage_Content_JSON;
    return result;
}

json_t* ComMessage_ReadJSON(ComMessage* m) { return ComMessage_ReadJSONWithin(m, nullptr); }

json_t* ComMessage_ReadJSONWithin(ComMessage* m, uint8_t* tooLarge)
{
    if (tooLarge) *tooLarge = 0;
    if (m->content != ComMessage_Content_JSON) {
        NLOG_PEER_ERR("ComMessage", "Message content is not JSON!");
        return nullptr;
    }
    Buffer* b = &m->body;
    uint8_t first = 0;
    if (b->unread == 0 || Buffer_ReadBuffer_Peek(b, &first, 1) != 1) {
        NLOG_PEER_ERR("ComMessage", "Failed to read JSON flag from message!");
        return nullptr;
    }
    if (first != 0) {
        const uint8_t* p = Buffer_GetReadPtr(b);
        const void* nul = memchr(p, 0, b->unread);
        size_t n = nul ? (size_t)((const uint8_t*)nul - p) : b->unread;
        json_t* value = ParseBounded((const char*)p, n);
        if (!value) NLOG_PEER_ERR("ComMessage", "Failed to parse JSON (uncompressed) data from message!");
        return value;
    }
    Buffer_ForwardRead(b, 1);
    uint32_t length = 0;
    if (Buffer_ReadUInt32(b, &length) != 0) {
        NLOG_PEER_ERR("ComMessage", "Failed to read original JSON size from message!");
        return nullptr;
    }
    // The announced size comes from the peer: bound it before allocating anything.
    const uint64_t need = (uint64_t)length + 1;
    if (need > (uint64_t)ComMessage_JSON_MAX_SIZE + 1) {
        NLOG_PEER_ERR("ComMessage", "Original JSON size %u exceeds the limit of %u!", length,
                      (unsigned)ComMessage_JSON_MAX_SIZE);
        if (tooLarge) *tooLarge = 1;
        return nullptr;
    }
    char* text = (char*)WAllocator_Alloc((int32_t)need);
    if (!text) {
        NLOG_PEER_ERR("ComMessage", "Failed to allocate memory for decompression!");
        return nullptr;
    }
    z_stream z;
    memset(&z, 0, sizeof z);
    z.zalloc = WAllocator_ZAlloc;
    z.zfree = WAllocator_ZFree;
    int code = inflateInit(&z);
    if (code == Z_OK) {
        z.next_in = Buffer_GetReadPtr(b);
        z.avail_in = b->unread;
        z.next_out = (Bytef*)text;
        z.avail_out = length;
        code = inflate(&z, Z_FINISH);
        inflateEnd(&z);
    }
    if (code != Z_STREAM_END) {
        NLOG_PEER_ERR("ComMessage", "Decompression failed! Code: %i", code);
        WAllocator_Free(text);
        return nullptr;
    }
    text[z.total_out] = 0;
    json_t* value = ParseBounded(text, z.total_out);
    WAllocator_Free(text);
    if (!value) NLOG_PEER_ERR("ComMessage", "Failed to parse JSON (compressed) data from message!");
    return value;
}

void ComMessage_Print(const char* title, const ComMessage* m)
{
    char date[64];
    printf("-------------------- %s --------------------\n", title ? title : "");
    printf("type(%u): %s\n", m->type, Name(ComMessage_Type_PRI, ComMessage_Type_COUNT, m->type));
    printf("state(%u): %s\n", m->state, Name(ComMessage_State_PRI, ComMessage_State_COUNT, m->state));
    printf("proto(%u): %s\n", m->proto, Name(ComMessage_ProtoType_PRI, ComMessage_ProtoType_COUNT, m->proto));
    printf("content(%u): %s\n", m->content, Name(ComMessage_Content_PRI, ComMessage_Content_COUNT, m->content));
    printf("highSpeed: %s\n", m->highSpeed ? "True" : "False");
    printf("hops: %u\n", m->hops);
    printf("retry: %u\n", m->retryCount);
    printf("time: %llu (%s)\n", (unsigned long long)m->time, ms_time_to_string(nullptr, m->time, 1, date, sizeof date));
    const struct {
        const char* label;
        const ComValue* value;
    } fields[] = {
        {"id", &m->id},           {"sequence", &m->sequence}, {"network", &m->network},
        {"src", &m->src},         {"dst", &m->dst},           {"function", &m->function},
        {"channel", &m->channel}, {"method", &m->method},     {"segment.id", &m->segment.id},
    };
    for (const auto& f : fields) printf("%s: %s\n", f.label, ComValue_ToString(f.value));
    printf("segment.address: %u\n", m->segment.address);
    printf("segment.size = %u\n", m->segment.size);
    const ComMessage_Cryptography& c = m->cryptography;
    printf("cryptography.RSA_Signed: %s\n", c.RSA_Signed ? "True" : "False");
    printf("cryptography.RSA_Validated: %s\n", c.RSA_Validated ? "True" : "False");
    printf("cryptography.RSA_Encrypted: %s\n", c.RSA_Encrypted ? "True" : "False");
    printf("cryptography.RSA_Decrypted: %s\n", c.RSA_Decrypted ? "True" : "False");
    printf("cryptography.AES_Encrypted: %s\n", c.AES_Encrypted ? "True" : "False");
    printf("cryptography.AES_Decrypted: %s\n", c.AES_Decrypted ? "True" : "False");
    // hex_toString holds at most 2047 bytes; longer bodies show their start.
    uint32_t unread = m->body.unread < 2047 ? m->body.unread : 2047;
    const char* hex = unread && m->body.readPtr ? hex_toString(m->body.readPtr, unread) : "";
    printf("BODY(%ub): %s\n", m->body.unread, hex ? hex : "");
    uint32_t all = m->body.length < 2047 ? m->body.length : 2047;
    hex = all && m->body.data ? hex_toString(m->body.data, all) : "";
    printf("RAW(%ub): %s\n", m->body.length, hex ? hex : "");
}

int ComMessage_SetCallback(ComMessage* m, ComMessage_Callback callback, void* user)
{
    for (ComMessage_CallbackSlot& s : m->callbacks) {
        if (!s.callback) {
            s.user = user;
            s.callback = callback;
            return 0;
        }
    }
    return -1;
}

int ComMessage_GetCallback(ComMessage* m, void* user, ComMessage_CallbackSlot** out)
{
    for (ComMessage_CallbackSlot& s : m->callbacks) {
        if (s.callback && s.user == user) {
            if (out) *out = &s;
            return 0;
        }
    }
    return 1;
}

int ComMessage_RemoveCallback(ComMessage* m, void* user)
{
    for (ComMessage_CallbackSlot& s : m->callbacks) {
        if (s.user == user) {
            s.user = nullptr;
            s.callback = nullptr;
        }
    }
    return 0;
}

int ComMessage_EventCallback(ComMessage* m, uint32_t event, ComMessage* answer, uint64_t now)
{
    for (int i = ComMessage_CALLBACKS - 1; i >= 0; i--) {
        // Read the slot afresh: an earlier callback may have removed or replaced it.
        ComMessage_CallbackSlot slot = m->callbacks[i];
        if (!slot.callback) continue;
        int r = slot.callback(slot.user, event, m, answer, now);
        if (r != 0) return r;
    }
    return 0;
}

int ComMessage_IsServiceType(uint32_t type)
{
    return type >= ComMessage_Type_Service && type <= ComMessage_Type_ConfirmServiceResponse;
}

int ComMessage_ExpectsAnswer(uint32_t type)
{
    switch (type) {
    case ComMessage_Type_ServiceRequest:
    case ComMessage_Type_ServiceResponse:
    case ComMessage_Type_Ack:
    case ComMessage_Type_Request:
    case ComMessage_Type_Response:
    case ComMessage_Type_SegmentRequest:
    case ComMessage_Type_SegmentResponse: return 1;
    default: return 0;
    }
}
