// The ring holds records [u8 level][u16 length, low byte first][text, no terminator]; the
// records held carry the sequence numbers base .. base + count - 1.
#include "Libs/NLog/NLog_Sink_VUzu.h"

#include <jansson.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/NLog/NLog.h"
#include "Libs/NLog/NLog_Ring.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "NLogVUzu";
constexpr const char* kChannel = "STRING(NLog)";
constexpr uint32_t kMask = NLog_Sink_VUzu_RING - 1;
constexpr uint32_t kHeader = NLogRing_HEADER;
static_assert((NLog_Sink_VUzu_RING & kMask) == 0, "the ring size is a power of two");

struct State {
    uint8_t bytes[NLog_Sink_VUzu_RING];
    NLogRing ring;
    uint32_t base, dropped;
    vUzuSession* session;
    StateMachineTask* task;
    uint8_t streaming;
    ComValue destination;
    uint32_t cursorSeq, cursorPos;  // the next record to send
    uint32_t failures;
    uint64_t clientSeen, nextPump;
};
State s;

NLogSink s_sink = {"vuzu", 0, nullptr, nullptr, nullptr};


// A cursor whose line has gone moves to the oldest line held.
void Resync()
{
    if (s.cursorSeq - s.base > s.ring.count) {
        s.cursorSeq = s.base;
        s.cursorPos = s.ring.tail;
    }
}

void Store(NLogSink*, const NLogEntry* e)
{
    char line[NLog_LINE_SIZE];
    const char* text;
    uint32_t length;
    if (!e->tag && e->message) {
        text = e->message;
        length = e->messageLength;
    } else {
        length = NLog_FormatLine(e, line, sizeof line);
        text = line;
    }
    if (length == 0) return;
    if (length > 0xFFFF) length = 0xFFFF;
    while (!NLogRing_Fits(&s.ring, length)) {
        if (NLogRing_DropOldest(&s.ring)) {
            s.dropped++;
            s.base++;
            Resync();
        } else {
            s.base += s.ring.count;
            NLogRing_Reset(&s.ring);
            s.cursorSeq = s.base;
            s.cursorPos = 0;
        }
        if (s.ring.count == 0) break;
    }
    NLogRing_Append(&s.ring, e->level, text, length);
}

// Replaces the first byte of every invalid or cut-off sequence with '?'.
void MakeUtf8(char* text, uint32_t n)
{
    auto* p = reinterpret_cast<uint8_t*>(text);
    for (uint32_t i = 0; i < n;) {
        uint8_t c = p[i];
        uint32_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (uint32_t k = 1; ok && k < len; k++) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not valid either.
        if (ok && len > 1) {
            static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kLeast[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            p[i] = '?';
            i++;
        } else {
            i += len;
        }
    }
}

void MovePast(uint32_t seq, uint32_t size)
{
    if (s.cursorSeq != seq) return;
    s.cursorSeq++;
    s.cursorPos = (s.cursorPos + size) & kMask;
}

}  // namespace

void NLog_Sink_VUzu_Initialize(int32_t minimumLevel)
{
    memset(&s, 0, sizeof s);
    s.ring.bytes = s.bytes;
    s.ring.size = NLog_Sink_VUzu_RING;
    s_sink.minimumLevel = minimumLevel;
    s_sink.write = Store;
    NLog_AddSink(&s_sink);
}

int NLog_Sink_VUzu_Start()
{
    if (s.session) return 1;
    ComValue channel = {};
    // Counts the characters it read: only a result below one is a failure.
    int r = ComValue_Parse(kChannel, &channel);
    if (r <= 0) NLOG_ERR("ComValue", "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i", kChannel, r);
    r = TuloCore_SpawnSession(&channel, NLog_Sink_VUzu_SESSION_TYPE, &s.session);
    if (r != 0 || !s.session) {
        NLOG_ERR(kTag, "NLog_Sink_VUzu_Start: TuloCore_SpawnSession failed: %i", r);
        s.session = nullptr;
        return -1;
    }
    s.session->upper.user = nullptr;
    s.session->upper.MessageReceived = nullptr;
    s.session->upper.JSONMessageReceived = reinterpret_cast<void*>(&NLog_Sink_VUzu_JSONMessageReceived);
    s.task = StateMachineWorker_CreateTask(nullptr, NLog_Sink_VUzu_TaskFunc, "NLogVUzu", nullptr);
    return 0;
}

