// Libs/Auth/Auth_Client.cpp
#include "Libs/Auth/Auth_Client.h"

#include <cstring>
#include <new>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/NLog/NLog.h"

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

// Both records of the key, read again from the certificate folder.
static int LoadFiles(Auth_ClientKey* key)
{
    ComPrivateKey_DisposePtr(&key->privateKey);
    ComPublicKey_DisposePtr(&key->publicKey);
    if (ComPrivateKey_InitializePtr(key->id.text, 0, &key->privateKey) < 0 ||
        ComPublicKey_InitializePtr(key->id.text, 0, &key->publicKey) < 0)
        return -1;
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

int Auth_Client_RequestServerKey(vUzuSession* session)
{
    // The auth server's well-known id comes with the auth session, which is not part of this
    // client yet: until it is known, no remote is the auth server and nothing is asked.
    return 1;
}
