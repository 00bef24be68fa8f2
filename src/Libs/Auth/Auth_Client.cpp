// Libs/Auth/Auth_Client.cpp
#include "Libs/Auth/Auth_Client.h"

#include <sys/stat.h>

#include <cstring>
#include <new>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"

static const char* const kTag = "Auth_Client";

Auth_Client* g_AuthClient = nullptr;
static Auth_ClientKey* s_Unknown = nullptr;  // the last looked-up id without key files

int Auth_Client_InitializeGlobal()
{
    if (g_AuthClient)
        return 0;
    Auth_Client* client = new (std::nothrow) Auth_Client;
    if (!client) {
        NLOG_ERR(kTag, "Auth client cannot be created: no memory");
        return -1;
    }
    memset(client, 0, sizeof *client);
    LinkedList_Initialize(&client->keys);
    g_AuthClient = client;
    return 0;
}

static void DisposeKey(Auth_ClientKey* key)
{
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
    delete key;
}

void Auth_Client_DisposeGlobal()
{
    if (!g_AuthClient)
        return;
    while (g_AuthClient->keys.first)
        DisposeKey(static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&g_AuthClient->keys)));
    LinkedList_Dispose(&g_AuthClient->keys);
    if (s_Unknown)
        DisposeKey(s_Unknown);
    s_Unknown = nullptr;
    delete g_AuthClient;
    g_AuthClient = nullptr;
}

static Auth_FileStamp StampOf(const char* path)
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

static bool SameStamp(const Auth_FileStamp& a, const Auth_FileStamp& b)
{
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modifiedNs == b.modifiedNs;
}

// Both records of the key, read again from the certificate folder when either file changed
// since the last read: unlocking costs a key derivation and a decryption, which a peer could
// otherwise make this unit repeat for every request.
static int LoadFiles(Auth_ClientKey* key)
{
    Auth_FileStamp privateFile = StampOf(ComPrivateKey_GetPath(key->id.text));
    Auth_FileStamp publicFile = StampOf(ComPublicKey_GetPath(key->id.text));
    if (key->privateKey && key->publicKey && SameStamp(privateFile, key->privateFile) &&
        SameStamp(publicFile, key->publicFile))
        return 0;
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
    if (ComPrivateKey_InitializePtr(key->id.text, 0, &key->privateKey) < 0 ||
        ComPublicKey_InitializePtr(key->id.text, 0, &key->publicKey) < 0)
        return -1;
    // Loading may have removed a broken certificate: stamp what is there now.
    key->privateFile = StampOf(ComPrivateKey_GetPath(key->id.text));
    key->publicFile = StampOf(ComPublicKey_GetPath(key->id.text));
    return 0;
}

int Auth_Client_AddKey(const char* uuidText, int flags, Auth_ClientKey** out)
{
    if (out)
        *out = nullptr;
    if (!g_AuthClient && Auth_Client_InitializeGlobal() != 0) {
        NLOG_ERR(kTag, "Auth client unavailable — cannot add key \"%s\"", uuidText ? uuidText : "");
        return -1;
    }
    if (!uuidText || !uuid_Validate(uuidText))
        return -2;
    Auth_ClientKey* key = nullptr;
    for (LinkedListNode* n = g_AuthClient->keys.first; n && !key; n = n->next) {
        Auth_ClientKey* k = static_cast<Auth_ClientKey*>(n->item);
        if (strcmp(k->id.text, uuidText) == 0)
            key = k;
    }
    if (key) {
        if (LoadFiles(key) != 0)
            return -2;
    } else {
        key = new (std::nothrow) Auth_ClientKey;
        if (!key)
            return -2;
        memset(key, 0, sizeof *key);
        uuid_Parse(&key->id, uuidText);
        key->flags = flags;
        if (LoadFiles(key) != 0) {
            DisposeKey(key);
            return -2;
        }
        // Any uuid a peer names (a signer, a remote) comes here: an id without key files is
        // not kept in the list, so peers cannot make the list grow. It lives until the next call.
        if (!ComPublicKey_IsValid(key->publicKey) && !ComPrivateKey_IsValid(key->privateKey)) {
            if (s_Unknown)
                DisposeKey(s_Unknown);
            s_Unknown = key;
        } else if (LinkedList_AddLast(&g_AuthClient->keys, key) != 0) {
            DisposeKey(key);
            return -2;
        }
    }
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
    // The auth server's well-known id comes with the auth session, which is not part of this
    // client yet: until it is known, no remote is the auth server and nothing is asked.
    return 1;
}
