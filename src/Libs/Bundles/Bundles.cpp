#include "Libs/Bundles/Bundles.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/Bundles/BundleZip.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/StringHelper.h"
#include "Libs/Varnel/Oled/OledService.h"
#include "Libs/WAllocator.h"
#include "Libs/fish/Client/fishClient.h"
#include "Libs/sha256.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

Bundles* g_Bundles = nullptr;
StateMachineTask* g_Bundles_UploadTask = nullptr;

namespace {

constexpr const char* kTag = "Bundles";

uint64_t EntryLimit(const char* name)
{
    if (strcmp(name, "publickey.cpk") == 0) return Bundles_MAX_CERT;
    if (strcmp(name, "signature.bin") == 0) return Bundles_MAX_SIGNATURE;
    if (strcmp(name, "manifest.json") == 0) return Bundles_MAX_MANIFEST;
    return Bundles_MAX_ASSET;
}

char* CopyText(const char* text) { return strdup_(text ? text : ""); }

// Everything one ingest holds, released on every path.
struct Ingest {
    const char* path = nullptr;
    BundleZip zip = {};
    uint8_t* cert = nullptr;
    uint32_t certLength = 0;
    uint8_t* manifestBytes = nullptr;
    uint32_t manifestLength = 0;
    uint8_t* signature = nullptr;
    uint32_t signatureLength = 0;
    ComPublicKey publisher = {};
    bool publisherInitialized = false;
    json_t* manifest = nullptr;
    json_t* names = nullptr;  // asset name -> logic id
    json_t* pages = nullptr;  // deferred pages
    Bundle* bundle = nullptr;
    ~Ingest()
    {
        BundleZip_Close(&zip);
        WAllocator_Free(cert);
        WAllocator_Free(manifestBytes);
        WAllocator_Free(signature);
        if (publisherInitialized) ComPublicKey_Dispose(&publisher);
        json_decref(manifest);
        json_decref(names);
        json_decref(pages);
        if (bundle) Bundle_Dispose(bundle);
    }
};

// The required entries: 0, or the ingest code for a missing or refused one.
int ExtractRequired(Ingest& in, const char* name, uint32_t max, uint8_t** out, uint32_t* length, int missing)
{
    int r = BundleZip_Extract(&in.zip, name, max, out, length);
    if (r == 0) return 0;
    if (r == 1) {
        NLOG_ERR(kTag, "bundle \"%s\": missing %s", in.path, name);
        return missing;
    }
    if (r == -3) return Bundles_ERR_MEMORY;
    NLOG_ERR(kTag, "bundle \"%s\": %s could not be read (%i)", in.path, name, r);
    return r == -1 ? Bundles_ERR_ENTRY_SIZE : missing;
}

void FillAuthors(Bundle* b, const json_t* authors, const char* path)
{
    if (!json_is_array(authors)) return;
    size_t n = 0;
    for (size_t i = 0; i < json_array_size(authors); i++) {
        const char* a = json_string_value(json_array_get(authors, i));
        if (a && *a) n++;
    }
    if (n == 0) return;
    b->authors = static_cast<char**>(WAllocator_Calloc(int32_t(n * sizeof(char*))));
    if (!b->authors) {
        NLOG_ERR(kTag, "bundle \"%s\": authors: allocation failed for %zu entries — bundle keeps no authors", path, n);
        return;
    }
    size_t k = 0;
    for (size_t i = 0; i < json_array_size(authors); i++) {
        const char* a = json_string_value(json_array_get(authors, i));
        if (!a || !*a) continue;
        b->authors[k] = strdup_(a);
        if (!b->authors[k]) {
            NLOG_ERR(kTag, "bundle \"%s\": authors: strdup_ failed at entry %zu — bundle keeps no authors", path, i);
            for (size_t j = 0; j < k; j++) WAllocator_Free(b->authors[j]);
            WAllocator_Free(b->authors);
            b->authors = nullptr;
            return;
        }
        k++;
    }
    b->authorCount = k;
}

const char* Kind(const char* name)
{
    if (Bundles_EndsWithCI(name, ".font")) return ".font";
    if (Bundles_EndsWithCI(name, ".oled")) return ".oled";
    if (Bundles_EndsWithCI(name, ".logic")) return ".logic";
    return nullptr;
}

json_t* ParseAsset(Ingest& in, const char* name, const uint8_t* bytes, uint32_t length)
{
    json_error_t error;
    json_t* doc = json_loadb(reinterpret_cast<const char*>(bytes), length, 0, &error);
    if (!doc) NLOG_ERR(kTag, "bundle \"%s\": failed to parse \"%s\" as JSON at line %i: %s", in.path, name, error.line, error.text);
    return doc;
}

void RegisterLogic(Ingest& in, const char* name, json_t* doc)
{
    const char* id = json_string_value(json_object_get(doc, "id"));
    if (!id || !*id) {
        NLOG_ERR(kTag, "bundle \"%s\": logic \"%s\" missing required id", in.path, name);
        return;
    }
    char asset[256];
    int hasAsset = Bundles_AssetNameFromPath(name, asset, sizeof asset);
    const char* logicName = json_string_value(json_object_get(doc, "name"));
    if (!logicName || !*logicName) {
        if (!hasAsset) {
            NLOG_ERR(kTag, "bundle \"%s\": logic \"%s\" has empty name and unusable filename", in.path, name);
            return;
        }
        logicName = asset;
    }
    if (LogicsService_RegisterLogic(id, logicName, doc) != 0) {
        NLOG_ERR(kTag, "bundle \"%s\": failed to register \"%s\"", in.path, name);
        return;
    }
    char* copy = strdup_(id);
    if (copy && LinkedList_AddLast(&in.bundle->logicIds, copy) != 0) {
        WAllocator_Free(copy);
        copy = nullptr;
    }
    // Without its id on record the removal of the bundle could not stop the application.
    if (!copy) {
        NLOG_ERR(kTag, "bundle \"%s\": out of memory recording \"%s\", unregistering it", in.path, name);
        LogicsService_UnregisterLogic(id);
        return;
    }
    if (hasAsset && !json_object_get(in.names, asset)) json_object_set_new(in.names, asset, json_string(id));
}

int ProcessAsset(void* user, const char* name, int isFolder)
{
    Ingest& in = *static_cast<Ingest*>(user);
    if (isFolder) return 0;
    const char* kind = Kind(name);
    if (!kind) return 0;
    const char* expected = Bundles_LookupManifestHash(json_object_get(in.manifest, "files"), name);
    if (!expected) {
        NLOG_ERR(kTag, "bundle \"%s\": %s file \"%s\" not listed in manifest", in.path, kind, name);
        return 0;
    }
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (BundleZip_Extract(&in.zip, name, Bundles_MAX_ASSET, &bytes, &length) != 0) {
        NLOG_ERR(kTag, "bundle \"%s\": failed to extract \"%s\"", in.path, name);
        return 0;
    }
    char got[65];
    Bundles_Sha256Hex(bytes, length, got);
    if (strcmpi(got, expected) != 0) {
        NLOG_ERR(kTag, "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s)", in.path, name, expected, got);
        WAllocator_Free(bytes);
        return 0;
    }
    if (strcmp(kind, ".font") == 0) {
        char font[256];
        if (!Bundles_AssetNameFromPath(name, font, sizeof font))
            NLOG_ERR(kTag, "bundle \"%s\": .font \"%s\" yields an empty name", in.path, name);
        else if (OledService_RegisterFont(in.bundle->id, font, bytes, length) != 0)
            NLOG_ERR(kTag, "bundle \"%s\": failed to register font \"%s\"", in.path, font);
    } else {
        json_t* doc = ParseAsset(in, name, bytes, length);
        if (doc && strcmp(kind, ".oled") == 0) {
            const char* id = json_string_value(json_object_get(doc, "id"));
            if (!id || !*id)
                NLOG_ERR(kTag, "bundle \"%s\": page \"%s\" missing required id", in.path, name);
            else if (json_array_append(in.pages, doc) != 0)
                NLOG_ERR(kTag, "bundle \"%s\": failed to stash page \"%s\" for deferred registration", in.path, name);
        } else if (doc) {
            RegisterLogic(in, name, doc);
        }
        json_decref(doc);
    }
    WAllocator_Free(bytes);
    return 0;
}

// Every check of an archive short of registering anything: the entries' bounds, the
// publisher certificate against the master key, the manifest's signature and its uuid.
int Verify(Ingest& in, ComPublicKey* masterKey, uuid& id)
{
    const char* path = in.path;
    char full[Folder_BUFFER_SIZE];
    if (Folder_ResolvePath(path, full, sizeof full) != 0 || BundleZip_Open(&in.zip, full) != 0) {
        NLOG_ERR(kTag, "bundle \"%s\": mz_zip_reader_init_file failed", path);
        return Bundles_ERR_OPEN;
    }
    BundleZipRefusal why {};
    int r = BundleZip_CheckEntries(&in.zip, Bundles_MAX_ENTRIES, Bundles_MAX_TOTAL, EntryLimit, &why);
    if (r == Bundles_ERR_ENTRY_SIZE && why.over == BundleZipOver_entry) {
        NLOG_ERR(kTag, "bundle \"%s\": refused: entry \"%s\" holds %llu bytes, more than the %llu an entry may hold",
                 path, why.name, (unsigned long long)why.amount, (unsigned long long)why.bound);
        return r;
    }
    if (r == Bundles_ERR_ENTRY_SIZE && why.over == BundleZipOver_total) {
        NLOG_ERR(kTag, "bundle \"%s\": refused: its entries hold more than %llu bytes together (%llu up to \"%s\")",
                 path, (unsigned long long)why.bound, (unsigned long long)why.amount, why.name);
        return r;
    }
    if (r == Bundles_ERR_ENTRY_SIZE) {
        NLOG_ERR(kTag, "bundle \"%s\": refused: more than %llu entries", path, (unsigned long long)why.bound);
        return r;
    }
    if (r != 0) {
        NLOG_ERR(kTag, "bundle \"%s\": refused: %s", path,
                 r == Bundles_ERR_ENTRY_NAME ? "an entry name leaves the bundle" : "its entry list cannot be read");
        return r == -2 ? Bundles_ERR_OPEN : r;
    }
    in.names = json_object();
    in.pages = json_array();
    if (!in.names || !in.pages) return Bundles_ERR_MEMORY;
    if ((r = ExtractRequired(in, "publickey.cpk", Bundles_MAX_CERT, &in.cert, &in.certLength, Bundles_ERR_NO_CERT)) ||
        (r = ExtractRequired(in, "manifest.json", Bundles_MAX_MANIFEST, &in.manifestBytes, &in.manifestLength,
                             Bundles_ERR_NO_MANIFEST)) ||
        (r = ExtractRequired(in, "signature.bin", Bundles_MAX_SIGNATURE, &in.signature, &in.signatureLength,
                             Bundles_ERR_NO_SIGNATURE)))
        return r;
    if (ComPublicKey_Initialize(&in.publisher, nullptr, 0) < 0) {
        NLOG_ERR(kTag, "bundle \"%s\": ComPublicKey_Initialize failed", path);
        return Bundles_ERR_CERT_INIT;
    }
    in.publisherInitialized = true;
    uint32_t used = in.certLength;
    r = ComPublicKey_FromBytes(&in.publisher, in.cert, &used);
    if (r < 0) {
        NLOG_ERR(kTag, "bundle \"%s\": ComPublicKey_FromBytes failed: %i", path, r);
        return Bundles_ERR_CERT_BYTES;
    }
    if (!in.publisher.isSigned || in.publisher.signatureSizeIndex == 0) {
        NLOG_ERR(kTag, "bundle \"%s\": publisher key is not signed by the TuloSystem master key", path);
        return Bundles_ERR_CERT_UNSIGNED;
    }
    if (ComPublicKey_Verify(&in.publisher, ComPublicKey_GetKey(masterKey)) != 0 || !in.publisher.verified) {
        NLOG_ERR(kTag, "bundle \"%s\": publisher key failed verification against TuloSystem master key", path);
        return Bundles_ERR_CERT_UNVERIFIED;
    }
    if (ComKey_VerifySignature(ComPublicKey_GetKey(&in.publisher), in.manifestBytes, in.manifestLength, in.signature,
                               in.signatureLength) != 0) {
        NLOG_ERR(kTag, "bundle \"%s\": manifest.json signature verification failed", path);
        return Bundles_ERR_SIGNATURE;
    }
    json_error_t error;
    in.manifest = json_loadb(reinterpret_cast<const char*>(in.manifestBytes), in.manifestLength, 0, &error);
    if (!json_is_object(in.manifest)) {
        NLOG_ERR(kTag, "bundle \"%s\": manifest.json parse failed at line %i: %s", path, in.manifest ? 1 : error.line,
                 in.manifest ? "not an object" : error.text);
        return Bundles_ERR_MANIFEST_JSON;
    }
    if (!json_is_array(json_object_get(in.manifest, "files"))) {
        NLOG_ERR(kTag, "bundle \"%s\": manifest.json missing files[]", path);
        return Bundles_ERR_NO_FILES;
    }
    // The id names files and folders: only a real uuid, in its one canonical text.
    const char* idText = json_string_value(json_object_get(in.manifest, "uuid"));
    if (!idText || !*idText || strlen(idText) > uuid_TEXT_LENGTH || uuid_tryParse(&id, idText) != 1) {
        NLOG_ERR(kTag, "bundle \"%s\": manifest missing required uuid", path);
        return Bundles_ERR_NO_UUID;
    }
    return 0;
}

}  // namespace

