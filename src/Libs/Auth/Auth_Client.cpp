// Libs/Auth/Auth_Client.cpp
#include "Libs/Auth/Auth_Client.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"

static const char* const kTag = "Auth_Client";
static const char* const kKeyTag = "Auth_ClientKey";

Auth_Client* g_AuthClient = nullptr;
// The last looked-up id without key files. Any uuid a peer names (a signer, a remote) comes to
// Auth_Client_AddKey: such an id is not kept in the list, so peers cannot make the list grow.
static Auth_ClientKey* s_Unknown = nullptr;
static uint8_t s_OwnsNetwork = 0;  // the network was joined here, so it is removed here

namespace {

bool UuidValue(const char* text, ComValue* out)
{
    char wrapped[48];
    snprintf(wrapped, sizeof wrapped, "UUID(%s)", text);
    *out = ComValue{};
    return uuid_Validate(text) && ComValue_Parse(wrapped, out) > 0 && out->type == ComValue_Type_UUID;
}

void ValueText(const ComValue* v, char out[uuid_TEXT_SIZE])
{
    if (v->type == ComValue_Type_UUID)
        uuid_ToString(v->value.UUID, out);
    else
        out[0] = 0;
}

// The unit's own id, as its cloud network's device carries it ("" when not joined).
void OwnIdText(const Auth_Client* c, char out[uuid_TEXT_SIZE])
{
    out[0] = 0;
    if (c->network && c->network->device)
        ValueText(&c->network->device->ownId, out);
}

char* Copy(const char* text)
{
    size_t n = strlen(text) + 1;
    char* p = new (std::nothrow) char[n];
    if (p)
        memcpy(p, text, n);
    return p;
}

void FreeJob(Auth_SendMailJob* job)
{
    if (!job)
        return;
    delete[] job->to;
    delete[] job->subject;
    delete[] job->body;
    delete job;
}

Auth_FileStamp StampOf(const char* path)
{
    Auth_FileStamp stamp = {};
    struct stat st;
    if (stat(path, &st) != 0)
        return stamp;
    stamp.exists = 1;
    stamp.device = (uint64_t)st.st_dev;
    stamp.inode = (uint64_t)st.st_ino;
    stamp.size = (uint64_t)st.st_size;
    stamp.modifiedNs = (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
    return stamp;
}

bool SameStamp(const Auth_FileStamp& a, const Auth_FileStamp& b)
{
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNs == b.modifiedNs;
}

// Both records of the key, read again from the certificate folder when either file changed
// since the last read: unlocking costs a key derivation and a decryption, which a peer could
// otherwise make this unit repeat for every request.
int LoadFiles(Auth_ClientKey* key)
{
    Auth_FileStamp privateFile = StampOf(ComPrivateKey_GetPath(key->id.text));
    Auth_FileStamp publicFile = StampOf(ComPublicKey_GetPath(key->id.text));
    if (key->privateKey && key->publicKey && SameStamp(privateFile, key->privateFile) &&
        SameStamp(publicFile, key->publicFile))
        return 0;
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
    if (ComPrivateKey_InitializePtr(key->id.text, 0, &key->privateKey) < 0)
        return -1;
    if (ComPublicKey_InitializePtr(key->id.text, 0, &key->publicKey) < 0)
        return -2;
    // Loading may have removed a broken certificate: stamp what is there now.
    key->privateFile = StampOf(ComPrivateKey_GetPath(key->id.text));
    key->publicFile = StampOf(ComPublicKey_GetPath(key->id.text));
    return 0;
}

// ---- "PubKey": the server's own key, pinned only when the master key signed it.

int PubKeyCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now)
{
    Auth_Client* c = static_cast<Auth_Client*>(user);
    if (event != ComMessage_Event_RESPONSE || !answer || !c || c->disposing)
        return 0;
    Buffer* b = &answer->body;
    uint8_t version = 0;
    int8_t code = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadInt8(b, &code) != 0)
        return 1;
    if (code != 0) {
        NLOG_WRN(kTag, "Auth server has no public key to offer (code=%i)", int(code));
        return 1;
    }
    ComPublicKey key;
    ComPublicKey_Initialize(&key, nullptr, 0);
    char expected[uuid_TEXT_SIZE];
    ValueText(&c->serverId, expected);
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    uuid masterId;
    uuid_Set(&masterId, master);
    ComPublicKey* masterKey = nullptr;
    int r = 0;
    if (ComPublicKey_FromBuffer(&key, b) != 0) {
        NLOG_WRN(kTag, "Refusing server key: it does not parse");
    } else if (strcmp(key.id.text, expected) != 0) {
        NLOG_WRN(kTag, "Refusing server key: id is %s, expected %s", key.id.text, expected);
    } else if ((r = ComPublicKey_InitializePtr(masterId.text, 0, &masterKey)) != 1 || uuid_IsEmpty(&masterId) ||
               !ComPublicKey_IsValid(masterKey)) {
        NLOG_ERR(kTag, "Master public key (%s) unavailable (result=%i) — refusing server key", masterId.text, r);
    } else if (!key.isSigned || uuid_Compare(&key.signer, key.id.bytes) == 0 ||
               uuid_Compare(&key.signer, master) != 0) {
        NLOG_WRN(kTag, "Refusing server key %s: not signed by the masterkey", key.id.text);
    } else if (ComPublicKey_Verify(&key, ComPublicKey_GetKey(masterKey)) != 0 || !key.verified) {
        NLOG_WRN(kTag, "Refusing server key %s: failed verification against the masterkey", key.id.text);
    } else if ((r = ComPublicKey_Save(&key)) != 0) {
        NLOG_ERR(kTag, "ComPublicKey_Save: %i", r);
    }
    ComPublicKey_DisposePtr(&masterKey);
    ComPublicKey_Dispose(&key);
    return 1;
}

