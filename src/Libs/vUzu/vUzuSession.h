// Libs/vUzu/vUzuSession.h
// One conversation endpoint of a service on a device, addressed by function, channel and the
// peer's id: the "CF" keep-alive, RSA-signed and RSA- or AES-protected bodies, the "Encrypt"
// handshake on both sides, JSON requests answered with {"code", "data"}, child sessions and
// the event hooks on which owners learn about encryption and spawning.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Encryption/ZEL_Encryption.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuLink.h"

struct vUzuDevice;
struct vUzuSession;
struct ComPrivateKey;
struct json_t;

enum vUzuSession_EncryptState {
    vUzuSession_EncryptState_Plain = 0,
    vUzuSession_EncryptState_Wanted = 1,
    vUzuSession_EncryptState_Requesting = 2,
    vUzuSession_EncryptState_Established = 3,
    vUzuSession_EncryptState_EncryptedSession = 4,
};

enum vUzuSession_Event {
    vUzuSession_Event_NewEncryptSpawn = 0,
    vUzuSession_Event_EncryptUnSpawned = 1,
    vUzuSession_Event_Encrypted = 2,
    vUzuSession_Event_EncryptFailed = 3,
    vUzuSession_Event_Uncrypted = 4,
    vUzuSession_Event_RemoteMissingPublicKey = 5,
    vUzuSession_Event_RemoteValidated = 6,  // reserved, never raised
    vUzuSession_Event_Reconfigured = 7,     // reserved, never raised
    vUzuSession_Event_Disposed = 8,
};

enum {
    vUzuSession_EVENT_ANY = 0x7fffffff,
    vUzuSession_IDLE_MS = 10000,            // inactivity deadline of keyed sessions
    vUzuSession_MAX_SPAWNED_PER_PEER = 8,   // keyed sessions one peer may hold on a session
    vUzuSession_MAX_SPAWNED = 64,           // keyed sessions one session holds in all
    vUzuSession_MAX_KEYED_PER_DEVICE = 64,  // keyed sessions made for peers, all sessions of a device
    vUzuSession_ENCRYPT_PLAIN_SIZE = 52,    // the plain text of an "Encrypt": 1, 1, 32, key, 16, nonce
};

// The first byte (i8) of the answer to a peer's "Encrypt".
enum vUzuSession_EncryptAnswer {
    vUzuSession_EncryptAnswer_Accepted = 0,    // followed by the function of the keyed session
    vUzuSession_EncryptAnswer_Declined = 1,    // its signature did not verify: stay plain
    // Whatever is wrong with the RSA body (padding, length, markers, key length) answers this
    // one code, so that the answer tells a sender nothing about what the device key made of it.
    vUzuSession_EncryptAnswer_Malformed = -1,
    vUzuSession_EncryptAnswer_NoSession = -3,  // no keyed session could be made (also at the bounds)
    vUzuSession_EncryptAnswer_Busy = -5,       // the private-key budget of this second is spent
};

struct EventHooks;
struct EventHookEntry;
typedef int (*EventHook_Callback)(EventHooks* hooks, uint32_t event, EventHookEntry* entry, vUzuSession* arg);

struct EventHookEntry {
    uint32_t event;              // vUzuSession_Event, or vUzuSession_EVENT_ANY
    void* ctx;
    EventHook_Callback callback;
};

struct EventHooks {
    LinkedList entries;          // EventHookEntry*
    vUzuSession* owner;
};

typedef int (*vUzuSession_NextMessageFn)(void* user, ComMessage* out, uint64_t now);
typedef int (*vUzuSession_MessageFn)(void* user, ComMessage* message, uint64_t now);
// in: the parsed body (borrowed); *out: a new reference handed to the session, or left null.
typedef int (*vUzuSession_JSONFn)(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);

struct vUzuSession {
    uint8_t heap;                // made by vUzuSession_InitializePtr; Dispose frees it
    uint8_t disposeRequested;    // the next Work disposes the session
    uint8_t remoteSigned;        // the peer's last "Encrypt" carried a signature that verified
    vUzuDevice* device;
    vUzuSession* parent;         // set for children made by vUzuSession_Spawn
    uuid type;                   // kind of service, listed in "Discover"
    ComValue function;
    ComValue channel;
    ComValue remoteId;           // set: only messages from this source are accepted
    // user, NextMessage (vUzuSession_NextMessageFn), MessageReceived (vUzuSession_MessageFn)
    // and JSONMessageReceived (a vUzuSession_JSONFn).
    vUzuUpperInterface upper;
    uint64_t created;            // monotonic ms
    uint64_t nextCF;
    uint64_t deadline;           // inactivity deadline, 0 = none
    uint64_t nextEncryptAttempt;
    int encryptState;            // vUzuSession_EncryptState
    uint8_t proposedKey[32];
    int proposedKeyLength;
    uint8_t proposedKeyValid;
    ZEL_AESKey aes;              // the key this session carries itself (EncryptedSession)
    LinkedList spawned;          // vUzuSession*: keyed sessions made for peers' "Encrypt"
    vUzuSession* encrypted;      // requesting side: the sub-session carrying the agreed key
    uint8_t nonce[16];
    uint8_t nonceOrigin;         // 0 none, 1 own, 2 received in "Encrypt"
    EventHooks hooks;
    LinkedList children;         // vUzuSession*, made by vUzuSession_Spawn
    vUzuSession* creator;        // keyed and sub-sessions: the session that made them
};

// Lifecycle.
int  vUzuSession_Initialize(vUzuSession* session, vUzuDevice* device, const char* typeUuidText,
                            const ComValue* function, const ComValue* channel, const ComValue* remoteId);  // 0
