// Libs/vUzu/vUzuSession.cpp
#include "Libs/vUzu/vUzuSession.h"

#include <jansson.h>

#include <cstring>
#include <new>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/SystemTime.h"
#include "Libs/sha256.h"
#include "Libs/vUzu/vUzuDevice.h"

static const char* const kTag = "vUzuSession";

// While a keyed session hands a decrypted request to its creator, the creator's {"code",
// "data"} reply goes back through the keyed session, so the answer is as protected as the
// request was.
static vUzuSession* s_ReplyThrough = nullptr;
// The session whose JSON handler runs now (a request kept there is answered through it).
static vUzuSession* s_Handling = nullptr;

static int Equal(const ComValue* a, const ComValue* b)
{
    return ComValue_Compare(a, b) == 0;
}

static int IsMethod(const ComMessage* m, const char* name)
{
    return m->method.type == ComValue_Type_STRING && strcmp(m->method.value.STRING, name) == 0;
}

static void UuidText(const ComValue* v, char out[uuid_TEXT_SIZE])
{
    if (v->type == ComValue_Type_UUID)
        uuid_ToString(v->value.UUID, out);
    else
        out[0] = 0;
}

static void Raise(vUzuSession* session, uint32_t event, vUzuSession* arg)
{
    EventHooks_NewEvent(&session->hooks, event, arg);
}

// ---------------------------------------------------------------------------------------------
// Event hooks

int EventHooks_Initialize(EventHooks* hooks, vUzuSession* owner)
{
    LinkedList_Initialize(&hooks->entries);
    hooks->owner = owner;
    return 0;
}

EventHookEntry* EventHooks_HookEvent(EventHooks* hooks, uint32_t event, void* ctx, EventHook_Callback callback)
{
    if (!hooks || !callback)
        return nullptr;
    EventHookEntry* entry = new (std::nothrow) EventHookEntry{event, ctx, callback};
    if (!entry)
        return nullptr;
    if (LinkedList_AddLast(&hooks->entries, entry) != 0) {
        delete entry;
        return nullptr;
    }
    return entry;
}

EventHookEntry* EventHooks_Hook(EventHooks* hooks, void* ctx, EventHook_Callback callback)
{
    return EventHooks_HookEvent(hooks, vUzuSession_EVENT_ANY, ctx, callback);
}

int EventHooks_Unhook(EventHooks* hooks, EventHookEntry* entry)
{
    if (hooks && entry && LinkedList_Remove(&hooks->entries, entry))
        delete entry;
    return 0;
}

int EventHooks_NewEvent(EventHooks* hooks, uint32_t event, vUzuSession* arg)
{
    if (!hooks)
        return 0;
    std::vector<EventHookEntry*> entries;
    for (LinkedListNode* n = hooks->entries.first; n; n = n->next)
        entries.push_back(static_cast<EventHookEntry*>(n->item));
    int best = 0;
    for (EventHookEntry* e : entries) {
        // A callback may unhook entries; only those still hooked are called.
        if (LinkedList_IndexOf(&hooks->entries, e) < 0)
            continue;
        if (e->event != event && e->event != (uint32_t)vUzuSession_EVENT_ANY)
            continue;
        int r = e->callback(hooks, event, e, arg);
        if (r > best)
            best = r;
    }
    return best;
}