// ---- The session's events: online, offline, and the server asking for the unit's key.

void SendOwnPublicKey(Auth_Client* c, vUzuSession* session)
{
    char own[uuid_TEXT_SIZE];
    OwnIdText(c, own);
    NLOG_WRN(kTag, "Remote auth server wants this device public key. (%s)", own);
    Auth_ClientKey* key = nullptr;
    if (!own[0] || Auth_Client_AddKey(own, 1, &key) != 0 || !key || !ComPublicKey_IsValid(key->publicKey)) {
        NLOG_WRN(kTag, "Warning! Remote auth server wants this device public key, but we do not have it!");
        return;
    }
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(session, nullptr, ComMessage_Type_Ack, "SetPublicKey", -1, &m) != 0)
        return;
    if (Buffer_AddUInt8(&m->body, 3) != 0 || ComPublicKey_ToBuffer(key->publicKey, &m->body, nullptr) != 0 ||
        vUzuSession_SendMessage(session, m, 4000, 4, nullptr, nullptr) != 0) {
        vUzuSession_DestroyMessage(session, m);
        return;
    }
    c->nextTick = SystemMonotonicMS(nullptr) + Auth_Client_SET_KEY_PAUSE_MS;
}

int OnSessionEvent(EventHooks* hooks, uint32_t event, EventHookEntry* entry, vUzuSession* arg)
{
    Auth_Client* c = static_cast<Auth_Client*>(entry->ctx);
    if (!c || c->disposing)
        return 0;
    switch (event) {
    case vUzuSession_Event_Encrypted:
        c->session = arg;
        break;
    case vUzuSession_Event_EncryptFailed:
    case vUzuSession_Event_Uncrypted:
        c->session = nullptr;
        break;
    case vUzuSession_Event_RemoteMissingPublicKey:
        SendOwnPublicKey(c, hooks->owner);
        break;
    case vUzuSession_Event_Disposed:
        c->hook = nullptr;
        c->session = nullptr;
        c->handle = nullptr;
        break;
    default:
        break;
    }
    return 0;
}

void Connect(Auth_Client* c)
{
    if (!c->network) {
        if (CloudClient_GetNetwork(nullptr, &c->networkId, &c->network) == 0) {
            s_OwnsNetwork = 0;
        } else if (CloudClient_NewNetwork(nullptr, &c->networkId, &c->network) == 0) {
            s_OwnsNetwork = 1;
        } else {
            c->network = nullptr;
            return;
        }
    }
    if (c->handle)
        return;
    ComValue function = {}, channel = {};
    ComValue_Parse("STRING(Core)", &function);
    const char* channelText = "STRING(Auth)";
    int r = ComValue_Parse(channelText, &channel);
    if (r <= 0) {
        NLOG_ERR(kTag, "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i", channelText, r);
        channel = ComValue{};
    }
    if (CloudClientNetwork_OpenSession(c->network, &function, channel.type ? &channel : nullptr, &c->serverId,
                                       &c->handle) != 0 ||
        !c->handle || !c->handle->session) {
        c->handle = nullptr;
        return;
    }
    c->hook = EventHooks_Hook(&c->handle->session->hooks, c, OnSessionEvent);
    vUzuSession_Encrypt(c->handle->session);
}