int  vUzuSession_InitializePtr(vUzuDevice* device, const char* typeUuidText, const ComValue* function,
                               const ComValue* channel, const ComValue* remoteId,
                               vUzuSession** out);  // 0; -1 no memory; -2 initialisation failed
// Raises Disposed, releases the sub-session, destroys spawned sessions and the sub-session,
// unlinks from the device, its parent and its children, frees a heap record.
void vUzuSession_Dispose(vUzuSession* session);
int  vUzuSession_SetRemoteID(vUzuSession* session, const ComValue* remoteId);  // 1 unchanged; 0 changed
// 0 wanted; 1 already wanted or further; -3 remote id is not a UUID (logged).
int  vUzuSession_Encrypt(vUzuSession* session);
int  vUzuSession_SetEncryptionKey(vUzuSession* session, const uint8_t key[32]);  // 0; -1 not Plain
// 0; -1 create failed; -2 no device; -3 a channel of type NONE was given.
int  vUzuSession_Spawn(vUzuSession* parent, const char* typeUuidText, const ComValue* function,
                       const ComValue* channel, const ComValue* remoteId, vUzuSession** out);
void vUzuSession_Unspawn(vUzuSession* parent, vUzuSession* child);

// Messages. bodySize -1: growable.
// 0; -1 no room or memory; -2 no device; -3 method too long.
int  vUzuSession_CreateMessage(vUzuSession* session, const ComValue* dst, uint32_t type, const char* method,
                               int32_t bodySize, ComMessage** out);
int  vUzuSession_CreateJSONMessage(vUzuSession* session, const ComValue* dst, uint32_t type, const char* method,
                                   const json_t* json, ComMessage** out);  // 0; -1; -2 JSON failure
int  vUzuSession_CreateResponseMessage(vUzuSession* session, int32_t bodySize, const ComMessage* request,
                                       ComMessage** out);  // the device's result; -4 no device
int  vUzuSession_CreateReponseJSONMessage(vUzuSession* session, const json_t* json, const ComMessage* request,
                                          ComMessage** out);  // 0; -1; -2 JSON failure
// 0; -1 no memory or the sub-session failed; -2 no device; -6 AES failure; -7 no room or the
// device refused.
int  vUzuSession_SendMessage(vUzuSession* session, ComMessage* message, uint64_t timeoutMs, int retries,
                             ComMessage_Callback callback, void* user);
// 0; -1 no key; -2 key cannot be unlocked; -3 signing failed; -4 no room for the prefix;
// -5 send failed.
int  vUzuSession_SendSignedMessage(vUzuSession* session, ComPrivateKey* key, ComMessage* message,
                                   uint64_t timeoutMs, int retries, ComMessage_Callback callback, void* user);
void vUzuSession_DestroyMessage(vUzuSession* session, ComMessage* message);
// 0 decrypted copy made (*out, the caller frees it with ComMessage_DisposePtr); 1 nothing to
// decrypt; -2 no private key; -3 RSA failure of the key itself (an RSA body that does not
// decrypt is not one: it is opened to random bytes, so that it is handled as any malformed
// body is); -4 AES body without key; -5 IV missing; -6 AES failure; -7 RSA body refused: the
// peers' private-key budget of this second is spent (Auth_Client_TakePeerKeyUse, logged there).
int  vUzuSession_DecryptMessage(vUzuSession* session, ComMessage* message, ComMessage** out);
// 1 answered or consumed; 0 not taken; or the message handler's result. An RSA body is opened
// only when its signature (if any) verified; keyed sessions do not answer "Encrypt".
int  vUzuSession_MessageReceived(vUzuSession* session, ComMessage* message, uint64_t now);

// A request its JSON handler answers later: the handler keeps it, returns 0 without data (so
// nothing is answered now) and answers once its work has ended, through the session the request
// came by (a keyed session for a protected request, so that the answer is protected too).
struct vUzuSession_KeptRequest {
    ComMessage* request;    // the request's addressing (no body); null while none is kept
    vUzuSession* through;   // the answer's session; null once that session was disposed
    EventHookEntry* hook;   // on the Disposed event of through
};
// Inside the JSON handler, with its message (session: the one to answer through when called
// from elsewhere, may be null). 0; -1 no memory or no session; -2 one is kept already.
int  vUzuSession_KeepRequest(vUzuSession* session, const ComMessage* request, vUzuSession_KeptRequest* kept);
// Answers {"code": code, "data": data} (the reference to data is taken; null: no "data") and
// forgets the request. 0 sent; 1 nothing kept, or its session is gone; -1 the answer could not
// be made or sent (logged).
int  vUzuSession_AnswerKept(vUzuSession_KeptRequest* kept, int code, json_t* data);
void vUzuSession_ForgetKept(vUzuSession_KeptRequest* kept);  // no answer is sent
int  vUzuSession_NextMessage(vUzuSession* session, ComMessage* out, uint64_t now);
void vUzuSession_Work(vUzuSession* session, uint64_t now);
void vUzuSession_RemoveCallbacks(vUzuSession* session, void* user);
void vUzuSession_SendEncryptRelease(vUzuSession* session);

// Event hooks.
int  EventHooks_Initialize(EventHooks* hooks, vUzuSession* owner);  // 0
EventHookEntry* EventHooks_HookEvent(EventHooks* hooks, uint32_t event, void* ctx, EventHook_Callback callback);
EventHookEntry* EventHooks_Hook(EventHooks* hooks, void* ctx, EventHook_Callback callback);
int  EventHooks_Unhook(EventHooks* hooks, EventHookEntry* entry);  // 0
// The largest result of the matching entries; 0 when none matched or all were below 0.
int  EventHooks_NewEvent(EventHooks* hooks, uint32_t event, vUzuSession* arg);
void EventHooks_Dispose(EventHooks* hooks);
