// Libs/Bundles/Bundles.h
// Signed bundles: zip archives in "bundles" that carry display fonts and pages and logic
// applications, verified against the master key, registered at start, and installed, listed
// and removed through the session "STRING(Bundles)" and its download task.
#pragma once
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"

struct ComMessage;
struct ComPublicKey;
struct StateMachineTask;
struct fishClientFile;
struct vUzuSession;

inline constexpr const char* Bundles_FOLDER = "bundles";
inline constexpr const char* Bundles_STAGING = "bundles/.staging";
inline constexpr const char* Bundles_ORDER_FILE = "bundles/_order.json";
inline constexpr const char* Bundles_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";

// Bounds on what an archive may make the controller hold. An entry is refused before it is
// inflated when its stated size is over its bound, and while inflating when it inflates to more
// than it stated, so that no archive can grow the heap beyond these.
enum {
    Bundles_MAX_ENTRIES = 512,
    Bundles_MAX_CERT = 4096,              // "publickey.cpk"
    Bundles_MAX_SIGNATURE = 512,          // "signature.bin"
    Bundles_MAX_MANIFEST = 65536,         // "manifest.json"
    Bundles_MAX_ASSET = 1048576,          // one font, page, logic or icon
    Bundles_MAX_TOTAL = 8388608,          // every entry of one archive together
    Bundles_MAX_ID = 63,
    Bundles_MAX_VERSION = 31,
    Bundles_MAX_PATH = 511,
    Bundles_MAX_FILE = 10485760,          // a bundle archive: what the file transfer can share ("getBundle")
    Bundles_MAX_ATTEMPTS = 60,            // download attempts of one upload, 5 s apart, before it is given up
};

// Bundles_ProcessFile results (0 installed). -16 and -17 refuse archives that try to exhaust
// memory or name a place outside the bundle.
enum {
    Bundles_ERR_NO_MASTER = -1,
    Bundles_ERR_OPEN = -2,
    Bundles_ERR_NO_CERT = -3,
    Bundles_ERR_NO_MANIFEST = -4,
    Bundles_ERR_NO_SIGNATURE = -5,
    Bundles_ERR_CERT_INIT = -6,
    Bundles_ERR_CERT_BYTES = -7,
    Bundles_ERR_CERT_UNSIGNED = -8,
    Bundles_ERR_CERT_UNVERIFIED = -9,
    Bundles_ERR_SIGNATURE = -10,
    Bundles_ERR_MANIFEST_JSON = -11,
    Bundles_ERR_NO_FILES = -12,
    Bundles_ERR_MEMORY = -13,
    Bundles_ERR_NO_UUID = -14,            // missing, empty, or not a uuid
    Bundles_ERR_INSTALLED = -15,
    Bundles_ERR_ENTRY_SIZE = -16,         // an entry over its bound, too many entries, or too much in all
    Bundles_ERR_ENTRY_NAME = -17,         // an absolute name, a ".." part, a backslash or a NUL
};

struct Bundle {
    char* id;             // canonical lower-case text of the manifest "uuid"
    char* name;
    char* version;
    char* description;
    char* entry;
    char* path;           // "bundles/<file>"
    uint8_t autostart;
    char** authors;       // null when none
    size_t authorCount;
    LinkedList logicIds;  // char*: the logic applications this bundle registered, in order
    char* iconFile;       // the extracted "icon.svg" for "getIcon", or null
    fishClientFile* iconTransfer;
    fishClientFile* bundleTransfer;
};

struct BundleUpload {
    char* url;            // the key by which uploads are found
    uint64_t size;        // as requested: the most bytes the download may bring, 0 = Bundles_MAX_FILE
    char* stagingPath;    // "bundles/.staging/upload-<fnv1a64(url)>.bundle"
    fishClientFile* transfer;
    uint8_t update;       // 1 "update", 0 "create"
    char* targetId;       // "update" only
    int state;            // BundleUpload_State
    int code;             // the failure's code, else 0
    char* id;             // of the installed bundle once ready
    char* name;
    char* version;
    int attempts;         // failed download attempts so far
    uint8_t retrying;     // the transfer was seen waiting to retry
};