// ---- Mail held until the session is online.

void SendQueuedMail(Auth_Client* c, uint64_t now)
{
    if (!c->session || !c->mail.first)
        return;
    Auth_SendMailJob* job = static_cast<Auth_SendMailJob*>(c->mail.first->item);
    if (now < job->notBefore)
        return;
    LinkedList_RemoveFirst(&c->mail);
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(c->session, nullptr, ComMessage_Type_Request, "SendMail", -1, &m) == 0) {
        if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddString(&m->body, job->to) != 0 ||
            Buffer_AddString(&m->body, job->subject) != 0 || Buffer_AddString(&m->body, job->body) != 0 ||
            vUzuSession_SendMessage(c->session, m, 4000, 1, nullptr, nullptr) != 0) {
            NLOG_ERR(kTag, "SendMail: could not send the mail to %s", job->to);
            vUzuSession_DestroyMessage(c->session, m);
        }
    }
    FreeJob(job);
}

// ---- "GetKey": the server's copy of a key the unit holds.

// Whether a key from the server for another identity may be stored: it must carry a signature
// that verifies against the master key, or be a Share certificate this device signed.
bool AnchoredElsewhere(ComPublicKey* key, const char* own)
{
    if (!key->isSigned || uuid_Compare(&key->signer, key->id.bytes) == 0)
        return false;
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    uuid masterId;
    uuid_Set(&masterId, master);
    if (!uuid_IsEmpty(&masterId) && uuid_Compare(&key->signer, master) == 0) {
        ComPublicKey* masterKey = nullptr;
        bool ok = ComPublicKey_InitializePtr(masterId.text, 0, &masterKey) == 1 && ComPublicKey_IsValid(masterKey) &&
                  ComPublicKey_Verify(key, ComPublicKey_GetKey(masterKey)) == 0;
        ComPublicKey_DisposePtr(&masterKey);
        return ok;
    }
    return own[0] && strcmp(key->signer.text, own) == 0 && key->keyType == OwnerTrustKeyType_Share &&
           OwnerTrust_VerifyShareCert(key) == 0;
}

bool SameRsaMaterial(const ComPublicKey* a, const ComPublicKey* b)
{
    uint8_t x[ComPublicKey_MAX_DER], y[ComPublicKey_MAX_DER];
    uint32_t nx = 0, ny = 0;
    return ComKey_ToBytes(a->key, ComKey_KIND_PUBLIC, x, sizeof x, &nx) == 0 &&
           ComKey_ToBytes(b->key, ComKey_KIND_PUBLIC, y, sizeof y, &ny) == 0 && nx == ny && memcmp(x, y, nx) == 0;
}

// Whether the unit's own key from the server may replace the file (logged when not).
bool OwnKeyAdmitted(ComPublicKey* key)
{
    if (!key->isSigned || uuid_Compare(&key->signer, key->id.bytes) == 0) {
        NLOG_WRN(kKeyTag, "GetKey: refusing own key %s — not masterkey-signed", key->id.text);
        return false;
    }
    uint8_t master[16];
    ComPublicKey_GetMasterUUID(master);
    uuid masterId;
    uuid_Set(&masterId, master);
    ComPublicKey* masterKey = nullptr;
    ComPublicKey* local = nullptr;
    bool ok = false;
    int r = ComPublicKey_InitializePtr(masterId.text, 0, &masterKey);
    if (uuid_IsEmpty(&masterId) || r != 1 || !ComPublicKey_IsValid(masterKey))
        NLOG_ERR(kKeyTag, "GetKey: master public key (%s) unavailable (%i) — refusing own key", masterId.text, r);
    else if (uuid_Compare(&key->signer, master) != 0 || ComPublicKey_Verify(key, ComPublicKey_GetKey(masterKey)) != 0)
        NLOG_WRN(kKeyTag, "GetKey: refusing own key %s — signature does not verify against the baked root", key->id.text);
    else if (ComPublicKey_InitializePtr(key->id.text, OwnerTrustKeyType_Device, &local) != 1 ||
             !ComPublicKey_IsValid(local))
        NLOG_WRN(kKeyTag, "GetKey: refusing own key %s — no local key to compare against", key->id.text);
    else if (!SameRsaMaterial(key, local))
        NLOG_WRN(kKeyTag,
                 "GetKey: REFUSING own key %s — the RSA material differs from the key on disk (key substitution, or a "
                 "stale server copy)",
                 key->id.text);
    else
        ok = true;
    ComPublicKey_DisposePtr(&masterKey);
    ComPublicKey_DisposePtr(&local);
    return ok;
}