int Bundles_EndsWithCI(const char* text, const char* suffix)
{
    if (!text || !suffix) return 0;
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmpi(text + n - m, suffix) == 0 ? 1 : 0;
}

int Bundles_AssetNameFromPath(const char* path, char* out, size_t size)
{
    if (!path || !out || size == 0) return 0;
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    snprintf(out, size, "%s", base);
    char* dot = strrchr(out, '.');
    if (dot) *dot = 0;
    return out[0] ? 1 : 0;
}

void Bundles_Sha256Hex(const uint8_t* data, size_t length, char out[65])
{
    uint8_t digest[SHA256_DIGEST_SIZE] = {};
    sha256_hash_context ctx;
    sha256_hash_init(&ctx);
    sha256_hash_update(&ctx, data, uint32_t(length));
    sha256_hash_final(&ctx, digest);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < SHA256_DIGEST_SIZE; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[64] = 0;
}

const char* Bundles_LookupManifestHash(const json_t* files, const char* entryName)
{
    if (!json_is_array(files) || !entryName) return nullptr;
    for (size_t i = 0; i < json_array_size(files); i++) {
        const json_t* f = json_array_get(files, i);
        const char* p = json_string_value(json_object_get(f, "path"));
        if (p && strcmp(p, entryName) == 0) return json_string_value(json_object_get(f, "sha256"));
    }
    return nullptr;
}