enum BundleUpload_State { BundleUpload_Working = 0, BundleUpload_Ready = 1, BundleUpload_Failed = 2 };

struct Bundles {
    vUzuSession* session;  // "STRING(Bundles)", null when it could not be spawned
    LinkedList bundles;    // Bundle*, in installation order
    LinkedList uploads;    // BundleUpload*; a failed one is replaced by the next request of its URL
};

extern Bundles* g_Bundles;
extern StateMachineTask* g_Bundles_UploadTask;

// 0; 1 already; -1 no memory. Scans "bundles" when the master key is usable.
int  Bundles_Initialize();
void Bundles_Dispose();  // records freed, contents left registered, staged uploads removed
// 0, -1 the folder cannot be read.
int  Bundles_ScanFolder(ComPublicKey* masterKey);
// Verifies and registers one bundle file (codes above); out may be null.
int  Bundles_ProcessFile(const char* path, ComPublicKey* masterKey, Bundle** out);
// Every check of Bundles_ProcessFile short of registering (and of the id being installed):
// 0 with the canonical id in idOut (64 bytes, may be null), or the same codes.
int  Bundles_VerifyFile(const char* path, ComPublicKey* masterKey, char* idOut);
// Unregisters pages, fonts and logic applications, unlinks and disposes the record; the file stays.
void Bundles_UnregisterLogicsAndRemove(Bundle* bundle);
void Bundle_Dispose(Bundle* bundle);
Bundle* Bundles_FindByID(const char* id);

// The master key as the unit's trust anchor: 0 with a new record, or negative (logged).
int  Bundles_LoadMasterKey(ComPublicKey** out);

// Helpers.
int  Bundles_EndsWithCI(const char* text, const char* suffix);
int  Bundles_AssetNameFromPath(const char* path, char* out, size_t size);
void Bundles_Sha256Hex(const uint8_t* data, size_t length, char out[65]);
const char* Bundles_LookupManifestHash(const json_t* files, const char* entryName);
// Reads "uuid" (canonical text) and "version" without checking the signature: 0; -1 null path;
// -2 archive unreadable; -3 no "manifest.json"; -4 not JSON; -5 "uuid" missing, empty or not a uuid.
int  Bundles_PeekManifestIdentity(const char* path, char* idOut, char* versionOut);
// 1 when an archive entry name stays inside the bundle (relative, no "..", no backslash).
int  Bundles_IsSafeEntryName(const char* name);
// Rewrites the "point" of each element of a page from "<logic file name>.<point>" to
// "<logic id>.<point>" through names (asset name -> logic id); references that start with a
// device uuid stay. bundleId names the bundle in log lines.
void Bundles_ResolvePagePoints(json_t* page, const json_t* names, const char* bundleId);

// ---- Session "STRING(Bundles)" and downloads.
int  Bundles_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);
json_t* Bundle_ToSummaryJSON(const Bundle* bundle);
json_t* BundleUpload_BuildResponse(const BundleUpload* upload);
// Null when the URL is null, size is over Bundles_MAX_FILE or the staging folder cannot be made.
// A download that fails is retried every 5 s, at most Bundles_MAX_ATTEMPTS times; an upload that
// fails ends its transfer and removes its staged file.
BundleUpload* BundleUpload_CreateAndStart(const char* url, uint64_t size, uint8_t update, const char* targetId);
BundleUpload* BundleUpload_FindByURL(const char* url);
void Bundles_UploadWorkTask(StateMachineTask* task, uint64_t now);
void BundleUpload_Install(BundleUpload* upload);
// 64-bit FNV-1a of the text's bytes: the staging name of a download.
uint64_t Bundles_Fnv1a64(const char* text);
