// The session "STRING(Bundles)": listing, ordering, reading, installing from a download,
// sharing the icon and the file, deleting; and the task that installs finished downloads.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/Bundles/BundleZip.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"
#include "Libs/fish/Client/fishClient.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "Bundles";

json_t* Failed(int code)
{
    json_t* j = json_object();
    json_object_set_new(j, "state", json_string("failed"));
    json_object_set_new(j, "code", json_integer(code));
    return j;
}

int Error(json_t** out, const char* text)
{
    *out = json_string(text);
    return -1;
}

json_t* TransferStatus(fishClientFile* t)
{
    if (!t) return Failed(-1);
    switch (t->state) {
    case fishClientFile_State_AlreadyHeld:
    case fishClientFile_State_UploadDone:
    case fishClientFile_State_Done: {
        const char* url = fishClientFile_GetURL(t, 0);
        if (!url || !*url) return Failed(-100);
        json_t* j = json_object();
        json_object_set_new(j, "state", json_string("ready"));
        json_object_set_new(j, "url", json_string(url));
        return j;
    }
    case fishClientFile_State_RequestTimeout:
    case fishClientFile_State_Unused:
    case fishClientFile_State_Expired:
    case fishClientFile_State_AttemptFailed:
    case fishClientFile_State_Failed:
        return Failed(t->state);
    default: {
        json_t* j = json_object();
        json_object_set_new(j, "state", json_string("working"));
        json_object_set_new(j, "progress", json_real(t->progress));
        return j;
    }
    }
}

// For good: an attempt that failed is retried by the transfer.
bool TransferFailed(int state)
{
    return state == fishClientFile_State_RequestTimeout || state == fishClientFile_State_Unused ||
           state == fishClientFile_State_Expired || state == fishClientFile_State_Failed;
}

json_t* Share(fishClientFile** transfer, const char* path, const char* what)
{
    if (!*transfer) {
        int r = fishClient_OpenFile(path, transfer);
        if (r != 0 || !*transfer) {
            NLOG_ERR(kTag, "%s: fishClient_OpenFile(\"%s\") failed: rc=%i", what, path, r);
            return Failed(r ? r : -1);
        }
    }
    return TransferStatus(*transfer);
}