int Bundles_IsSafeEntryName(const char* name)
{
    if (!name || !*name || name[0] == '/' || strchr(name, '\\')) return 0;
    // Every part between slashes: never "..", so that no name reaches above the bundle.
    for (const char* p = name; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return 0;
        if (!end) break;
        p = end + 1;
    }
    return 1;
}

void Bundles_ResolvePagePoints(json_t* page, const json_t* names, const char* bundleId)
{
    json_t* elements = json_object_get(page, "elements");
    for (size_t i = 0; i < json_array_size(elements); i++) {
        json_t* element = json_array_get(elements, i);
        if (!json_is_object(element)) continue;
        const char* point = json_string_value(json_object_get(element, "point"));
        if (!point || !*point) continue;
        const char* dot = strchr(point, '.');
        size_t head = dot ? size_t(dot - point) : strlen(point);
        if (head <= uuid_TEXT_LENGTH) {
            char first[uuid_TEXT_LENGTH + 1];
            memcpy(first, point, head);
            first[head] = 0;
            uuid u;
            if (uuid_tryParse(&u, first) == 1) continue;
        }
        const char* bestKey = nullptr;
        const char* bestId = nullptr;
        size_t bestLength = 0;
        const char* key;
        json_t* value;
        json_object_foreach(const_cast<json_t*>(names), key, value)
        {
            size_t k = strlen(key);
            if (k > bestLength && strncmp(point, key, k) == 0 && point[k] == '.' && point[k + 1] != 0) {
                bestKey = key;
                bestId = json_string_value(value);
                bestLength = k;
            }
        }
        if (!bestKey || !bestId || !*bestId) {
            NLOG_WRN(kTag, "bundle %s: .oled point '%s' — no .logic named matching its prefix in this bundle; value will render placeholder",
                     bundleId, point);
            continue;
        }
        size_t idLength = strlen(bestId);
        const char* rest = point + bestLength + 1;
        size_t total = idLength + 1 + strlen(rest) + 1;
        auto* text = static_cast<char*>(WAllocator_Alloc(int32_t(total)));
        json_t* rewritten = nullptr;
        if (text) {
            snprintf(text, total, "%s.%s", bestId, rest);
            rewritten = json_string(text);
            WAllocator_Free(text);
        }
        if (!rewritten || json_object_set_new(element, "point", rewritten) != 0) {
            NLOG_ERR(kTag, "bundle %s: OOM resolving .oled point '%s'", bundleId, point);
        }
    }
}