void NLog_Sink_VUzu_Dispose()
{
    if (s.task) StateMachineWorker_DeleteTask(s.task);
    s.task = nullptr;
    if (s.session) TuloCore_UnSpawnSession(s.session);
    s.session = nullptr;
    s.streaming = 0;
    s.failures = 0;
    s.destination = {};
}

void NLog_Sink_VUzu_Clear()
{
    s.base += s.ring.count;
    s.ring.count = 0;
    s.ring.used = 0;
    s.ring.tail = s.ring.head;
    s.cursorSeq = s.base;
    s.cursorPos = s.ring.head;
}

uint32_t NLog_Sink_VUzu_Count() { return s.ring.count; }
uint32_t NLog_Sink_VUzu_DroppedCount() { return s.dropped; }

json_t* NLog_Sink_VUzu_Status()
{
    return json_pack("{s:I s:I s:I s:I s:b}", "count", json_int_t(s.ring.count), "dropped", json_int_t(s.dropped), "first",
                     json_int_t(s.base), "next", json_int_t(uint32_t(s.base + s.ring.count)), "streaming",
                     int(s.streaming));
}

int NLog_Sink_VUzu_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now)
{
    if (!message) return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
    if (message->type != ComMessage_Type_Request) return 0;
    if (message->method.type != ComValue_Type_STRING) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    s.clientSeen = now;
    const char* method = message->method.value.STRING;
    bool stop = strcmp(method, "stop") == 0, clear = strcmp(method, "clear") == 0;
    // One client's stream is not ended or emptied by another unless an owner asks.
    if ((stop || clear) && s.destination.type != ComValue_Type_NONE &&
        ComValue_Compare(&s.destination, &message->src) != 0 &&
        OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Owner) != 1)
        return -403;
    if (strcmp(method, "read") == 0 || strcmp(method, "load") == 0) {
        s.destination = message->src;
        s.cursorSeq = s.base;
        s.cursorPos = s.ring.tail;
        s.streaming = 1;
    } else if (clear) {
        NLog_Sink_VUzu_Clear();
    } else if (stop) {
        s.streaming = 0;
    } else if (strcmp(method, "status") != 0) {
        *out = json_string("Unknown method");
        return -1;
    }
    *out = NLog_Sink_VUzu_Status();
    return 0;
}

void NLog_Sink_VUzu_TaskFunc(StateMachineTask* task, uint64_t now)
{
    if (!s.session || !s.streaming) return;
    if (now > s.clientSeen + NLog_Sink_VUzu_CLIENT_SILENCE_MS) {
        s.streaming = 0;
        return;
    }
    if (now < s.nextPump) return;
    s.nextPump = now + NLog_Sink_VUzu_PUMP_MS;
    for (int i = 0; i < NLog_Sink_VUzu_LINES_PER_PUMP; i++) {
        Resync();
        if (s.cursorSeq == s.base + s.ring.count) return;
        uint32_t seq = s.cursorSeq, pos = s.cursorPos;
        int level = NLogRing_At(&s.ring, pos);
        uint32_t size = NLogRing_RecordSize(&s.ring, pos);
        uint32_t n = size - kHeader;
        char text[NLog_LINE_SIZE];
        if (n > sizeof text - 1) n = sizeof text - 1;
        for (uint32_t k = 0; k < n; k++) text[k] = char(NLogRing_At(&s.ring, pos + kHeader + k));
        text[n] = 0;
        MakeUtf8(text, n);
        json_t* body = json_pack("{s:I s:i s:s#}", "seq", json_int_t(seq), "level", level, "line", text, int(n));
        if (!body) {
            s.dropped++;
            MovePast(seq, size);
            continue;
        }
        ComMessage* m = nullptr;
        int r = vUzuSession_CreateJSONMessage(s.session, &s.destination, ComMessage_Type_UnAck, "line", body, &m);
        json_decref(body);
        if (r != 0 || !m) return;
        if (vUzuSession_SendMessage(s.session, m, 1000, 1, nullptr, nullptr) != 0) {
            vUzuSession_DestroyMessage(s.session, m);
            if (++s.failures < NLog_Sink_VUzu_MAX_FAILURES) return;
            s.failures = 0;
            s.dropped++;
            MovePast(seq, size);
            return;
        }
        s.failures = 0;
        MovePast(seq, size);
    }
}
