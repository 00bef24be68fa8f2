#include "Libs/VirtualDevice/RemotePoints.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Random.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"

namespace {

constexpr const char* kTag = "RemotePoints";

RemotePoints s_Record;

// Devices that every controller creates under one fixed id (the name hash of a fixed text, one
// per service): they exist on every unit, so no unit holds them for another.
constexpr const char* kSharedIdTexts[] = {"spotprice-device", "metrics-device", "reports-device",
                                          "notifications-device"};

}  // namespace

RemotePoints* g_RemotePoints = &s_Record;

namespace {

bool SameValue(const ComValue& a, const ComValue& b)
{
    return a.type == b.type && ComValue_Compare(&a, &b) == 0;
}

bool SameId(const uuid& a, const uuid& b) { return memcmp(a.bytes, b.bytes, uuid_SIZE) == 0; }

// The first free slot of a table, else the used one with the oldest time; slots that `keep`
// protects are never taken. Null only when every slot is protected.
template <typename T, size_t N, typename Time, typename Keep>
T* FreeOrOldest(T (&table)[N], Time time, Keep keep)
{
    T* oldest = nullptr;
    for (T& slot : table) {
        if (!slot.used) return &slot;
        if (keep(slot)) continue;
        if (!oldest || time(slot) < time(*oldest)) oldest = &slot;
    }
    return oldest;
}

template <typename T, size_t N, typename Time>
T* FreeOrOldest(T (&table)[N], Time time)
{
    return FreeOrOldest(table, time, [](const T&) { return false; });
}

// A destination as the tables take it: a uuid at its start, a dot with at least one character
// after it, and room in a slot. 0; -3 malformed; -4 too long.
int CheckDestination(const char* destination, uuid* id)
{
    const char* dot = strchr(destination, '.');
    if (!dot || !dot[1] || uuid_Parse(id, destination) != 0) return -3;
    if (strlen(destination) >= RemotePoints_DESTINATION_SIZE) return -4;
    return 0;
}

const char* StringMember(const json_t* object, const char* name)
{
    const json_t* v = json_object_get(object, name);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

// The local point a "set" or "get" names, or null.
VirtualPoint* LocalPoint(const char* destination)
{
    uuid id;
    if (!destination || CheckDestination(destination, &id) != 0) return nullptr;
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0) return nullptr;
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(device, strchr(destination, '.') + 1, &point) != 0) return nullptr;
    return point;
}

// A value text as a peer sends it: at most 160 characters that parse to a type from 1 to 17.
bool ParseValue(const char* text, ComValue* out)
{
    if (!text || strlen(text) > RemotePoints_VALUE_MAX) return false;
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(text, &v) <= 0 || v.type < 1 || v.type > 17) return false;
    *out = v;
    return true;
}

json_t* Body(const char* cmd)
{
    json_t* body = json_object();
    json_object_set_new(body, "v", json_integer(1));
    json_object_set_new(body, "cmd", json_string(cmd));
    return body;
}

// Sends one "rpoint" message on the session. 0 with *sent (when asked for); else negative and
// nothing is queued.
int SendBody(RemotePoints* rp, const ComValue* dst, uint32_t type, json_t* body, uint64_t timeout,
             ComMessage_Callback callback, ComMessage** sent = nullptr)
{
    ComMessage* message = nullptr;
    int r = vUzuSession_CreateJSONMessage(rp->session, dst, type, "rpoint", body, &message);
    json_decref(body);
    if (r != 0) return -1;
    r = vUzuSession_SendMessage(rp->session, message, timeout, 1, callback, rp);
    if (r != 0) {
        vUzuSession_DestroyMessage(rp->session, message);
        return -2;
    }
    if (sent) *sent = message;
    return 0;
}

RemotePointsPeer* FindPeer(RemotePoints* rp, const ComValue& id)
{
    for (RemotePointsPeer& p : rp->peers)
        if (p.used && SameValue(p.peerId, id)) return &p;
    return nullptr;
}