// The icon of a bundle as a file of its own: 0, or the negative step that failed.
int ExtractIcon(Bundle* b)
{
    if (!b->path || !b->id) return -1;
    if (Folder_CreateRecursive(Bundles_STAGING) != 0) {
        NLOG_ERR(kTag, "icon: failed to create staging folder \"%s\"", Bundles_STAGING);
        return -2;
    }
    char full[Folder_BUFFER_SIZE];
    BundleZip zip;
    if (Folder_ResolvePath(b->path, full, sizeof full) != 0 || BundleZip_Open(&zip, full) != 0) {
        NLOG_ERR(kTag, "icon: mz_zip_reader_init_file(\"%s\") failed", b->path);
        return -3;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (BundleZip_Extract(&zip, "manifest.json", Bundles_MAX_MANIFEST, &bytes, &length) != 0) {
        NLOG_ERR(kTag, "icon: bundle \"%s\" missing manifest.json", b->path);
        BundleZip_Close(&zip);
        return -4;
    }
    json_error_t error;
    json_t* manifest = json_loadb(reinterpret_cast<const char*>(bytes), length, 0, &error);
    WAllocator_Free(bytes);
    bytes = nullptr;
    int result = 0;
    if (!manifest) {
        NLOG_ERR(kTag, "icon: manifest parse failed at line %i: %s", error.line, error.text);
        result = -5;
    }
    const char* expected = manifest ? Bundles_LookupManifestHash(json_object_get(manifest, "files"), "icon.svg") : nullptr;
    if (result == 0 && !expected) result = -6;
    if (result == 0 && BundleZip_Extract(&zip, "icon.svg", Bundles_MAX_ASSET, &bytes, &length) != 0) {
        NLOG_ERR(kTag, "icon: bundle \"%s\" missing %s entry", b->path, "icon.svg");
        result = -7;
    }
    BundleZip_Close(&zip);
    char got[65];
    if (result == 0) {
        Bundles_Sha256Hex(bytes, length, got);
        if (strcmpi(got, expected) != 0) {
            NLOG_ERR(kTag, "icon: sha256 mismatch for %s in \"%s\" (expected %s, got %s)", "icon.svg", b->path, expected, got);
            result = -8;
        }
    }
    json_decref(manifest);
    char path[Bundles_MAX_PATH + 1];
    if (result == 0 && snprintf(path, sizeof path, "%s/%s.svg", Bundles_STAGING, b->id) >= int(sizeof path)) result = -9;
    FILE* f = nullptr;
    if (result == 0 && File_Open(&f, path, "wb") != 0) {
        NLOG_ERR(kTag, "icon: File_Open(\"%s\", \"wb\") failed", path);
        result = -10;
    }
    if (result == 0) {
        bool ok = File_WriteAll(f, bytes, int(length)) == int(length);
        if (File_Close(f) != 0) ok = false;
        if (!ok) {
            NLOG_ERR(kTag, "icon: File_WriteAll(\"%s\", %zu) failed", path, size_t(length));
            File_Remove(path);
            result = -11;
        }
    }
    WAllocator_Free(bytes);
    if (result == 0 && !(b->iconFile = strdup_(path))) {
        File_Remove(path);
        result = -9;
    }
    return result;
}

json_t* List()
{
    size_t n = g_Bundles->bundles.count;
    json_t* list = json_array();
    auto** table = static_cast<Bundle**>(WAllocator_Calloc(int32_t(n * sizeof(Bundle*) + 1)));
    if (table) {
        size_t i = 0;
        for (LinkedListNode* node = g_Bundles->bundles.first; node && i < n; node = node->next)
            table[i++] = static_cast<Bundle*>(node->item);
        char* text = File_LoadString(Bundles_ORDER_FILE);
        json_t* order = text ? json_loads(text, 0, nullptr) : nullptr;
        WAllocator_Free(text);
        for (size_t k = 0; json_is_array(order) && k < json_array_size(order); k++) {
            const char* id = json_string_value(json_array_get(order, k));
            for (size_t j = 0; id && j < n; j++) {
                if (table[j] && strcmp(table[j]->id, id) == 0) {
                    json_array_append_new(list, Bundle_ToSummaryJSON(table[j]));
                    table[j] = nullptr;
                    break;
                }
            }
        }
        json_decref(order);
        for (size_t j = 0; j < n; j++)
            if (table[j]) json_array_append_new(list, Bundle_ToSummaryJSON(table[j]));
        WAllocator_Free(table);
        return list;
    }
    for (LinkedListNode* node = g_Bundles->bundles.first; node; node = node->next)
        json_array_append_new(list, Bundle_ToSummaryJSON(static_cast<Bundle*>(node->item)));
    return list;
}

// A download the cloud names must be https, unless the configuration allows http.
bool AcceptedURL(const char* url)
{
    if (strncmp(url, "https://", 8) == 0) return true;
    int status = 0;
    return strncmp(url, "http://", 7) == 0 && JSON_getBool(g_TuloCore.config, "bundles/allowHttp", 0, &status) == 1;
}

int Delete(Bundle* b, json_t** out)
{
    char path[Bundles_MAX_PATH + 1] = "";
    bool hasPath = b->path && *b->path;
    if (hasPath) snprintf(path, sizeof path, "%s", b->path);
    char id[Bundles_MAX_ID + 1];
    snprintf(id, sizeof id, "%s", b->id);
    Bundles_UnregisterLogicsAndRemove(b);
    if (!hasPath) {
        NLOG_WRN(kTag, "delete: bundle %s has no path on record — nothing to unlink", id);
    } else if (File_Remove(path) == 0) {
        *out = json_object();
        json_object_set_new(*out, "id", json_string(id));
        return 0;
    } else {
        NLOG_ERR(kTag, "delete: File_Remove(\"%s\") failed: %s — the bundle will re-register on reboot", path, strerror(errno));
    }
    *out = json_object();
    json_object_set_new(*out, "error", json_string("file_remove_failed"));
    json_object_set_new(*out, "path", json_string(path));
    return -1;
}

// Given up: the transfer ends (no more attempts) and nothing of it stays in the staging folder.
void UploadFail(BundleUpload* u, int code)
{
    u->state = BundleUpload_Failed;
    u->code = code;
    fishClientFile* t = u->transfer;
    fishClient_CloseFile(&u->transfer);
    if (t && t->handles.count == 0) fishClientFile_DisposePtr(&t);
    if (u->stagingPath && File_Exist(u->stagingPath) && File_Remove(u->stagingPath) != 0)
        NLOG_ERR(kTag, "upload: cannot remove the staged \"%s\"", u->stagingPath);
}

void FreeUpload(BundleUpload* u)
{
    fishClient_CloseFile(&u->transfer);
    if (u->stagingPath) File_Remove(u->stagingPath);
    for (char* t : {u->url, u->stagingPath, u->targetId, u->id, u->name, u->version}) WAllocator_Free(t);
    WAllocator_Free(u);
}

}  // namespace