void EventHooks_Dispose(EventHooks* hooks)
{
    if (!hooks)
        return;
    while (hooks->entries.first)
        delete static_cast<EventHookEntry*>(LinkedList_RemoveFirst(&hooks->entries));
    LinkedList_Dispose(&hooks->entries);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

int vUzuSession_Initialize(vUzuSession* session, vUzuDevice* device, const char* typeUuidText,
                           const ComValue* function, const ComValue* channel, const ComValue* remoteId)
{
    if (!session)
        return -1;
    memset(session, 0, sizeof *session);
    session->device = device;
    uuid_Clear(&session->type);
    if (typeUuidText)
        uuid_Parse(&session->type, typeUuidText);
    if (function)
        session->function = *function;
    if (channel)
        session->channel = *channel;
    if (remoteId)
        session->remoteId = *remoteId;
    session->created = SystemMonotonicMS(nullptr);
    session->nextCF = 0;
    session->encryptState = vUzuSession_EncryptState_Plain;
    s_read_ZEL_ChosenRandomFunc(session->nonce, sizeof session->nonce);
    session->nonceOrigin = 1;
    LinkedList_Initialize(&session->spawned);
    LinkedList_Initialize(&session->children);
    EventHooks_Initialize(&session->hooks, session);
    return 0;
}

int vUzuSession_InitializePtr(vUzuDevice* device, const char* typeUuidText, const ComValue* function,
                              const ComValue* channel, const ComValue* remoteId, vUzuSession** out)
{
    if (!out)
        return -2;
    *out = nullptr;
    vUzuSession* session = new (std::nothrow) vUzuSession;
    if (!session)
        return -1;
    if (vUzuSession_Initialize(session, device, typeUuidText, function, channel, remoteId) != 0) {
        delete session;
        return -2;
    }
    session->heap = 1;
    *out = session;
    return 0;
}

static void Destroy(vUzuSession* session)
{
    if (session->device)
        vUzuDevice_DestroySession(session->device, session);
    else
        vUzuSession_Dispose(session);
}

// Ends a keyed session made for a peer: it leaves the list now and disposes itself on its next
// Work.
static void Release(vUzuSession* creator, vUzuSession* spawned)
{
    spawned->disposeRequested = 1;
    LinkedList_Remove(&creator->spawned, spawned);
    // Until it disposes itself it must not reach its creator, which may be gone by then.
    spawned->creator = nullptr;
    memset(&spawned->upper, 0, sizeof spawned->upper);
    Raise(creator, vUzuSession_Event_EncryptUnSpawned, spawned);
}

void vUzuSession_Dispose(vUzuSession* session)
{
    if (!session)
        return;
    Raise(session, vUzuSession_Event_Disposed, session);
    if (session->encrypted) {
        vUzuSession_SendEncryptRelease(session);
        vUzuSession* sub = session->encrypted;
        session->encrypted = nullptr;
        sub->creator = nullptr;
        Destroy(sub);
    }
    while (session->spawned.first) {
        vUzuSession* s = static_cast<vUzuSession*>(LinkedList_RemoveFirst(&session->spawned));
        s->creator = nullptr;
        Destroy(s);
    }
    // Nothing may keep pointing at this record once it is gone.
    if (session->creator) {
        vUzuSession* c = session->creator;
        LinkedList_Remove(&c->spawned, session);
        if (c->encrypted == session)
            c->encrypted = nullptr;
    }
    for (LinkedListNode* n = session->children.first; n; n = n->next)
        static_cast<vUzuSession*>(n->item)->parent = nullptr;
    LinkedList_Dispose(&session->children);
    if (session->parent)
        LinkedList_Remove(&session->parent->children, session);
    LinkedList_Dispose(&session->spawned);
    EventHooks_Dispose(&session->hooks);
    if (session->device) {
        vUzuDevice_RemoveCallbacks(session->device, session);
        vUzuDevice_RemoveSession(session->device, session);
    }
    ZEL_AESKey_Clear(&session->aes);
    explicit_bzero(session->proposedKey, sizeof session->proposedKey);
    if (session->heap)
        delete session;
}

int vUzuSession_SetRemoteID(vUzuSession* session, const ComValue* remoteId)
{
    ComValue none = {};
    const ComValue* v = remoteId ? remoteId : &none;
    if (Equal(&session->remoteId, v) && session->remoteId.type == v->type)
        return 1;
    session->remoteId = *v;
    session->nextCF = 0;
    return 0;
}

int vUzuSession_Encrypt(vUzuSession* session)
{
    if (!session)
        return -3;
    if (session->encryptState != vUzuSession_EncryptState_Plain)
        return 1;
    if (session->remoteId.type != ComValue_Type_UUID) {
        NLOG_ERR(kTag, "Cannot create encryped session! RemoteID is not a UUID: %s", ComValue_ToString(&session->remoteId));
        return -3;
    }
    session->encryptState = vUzuSession_EncryptState_Wanted;
    session->nextEncryptAttempt = 0;
    session->proposedKeyValid = 0;
    return 0;
}

int vUzuSession_SetEncryptionKey(vUzuSession* session, const uint8_t key[32])
{
    if (!session || session->encryptState != vUzuSession_EncryptState_Plain)
        return -1;
    memcpy(session->aes.key, key, 32);
    session->aes.keyLength = 32;
    session->encryptState = vUzuSession_EncryptState_EncryptedSession;
    Raise(session, vUzuSession_Event_Encrypted, session);
    session->nextCF = 0;
    return 0;
}

int vUzuSession_Spawn(vUzuSession* parent, const char* typeUuidText, const ComValue* function,
                      const ComValue* channel, const ComValue* remoteId, vUzuSession** out)
{
    if (out)
        *out = nullptr;
    if (!parent || !parent->device)
        return -2;
    if (channel && channel->type == ComValue_Type_NONE)
        return -3;
    const char* type = typeUuidText ? typeUuidText : (uuid_IsEmpty(&parent->type) ? nullptr : parent->type.text);
    vUzuSession* child = nullptr;
    if (vUzuDevice_CreateSession(parent->device, type, function ? function : &parent->function, channel,
                                 remoteId ? remoteId : &parent->remoteId, &child) != 0)
        return -1;
    if (LinkedList_AddLast(&parent->children, child) != 0) {
        Destroy(child);
        return -1;
    }
    child->parent = parent;
    if (out)
        *out = child;
    return 0;
}

void vUzuSession_Unspawn(vUzuSession* parent, vUzuSession* child)
{
    if (!parent || !child)
        return;
    LinkedList_Remove(&parent->children, child);
    child->parent = nullptr;
    Destroy(child);
}

// ---------------------------------------------------------------------------------------------
// Messages

int vUzuSession_CreateMessage(vUzuSession* session, const ComValue* dst, uint32_t type, const char* method,
                              int32_t bodySize, ComMessage** out)
{
    if (!session || !out)
        return -1;
    if (session->encrypted)
        return vUzuSession_CreateMessage(session->encrypted, dst, type, method, bodySize, out);
    if (!session->device)
        return -2;
    if (vUzuDevice_CreateMessage(session->device, type, bodySize, out) != 0)
        return -1;
    ComMessage* m = *out;
    if (dst)
        m->dst = *dst;
    else
        m->dst = session->remoteId;
    m->function = session->function;
    m->channel = session->channel;
    if (method && ComMessage_SetMethodString(m, method) != 0) {
        vUzuDevice_DestroyMessage(session->device, m);
        *out = nullptr;
        return -3;
    }
    return 0;
}

// The JSON body of a created message: 0; -2 (logged, the message destroyed).
static int SetJSONBody(vUzuSession* session, const json_t* json, ComMessage** out)
{
    int r = ComMessage_SetJSON(*out, json);
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "ComMessage_SetJSON: %i", r);
        vUzuSession_DestroyMessage(session, *out);
        *out = nullptr;
        return -2;
    }
    (*out)->content = ComMessage_Content_JSON;
    return 0;
}

int vUzuSession_CreateJSONMessage(vUzuSession* session, const ComValue* dst, uint32_t type, const char* method,
                                  const json_t* json, ComMessage** out)
{
    int r = vUzuSession_CreateMessage(session, dst, type, method, -1, out);
    if (r != 0)
        return r;
    return SetJSONBody(session, json, out);
}

static vUzuDevice* SendingDevice(vUzuSession* session)
{
    return session->encrypted ? session->encrypted->device : session->device;
}

int vUzuSession_CreateResponseMessage(vUzuSession* session, int32_t bodySize, const ComMessage* request,
                                      ComMessage** out)
{
    vUzuDevice* device = session ? SendingDevice(session) : nullptr;
    if (!device)
        return -4;
    return vUzuDevice_CreateResponseMessage(device, bodySize, request, out);
}

int vUzuSession_CreateReponseJSONMessage(vUzuSession* session, const json_t* json, const ComMessage* request,
                                         ComMessage** out)
{
    if (vUzuSession_CreateResponseMessage(session, -1, request, out) != 0)
        return -1;
    return SetJSONBody(session, json, out);
}

void vUzuSession_DestroyMessage(vUzuSession* session, ComMessage* message)
{
    if (session && message)
        vUzuDevice_DestroyMessage(SendingDevice(session), message);
}

static int DecryptingAnswerCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer,
                                    uint64_t now);