void TakeServerKey(Auth_ClientKey* k, ComPublicKey* key)
{
    Auth_Client* c = k->client;
    char own[uuid_TEXT_SIZE], server[uuid_TEXT_SIZE];
    OwnIdText(c, own);
    ValueText(&c->serverId, server);
    if (strcmp(key->id.text, k->id.text) != 0) {
        NLOG_WRN(kKeyTag, "GetKey: received public key id %s != requested %s — discarding", key->id.text, k->id.text);
        return;
    }
    ComPublicKey* local = k->publicKey;
    uint8_t have[16], got[16];
    if (ComPublicKey_IsValid(local) && ComPublicKey_GetHash(local, have) == 0 && ComPublicKey_GetHash(key, got) == 0 &&
        memcmp(have, got, 16) == 0)
        return;
    if (ComPublicKey_IsValid(local) && local->version == 3 && local->keyType == OwnerTrustKeyType_Share &&
        local->isSigned && own[0] && strcmp(local->signer.text, own) == 0) {
        NLOG_WRN(kKeyTag, "GetKey: refusing to overwrite the device-signed Share cert %s with the auth server's copy",
                 key->id.text);
        return;
    }
    if (own[0] && strcmp(key->id.text, own) == 0) {
        if (!OwnKeyAdmitted(key))
            return;
    } else if (strcmp(key->id.text, server) == 0) {
        NLOG_WRN(kKeyTag, "GetKey: refusing to overwrite the pinned auth-server key %s via GetKey", key->id.text);
        return;
    } else if (!AnchoredElsewhere(key, own)) {
        NLOG_WRN(kKeyTag, "GetKey: refusing key %s — not signed by the masterkey or by this device", key->id.text);
        return;
    }
    int r = ComPublicKey_Save(key);
    if (r != 0) {
        NLOG_ERR(kKeyTag, "ComPublicKey_Save: %i", r);
        return;
    }
    LoadFiles(k);
}

void ReadGetKeyReply(Auth_ClientKey* k, Buffer* b)
{
    uint8_t version = 0;
    int8_t code = 0;
    if (Buffer_ReadUInt8(b, &version) != 0)
        return;
    if (version != 1 && version != 2) {
        NLOG_ERR(kKeyTag, "Received unknown response version! > %u", unsigned(version));
        return;
    }
    if (Buffer_ReadInt8(b, &code) != 0 || code != 0)
        return;
    uint8_t hasPrivate = 1, hasPublic = 1;
    if (version == 2 && Buffer_ReadUInt8(b, &hasPrivate) != 0)
        return;
    if (hasPrivate) {
        // Passed over, never stored: the unit's private keys do not come from the cloud.
        ComPrivateKey skipped;
        ComPrivateKey_Initialize(&skipped, nullptr, 0);
        int r = ComPrivateKey_FromBuffer(&skipped, b);
        ComPrivateKey_Dispose(&skipped);
        if (r != 0)
            return;
    }
    if (version == 2 && (Buffer_ReadUInt8(b, &hasPublic) != 0 || !hasPublic))
        return;
    ComPublicKey key;
    ComPublicKey_Initialize(&key, nullptr, 0);
    if (ComPublicKey_FromBuffer(&key, b) == 0)
        TakeServerKey(k, &key);
    ComPublicKey_Dispose(&key);
}

int GetKeyCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now)
{
    Auth_ClientKey* k = static_cast<Auth_ClientKey*>(user);
    if (!k || !k->client || k->client->disposing)
        return 0;
    if (event == ComMessage_Event_REMOVED) {
        k->lastRequest = now;
        k->requestState = 0;
        return 0;
    }
    if (event == ComMessage_Event_RESPONSE && answer) {
        ReadGetKeyReply(k, &answer->body);
        return 1;
    }
    return 0;
}