json_t* Bundle_ToSummaryJSON(const Bundle* b)
{
    json_t* j = json_object();
    json_object_set_new(j, "id", json_string(b->id ? b->id : ""));
    json_object_set_new(j, "name", json_string(b->name ? b->name : ""));
    json_object_set_new(j, "version", json_string(b->version ? b->version : ""));
    json_object_set_new(j, "description", json_string(b->description ? b->description : ""));
    json_object_set_new(j, "entry", json_string(b->entry ? b->entry : ""));
    json_object_set_new(j, "autostart", json_boolean(b->autostart));
    json_t* authors = json_array();
    for (size_t i = 0; i < b->authorCount; i++) json_array_append_new(authors, json_string(b->authors[i]));
    json_object_set_new(j, "authors", authors);
    return j;
}

json_t* BundleUpload_BuildResponse(const BundleUpload* u)
{
    if (u->state == BundleUpload_Failed) return Failed(u->code);
    json_t* j = json_object();
    if (u->state == BundleUpload_Ready) {
        json_object_set_new(j, "state", json_string("ready"));
        json_object_set_new(j, "id", json_string(u->id ? u->id : ""));
        json_object_set_new(j, "name", json_string(u->name ? u->name : ""));
        json_object_set_new(j, "version", json_string(u->version ? u->version : ""));
        return j;
    }
    json_object_set_new(j, "state", json_string("working"));
    json_object_set_new(j, "progress", json_real(u->transfer ? u->transfer->progress : 0.0));
    return j;
}

uint64_t Bundles_Fnv1a64(const char* text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return h;
}

BundleUpload* BundleUpload_FindByURL(const char* url)
{
    if (!url || !g_Bundles) return nullptr;
    for (LinkedListNode* n = g_Bundles->uploads.first; n; n = n->next) {
        auto* u = static_cast<BundleUpload*>(n->item);
        if (strcmp(u->url, url) == 0) return u;
    }
    return nullptr;
}

BundleUpload* BundleUpload_CreateAndStart(const char* url, uint64_t size, uint8_t update, const char* targetId)
{
    if (!url || !g_Bundles) return nullptr;
    if (size > Bundles_MAX_FILE) {
        NLOG_ERR(kTag, "upload: a bundle of %llu bytes is over the %d allowed", static_cast<unsigned long long>(size),
                 int(Bundles_MAX_FILE));
        return nullptr;
    }
    if (Folder_CreateRecursive(Bundles_STAGING) != 0) {
        NLOG_ERR(kTag, "upload: failed to create staging folder \"%s\"", Bundles_STAGING);
        return nullptr;
    }
    auto* u = static_cast<BundleUpload*>(WAllocator_Calloc(sizeof(BundleUpload)));
    if (!u) return nullptr;
    char staging[Bundles_MAX_PATH + 1];
    snprintf(staging, sizeof staging, "%s/upload-%016llx.bundle", Bundles_STAGING,
             static_cast<unsigned long long>(Bundles_Fnv1a64(url)));
    u->url = strdup_(url);
    u->stagingPath = strdup_(staging);
    u->targetId = update && targetId ? strdup_(targetId) : nullptr;
    u->size = size;
    u->update = update;
    if (!u->url || !u->stagingPath || (update && targetId && !u->targetId) ||
        LinkedList_AddLast(&g_Bundles->uploads, u) != 0) {
        for (char* t : {u->url, u->stagingPath, u->targetId}) WAllocator_Free(t);
        WAllocator_Free(u);
        return nullptr;
    }
    if (g_Bundles_UploadTask) StateMachineWorker_ResumeTask(g_Bundles_UploadTask);
    int r = fishClient_OpenFileForReceive(u->stagingPath, u->url, size ? int64_t(size) : int64_t(Bundles_MAX_FILE),
                                          &u->transfer);
    if (r != 0 || !u->transfer) {
        NLOG_ERR(kTag, "upload: fishClient_OpenFileForReceive(\"%s\", \"%s\") failed: rc=%i", u->stagingPath, u->url, r);
        UploadFail(u, r ? r : -1);
    }
    return u;
}