// Found, or the first free slot, or the one seen longest ago (its entries stay until they expire).
RemotePointsPeer* TakePeer(RemotePoints* rp, const ComValue& id)
{
    if (RemotePointsPeer* p = FindPeer(rp, id)) return p;
    RemotePointsPeer* slot = FreeOrOldest(rp->peers, [](const RemotePointsPeer& p) { return p.lastSeen; });
    *slot = RemotePointsPeer{};
    slot->used = 1;
    slot->peerId = id;
    return slot;
}

RemotePointsEntry* FindEntry(RemotePoints* rp, const uuid& id)
{
    for (RemotePointsEntry& e : rp->entries)
        if (e.used && SameId(e.deviceId, id)) return &e;
    return nullptr;
}

RemotePointsQuery* FindQuery(RemotePoints* rp, const uuid& id)
{
    for (RemotePointsQuery& q : rp->queries)
        if (q.used && SameId(q.deviceId, id)) return &q;
    return nullptr;
}

void ForgetPeerEntries(RemotePoints* rp, const ComValue& id)
{
    for (RemotePointsEntry& e : rp->entries)
        if (e.used && SameValue(e.peerId, id)) e = RemotePointsEntry{};
}

// Whether a message from this sender may be handled: 64 a second from a peer, and 64 a second
// from all senders without a peer slot together.
bool Admit(RemotePoints* rp, const ComValue& sender, uint64_t now)
{
    RemotePointsPeer* peer = FindPeer(rp, sender);
    uint64_t& start = peer ? peer->windowStart : rp->strangerWindowStart;
    uint16_t& count = peer ? peer->windowCount : rp->strangerWindowCount;
    if (start == 0 || now > start + RemotePoints_RATE_WINDOW_MS) {
        start = now;
        count = 0;
    }
    if (count >= RemotePoints_RATE_MAX) return false;
    count++;
    return true;
}

// Takes in a peer's device set from a "resolved" body.
void Ingest(RemotePoints* rp, const ComValue& peerId, const json_t* body, uint64_t now)
{
    RemotePointsPeer* peer = TakePeer(rp, peerId);
    for (RemotePointsEntry& e : rp->entries) e.seen = !(e.used && SameValue(e.peerId, peerId));
    size_t i;
    json_t* element;
    json_array_foreach(json_object_get(body, "ids"), i, element) {
        const char* text = json_string_value(element);
        uuid id;
        if (!text || !uuid_Validate(text) || uuid_Parse(&id, text) != 0) continue;
        if (VirtualManager_GetDeviceByID(id.text, nullptr) == 0 || RemotePoints_IsSharedID(&id)) continue;
        RemotePointsEntry* entry = FindEntry(rp, id);
        if (!entry) entry = FreeOrOldest(rp->entries, [](const RemotePointsEntry& e) { return e.lastSeen; });
        entry->used = 1;
        entry->deviceId = id;
        entry->peerId = peerId;
        entry->lastSeen = now;
        entry->seen = 1;
        if (RemotePointsQuery* q = FindQuery(rp, id)) *q = RemotePointsQuery{};
    }
    for (RemotePointsEntry& e : rp->entries)
        if (e.used && !e.seen) e = RemotePointsEntry{};
    peer->lastSeen = now;
    const char* hash = StringMember(body, "hash");
    if (hash && hash[0]) {
        peer->hash = (uint32_t)strtoul(hash, nullptr, 16);
        peer->hashKnown = 1;
    }
}

// The "data" of a Response, when its "cmd" is the one wanted: a new reference, or null.
json_t* AnswerData(ComMessage* answer, const char* cmd)
{
    if (!answer || answer->content != ComMessage_Content_JSON) return nullptr;
    json_t* whole = ComMessage_ReadJSON(answer);
    json_t* data = json_object_get(whole, "data");
    json_t* out = nullptr;
    if (json_is_object(data)) {
        const char* c = StringMember(data, "cmd");
        if (c && strcmp(c, cmd) == 0) out = json_incref(data);
    }
    json_decref(whole);
    return out;
}