int NotificationCallback(void* user, uint32_t event, ComMessage* request, ComMessage* answer, uint64_t now)
{
    if (event == ComMessage_Event_REMOVED) {
        auto* client = static_cast<Auth_Client*>(user);
        if (client && client->notificationsInFlight > 0) {
            client->notificationsInFlight--;
            client->notificationsChanged = now;
        }
        return 0;
    }
    if (event == ComMessage_Event_RESPONSE && answer) {
        uint8_t version = 0, code = 0;
        if (Buffer_ReadUInt8(&answer->body, &version) == 0 && Buffer_ReadUInt8(&answer->body, &code) == 0 && code)
            NLOG_ERR(kTag, "SendNotification: server returned error (code=%i)", int(code));
        return 1;
    }
    if (event == ComMessage_Event_TIMEOUT)
        NLOG_WRN(kTag, "SendNotification: no server response (timeout) — message did not reach/complete at the server");
    else if (event == ComMessage_Event_ERROR)
        NLOG_ERR(kTag, "SendNotification: transport error sending to server");
    return 0;
}

void TaskWork(StateMachineTask* task, uint64_t now)
{
    Auth_Client_Work(task, now);
}

}  // namespace

// ---- Lifetime

int Auth_Client_Initialize(Auth_Client* client)
{
    if (!client)
        return -1;
    memset(client, 0, sizeof *client);
    LinkedList_Initialize(&client->keys);
    LinkedList_Initialize(&client->mail);
    if (Folder_CreatePrivate(Platform_Path("/etc/tulo/certs")) < 0)
        return -1;
    if (!UuidValue(CONFIG_SERVERID, &client->serverId)) {
        NLOG_ERR(kTag, "Auth_Client: failed to parse CONFIG_SERVERID \"%s\" (must be a bare uuid)", CONFIG_SERVERID);
        return -2;
    }
    if (!UuidValue(CONFIG_NETWORK, &client->networkId)) {
        NLOG_ERR(kTag, "Auth_Client: failed to parse CONFIG_NETWORK \"%s\" (must be a bare uuid)", CONFIG_NETWORK);
        return -3;
    }
    // Without a main loop (a tool, a test of the session layer) the client serves its keys only.
    client->task = StateMachineWorker_CreateTask(client, TaskWork, "Auth_Client", nullptr);
    client->nextTick = 0;
    return 0;
}

int Auth_Client_InitializePtr(Auth_Client** out)
{
    if (!out)
        return -1;
    *out = nullptr;
    Auth_Client* client = new (std::nothrow) Auth_Client;
    if (!client)
        return -1;
    int r = Auth_Client_Initialize(client);
    if (r != 0) {
        NLOG_ERR(kTag, "Auth_Client_Initialize failed: %i — the auth client will be unavailable", r);
        Auth_Client_Dispose(client);
        delete client;
        return -2;
    }
    *out = client;
    return 0;
}

int Auth_Client_InitializeGlobal()
{
    if (g_AuthClient)
        return 0;
    return Auth_Client_InitializePtr(&g_AuthClient);
}

void Auth_Client_Dispose(Auth_Client* client)
{
    if (!client)
        return;
    client->disposing = 1;
    while (client->keys.first) {
        Auth_ClientKey* key = static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&client->keys));
        Auth_ClientKey_DisposePtr(&key);
    }
    while (client->mail.first)
        FreeJob(static_cast<Auth_SendMailJob*>(LinkedList_RemoveFirst(&client->mail)));
    if (client->handle && client->handle->session) {
        vUzuSession_RemoveCallbacks(client->handle->session, client);
        if (client->hook)
            EventHooks_Unhook(&client->handle->session->hooks, client->hook);
    }
    client->hook = nullptr;
    client->session = nullptr;
    if (client->handle && client->network)
        CloudClientNetwork_CloseSession(client->network, &client->handle);
    if (client->network && s_OwnsNetwork)
        CloudClient_RemoveNetwork(nullptr, &client->network);
    client->network = nullptr;
    s_OwnsNetwork = 0;
    if (client->task)
        StateMachineWorker_DeleteTask(client->task);
    client->task = nullptr;
    LinkedList_Dispose(&client->keys);
    LinkedList_Dispose(&client->mail);
}

void Auth_Client_DisposePtr(Auth_Client** client)
{
    if (!client || !*client)
        return;
    Auth_Client_Dispose(*client);
    delete *client;
    *client = nullptr;
}