void BundleUpload_Install(BundleUpload* u)
{
    ComPublicKey* master = nullptr;
    if (Bundles_LoadMasterKey(&master) != 0) return UploadFail(u, -20);
    char id[Bundles_MAX_ID + 1] = "";
    if (Bundles_PeekManifestIdentity(u->stagingPath, id, nullptr) != 0) {
        ComPublicKey_DisposePtr(&master);
        return UploadFail(u, -21);
    }
    Bundle* old = nullptr;
    if (u->update) {
        if (!u->targetId || strcmp(id, u->targetId) != 0) {
            NLOG_ERR(kTag, "update: new bundle uuid %s does not match target %s", id, u->targetId ? u->targetId : "(null)");
            ComPublicKey_DisposePtr(&master);
            return UploadFail(u, -22);
        }
        if (!(old = Bundles_FindByID(id))) {
            ComPublicKey_DisposePtr(&master);
            return UploadFail(u, -23);
        }
    } else if (Bundles_FindByID(id)) {
        NLOG_ERR(kTag, "create: bundle uuid %s already installed", id);
        ComPublicKey_DisposePtr(&master);
        return UploadFail(u, -24);
    }
    // Nothing unverified reaches "bundles", and an installed bundle stays until its
    // replacement has passed every check.
    int r = Bundles_VerifyFile(u->stagingPath, master, nullptr);
    if (r != 0) {
        File_Remove(u->stagingPath);
        ComPublicKey_DisposePtr(&master);
        return UploadFail(u, r);
    }
    char target[Bundles_MAX_PATH + 1];
    snprintf(target, sizeof target, "%s/%s.bundle", Bundles_FOLDER, id);
    char oldPath[Bundles_MAX_PATH + 1] = "";
    if (old) {
        if (old->path) snprintf(oldPath, sizeof oldPath, "%s", old->path);
        Bundles_UnregisterLogicsAndRemove(old);
    }
    // A bundle that was acknowledged survives a power cut whole.
    r = File_MoveDurable(u->stagingPath, target);
    if (r != 0) {
        NLOG_ERR(kTag, "upload: File_Move(\"%s\" -> \"%s\") failed (%i)", u->stagingPath, target, r);
        if (r == -3) File_Remove(target);
        ComPublicKey_DisposePtr(&master);
        return UploadFail(u, -25);
    }
    if (*oldPath && strcmp(oldPath, target) != 0) File_Remove(oldPath);
    fishClient_CloseFile(&u->transfer);
    Bundle* b = nullptr;
    r = Bundles_ProcessFile(target, master, &b);
    ComPublicKey_DisposePtr(&master);
    if (r != 0 || !b) {
        File_Remove(target);
        return UploadFail(u, r ? r : -26);
    }
    u->state = BundleUpload_Ready;
    u->id = strdup_(b->id);
    u->name = strdup_(b->name);
    u->version = strdup_(b->version);
}

void Bundles_UploadWorkTask(StateMachineTask* task, uint64_t now)
{
    (void)now;
    if (!g_Bundles) return;
    bool working = false;
    for (LinkedListNode* n = g_Bundles->uploads.first; n; n = n->next) {
        auto* u = static_cast<BundleUpload*>(n->item);
        if (u->state != BundleUpload_Working) continue;
        working = true;
        if (!u->transfer) {
            UploadFail(u, -1);
        } else if (TransferFailed(u->transfer->state)) {
            UploadFail(u, u->transfer->state);
        } else if (u->transfer->state == fishClientFile_State_Done ||
                   u->transfer->state == fishClientFile_State_DownloadDone) {
            BundleUpload_Install(u);
        } else if (u->transfer->state != fishClientFile_State_Retry) {
            u->retrying = 0;
        } else if (!u->retrying) {
            u->retrying = 1;
            if (++u->attempts >= Bundles_MAX_ATTEMPTS) {
                NLOG_ERR(kTag, "upload: \"%s\" given up after %d attempts", u->stagingPath, u->attempts);
                UploadFail(u, fishClientFile_State_AttemptFailed);
            }
        }
    }
    // Nothing to watch: asleep until the next download starts.
    if (!working && task) StateMachineWorker_SuspendTask(task, 0);
}

