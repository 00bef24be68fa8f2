// Libs/Auth/Auth_Client.h
// The cloud auth client: one encrypted session to the vendor's auth server, by which the unit
// pins the server's key, hands over its own when asked, keeps the public keys of the identities
// it deals with in step with the server's copies ("GetKey"), and delivers mail and notifications
// for other modules. The key entries (private and public record of a key uuid) are also what
// the session layer signs, decrypts and verifies with. Whether the session is online is what the
// rest of the unit takes to mean that the cloud is reachable.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct CloudClientNetwork;
struct CloudClientSession;
struct EventHookEntry;
struct StateMachineTask;
struct vUzuSession;

// The auth server's vUzu id and the cloud network it is reached on (build settings): the auth
// server is one of the cloud's central services, on their network.
inline constexpr const char* CONFIG_SERVERID = "3a7f5c2e-91d4-4b8a-a6e3-5d0c8f1b2e47";
inline constexpr const char* CONFIG_NETWORK = "6c1d1f4e-2a57-4b8e-9d1c-0e5a7c3b9f21";

enum {
    // Private-key operations peers may ask of this unit per second ("Sign" challenges, RSA
    // bodies to open): each costs milliseconds of the one loop on the unit.
    Auth_Client_PEER_KEY_USES_PER_SECOND = 20,
    Auth_Client_TICK_MS = 1000,
    Auth_Client_SET_KEY_PAUSE_MS = 4000,
    Auth_ClientKey_POLL_MS = 60000,
    Auth_ClientKey_LOST_MS = 30000,
    Auth_Client_MAIL_QUEUE = 16,     // mails held while offline; the oldest goes when full
    Auth_Client_MAIL_DELAY_MS = 1000,
    Auth_Client_MAX_MAIL_TEXT = 4096,  // each of address, subject and body
    // Notifications on their way to the server at once: the unit's own answers come from the
    // same message queue, and a send past this waits for one of these to end.
    Auth_Client_NOTIFICATIONS_IN_FLIGHT = 8,
};

struct Auth_Client;

// What tells that a key file changed since it was read: a rewrite makes a new file (rename),
// an edit in place changes its size or time.
struct Auth_FileStamp {
    uint64_t device, inode, size, modifiedNs;
    uint8_t exists;
};

struct Auth_ClientKey {
    Auth_Client* client;
    uuid id;
    ComPrivateKey* privateKey;  // may hold no key; stays unlocked while its file is unchanged
    ComPublicKey* publicKey;    // may hold no key
    int flags;
    Auth_FileStamp privateFile, publicFile;  // as last read
    int requestState;           // 0 idle, 1 a "GetKey" in flight
    uint64_t pollInterval;      // ms
    uint64_t lastRequest;       // monotonic ms
};

struct Auth_SendMailJob {
    Auth_Client* client;
    char* to;
    char* subject;
    char* body;
    uint64_t notBefore;  // monotonic ms
};

struct Auth_Client {
    uint8_t disposing;
    CloudClientNetwork* network;   // of CONFIG_NETWORK, null until joined
    CloudClientSession* handle;    // Core/Auth to CONFIG_SERVERID
    EventHookEntry* hook;
    vUzuSession* session;          // the encrypted sub-session, null while offline
    LinkedList keys;               // Auth_ClientKey*
    StateMachineTask* task;        // "Auth_Client"
    uint64_t nextTick;             // monotonic ms
    ComValue networkId;
    ComValue serverId;
    uint8_t started;
    LinkedList mail;               // Auth_SendMailJob*, oldest first, at most 16
    uint32_t mailDropped;          // mails dropped because the queue was full
    uint64_t budgetSecond;         // monotonic ms at which the current second of peer key uses began
    uint32_t budgetUsed;           // peer key uses granted in that second
    uint32_t budgetRefused;        // refusals not yet logged
    uint64_t budgetNextLog;        // monotonic ms before which refusals are only counted
    uint32_t notificationsInFlight;  // sent, their message not yet removed
    uint64_t notificationsChanged;   // monotonic ms of the last send or removal
};

extern Auth_Client* g_AuthClient;

int  Auth_Client_InitializeGlobal();  // 0 exists or created; negative when unavailable (logged)
// 0; -1 no memory; -2 Initialize failed (logged).
int  Auth_Client_InitializePtr(Auth_Client** out);
// 0; -1 the certificate folder cannot be made; -2 CONFIG_SERVERID or -3 CONFIG_NETWORK not a uuid.
int  Auth_Client_Initialize(Auth_Client* client);
void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
void Auth_Client_DisposeGlobal();
// The task: joins the network and opens the session lazily, every second; key sync every pass.
void Auth_Client_Work(StateMachineTask* task, uint64_t now);

// 0 with the entry (an existing one reads its files again when they changed, so an unlocked
// key stays unlocked until then); -1 auth client unavailable (logged); -2 the entry cannot be
// created. out may be null.
int  Auth_Client_AddKey(const char* uuidText, int flags, Auth_ClientKey** out);
int  Auth_Client_GetKey(const char* uuidText, Auth_ClientKey** out);  // 0; 1 not registered; -1
// The unlocked private key of that id (owned by the entry, wiped when the entry goes), or null.
ComKey* Auth_Client_AddAndUnlockKey(const char* uuidText, int flags);
// One private-key operation a peer asked for (what, e.g. "Sign"; from: the peer, for the log),
// counted against the budget of the current second of the monotonic clock: 0 granted; -1 the
// budget is spent (logged at the first refusal, then at most once a second with the count).
int  Auth_Client_TakePeerKeyUse(const char* what, const char* from);
int  Auth_Client_RemoveKey(const char* uuidText);  // 0; 1 not registered; -1 files not removed
// 0 "PubKey" asked; 1 the remote is not the auth server; -1 server id; -2 create; -3 send failed.
int  Auth_Client_RequestServerKey(vUzuSession* session);
// 0 queued (sent once online, at the earliest a second from now); -1 no cloud network; -2 no
// session handle; -3 no memory; -4 a text missing or too long; -5 not queued.
int  Auth_Client_SendMail(Auth_Client* client, const char* to, const char* subject, const char* body);
// 0 sent; -1 no cloud network; -2 no session handle; -3 message not created; -4 send failed.
int  Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t target[16], const char* title, const char* text,
                                    const char* const* extras, int count);
int  Auth_Client_SendNotification(Auth_Client* client, const uint8_t target[16], const char* title, const char* text);
// How many more notifications may be sent now (0..Auth_Client_NOTIFICATIONS_IN_FLIGHT); the
// whole bound without client, whose sends then fail at once.
int  Auth_Client_NotificationSlots(Auth_Client* client);

int  Auth_ClientKey_Initialize(Auth_ClientKey* key, Auth_Client* client, const char* uuidText, int flags);
int  Auth_ClientKey_InitializePtr(Auth_Client* client, const char* uuidText, int flags, Auth_ClientKey** out);
void Auth_ClientKey_Work(Auth_ClientKey* key, uint64_t now);
int  Auth_ClientKey_Delete(Auth_ClientKey* key);  // 0; -1 public file; -2 private file not removed
void Auth_ClientKey_Dispose(Auth_ClientKey* key);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** key);