// Replaces the body by IV | AES-256-CBC of the plain body. 0; -1 no memory; -6 AES failure.
static int ProtectBody(vUzuSession* session, ComMessage* m)
{
    uint32_t plainLength = m->body.length;
    std::vector<uint8_t> plain(plainLength ? plainLength : 15);
    if (plainLength)
        memcpy(plain.data(), m->body.data, plainLength);
    else
        s_read_ZEL_ChosenRandomFunc(plain.data(), 15);  // an empty body still hides its length
    s_read_ZEL_ChosenRandomFunc(session->aes.iv, sizeof session->aes.iv);
    uint32_t cipherLength = ((uint32_t)plain.size() / 16 + 1) * 16;
    std::vector<uint8_t> cipher(cipherLength);
    int r = ZEL_AESEncryption_QuickEncrypt(&session->aes, plain.data(), (uint32_t)plain.size(), cipher.data(),
                                           &cipherLength);
    explicit_bzero(plain.data(), plain.size());
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "ZEL_AESEncryption_QuickEncrypt: %i", r);
        return -6;
    }
    if (ComMessage_Alloc(m, 16 + cipherLength) != 0)
        return -1;
    Buffer_AddBuffer(&m->body, session->aes.iv, 16);
    Buffer_AddBuffer(&m->body, cipher.data(), cipherLength);
    m->cryptography.AES_Encrypted = 1;
    return 0;
}

int vUzuSession_SendMessage(vUzuSession* session, ComMessage* message, uint64_t timeoutMs, int retries,
                            ComMessage_Callback callback, void* user)
{
    if (!session || !message)
        return -1;
    if (message->type == ComMessage_Type_Service && IsMethod(message, "CF")) {
        vUzuDevice* device = SendingDevice(session);
        if (!device)
            return -2;
        return vUzuDevice_SendMessage(device, message, timeoutMs, retries) == 0 ? 0 : -7;
    }
    if (session->encrypted) {
        int r = vUzuSession_SendMessage(session->encrypted, message, timeoutMs, retries, callback, user);
        if (r != 0) {
            NLOG_PEER_ERR(kTag, "EncryptedSession > vUzuSession_SendMessage: %i", r);
            return -1;
        }
        return 0;
    }
    if (callback && ComMessage_SetCallback(message, callback, user) != 0)
        return -1;
    if (!session->device)
        return -2;
    if (session->encryptState == vUzuSession_EncryptState_EncryptedSession) {
        int r = ProtectBody(session, message);
        if (r != 0)
            return r;
        if (message->type == ComMessage_Type_Request &&
            ComMessage_SetCallback(message, DecryptingAnswerCallback, session) != 0)
            return -1;
    }
    int r = vUzuDevice_SendMessage(session->device, message, timeoutMs, retries);
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "vUzuDevice_SendMessage: %i", r);
        return -7;
    }
    return 0;
}

int vUzuSession_SendSignedMessage(vUzuSession* session, ComPrivateKey* key, ComMessage* message,
                                  uint64_t timeoutMs, int retries, ComMessage_Callback callback, void* user)
{
    if (!key)
        return -1;
    ComKey* rsa = ComPrivateKey_SoftUnlock(key);
    if (!rsa)
        return -2;
    uint8_t signature[256];
    uint32_t n = sizeof signature;
    int r = ComKey_CreateSignature(rsa, Buffer_GetReadPtr(&message->body), message->body.unread, signature, &n);
    if (r != 0 || (n != 128 && n != 256)) {
        NLOG_PEER_ERR(kTag, "ComKey_CreateSignature(%i): size = %i", r, (int)n);
        return -3;
    }
    r = Buffer_PushDataForward(&message->body, n + 17);
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "Buffer_PushDataForward(%u): %i", n + 17, r);
        return -4;
    }
    uint32_t at = Buffer_GetReadAddress(&message->body);
    Buffer_WriteBuffer(&message->body, at, key->id.bytes, 16);
    Buffer_WriteUInt8(&message->body, at + 16, (uint8_t)(n == 256 ? 0 : n));
    Buffer_WriteBuffer(&message->body, at + 17, signature, n);
    message->cryptography.RSA_Signed = 1;
    r = vUzuSession_SendMessage(session, message, timeoutMs, retries, callback, user);
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "vUzuSession_SendMessage: %i", r);
        return -5;
    }
    return 0;
}

int vUzuSession_DecryptMessage(vUzuSession* session, ComMessage* message, ComMessage** out)
{
    ComMessage_Cryptography& c = message->cryptography;
    if ((!c.RSA_Encrypted && !c.AES_Encrypted) || c.RSA_Decrypted || c.AES_Decrypted)
        return 1;
    Buffer* in = &message->body;
    std::vector<uint8_t> plain(in->capacity > in->unread ? in->capacity : in->unread + 16);
    uint32_t n = (uint32_t)plain.size();
    if (c.RSA_Encrypted) {
        // Peers decide how often this runs, and each costs milliseconds of the one loop.
        const char* what = IsMethod(message, "Encrypt") ? "Encrypt" : "RSA body";
        if (Auth_Client_TakePeerKeyUse(what, ComValue_ToString(&message->src)) != 0)
            return -7;
        char idText[uuid_TEXT_SIZE];
        ComValue own = session->device ? session->device->ownId : ComValue{};
        UuidText(&own, idText);
        ComKey* key = idText[0] ? Auth_Client_AddAndUnlockKey(idText, 0) : nullptr;
        if (!key) {
            NLOG_PEER_ERR(kTag, "Failed to SoftUnlock private key!");
            return -2;
        }
        // Implicit rejection: a body that does not decrypt goes on as random bytes (of the
        // size an "Encrypt" holds, for those), answered as any other malformed body would be.
        uint32_t substitute = IsMethod(message, "Encrypt") ? vUzuSession_ENCRYPT_PLAIN_SIZE : 0;
        int r = ComKey_DecryptImplicit(key, Buffer_GetReadPtr(in), in->unread, plain.data(), &n, substitute);
        if (r != 0) {
            NLOG_PEER_ERR(kTag, "ComKey_Decrypt(%i): %i", (int)in->unread, r);
            return -3;
        }
    } else {
        if (session->encryptState != vUzuSession_EncryptState_EncryptedSession)
            return -4;
        if (in->unread < 16)
            return -5;
        ZEL_AESKey key = session->aes;
        memcpy(key.iv, Buffer_GetReadPtr(in), 16);
        int r = ZEL_AESEncryption_QuickDecrypt(&key, Buffer_GetReadPtr(in) + 16, in->unread - 16, plain.data(), &n);
        ZEL_AESKey_Clear(&key);
        if (r != 0) {
            NLOG_PEER_ERR(kTag, "ZEL_AESEncryption_QuickDecrypt(%i): %i", (int)in->unread - 16, r);
            return -6;
        }
    }
    ComMessage* copy = nullptr;
    if (ComMessage_InitializePtr(message->type, n ? (int32_t)n : -1, &copy) != 0)
        return -2;
    ComMessage_Set(copy, message);
    copy->state = message->state;
    copy->time = message->time;
    copy->timeout = message->timeout;
    Buffer_AddBuffer(&copy->body, plain.data(), n);
    explicit_bzero(plain.data(), plain.size());
    if (c.RSA_Encrypted) {
        copy->cryptography.RSA_Encrypted = 0;
        copy->cryptography.RSA_Decrypted = 1;
    } else {
        copy->cryptography.AES_Encrypted = 0;
        copy->cryptography.AES_Decrypted = 1;
    }
    *out = copy;
    return 0;
}