int Bundles_LoadMasterKey(ComPublicKey** out)
{
    *out = nullptr;
    uint8_t id[16] = {};
    static const uint8_t zero[16] = {};
    ComPublicKey_GetMasterUUID(id);
    uuid u;
    uuid_Set(&u, id);
    int r = 0;
    if (memcmp(id, zero, 16) != 0) r = ComPublicKey_InitializePtr(u.text, 0, out);
    if (r > 0 && ComPublicKey_IsValid(*out)) return 0;
    if (*out) ComPublicKey_DisposePtr(out);
    if (memcmp(id, zero, 16) == 0)
        NLOG_WRN(kTag, "No master public-key record (/etc/tulo/master.public): no bundle can be verified — .bundle "
                       "ingest disabled this boot");
    else
        NLOG_ERR(kTag, "Master public key (%s) unavailable (result=%i) — .bundle ingest disabled this boot", u.text, r);
    return r < 0 ? r : -1;
}

int Bundles_VerifyFile(const char* path, ComPublicKey* masterKey, char* idOut)
{
    if (!masterKey || !path) return Bundles_ERR_NO_MASTER;
    Ingest in;
    in.path = path;
    uuid id;
    int r = Verify(in, masterKey, id);
    if (r == 0 && idOut) snprintf(idOut, Bundles_MAX_ID + 1, "%s", id.text);
    return r;
}