void BackOff(RemotePointsQuery* q, uint64_t now)
{
    if (q->attempts < RemotePoints_QUERY_ATTEMPTS) {
        q->nextTry = now + (q->attempts <= 1 ? 1000 : 2000);
        return;
    }
    q->negativeEnd = q->nextTry = now + RemotePoints_NEGATIVE_MS;
    NLOG_WRN(kTag, "RemotePoints: %s unresolved after %d queries, negative-cached for %llus", q->deviceId.text,
             RemotePoints_QUERY_ATTEMPTS, (unsigned long long)(RemotePoints_NEGATIVE_MS / 1000));
    q->attempts = 0;
}

int QueryCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    RemotePoints* rp = (RemotePoints*)user;
    RemotePointsQuery* query = nullptr;
    for (RemotePointsQuery& q : rp->queries)
        if (q.used && q.request == message) query = &q;
    if (event == ComMessage_Event_RESPONSE) {
        if (json_t* data = AnswerData(answer, "resolved")) {
            Ingest(rp, answer->src, data, now);  // removes the query when the id was in it
            json_decref(data);
        }
    } else if (event != ComMessage_Event_TIMEOUT && event != ComMessage_Event_REMOVED) {
        return 0;
    }
    // The query may have gone with the ingest; then nothing remains to back off.
    if (query && query->used && query->request == message && query->inFlight) {
        query->inFlight = 0;
        query->request = nullptr;
        BackOff(query, now);
    }
    return 0;
}

int SyncCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    RemotePoints* rp = (RemotePoints*)user;
    RemotePointsPeer* peer = nullptr;
    for (RemotePointsPeer& p : rp->peers)
        if (p.used && p.sync == message) peer = &p;
    if (!peer) return 0;
    if (event == ComMessage_Event_RESPONSE) {
        // Only the peer the sync went to answers for its own set.
        if (!answer || !SameValue(answer->src, peer->peerId)) return 0;
        peer->syncInFlight = 0;
        peer->sync = nullptr;
        if (json_t* data = AnswerData(answer, "resolved")) {
            Ingest(rp, peer->peerId, data, now);
            json_decref(data);
        }
    } else if (event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_REMOVED) {
        peer->syncInFlight = 0;
        peer->sync = nullptr;
        peer->nextSync = now + RemotePoints_SYNC_RETRY_MS;
    }
    return 0;
}

void PeerMessageDone(RemotePoints* rp, const ComValue& dst)
{
    RemotePointsPeer* peer = FindPeer(rp, dst);
    if (peer && peer->inFlight > 0) peer->inFlight--;
}

int SetCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)answer;
    (void)now;
    if (event == ComMessage_Event_REMOVED) PeerMessageDone((RemotePoints*)user, message->dst);
    return 0;
}

int GetCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    RemotePoints* rp = (RemotePoints*)user;
    RemotePointsSource* source = nullptr;
    for (RemotePointsSource& s : rp->sources)
        if (s.used && s.request == message) source = &s;
    if (event == ComMessage_Event_RESPONSE) {
        json_t* data = AnswerData(answer, "value");
        const char* src = StringMember(data, "src");
        ComValue value;
        // The answer must be for the point asked about: a peer that names another point is
        // not believed.
        if (source && src && strcmp(src, source->destination) == 0 &&
            ParseValue(StringMember(data, "value"), &value)) {
            source->value = value;
            source->valueTime = now;
            source->staleLogged = 0;
        }
        json_decref(data);
    } else if (event == ComMessage_Event_REMOVED) {
        if (source) {
            source->getInFlight = 0;
            source->request = nullptr;
        }
        PeerMessageDone(rp, message->dst);
    }
    return 0;
}

// Whether a peer may take one more message now.
bool PeerReady(const RemotePointsPeer* peer, uint64_t now)
{
    return peer && peer->inFlight < RemotePoints_MAX_IN_FLIGHT &&
           (peer->lastSend == 0 || now >= peer->lastSend + RemotePoints_SPACING_MS);
}