static int DecryptingAnswerCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer,
                                    uint64_t now)
{
    if (event != ComMessage_Event_RESPONSE || !answer)
        return 0;
    vUzuSession* session = static_cast<vUzuSession*>(user);
    ComMessage* copy = nullptr;
    int r = vUzuSession_DecryptMessage(session, answer, &copy);
    if (r == 1)
        return 0;
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "ComMessage_Event_DECRYPTION_ERROR: %i", r);
        return 0;
    }
    if (session->deadline)
        session->deadline = now + vUzuSession_IDLE_MS;
    int result = ComMessage_EventCallback(request, ComMessage_Event_RESPONSE, copy, now);
    ComMessage_DisposePtr(&copy);
    return result ? result : 1;
}

// ---------------------------------------------------------------------------------------------
// Receiving

// Sends a control answer straight through the device (never signed or encrypted).
static void SendControlAnswer(vUzuSession* session, ComMessage* request, const uint8_t* body, uint32_t length,
                              const ComPublicKey* publicKey = nullptr)
{
    ComMessage* answer = nullptr;
    if (!session->device || vUzuDevice_CreateResponseMessage(session->device, -1, request, &answer) != 0)
        return;
    int r = Buffer_AddBuffer(&answer->body, body, length);
    if (r == 0 && publicKey)
        r = ComPublicKey_ToBuffer(const_cast<ComPublicKey*>(publicKey), &answer->body, nullptr);
    if (r != 0 || vUzuDevice_SendMessage(session->device, answer, 1000, 1) != 0)
        vUzuDevice_DestroyMessage(session->device, answer);
}

static int SpawnedHandler(void* user, ComMessage* message, uint64_t now)
{
    return vUzuSession_MessageReceived(static_cast<vUzuSession*>(user), message, now);
}

// Keeps the keyed sessions one peer (and all peers) hold on this session bounded: the oldest
// makes room for the newest.
static void MakeRoomForSpawn(vUzuSession* session, const ComValue* peer)
{
    int perPeer = 0;
    vUzuSession* oldestOfPeer = nullptr;
    for (LinkedListNode* n = session->spawned.first; n; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (Equal(&s->remoteId, peer)) {
            if (!oldestOfPeer)
                oldestOfPeer = s;
            perPeer++;
        }
    }
    if (perPeer >= vUzuSession_MAX_SPAWNED_PER_PEER)
        Release(session, oldestOfPeer);
    else if (session->spawned.count >= vUzuSession_MAX_SPAWNED)
        Release(session, static_cast<vUzuSession*>(session->spawned.first->item));
}

static void AnswerCode(vUzuSession* session, ComMessage* request, int8_t code)
{
    uint8_t byte = (uint8_t)code;
    SendControlAnswer(session, request, &byte, 1);
}

// The keyed sessions made for peers by all sessions of the device.
static int CountKeyed(const vUzuDevice* device)
{
    int count = 0;
    for (LinkedListNode* n = device->sessions.first; n; n = n->next)
        count += static_cast<vUzuSession*>(n->item)->spawned.count;
    return count;
}