void Auth_Client_DisposeGlobal()
{
    Auth_ClientKey_DisposePtr(&s_Unknown);
    Auth_Client_DisposePtr(&g_AuthClient);
}

void Auth_Client_Work(StateMachineTask* task, uint64_t now)
{
    Auth_Client* c = task ? static_cast<Auth_Client*>(task->user) : g_AuthClient;
    if (!c || c->disposing)
        return;
    c->started = 1;
    if (now >= c->nextTick) {
        c->nextTick = now + Auth_Client_TICK_MS;
        Connect(c);
    }
    SendQueuedMail(c, now);
    for (LinkedListNode* n = c->keys.first; n; n = n->next)
        Auth_ClientKey_Work(static_cast<Auth_ClientKey*>(n->item), now);
}

// ---- Keys

static Auth_ClientKey* Find(const char* uuidText)
{
    for (LinkedListNode* n = g_AuthClient->keys.first; n; n = n->next) {
        Auth_ClientKey* k = static_cast<Auth_ClientKey*>(n->item);
        if (strcmp(k->id.text, uuidText) == 0)
            return k;
    }
    return nullptr;
}

int Auth_Client_AddKey(const char* uuidText, int flags, Auth_ClientKey** out)
{
    if (out)
        *out = nullptr;
    if (!g_AuthClient && Auth_Client_InitializeGlobal() != 0) {
        NLOG_PEER_ERR(kTag, "Auth client unavailable — cannot add key \"%s\"", uuidText ? uuidText : "(null)");
        return -1;
    }
    if (!uuidText || !uuid_Validate(uuidText))
        return -2;
    Auth_ClientKey* key = Find(uuidText);
    if (key) {
        if (LoadFiles(key) != 0)
            return -2;
    } else {
        if (Auth_ClientKey_InitializePtr(g_AuthClient, uuidText, flags, &key) != 0)
            return -2;
        if (!ComPublicKey_IsValid(key->publicKey) && !ComPrivateKey_IsValid(key->privateKey)) {
            Auth_ClientKey_DisposePtr(&s_Unknown);
            s_Unknown = key;
        } else if (LinkedList_AddLast(&g_AuthClient->keys, key) != 0) {
            Auth_ClientKey_DisposePtr(&key);
            return -2;
        }
    }
    if (out)
        *out = key;
    return 0;
}

int Auth_Client_GetKey(const char* uuidText, Auth_ClientKey** out)
{
    if (out)
        *out = nullptr;
    if (!g_AuthClient && Auth_Client_InitializeGlobal() != 0) {
        NLOG_PEER_ERR(kTag, "Auth client unavailable — cannot look up key \"%s\"", uuidText ? uuidText : "(null)");
        return -1;
    }
    Auth_ClientKey* key = uuidText ? Find(uuidText) : nullptr;
    if (!key)
        return 1;
    if (out)
        *out = key;
    return 0;
}

ComKey* Auth_Client_AddAndUnlockKey(const char* uuidText, int flags)
{
    Auth_ClientKey* key = nullptr;
    if (Auth_Client_AddKey(uuidText, flags, &key) != 0 || !key)
        return nullptr;
    return ComPrivateKey_SoftUnlock(key->privateKey);
}

int Auth_Client_RemoveKey(const char* uuidText)
{
    Auth_ClientKey* key = nullptr;
    if (Auth_Client_GetKey(uuidText, &key) != 0)
        return 1;
    LinkedList_Remove(&g_AuthClient->keys, key);
    int r = Auth_ClientKey_Delete(key);
    Auth_ClientKey_DisposePtr(&key);
    return r == 0 ? 0 : -1;
}

int Auth_Client_TakePeerKeyUse(const char* what, const char* from)
{
    if (!g_AuthClient && Auth_Client_InitializeGlobal() != 0)
        return -1;
    Auth_Client* c = g_AuthClient;
    uint64_t now = SystemMonotonicMS(nullptr);
    if (now - c->budgetSecond >= 1000 || now < c->budgetSecond) {
        c->budgetSecond = now;
        c->budgetUsed = 0;
    }
    if (c->budgetUsed < Auth_Client_PEER_KEY_USES_PER_SECOND) {
        c->budgetUsed++;
        return 0;
    }
    c->budgetRefused++;
    if (now >= c->budgetNextLog) {
        NLOG_WRN(kTag, "Private-key budget of %u uses per second spent: refused %u (last: %s from %s)",
                 (unsigned)Auth_Client_PEER_KEY_USES_PER_SECOND, (unsigned)c->budgetRefused, what ? what : "",
                 from ? from : "");
        c->budgetRefused = 0;
        c->budgetNextLog = now + 1000;
    }
    return -1;
}