void RemotePoints_PumpSends(RemotePoints* rp, uint64_t now)
{
    for (RemotePointsSend& s : rp->sends) {
        if (!s.used) continue;
        ComValue peerId;
        int r = RemotePoints_Resolve(s.deviceId.text, &peerId);
        if (r == 1) continue;
        if (r != 0) {
            s = RemotePointsSend{};
            continue;
        }
        RemotePointsPeer* peer = FindPeer(rp, peerId);
        if (!PeerReady(peer, now)) continue;
        json_t* body = Body("set");
        json_object_set_new(body, "dst", json_string(s.destination));
        json_object_set_new(body, "value", json_string(s.value));
        if (SendBody(rp, &peerId, ComMessage_Type_UnAck, body, 0, SetCallback) != 0) continue;
        peer->lastSend = now;
        peer->inFlight++;
        s = RemotePointsSend{};
    }
}

void FetchSources(RemotePoints* rp, uint64_t now)
{
    for (RemotePointsSource& s : rp->sources) {
        if (!s.used || s.getInFlight || (s.lastGet != 0 && now < s.lastGet + RemotePoints_GET_PERIOD_MS)) continue;
        ComValue peerId;
        if (RemotePoints_Resolve(s.deviceId.text, &peerId) != 0) continue;
        RemotePointsPeer* peer = FindPeer(rp, peerId);
        if (!PeerReady(peer, now)) continue;
        json_t* body = Body("get");
        json_object_set_new(body, "src", json_string(s.destination));
        ComMessage* sent = nullptr;
        if (SendBody(rp, &peerId, ComMessage_Type_Request, body, RemotePoints_GET_TIMEOUT_MS, GetCallback, &sent) != 0)
            continue;
        s.getInFlight = 1;
        s.request = sent;
        s.lastGet = now;
        peer->lastSend = now;
        peer->inFlight++;
    }
}

// The local devices another controller may reach, in list order.
json_t* LocalIds()
{
    json_t* ids = json_array();
    if (!g_VirtualManager) return ids;
    for (LinkedListNode* n = g_VirtualManager->devices.first; n; n = n->next) {
        VirtualDevice* device = (VirtualDevice*)n->item;
        if (!RemotePoints_IsSharedID(&device->id)) json_array_append_new(ids, json_string(device->id.text));
    }
    return ids;
}

json_t* HashText(uint32_t hash)
{
    char text[12];
    snprintf(text, sizeof text, "%08x", hash);
    return json_string(text);
}

void Announce(RemotePoints* rp, uint64_t now)
{
    if (rp->announceTime == 0) rp->announceTime = now + RemotePoints_ANNOUNCE_FIRST_MS;
    if (rp->localChange) {
        rp->localChange = 0;
        if (now + RemotePoints_ANNOUNCE_CHANGE_MS < rp->announceTime)
            rp->announceTime = now + RemotePoints_ANNOUNCE_CHANGE_MS;
    }
    if (now < rp->announceTime) return;
    json_t* ids = LocalIds();
    json_t* body = Body("announce");
    json_object_set_new(body, "hash", HashText(VirtualManager_GetHash()));
    json_object_set_new(body, "count", json_integer((json_int_t)json_array_size(ids)));
    json_decref(ids);
    if (SendBody(rp, nullptr, ComMessage_Type_UnAck, body, 0, nullptr) == 0)
        rp->announceTime = now + RemotePoints_ANNOUNCE_PERIOD_MS + getRandomUInt16(0, RemotePoints_ANNOUNCE_JITTER_MS);
    else
        rp->announceTime = now + RemotePoints_ANNOUNCE_RETRY_MS;
}

