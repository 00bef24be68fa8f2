// Libs/Auth/Auth_Client.h
// The cloud auth client: the key entries (private and public record of a key uuid) that the
// session layer signs, decrypts and verifies with. This first version holds the key list and
// its loading from the certificate folder; the auth session joins it later.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct vUzuSession;

struct Auth_ClientKey {
    uuid id;
    ComPrivateKey* privateKey;  // may hold no key
    ComPublicKey* publicKey;    // may hold no key
    int flags;
};

struct Auth_Client {
    LinkedList keys;              // Auth_ClientKey*
    vUzuSession* session;         // the online auth session, null while offline
    uint8_t serverId[16];         // the auth server's well-known id; all zero while unknown
};

extern Auth_Client* g_AuthClient;

int  Auth_Client_InitializeGlobal();  // 0; negative when it cannot be created (logged)
void Auth_Client_DisposeGlobal();
// 0 with the entry (files reloaded for an existing one); -1 auth client unavailable (logged);
// -2 the entry cannot be created. out may be null.
int  Auth_Client_AddKey(const char* uuidText, int flags, Auth_ClientKey** out);
// The unlocked private key of that id (owned by the entry), or null.
ComKey* Auth_Client_AddAndUnlockKey(const char* uuidText, int flags);
// 0 "PubKey" asked; 1 the remote is not the auth server; -1/-2/-3 parse, create, send failures.
int  Auth_Client_RequestServerKey(vUzuSession* session);