int Auth_Client_RequestServerKey(vUzuSession* session)
{
    if (!session)
        return 1;
    ComValue server = {};
    if (!UuidValue(CONFIG_SERVERID, &server))
        return -1;
    if (ComValue_Compare(&session->remoteId, &server) != 0)
        return 1;
    if (!g_AuthClient && Auth_Client_InitializeGlobal() != 0)
        return -2;
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(session, nullptr, ComMessage_Type_ServiceRequest, "PubKey", -1, &m) != 0)
        return -2;
    if (Buffer_AddUInt8(&m->body, 1) != 0) {
        vUzuSession_DestroyMessage(session, m);
        return -2;
    }
    if (vUzuSession_SendMessage(session, m, 4000, 1, PubKeyCallback, g_AuthClient) != 0) {
        vUzuSession_DestroyMessage(session, m);
        return -3;
    }
    return 0;
}

// ---- Mail and notifications

int Auth_Client_SendMail(Auth_Client* client, const char* to, const char* subject, const char* body)
{
    if (!client || !client->network)
        return -1;
    if (!client->handle)
        return -2;
    if (!to || !subject || !body || strlen(to) > Auth_Client_MAX_MAIL_TEXT ||
        strlen(subject) > Auth_Client_MAX_MAIL_TEXT || strlen(body) > Auth_Client_MAX_MAIL_TEXT)
        return -4;
    Auth_SendMailJob* job = new (std::nothrow) Auth_SendMailJob{client, nullptr, nullptr, nullptr, 0};
    if (!job)
        return -3;
    job->to = Copy(to);
    job->subject = Copy(subject);
    job->body = Copy(body);
    if (!job->to || !job->subject || !job->body) {
        FreeJob(job);
        return -4;
    }
    job->notBefore = SystemMonotonicMS(nullptr) + Auth_Client_MAIL_DELAY_MS;
    if (client->mail.count >= Auth_Client_MAIL_QUEUE) {
        Auth_SendMailJob* oldest = static_cast<Auth_SendMailJob*>(LinkedList_RemoveFirst(&client->mail));
        client->mailDropped++;
        NLOG_ERR(kTag, "SendMail: %i mails wait for the auth session, dropping the oldest (to %s)",
                 int(Auth_Client_MAIL_QUEUE), oldest ? oldest->to : "?");
        FreeJob(oldest);
    }
    if (LinkedList_AddLast(&client->mail, job) != 0) {
        FreeJob(job);
        return -5;
    }
    return 0;
}

static int SendNotification(Auth_Client* client, uint8_t version, const uint8_t target[16], const char* title,
                            const char* text, const char* const* extras, int count)
{
    if (!client || !client->network)
        return -1;
    if (!client->handle || !client->handle->session)
        return -2;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(client->handle, ComMessage_Type_Request, "SendNotification", -1, &m) != 0 ||
        !m)
        return -3;
    Buffer* b = &m->body;
    int r = Buffer_AddUInt8(b, version);
    r |= Buffer_AddBuffer(b, target, 16);
    r |= Buffer_AddString(b, title ? title : "");
    r |= Buffer_AddString(b, text ? text : "");
    if (version == 2) {
        int n = extras && count > 0 ? (count > 255 ? 255 : count) : 0;
        r |= Buffer_AddUInt8(b, uint8_t(n));
        for (int i = 0; i < n; i++)
            r |= Buffer_AddString(b, extras[i] ? extras[i] : "");
    }
    if (r != 0) {
        vUzuSession_DestroyMessage(client->handle->session, m);
        return -3;
    }
    if (CloudClientSession_SendMessage(client->handle, m, 4000, 1, NotificationCallback, client) != 0) {
        vUzuSession_DestroyMessage(client->handle->session, m);
        return -4;
    }
    client->notificationsInFlight++;
    client->notificationsChanged = SystemMonotonicMS(nullptr);
    return 0;
}