int Bundles_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now)
{
    (void)user;
    (void)now;
    if (!message || message->method.type != ComValue_Type_STRING) return 0;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    if (!g_Bundles) return 0;
    const char* method = message->method.value.STRING;
    const char* id = json_string_value(json_object_get(in, "id"));
    const char* url = json_string_value(json_object_get(in, "url"));
    if (strcmp(method, "list") == 0) {
        *out = List();
        return 0;
    }
    if (strcmp(method, "setOrder") == 0) {
        json_t* order = json_object_get(in, "order");
        if (!json_is_array(order)) return Error(out, "Missing or invalid order array");
        char* text = json_dumps(order, JSON_INDENT(2));
        int r = text && Folder_CreateRecursive(Bundles_FOLDER) == 0
                    ? File_WriteDurable(Bundles_ORDER_FILE, text, int(strlen(text)), File_MODE_PUBLIC)
                    : -1;
        json_malloc_t allocate = nullptr;
        json_free_t release = nullptr;
        json_get_alloc_funcs(&allocate, &release);
        if (text) release(text);
        if (r != 0) {
            NLOG_ERR(kTag, "setOrder: failed to write \"%s\"", Bundles_ORDER_FILE);
            return Error(out, "Could not write order file");
        }
        *out = json_object();
        json_object_set_new(*out, "ok", json_true());
        return 0;
    }
    if (strcmp(method, "create") == 0 || strcmp(method, "update") == 0) {
        bool update = method[0] == 'u';
        if (!url || !*url || (update && (!id || !*id))) return Error(out, update ? "Missing id or url" : "Missing url");
        BundleUpload* u = BundleUpload_FindByURL(url);
        if (u && u->state == BundleUpload_Failed) {
            // Asked again after a failure: a new attempt, not the old answer.
            LinkedList_Remove(&g_Bundles->uploads, u);
            FreeUpload(u);
            u = nullptr;
        }
        if (!u) {
            if (!AcceptedURL(url)) return Error(out, "Upload init failed");
            int status = 0;
            u = BundleUpload_CreateAndStart(url, JSON_getUInt64(in, "size", 0, &status), update ? 1 : 0, id);
        }
        if (!u) return Error(out, "Upload init failed");
        *out = BundleUpload_BuildResponse(u);
        return 0;
    }
    if (strcmp(method, "read") != 0 && strcmp(method, "getIcon") != 0 && strcmp(method, "getBundle") != 0 &&
        strcmp(method, "delete") != 0)
        return 0;
    if (!id) return Error(out, "Missing id");
    Bundle* b = Bundles_FindByID(id);
    if (!b) return Error(out, "Bundle not found");
    if (strcmp(method, "read") == 0) {
        *out = Bundle_ToSummaryJSON(b);
        json_object_set_new(*out, "path", json_string(b->path ? b->path : ""));
        return 0;
    }
    if (strcmp(method, "getIcon") == 0) {
        if (b->iconTransfer) {
            *out = TransferStatus(b->iconTransfer);
            return 0;
        }
        int r = b->iconFile ? 0 : ExtractIcon(b);
        *out = r != 0 ? Failed(r) : Share(&b->iconTransfer, b->iconFile, "icon");
        return 0;
    }
    if (strcmp(method, "getBundle") == 0) {
        if (!b->path) return Error(out, "Bundle not found");
        *out = Share(&b->bundleTransfer, b->path, "bundle");
        return 0;
    }
    return Delete(b, out);
}

void Bundles_Dispose()
{
    if (!g_Bundles) return;
    if (g_Bundles_UploadTask) StateMachineWorker_DeleteTask(g_Bundles_UploadTask);
    g_Bundles_UploadTask = nullptr;
    if (g_Bundles->session) TuloCore_UnSpawnSession(g_Bundles->session);
    while (g_Bundles->bundles.count) Bundle_Dispose(static_cast<Bundle*>(LinkedList_RemoveFirst(&g_Bundles->bundles)));
    while (g_Bundles->uploads.count) {
        FreeUpload(static_cast<BundleUpload*>(LinkedList_RemoveFirst(&g_Bundles->uploads)));
    }
    LinkedList_Dispose(&g_Bundles->bundles);
    LinkedList_Dispose(&g_Bundles->uploads);
    WAllocator_Free(g_Bundles);
    g_Bundles = nullptr;
}