void Housekeeping(RemotePoints* rp, uint64_t now)
{
    for (RemotePointsPeer& p : rp->peers) {
        if (p.used && now > p.lastSeen + RemotePoints_PEER_EXPIRY_MS) {
            ForgetPeerEntries(rp, p.peerId);
            p = RemotePointsPeer{};
        }
    }
    for (RemotePointsEntry& e : rp->entries)
        if (e.used && now > e.lastSeen + RemotePoints_PEER_EXPIRY_MS) e = RemotePointsEntry{};
    for (RemotePointsSource& s : rp->sources) {
        if (!s.used) continue;
        if (s.valueTime && now > s.valueTime + RemotePoints_FRESH_MS && !s.staleLogged) {
            s.staleLogged = 1;
            NLOG_WRN(kTag, "RemotePoints: source %s stale (no value for %llus), points hold their last committed value",
                     s.destination, (unsigned long long)((now - s.valueTime) / 1000));
        }
        // A source with a get in flight waits for its REMOVED, which names the slot.
        if (now > s.lastUse + RemotePoints_SOURCE_IDLE_MS && !s.getInFlight) s = RemotePointsSource{};
    }
    for (RemotePointsQuery& q : rp->queries) {
        bool negative = q.negativeEnd && now < q.negativeEnd;
        if (q.used && !q.inFlight && !negative && now > q.lastUse + RemotePoints_QUERY_IDLE_MS) q = RemotePointsQuery{};
    }
}

void HandleAnnounce(RemotePoints* rp, const ComValue& sender, const json_t* body, uint64_t now)
{
    const char* hashText = StringMember(body, "hash");
    uint32_t hash = hashText ? (uint32_t)strtoul(hashText, nullptr, 16) : 0;
    RemotePointsPeer* peer = TakePeer(rp, sender);
    peer->lastSeen = now;
    for (RemotePointsEntry& e : rp->entries)
        if (e.used && SameValue(e.peerId, sender)) e.lastSeen = now;
    if (peer->hashKnown && peer->hash == hash) return;
    if (peer->syncInFlight || now < peer->nextSync) return;
    ComMessage* sent = nullptr;
    if (SendBody(rp, &sender, ComMessage_Type_Request, Body("resolve"), RemotePoints_SYNC_TIMEOUT_MS, SyncCallback,
                 &sent) == 0) {
        peer->syncInFlight = 1;
        peer->sync = sent;
    } else {
        peer->nextSync = now + RemotePoints_SYNC_RETRY_MS;
    }
}

json_t* Resolved(const char* id)
{
    json_t* ids = LocalIds();
    json_t* body = Body("resolved");
    if (id && id[0]) json_object_set_new(body, "id", json_string(id));
    json_object_set_new(body, "count", json_integer((json_int_t)json_array_size(ids)));
    json_object_set_new(body, "ids", ids);
    json_object_set_new(body, "hash", HashText(VirtualManager_GetHash()));
    return body;
}

}  // namespace

int RemotePoints_IsSharedID(const uuid* id)
{
    static uuid shared[sizeof kSharedIdTexts / sizeof kSharedIdTexts[0]];
    static bool made = false;
    if (!made) {
        for (size_t i = 0; i < sizeof kSharedIdTexts / sizeof kSharedIdTexts[0]; i++)
            uuid_GenerateHash(&shared[i], kSharedIdTexts[i]);
        made = true;
    }
    for (const uuid& s : shared)
        if (SameId(s, *id)) return 1;
    return 0;
}

int RemotePoints_Initialize(vUzuSession* deviceSession)
{
    if (!deviceSession) return -1;
    RemotePoints* rp = g_RemotePoints;
    *rp = RemotePoints{};
    rp->session = deviceSession;
    deviceSession->upper.user = rp;
    deviceSession->upper.MessageReceived = nullptr;
    deviceSession->upper.JSONMessageReceived = reinterpret_cast<void*>(&RemotePoints_JSON_Received);
    return 0;
}

void RemotePoints_Dispose()
{
    RemotePoints* rp = g_RemotePoints;
    if (rp->session) {
        vUzuSession_RemoveCallbacks(rp->session, rp);
        rp->session->upper.user = nullptr;
        rp->session->upper.JSONMessageReceived = nullptr;
    }
    *rp = RemotePoints{};
}