int Bundles_ProcessFile(const char* path, ComPublicKey* masterKey, Bundle** out)
{
    if (out) *out = nullptr;
    if (!masterKey || !path) return Bundles_ERR_NO_MASTER;
    Ingest in;
    in.path = path;
    uuid id;
    int r = Verify(in, masterKey, id);
    if (r != 0) return r;
    if (Bundles_FindByID(id.text)) {
        NLOG_ERR(kTag, "bundle \"%s\": id %s already installed", path, id.text);
        return Bundles_ERR_INSTALLED;
    }
    Bundle* b = static_cast<Bundle*>(WAllocator_Calloc(sizeof(Bundle)));
    if (!b) return Bundles_ERR_MEMORY;
    in.bundle = b;
    LinkedList_Initialize(&b->logicIds);
    const json_t* m = in.manifest;
    b->id = strdup_(id.text);
    b->name = CopyText(json_string_value(json_object_get(m, "name")));
    b->version = CopyText(json_string_value(json_object_get(m, "version")));
    b->description = CopyText(json_string_value(json_object_get(m, "description")));
    b->entry = CopyText(json_string_value(json_object_get(m, "entry")));
    b->path = strdup_(path);
    b->autostart = json_is_true(json_object_get(m, "autostart")) ? 1 : 0;
    if (!b->id || !b->name || !b->version || !b->description || !b->entry || !b->path) return Bundles_ERR_MEMORY;
    FillAuthors(b, json_object_get(m, "authors"), path);
    BundleZip_ForEach(&in.zip, ProcessAsset, &in);
    for (size_t i = 0; i < json_array_size(in.pages); i++) {
        json_t* page = json_array_get(in.pages, i);
        Bundles_ResolvePagePoints(page, in.names, b->id);
        if (OledService_RegisterPage(b->id, page) != 0)
            NLOG_ERR(kTag, "bundle \"%s\": failed to register deferred page #%zu", path, i);
    }
    if (!g_Bundles || LinkedList_AddLast(&g_Bundles->bundles, b) != 0) {
        // Registered content must not outlive the record that can remove it again.
        OledService_UnregisterBundle(b->id);
        for (LinkedListNode* n = b->logicIds.first; n; n = n->next)
            LogicsService_UnregisterLogic(static_cast<char*>(n->item));
        return Bundles_ERR_MEMORY;
    }
    in.bundle = nullptr;
    if (out) *out = b;
    return 0;
}

int Bundles_PeekManifestIdentity(const char* path, char* idOut, char* versionOut)
{
    if (!path) return -1;
    char full[Folder_BUFFER_SIZE];
    BundleZip zip;
    if (Folder_ResolvePath(path, full, sizeof full) != 0 || BundleZip_Open(&zip, full) != 0) return -2;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    int r = BundleZip_Extract(&zip, "manifest.json", Bundles_MAX_MANIFEST, &bytes, &length);
    BundleZip_Close(&zip);
    if (r != 0) return -3;
    json_error_t error;
    json_t* m = json_loadb(reinterpret_cast<const char*>(bytes), length, 0, &error);
    WAllocator_Free(bytes);
    if (!json_is_object(m)) {
        json_decref(m);
        return -4;
    }
    const char* idText = json_string_value(json_object_get(m, "uuid"));
    uuid id;
    r = 0;
    if (!idText || !*idText || strlen(idText) > uuid_TEXT_LENGTH || uuid_tryParse(&id, idText) != 1) r = -5;
    if (r == 0 && idOut) snprintf(idOut, Bundles_MAX_ID + 1, "%s", id.text);
    const char* version = json_string_value(json_object_get(m, "version"));
    if (r == 0 && versionOut) snprintf(versionOut, Bundles_MAX_VERSION + 1, "%s", version ? version : "");
    json_decref(m);
    return r;
}