static int HandleEncrypt(vUzuSession* session, ComMessage* m, int signatureBad, uint64_t now)
{
    // A keyed session opens none of its own: each would be another keyed session outside every
    // bound, and each sends its own "CF".
    if (session->encryptState == vUzuSession_EncryptState_EncryptedSession)
        return 0;
    if (!m->cryptography.RSA_Encrypted && !m->cryptography.RSA_Decrypted) {
        NLOG_PEER_WRN(kTag, "Warning! Received non RSA encrypted message!");
        return 0;
    }
    // Checked before anything is decrypted: a sender whose signature fails learns nothing of
    // what the device key makes of its body.
    if (signatureBad) {
        AnswerCode(session, m, vUzuSession_EncryptAnswer_Declined);
        return 1;
    }
    session->remoteSigned = m->cryptography.RSA_Signed && m->cryptography.RSA_Validated;
    if (m->type != ComMessage_Type_ServiceRequest)
        return 0;
    ComMessage* opened = nullptr;
    struct OpenedGuard {
        ComMessage** m;
        ~OpenedGuard()
        {
            if (*m && (*m)->body.data)
                explicit_bzero((*m)->body.data, (*m)->body.capacity);  // it holds the session key
            ComMessage_DisposePtr(m);
        }
    } guard{&opened};
    if (!m->cryptography.RSA_Decrypted) {
        int r = vUzuSession_DecryptMessage(session, m, &opened);
        if (r == -7) {
            AnswerCode(session, m, vUzuSession_EncryptAnswer_Busy);
            return 1;
        }
        if (r != 0) {
            NLOG_PEER_ERR(kTag, "vUzuSession_DecryptMessage(RSA): %i", r);
            return 0;
        }
        m = opened;
    }
    // Every check is made on a fixed-size copy and they all end in one answer, whichever failed.
    uint8_t text[vUzuSession_ENCRYPT_PLAIN_SIZE] = {};
    uint32_t length = m->body.unread;
    if (length)
        memcpy(text, Buffer_GetReadPtr(&m->body), length < sizeof text ? length : sizeof text);
    int wellFormed = (length >= 35) & (text[0] == 1) & (text[1] == 1) & (text[2] == 32);
    int hasNonce = length >= sizeof text && text[35] == 16;
    struct TextWipe {
        uint8_t* bytes;
        ~TextWipe() { explicit_bzero(bytes, vUzuSession_ENCRYPT_PLAIN_SIZE); }
    } wipe{text};
    if (!wellFormed) {
        AnswerCode(session, m, vUzuSession_EncryptAnswer_Malformed);
        return 1;
    }
    const uint8_t* key = text + 3;
    const uint8_t* nonce = text + 36;
    if (hasNonce) {
        for (LinkedListNode* n = session->spawned.first; n; n = n->next) {
            vUzuSession* s = static_cast<vUzuSession*>(n->item);
            if (s->nonceOrigin == 2 && Equal(&s->remoteId, &m->src) && memcmp(s->nonce, nonce, 16) == 0 &&
                memcmp(s->aes.key, key, 32) == 0 && s->encryptState == vUzuSession_EncryptState_EncryptedSession) {
                s->deadline = now + vUzuSession_IDLE_MS;
                uint8_t answer[2 + ComValue_VALUE_SIZE];
                Buffer out;
                Buffer_Set(&out, answer, sizeof answer);
                Buffer_AddInt8(&out, vUzuSession_EncryptAnswer_Accepted);
                Buffer_AddComValue(&out, &s->function);
                SendControlAnswer(session, m, answer, out.length);
                return 1;
            }
        }
    }
    MakeRoomForSpawn(session, &m->src);
    if (!session->device || CountKeyed(session->device) >= vUzuSession_MAX_KEYED_PER_DEVICE) {
        static NLog_Throttle s_BoundLines;
        uint32_t leftOut = 0;
        if (NLog_Throttle_Allow(&s_BoundLines, now, 10000, &leftOut))
            NLOG_WRN(kTag, "Keyed sessions of the device at their bound (%i): refusing \"Encrypt\" from %s (%u more)",
                     (int)vUzuSession_MAX_KEYED_PER_DEVICE, ComValue_ToString(&m->src), (unsigned)leftOut);
        AnswerCode(session, m, vUzuSession_EncryptAnswer_NoSession);
        return 1;
    }
    ComValue function;
    ComValue_Randomize(&function, ComValue_Type_UUID);
    vUzuSession* spawned = nullptr;
    if (vUzuDevice_CreateSession(session->device, uuid_IsEmpty(&session->type) ? nullptr : session->type.text,
                                 &function, nullptr, &m->src, &spawned) != 0) {
        AnswerCode(session, m, vUzuSession_EncryptAnswer_NoSession);
        return 1;
    }
    vUzuSession_SetEncryptionKey(spawned, key);
    if (hasNonce) {
        memcpy(spawned->nonce, nonce, 16);
        spawned->nonceOrigin = 2;
    } else {
        memset(spawned->nonce, 0, 16);
        spawned->nonceOrigin = 0;
    }
    spawned->creator = session;
    spawned->upper.user = session;
    spawned->upper.MessageReceived = SpawnedHandler;
    spawned->upper.NextMessage = nullptr;
    spawned->upper.JSONMessageReceived = nullptr;
    spawned->deadline = now + vUzuSession_IDLE_MS;
    if (LinkedList_AddLast(&session->spawned, spawned) != 0) {
        Destroy(spawned);
        AnswerCode(session, m, vUzuSession_EncryptAnswer_NoSession);
        return 1;
    }
    Raise(session, vUzuSession_Event_NewEncryptSpawn, spawned);
    uint8_t answer[2 + ComValue_VALUE_SIZE];
    Buffer out;
    Buffer_Set(&out, answer, sizeof answer);
    Buffer_AddInt8(&out, vUzuSession_EncryptAnswer_Accepted);
    Buffer_AddComValue(&out, &function);
    SendControlAnswer(session, m, answer, out.length);
    return 1;
}

static int HandleEncryptRelease(vUzuSession* session, ComMessage* m)
{
    Buffer* b = &m->body;
    uint8_t first = 0;
    ComValue function;
    if (m->type != ComMessage_Type_ServiceRequest || Buffer_ReadUInt8(b, &first) != 0 || first != 1 ||
        Buffer_ReadComValue(b, &function) != 0)
        return 0;
    for (LinkedListNode* n = session->spawned.first; n; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (Equal(&s->remoteId, &m->src) && Equal(&s->function, &function)) {
            Release(session, s);
            return 1;
        }
    }
    uint8_t marker = 0, nonce[16], hash[32];
    if (Buffer_ReadUInt8(b, &marker) != 0 || marker != 16 || Buffer_ReadBuffer(b, nonce, 16) != 16)
        return 1;
    uint8_t hashLength = 0;
    if (Buffer_ReadUInt8(b, &hashLength) != 0 || hashLength > 32 || b->unread < hashLength)
        hashLength = 0;
    else
        Buffer_ReadBuffer(b, hash, hashLength);
    for (LinkedListNode* n = session->spawned.first; n; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (s->nonceOrigin != 2 || !Equal(&s->remoteId, &m->src) || memcmp(s->nonce, nonce, 16) != 0)
            continue;
        if (hashLength) {
            uint8_t digest[32];
            sha256_hash_context ctx;
            sha256_hash_init(&ctx);
            sha256_hash_update(&ctx, s->aes.key, 32);
            sha256_hash_final(&ctx, digest);
            if (memcmp(digest, hash, hashLength) != 0)
                continue;
        }
        Release(session, s);
        return 1;
    }
    return 1;
}

static int HandlePubKey(vUzuSession* session, ComMessage* m)
{
    uint8_t first = 0;
    if (m->type != ComMessage_Type_ServiceRequest || Buffer_ReadUInt8(&m->body, &first) != 0 || first != 1 ||
        !session->device || session->device->ownId.type != ComValue_Type_UUID)
        return 0;
    char idText[uuid_TEXT_SIZE];
    UuidText(&session->device->ownId, idText);
    ComPublicKey* pub = nullptr;
    ComPublicKey_InitializePtr(idText, 0, &pub);
    if (pub && ComPublicKey_IsValid(pub)) {
        const uint8_t head[2] = {1, 0};
        SendControlAnswer(session, m, head, 2, pub);
    } else {
        const uint8_t head[2] = {1, 1};
        SendControlAnswer(session, m, head, 2);
    }
    ComPublicKey_DisposePtr(&pub);
    return 1;
}