int RemotePoints_Send(const char* destination, const ComValue* value)
{
    if (!destination || !value) return -1;
    RemotePoints* rp = g_RemotePoints;
    if (!rp->session) return -2;
    uuid id;
    const char* pointName = nullptr;
    if (VirtualManager_ParseDestination("RemotePoints_Send", destination, &id, &pointName) != 0) return -3;
    // A cut destination would name another point: it is refused, not shortened.
    if (strlen(destination) >= RemotePoints_DESTINATION_SIZE) return -4;
    const char* text = ComValue_ToString(value);
    if (strlen(text) > RemotePoints_VALUE_MAX) return 0;
    uint64_t now = SystemMonotonicMS(nullptr);

    RemotePointsSend* slot = nullptr;
    for (RemotePointsSend& s : rp->sends)
        if (s.used && strcmp(s.destination, destination) == 0) slot = &s;
    if (!slot) {
        slot = FreeOrOldest(rp->sends, [](const RemotePointsSend& s) { return s.queued; });
        *slot = RemotePointsSend{};
        slot->used = 1;
        slot->deviceId = id;
        snprintf(slot->destination, sizeof slot->destination, "%s", destination);
        slot->queued = now;
    }
    snprintf(slot->value, sizeof slot->value, "%s", text);
    RemotePoints_PumpSends(rp, now);
    return 0;
}

int RemotePoints_GetCached(const char* destination, ComValue* out)
{
    if (!destination || !out) return -1;
    RemotePoints* rp = g_RemotePoints;
    if (!rp->session) return -100;
    uint64_t now = SystemMonotonicMS(nullptr);
    RemotePointsSource* source = nullptr;
    for (RemotePointsSource& s : rp->sources)
        if (s.used && strcmp(s.destination, destination) == 0) source = &s;
    if (!source) {
        uuid id;
        if (CheckDestination(destination, &id) != 0) return -2;
        // A slot whose get is in flight is named by its request; it is not taken over.
        source = FreeOrOldest(
            rp->sources, [](const RemotePointsSource& s) { return s.lastUse; },
            [](const RemotePointsSource& s) { return s.getInFlight != 0; });
        if (!source) return -100;
        *source = RemotePointsSource{};
        source->used = 1;
        source->deviceId = id;
        snprintf(source->destination, sizeof source->destination, "%s", destination);
    }
    source->lastUse = now;
    if (source->valueTime == 0 || now >= source->valueTime + RemotePoints_FRESH_MS) return -100;
    *out = source->value;
    return 0;
}

int RemotePoints_Resolve(const char* deviceId, ComValue* peer)
{
    if (!deviceId || !peer) return -1;
    RemotePoints* rp = g_RemotePoints;
    if (!rp->session) return -2;
    uuid id;
    if (uuid_Parse(&id, deviceId) != 0) return -3;
    if (RemotePointsEntry* e = FindEntry(rp, id)) {
        *peer = e->peerId;
        return 0;
    }
    uint64_t now = SystemMonotonicMS(nullptr);
    RemotePointsQuery* q = FindQuery(rp, id);
    if (!q) {
        q = FreeOrOldest(rp->queries, [](const RemotePointsQuery& s) { return s.lastUse; });
        if (q->used && q->inFlight) return 1;
        *q = RemotePointsQuery{};
        q->used = 1;
        q->deviceId = id;
    }
    q->lastUse = now;
    if (q->negativeEnd) {
        if (now < q->negativeEnd) return 1;
        q->negativeEnd = q->attempts = 0;
        q->nextTry = 0;
    }
    if (q->inFlight || now < q->nextTry) return 1;
    json_t* body = Body("resolve");
    json_object_set_new(body, "id", json_string(id.text));
    ComMessage* sent = nullptr;
    if (SendBody(rp, nullptr, ComMessage_Type_Request, body, RemotePoints_QUERY_TIMEOUT_MS, QueryCallback, &sent) == 0) {
        q->inFlight = 1;
        q->request = sent;
        q->attempts++;
    } else {
        q->nextTry = now + 1000;
    }
    return 1;
}

