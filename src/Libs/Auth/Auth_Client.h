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

enum {
    // Private-key operations peers may ask of this unit per second ("Sign" challenges, RSA
    // bodies to open): each costs milliseconds of the one loop on the unit.
    Auth_Client_PEER_KEY_USES_PER_SECOND = 20,
};

// What tells that a key file changed since it was read: a rewrite makes a new file (rename),
// an edit in place changes its size or time.
struct Auth_FileStamp {
    uint64_t device, inode, size, modifiedNs;
    uint8_t exists;
};

struct Auth_ClientKey {
    uuid id;
    ComPrivateKey* privateKey;  // may hold no key; stays unlocked while its file is unchanged
    ComPublicKey* publicKey;    // may hold no key
    int flags;
    Auth_FileStamp privateFile, publicFile;  // as last read
};

struct Auth_Client {
    LinkedList keys;              // Auth_ClientKey*
    vUzuSession* session;         // the online auth session, null while offline
    uint8_t serverId[16];         // the auth server's well-known id; all zero while unknown
    uint64_t budgetSecond;        // monotonic ms at which the current second of peer key uses began
    uint32_t budgetUsed;          // peer key uses granted in that second
    uint32_t budgetRefused;       // refusals not yet logged
    uint64_t budgetNextLog;       // monotonic ms before which refusals are only counted
};

extern Auth_Client* g_AuthClient;

int  Auth_Client_InitializeGlobal();  // 0; negative when it cannot be created (logged)
void Auth_Client_DisposeGlobal();
// 0 with the entry (an existing one reads its files again when they changed, so an unlocked
// key stays unlocked until then); -1 auth client unavailable (logged); -2 the entry cannot be
// created. out may be null.
int  Auth_Client_AddKey(const char* uuidText, int flags, Auth_ClientKey** out);
// The unlocked private key of that id (owned by the entry, wiped when the entry goes), or null.
ComKey* Auth_Client_AddAndUnlockKey(const char* uuidText, int flags);
// One private-key operation a peer asked for (what, e.g. "Sign"; from: the peer, for the log),
// counted against the budget of the current second of the monotonic clock: 0 granted; -1 the
// budget is spent (logged at the first refusal, then at most once a second with the count).
int  Auth_Client_TakePeerKeyUse(const char* what, const char* from);
// 0 "PubKey" asked; 1 the remote is not the auth server; -1/-2/-3 parse, create, send failures.
int  Auth_Client_RequestServerKey(vUzuSession* session);