// Reads and checks the signed-body prefix of m. The prefix is consumed in every case; only a
// signature that verifies leaves a signer and RSA_Validated behind. 0 checked (valid or not,
// *bad tells), -1 malformed (logged).
static int CheckSignature(ComMessage* m, int* bad)
{
    *bad = 1;
    Buffer* b = &m->body;
    uint8_t signer[16], length = 0, signature[256];
    if (Buffer_ReadBuffer(b, signer, 16) != 16) {
        NLOG_PEER_ERR(kTag, "Failed to read signature id data from message!");
        return -1;
    }
    if (Buffer_ReadUInt8(b, &length) != 0) {
        NLOG_PEER_ERR(kTag, "Failed to read signature size from message!");
        return -1;
    }
    uint32_t n = length == 0 ? 256 : length;
    if (n != 128 && n != 256) {
        NLOG_PEER_ERR(kTag, "Invalid signature size: %i", (int)n);
        return -1;
    }
    if (Buffer_ReadBuffer(b, signature, n) != n) {
        NLOG_PEER_ERR(kTag, "Failed to read signature from message!");
        return -1;
    }
    const uint8_t* data = Buffer_GetReadPtr(b);
    uint32_t dataLength = b->unread;
    ComKey* pinned = OwnerTrust_GetPinnedSignerKey(signer);
    int r = -1;
    if (pinned) {
        r = ComKey_VerifySignature(pinned, data, dataLength, signature, n);
        if (r != 0)
            NLOG_PEER_WRN(kTag, "Owner signature failed against the pinned key: %i", r);
    } else if (OwnerTrust_IsOwnerUuid(signer) == 1) {
        char text[uuid_TEXT_SIZE];
        uuid_ToString(signer, text);
        NLOG_PEER_ERR(kTag, "Owner %s has no pinned key — refusing to resolve the owner identity from certs/",
                      text);
    } else {
        char text[uuid_TEXT_SIZE];
        uuid_ToString(signer, text);
        Auth_ClientKey* entry = nullptr;
        ComKey* key = nullptr;
        if (Auth_Client_AddKey(text, 1, &entry) == 0 && entry)
            key = ComPublicKey_GetKey(entry->publicKey);
        if (!key)
            NLOG_PEER_ERR(kTag, "Failed to get rsaKey from ComPublicKey!");
        else
            r = ComKey_VerifySignature(key, data, dataLength, signature, n);
    }
    if (r == 0) {
        memcpy(m->signer, signer, 16);
        m->cryptography.RSA_Validated = 1;
        *bad = 0;
    } else {
        m->cryptography.RSA_Signed = 0;
    }
    return 0;
}

// Answers a request with {"code": result, "data": out} ("data" only when out is given; the
// reference is taken). 0 sent; -1 not (logged).
static int AnswerJSON(vUzuSession* through, const ComMessage* request, int result, json_t* out)
{
    json_t* reply = json_object();
    json_object_set_new(reply, "code", json_integer(result));
    if (out)
        json_object_set_new(reply, "data", out);
    ComMessage* answer = nullptr;
    int r = vUzuSession_CreateReponseJSONMessage(through, reply, request, &answer);
    json_decref(reply);
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "Failed to create JSON response message! Errorcode: %i", r);
        return -1;
    }
    r = vUzuSession_SendMessage(through, answer, 2000, 1, nullptr, nullptr);
    if (r != 0) {
        NLOG_PEER_ERR(kTag, "Failed to send response message! Errorcode: %i", r);
        vUzuSession_DestroyMessage(through, answer);
        return -1;
    }
    return 0;
}

static int KeptSessionDisposed(EventHooks* hooks, uint32_t, EventHookEntry* entry, vUzuSession*)
{
    auto* kept = static_cast<vUzuSession_KeptRequest*>(entry->ctx);
    kept->through = nullptr;
    kept->hook = nullptr;
    EventHooks_Unhook(hooks, entry);
    return 0;
}

int vUzuSession_KeepRequest(vUzuSession* session, const ComMessage* request, vUzuSession_KeptRequest* kept)
{
    if (kept->request)
        return -2;
    vUzuSession* through = s_ReplyThrough ? s_ReplyThrough : s_Handling ? s_Handling : session;
    if (!through || !request)
        return -1;
    ComMessage* copy = nullptr;
    if (ComMessage_InitializePtr(request->type, 0, &copy) != 0)
        return -1;
    ComMessage_Set(copy, request);
    EventHookEntry* hook = EventHooks_HookEvent(&through->hooks, vUzuSession_Event_Disposed, kept, KeptSessionDisposed);
    if (!hook) {
        ComMessage_DisposePtr(&copy);
        return -1;
    }
    kept->request = copy;
    kept->through = through;
    kept->hook = hook;
    return 0;
}

void vUzuSession_ForgetKept(vUzuSession_KeptRequest* kept)
{
    if (kept->through && kept->hook)
        EventHooks_Unhook(&kept->through->hooks, kept->hook);
    ComMessage_DisposePtr(&kept->request);
    kept->through = nullptr;
    kept->hook = nullptr;
}

int vUzuSession_AnswerKept(vUzuSession_KeptRequest* kept, int code, json_t* data)
{
    int r = 1;
    if (kept->request && kept->through)
        r = AnswerJSON(kept->through, kept->request, code, data);
    else
        json_decref(data);
    vUzuSession_ForgetKept(kept);
    return r;
}