int Auth_Client_NotificationSlots(Auth_Client* client)
{
    if (!client)
        return Auth_Client_NOTIFICATIONS_IN_FLIGHT;
    // Every sent message ends with its removal; a count that has not moved for this long lost
    // its messages with a session and must not hold back the sends for good.
    uint64_t now = SystemMonotonicMS(nullptr);
    if (client->notificationsInFlight > 0 && now - client->notificationsChanged >= Auth_ClientKey_LOST_MS)
        client->notificationsInFlight = 0;
    uint32_t used = client->notificationsInFlight;
    return used >= Auth_Client_NOTIFICATIONS_IN_FLIGHT ? 0 : int(Auth_Client_NOTIFICATIONS_IN_FLIGHT - used);
}

int Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t target[16], const char* title, const char* text,
                                   const char* const* extras, int count)
{
    if (!target)
        return -3;
    return SendNotification(client, 2, target, title, text, extras, count);
}

int Auth_Client_SendNotification(Auth_Client* client, const uint8_t target[16], const char* title, const char* text)
{
    if (!target)
        return -3;
    return SendNotification(client, 1, target, title, text, nullptr, 0);
}

// ---- One key

int Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* uuidText, int flags)
{
    if (!key)
        return -1;
    memset(key, 0, sizeof *key);
    key->client = client;
    key->flags = flags;
    key->pollInterval = Auth_ClientKey_POLL_MS;
    if (!uuidText || uuid_Parse(&key->id, uuidText) != 0)
        return -1;
    return LoadFiles(key);
}

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* uuidText, int flags, Auth_ClientKey** out)
{
    if (!out)
        return -2;
    *out = nullptr;
    Auth_ClientKey* key = new (std::nothrow) Auth_ClientKey;
    if (!key)
        return -1;
    if (Auth_ClientKey_Initialize(key, client, uuidText, flags) != 0) {
        Auth_ClientKey_DisposePtr(&key);
        return -2;
    }
    *out = key;
    return 0;
}

void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t now)
{
    if (!key || !key->client)
        return;
    Auth_Client* c = key->client;
    if (key->requestState == 1) {
        if (!c->session || now >= key->lastRequest + Auth_ClientKey_LOST_MS)
            key->requestState = 0;
        return;
    }
    if (!c->session || now < key->lastRequest + key->pollInterval)
        return;
    key->lastRequest = now;
    ComMessage* m = nullptr;
    if (vUzuSession_CreateMessage(c->session, nullptr, ComMessage_Type_Request, "GetKey", -1, &m) != 0)
        return;
    Buffer* b = &m->body;
    int r = Buffer_AddUInt8(b, 2);
    r |= Buffer_AddBuffer(b, key->id.bytes, 16);
    uint8_t privateHash[16], publicHash[16];
    bool pub = ComPublicKey_IsValid(key->publicKey) && ComPublicKey_GetHash(key->publicKey, publicHash) == 0;
    bool priv = pub && ComPrivateKey_IsValid(key->privateKey) && ComPrivateKey_GetHash(key->privateKey, privateHash) == 0;
    if (priv) {
        r |= Buffer_AddUInt8(b, 1);
        r |= Buffer_AddBuffer(b, privateHash, 16);
        r |= Buffer_AddBuffer(b, publicHash, 16);
    } else if (pub) {
        r |= Buffer_AddUInt8(b, 2);
        r |= Buffer_AddBuffer(b, publicHash, 16);
    } else {
        r |= Buffer_AddUInt8(b, 0);
    }
    if (r != 0 || vUzuSession_SendMessage(c->session, m, 4000, 4, GetKeyCallback, key) != 0) {
        vUzuSession_DestroyMessage(c->session, m);
        return;
    }
    key->requestState = 1;
}

int Auth_ClientKey_Delete(Auth_ClientKey* key)
{
    if (!key)
        return 0;
    char path[Platform_MAX_PATH];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(key->id.text));
    if (File_Exist(path) && File_Remove(path) != 0)
        return -1;
    snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(key->id.text));
    if (File_Exist(path) && File_Remove(path) != 0)
        return -2;
    return 0;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* key)
{
    if (!key)
        return;
    Auth_Client* c = key->client;
    if (c && c->handle && c->handle->session)
        vUzuSession_RemoveCallbacks(c->handle->session, key);
    if (c && c->session)
        vUzuSession_RemoveCallbacks(c->session, key);
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** key)
{
    if (!key || !*key)
        return;
    Auth_ClientKey_Dispose(*key);
    delete *key;
    *key = nullptr;
}