void RemotePoints_Work(uint64_t now)
{
    RemotePoints* rp = g_RemotePoints;
    if (!rp->session) return;
    Announce(rp, now);
    RemotePoints_PumpSends(rp, now);
    FetchSources(rp, now);
    RemotePoints_LabEveryPass(rp, now);
    if (rp->housekeepingTime == 0 || now >= rp->housekeepingTime) {
        rp->housekeepingTime = now + RemotePoints_HOUSEKEEPING_MS;
        Housekeeping(rp, now);
        RemotePoints_LabEverySecond(rp, now);
    }
}

void RemotePoints_NotifyLocalChange()
{
    if (g_RemotePoints->session) g_RemotePoints->localChange = 1;
}

void RemotePoints_Invalidate(const ComValue* peer)
{
    if (!peer) return;
    RemotePoints* rp = g_RemotePoints;
    ForgetPeerEntries(rp, *peer);
    if (RemotePointsPeer* p = FindPeer(rp, *peer)) *p = RemotePointsPeer{};
}

int RemotePoints_JSON_Received(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
    RemotePoints* rp = (RemotePoints*)user;
    if (!rp || !rp->session || !message || !reply) return 0;
    if (message->method.type != ComValue_Type_STRING || strcmp(message->method.value.STRING, "rpoint") != 0) return 0;
    const vUzuDevice* device = rp->session->device;
    if (!device || SameValue(message->src, device->ownId)) return 0;
    if (device->networkId.type != ComValue_Type_UUID || !SameValue(message->network, device->networkId)) return 0;
    if (!json_is_object(request)) return 0;
    const json_t* version = json_object_get(request, "v");
    if (json_is_integer(version) && json_integer_value(version) > 1) return 0;
    if (!Admit(rp, message->src, now)) return 0;

    const char* cmd = StringMember(request, "cmd");
    if (!cmd) return 0;
    if (strcmp(cmd, "ping") == 0) {
        json_t* body = Body("pong");
        char own[uuid_TEXT_SIZE] = "";
        if (device->ownId.type == ComValue_Type_UUID) uuid_ToString(device->ownId.value.UUID, own);
        json_object_set_new(body, "id", json_string(own));
        *reply = body;
    } else if (strcmp(cmd, "set") == 0) {
        const char* dst = StringMember(request, "dst");
        VirtualPoint* point = LocalPoint(dst);
        const char* text = StringMember(request, "value");
        if (!point || !text) return 0;
        ComValue value;
        if (!ParseValue(text, &value)) {
            if (now >= rp->badValueLogAt) {
                rp->badValueLogAt = now + RemotePoints_BAD_VALUE_LOG_MS;
                NLOG_WRN(kTag, "RemotePoints: set from %s: bad value for %s, dropped", ComValue_ToString(&message->src),
                         dst);
            }
            return 0;
        }
        VirtualPoint_ReceivedValue(point, &value);
    } else if (strcmp(cmd, "get") == 0) {
        const char* src = StringMember(request, "src");
        VirtualPoint* point = LocalPoint(src);
        if (!point) return 0;
        ComValue value;
        VirtualPoint_PeekValue(point, &value);
        const char* text = ComValue_ToString(&value);
        if (strlen(text) > RemotePoints_VALUE_MAX) return 0;
        json_t* body = Body("value");
        json_object_set_new(body, "src", json_string(RemotePoints_LabEvilEcho() ? RemotePoints_EVIL_SRC : src));
        json_object_set_new(body, "value", json_string(text));
        *reply = body;
    } else if (strcmp(cmd, "announce") == 0) {
        if (message->src.type == ComValue_Type_NONE) return 0;
        HandleAnnounce(rp, message->src, request, now);
    } else if (strcmp(cmd, "resolve") == 0) {
        const char* id = StringMember(request, "id");
        if (id && id[0] && VirtualManager_GetDeviceByID(id, nullptr) != 0) return 0;
        if (id && id[0]) {
            uuid asked;
            if (uuid_Parse(&asked, id) == 0 && RemotePoints_IsSharedID(&asked)) return 0;
        }
        *reply = Resolved(id);
    }
    return 0;
}