int vUzuSession_MessageReceived(vUzuSession* session, ComMessage* message, uint64_t now)
{
    if (!session || !message)
        return 0;
    if (session->remoteId.type != ComValue_Type_NONE && !Equal(&session->remoteId, &message->src))
        return 0;
    ComMessage* work = message;
    ComMessage* copy = nullptr;
    struct CopyGuard {
        ComMessage** copy;
        ~CopyGuard() { ComMessage_DisposePtr(copy); }
    } guard{&copy};

    if (work->cryptography.AES_Encrypted) {
        int r = vUzuSession_DecryptMessage(session, work, &copy);
        if (r != 0 && r != 1) {
            NLOG_PEER_ERR(kTag, "vUzuSession_DecryptMessage(AES): %i", r);
            return 0;
        }
        if (copy)
            work = copy;
        if (session->deadline)
            session->deadline = now + vUzuSession_IDLE_MS;
    }
    // Only this layer names a signer, and only after the signature verified.
    if (!work->cryptography.RSA_Validated)
        memset(work->signer, 0, sizeof work->signer);
    int signatureBad = 0;
    if (work->cryptography.RSA_Signed && !work->cryptography.RSA_Validated) {
        if (CheckSignature(work, &signatureBad) != 0)
            return 0;
    }
    if (ComMessage_IsServiceType(work->type) && IsMethod(work, "Encrypt"))
        return HandleEncrypt(session, work, signatureBad, now);
    if (work->cryptography.RSA_Encrypted && !work->cryptography.RSA_Decrypted) {
        // A body whose signature failed is not opened.
        if (signatureBad)
            return 0;
        ComMessage* plain = nullptr;
        int r = vUzuSession_DecryptMessage(session, work, &plain);
        if (r == -7)
            return 0;
        if (r != 0 && r != 1) {
            NLOG_PEER_ERR(kTag, "vUzuSession_DecryptMessage(RSA): %i", r);
            return 0;
        }
        if (plain) {
            ComMessage_DisposePtr(&copy);
            copy = plain;
            work = copy;
        }
    }

    if (ComMessage_IsServiceType(work->type)) {
        if (work->method.type != ComValue_Type_STRING)
            return 0;
        if (IsMethod(work, "CF")) {
            if (session->deadline)
                session->deadline = now + vUzuSession_IDLE_MS;
            return 1;
        }
        if (IsMethod(work, "PubKey"))
            return HandlePubKey(session, work);
        if (IsMethod(work, "EncryptRelease"))
            return HandleEncryptRelease(session, work);
        return 0;
    }

    if (work->channel.type != ComValue_Type_NONE) {
        for (LinkedListNode* n = session->children.first; n; n = n->next) {
            vUzuSession* child = static_cast<vUzuSession*>(n->item);
            if (Equal(&child->channel, &work->channel)) {
                vUzuSession_MessageReceived(child, work, now);
                return 1;
            }
        }
    }
    auto jsonHandler = reinterpret_cast<vUzuSession_JSONFn>(session->upper.JSONMessageReceived);
    if (work->content == ComMessage_Content_JSON && jsonHandler) {
        uint8_t tooLarge = 0;
        json_t* in = ComMessage_ReadJSONWithin(work, &tooLarge);
        if (!in) {
            NLOG_PEER_ERR(kTag, "Failed to read JSON from message!");
            // No handler reads a body past the bound: its requester learns so at once instead
            // of waiting out its timeout.
            if (tooLarge && work->type == ComMessage_Type_Request && !session->upper.MessageReceived) {
                AnswerJSON(s_ReplyThrough ? s_ReplyThrough : session, work, -413, nullptr);
                return 1;
            }
        } else {
            json_t* out = nullptr;
            vUzuSession* previous = s_Handling;
            s_Handling = session;
            int result = jsonHandler(session->upper.user, work, in, &out, now);
            s_Handling = previous;
            json_decref(in);
            if (result == 0 && !out)
                return 0;
            if (work->type != ComMessage_Type_Request) {
                json_decref(out);
                return 1;
            }
            AnswerJSON(s_ReplyThrough ? s_ReplyThrough : session, work, result, out);
            return 1;
        }
    }
    if (session->upper.MessageReceived) {
        vUzuSession* previous = s_ReplyThrough;
        if (session->creator && session->encryptState == vUzuSession_EncryptState_EncryptedSession &&
            session->upper.MessageReceived == SpawnedHandler)
            s_ReplyThrough = session;
        int r = session->upper.MessageReceived(session->upper.user, work, now);
        s_ReplyThrough = previous;
        return r;
    }
    return 0;
}

int vUzuSession_NextMessage(vUzuSession* session, ComMessage* out, uint64_t now)
{
    if (!session || !session->upper.NextMessage)
        return 0;
    int r = session->upper.NextMessage(session->upper.user, out, now);
    if (r == 1) {
        out->function = session->function;
        out->channel = session->channel;
        out->dst = session->remoteId;
    }
    return r;
}

void vUzuSession_RemoveCallbacks(vUzuSession* session, void* user)
{
    if (!session)
        return;
    if (session->encrypted)
        vUzuSession_RemoveCallbacks(session->encrypted, user);
    if (session->device)
        vUzuDevice_RemoveCallbacks(session->device, user);
}

void vUzuSession_SendEncryptRelease(vUzuSession* session)
{
    if (!session || !session->device || session->remoteId.type != ComValue_Type_UUID || !session->encrypted)
        return;
    ComMessage* m = nullptr;
    if (vUzuDevice_CreateMessage(session->device, ComMessage_Type_ServiceRequest, -1, &m) != 0)
        return;
    m->dst = session->remoteId;
    m->function = session->function;
    m->channel = session->channel;
    ComMessage_SetMethodString(m, "EncryptRelease");
    Buffer* b = &m->body;
    int r = Buffer_AddUInt8(b, 1);
    r |= Buffer_AddComValue(b, &session->encrypted->function);
    if (session->nonceOrigin == 1) {
        r |= Buffer_AddUInt8(b, 16);
        r |= Buffer_AddBuffer(b, session->nonce, 16);
    } else {
        r |= Buffer_AddUInt8(b, 0);
    }
    if (session->encrypted->aes.keyLength) {
        uint8_t digest[32];
        sha256_hash_context ctx;
        sha256_hash_init(&ctx);
        sha256_hash_update(&ctx, session->encrypted->aes.key, 32);
        sha256_hash_final(&ctx, digest);
        r |= Buffer_AddUInt8(b, 16);
        r |= Buffer_AddBuffer(b, digest, 16);
    } else {
        r |= Buffer_AddUInt8(b, 0);
    }
    if (r != 0 || vUzuDevice_SendMessage(session->device, m, 1000, 1) != 0)
        vUzuDevice_DestroyMessage(session->device, m);
}

// ---------------------------------------------------------------------------------------------
// Work and the requesting side of the handshake