Bundle* Bundles_FindByID(const char* id)
{
    if (!id || !g_Bundles) return nullptr;
    for (LinkedListNode* n = g_Bundles->bundles.first; n; n = n->next) {
        auto* b = static_cast<Bundle*>(n->item);
        if (b->id && strcmp(b->id, id) == 0) return b;
    }
    return nullptr;
}

void Bundles_UnregisterLogicsAndRemove(Bundle* bundle)
{
    if (!bundle) return;
    OledService_UnregisterBundle(bundle->id);
    for (LinkedListNode* n = bundle->logicIds.first; n; n = n->next)
        LogicsService_UnregisterLogic(static_cast<char*>(n->item));
    if (g_Bundles) LinkedList_Remove(&g_Bundles->bundles, bundle);
    Bundle_Dispose(bundle);
}

void Bundle_Dispose(Bundle* b)
{
    if (!b) return;
    fishClient_CloseFile(&b->iconTransfer);
    fishClient_CloseFile(&b->bundleTransfer);
    if (b->iconFile) File_Remove(b->iconFile);
    for (size_t i = 0; i < b->authorCount; i++) WAllocator_Free(b->authors[i]);
    WAllocator_Free(b->authors);
    for (LinkedListNode* n = b->logicIds.first; n; n = n->next) WAllocator_Free(n->item);
    LinkedList_Dispose(&b->logicIds);
    for (char* t : {b->id, b->name, b->version, b->description, b->entry, b->path, b->iconFile}) WAllocator_Free(t);
    WAllocator_Free(b);
}

int Bundles_ScanFolder(ComPublicKey* masterKey)
{
    Folder folder;
    if (Folder_Open(&folder, Bundles_FOLDER) != 0) {
        NLOG_ERR(kTag, "tinydir_open failed for \"%s\"", Bundles_FOLDER);
        return -1;
    }
    while (Folder_HasNext(&folder)) {
        FolderItem item;
        if (Folder_ReadItem(&folder, &item) == 0 && !item.isDirectory && strlen(item.name) < 256 &&
            Bundles_EndsWithCI(item.name, ".bundle")) {
            char path[Folder_MAX_PATH + 1];
            int n = snprintf(path, sizeof path, "%s/%s", Bundles_FOLDER, item.name);
            if (n > 0 && n < 4096) Bundles_ProcessFile(path, masterKey, nullptr);
        }
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    return 0;
}

int Bundles_Initialize()
{
    if (g_Bundles) return 1;
    g_Bundles = static_cast<Bundles*>(WAllocator_Calloc(sizeof(Bundles)));
    if (!g_Bundles) return -1;
    LinkedList_Initialize(&g_Bundles->bundles);
    LinkedList_Initialize(&g_Bundles->uploads);
    g_Bundles_UploadTask = StateMachineWorker_CreateTask(g_Bundles, Bundles_UploadWorkTask, "Bundles", "uploads");
    ComPublicKey* master = nullptr;
    if (Bundles_LoadMasterKey(&master) == 0) {
        if (Folder_CreateRecursive(Bundles_FOLDER) != 0)
            NLOG_ERR(kTag, "Failed to create bundles folder \"%s\"", Bundles_FOLDER);
        else
            Bundles_ScanFolder(master);
        ComPublicKey_DisposePtr(&master);
    }
    ComValue function = {};
    ComValue_Parse("STRING(Bundles)", &function);
    int r = TuloCore_SpawnSession(&function, Bundles_SESSION_TYPE, &g_Bundles->session);
    if (r != 0 || !g_Bundles->session) {
        NLOG_ERR(kTag, "TuloCore_SpawnSession(%s): %i", "STRING(Bundles)", r);
        g_Bundles->session = nullptr;
    } else {
        g_Bundles->session->upper.user = g_Bundles;
        g_Bundles->session->upper.MessageReceived = nullptr;
        g_Bundles->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&Bundles_JSONMessageReceived);
    }
    return 0;
}