static int EncryptAnswerCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer,
                                 uint64_t now)
{
    vUzuSession* session = static_cast<vUzuSession*>(user);
    char remote[uuid_TEXT_SIZE];
    UuidText(&session->remoteId, remote);
    if (event == ComMessage_Event_RESPONSE && answer &&
        session->encryptState == vUzuSession_EncryptState_Requesting) {
        int8_t result = 0;
        if (Buffer_ReadInt8(&answer->body, &result) != 0)
            return 1;
        if (result == 1) {
            session->encryptState = vUzuSession_EncryptState_Plain;
            Raise(session, vUzuSession_Event_RemoteMissingPublicKey, session);
            return 1;
        }
        if (result != 0) {
            NLOG_ERR(kTag, "Failed to encrypt session! Remote returned errorcode: %i", result);
            return 1;
        }
        ComValue function;
        if (Buffer_ReadComValue(&answer->body, &function) != 0) {
            NLOG_ERR(kTag, "Failed to encrypt session! Failed to read sessionID from response.");
            return 1;
        }
        if (session->encrypted) {
            session->encrypted->disposeRequested = 1;
            session->encrypted->creator = nullptr;
            session->encrypted = nullptr;
        }
        vUzuSession* sub = nullptr;
        if (!session->device ||
            vUzuDevice_CreateSession(session->device, uuid_IsEmpty(&session->type) ? nullptr : session->type.text,
                                     &function, nullptr, &answer->src, &sub) != 0) {
            NLOG_ERR(kTag, "Failed to encrypt session! Failed to create a new session.");
            return 1;
        }
        vUzuSession_SetEncryptionKey(sub, session->proposedKey);
        sub->upper = session->upper;
        sub->deadline = now + vUzuSession_IDLE_MS;
        sub->creator = session;
        session->encrypted = sub;
        session->encryptState = vUzuSession_EncryptState_Established;
        Raise(session, vUzuSession_Event_Encrypted, sub);
        return 1;
    }
    if (session->encryptState == vUzuSession_EncryptState_Established)
        return 0;
    if (event == ComMessage_Event_TIMEOUT) {
        NLOG_ERR(kTag, "Failed to establish encrypted session to %s: Timeout", remote);
    } else if (event == ComMessage_Event_REMOVED) {
        NLOG_ERR(kTag, "Failed to establish encrypted session to %s", remote);
        if (session->encryptState == vUzuSession_EncryptState_Requesting)
            session->encryptState = vUzuSession_EncryptState_Wanted;
        Raise(session, vUzuSession_Event_EncryptFailed, session);
    }
    return 0;
}

static void SendCF(vUzuSession* session, uint64_t now)
{
    session->nextCF = now + 100;
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(session, nullptr, ComMessage_Type_Service, "CF", 0, &m) != 0)
        return;
    if (vUzuSession_SendMessage(session, m, 1000, 1, nullptr, nullptr) != 0) {
        vUzuSession_DestroyMessage(session, m);
        return;
    }
    if (now - session->created < 10000)
        session->nextCF = now + 1000;
    else if (session->encryptState == vUzuSession_EncryptState_EncryptedSession)
        session->nextCF = now + 2000;
    else
        session->nextCF = now + 10000;
}

static void TryEncrypt(vUzuSession* session, uint64_t now)
{
    char remote[uuid_TEXT_SIZE];
    UuidText(&session->remoteId, remote);
    Auth_ClientKey* entry = nullptr;
    if (!remote[0] || Auth_Client_AddKey(remote, 1, &entry) != 0 || !entry || !entry->publicKey)
        return;
    if (!ComPublicKey_IsValid(entry->publicKey)) {
        session->nextEncryptAttempt = now + 5000;
        Auth_Client_RequestServerKey(session);
        return;
    }
    session->nextEncryptAttempt = now + 8000;
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(session, nullptr, ComMessage_Type_ServiceRequest, "Encrypt", -1, &m) != 0) {
        NLOG_ERR(kTag, "Failed to create message for encrypting session!");
        return;
    }
    if (!session->proposedKeyValid) {
        s_read_ZEL_ChosenRandomFunc(session->proposedKey, 32);
        session->proposedKeyLength = 32;
        session->proposedKeyValid = 1;
    }
    if (session->nonceOrigin == 0) {
        s_read_ZEL_ChosenRandomFunc(session->nonce, 16);
        session->nonceOrigin = 1;
    }
    uint8_t plain[52] = {1, 1, 32};
    memcpy(plain + 3, session->proposedKey, 32);
    plain[35] = 16;
    memcpy(plain + 36, session->nonce, 16);
    uint8_t cipher[308];
    uint32_t n = sizeof cipher;
    int r = ComKey_Encrypt(ComPublicKey_GetKey(entry->publicKey), plain, sizeof plain, cipher, &n);
    explicit_bzero(plain, sizeof plain);
    if (r != 0) {
        NLOG_ERR(kTag, "ComKey_Encrypt: %i", r);
        vUzuSession_DestroyMessage(session, m);
        return;
    }
    Buffer_AddBuffer(&m->body, cipher, n);
    m->cryptography.RSA_Encrypted = 1;
    session->encryptState = vUzuSession_EncryptState_Requesting;

    ComPrivateKey* own = nullptr;
    if (session->device && session->device->ownId.type == ComValue_Type_UUID) {
        char idText[uuid_TEXT_SIZE];
        UuidText(&session->device->ownId, idText);
        Auth_ClientKey* ownEntry = nullptr;
        if (Auth_Client_AddKey(idText, 0, &ownEntry) == 0 && ownEntry && ownEntry->privateKey &&
            ComPrivateKey_SoftUnlock(ownEntry->privateKey))
            own = ownEntry->privateKey;
    }
    if (own)
        r = vUzuSession_SendSignedMessage(session, own, m, 8000, 4, EncryptAnswerCallback, session);
    else
        r = vUzuSession_SendMessage(session, m, 8000, 1, EncryptAnswerCallback, session);
    if (r != 0) {
        vUzuSession_DestroyMessage(session, m);
        session->encryptState = vUzuSession_EncryptState_Wanted;
    }
}

void vUzuSession_Work(vUzuSession* session, uint64_t now)
{
    if (!session)
        return;
    if (session->disposeRequested) {
        Destroy(session);
        return;
    }
    if (session->nextCF <= now) {
        SendCF(session, now);
        return;
    }
    std::vector<vUzuSession*> expired;
    for (LinkedListNode* n = session->spawned.first; n; n = n->next) {
        vUzuSession* s = static_cast<vUzuSession*>(n->item);
        if (s->deadline && s->deadline <= now)
            expired.push_back(s);
    }
    for (vUzuSession* s : expired) {
        NLOG_WRN(kTag, "%p Spawed session (%p) %s timeout", (void*)session, (void*)s, ComValue_ToString(&s->function));
        Release(session, s);
    }
    if (session->encrypted && session->encrypted->deadline && session->encrypted->deadline <= now) {
        NLOG_WRN(kTag, "EncryptedSession %s timeout", ComValue_ToString(&session->encrypted->function));
        vUzuSession_SendEncryptRelease(session);
        vUzuSession* sub = session->encrypted;
        sub->disposeRequested = 1;
        sub->creator = nullptr;
        session->encrypted = nullptr;
        session->encryptState = vUzuSession_EncryptState_Wanted;
        session->proposedKeyValid = 0;
        session->nextEncryptAttempt = now + 1000;
        Raise(session, vUzuSession_Event_Uncrypted, session);
    }
    if (session->encryptState == vUzuSession_EncryptState_Wanted && session->nextEncryptAttempt <= now)
        TryEncrypt(session, now);
}
