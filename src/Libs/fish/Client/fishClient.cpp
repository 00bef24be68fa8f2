#include "Libs/fish/Client/fishClient.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/Client/CloudClient.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/Client/CloudClientSession.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/yuarel.h"

fishClient* g_FishClient = nullptr;

namespace {

constexpr const char* kTag = "fishClient";
constexpr const char* kFileTag = "fishClientFile";

// Callbacks carry the transfer's id, never its address.
void* IdAsUser(uint32_t id) { return reinterpret_cast<void*>(uintptr_t(id)); }

fishClientFile* FindById(void* user)
{
    if (!g_FishClient) return nullptr;
    uint32_t id = uint32_t(reinterpret_cast<uintptr_t>(user));
    for (LinkedListNode* n = g_FishClient->files.first; n; n = n->next) {
        auto* f = static_cast<fishClientFile*>(n->item);
        if (f->id == id) return f;
    }
    return nullptr;
}

fishClientFile* FindByPath(const char* path, int direction)
{
    if (!g_FishClient) return nullptr;
    for (LinkedListNode* n = g_FishClient->files.first; n; n = n->next) {
        auto* f = static_cast<fishClientFile*>(n->item);
        if (f->direction == direction && strcmp(f->path.text ? f->path.text : "", path) == 0) return f;
    }
    return nullptr;
}

bool LocalFileExists(const char* path)
{
    struct stat st;
    return path && *path && stat(Folder_GetFullPath(path), &st) == 0;
}

void KeyHex(const uint8_t key[16], char out[33])
{
    for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02x", key[i]);
}

// The URL with "key=<hex>" appended after '?' or, when it has a query already, '&'.
int WithKey(const char* url, const uint8_t key[16], char* out, size_t size)
{
    char hex[33];
    KeyHex(key, hex);
    size_t n = strcspn(url, "#");
    int r = snprintf(out, size, "%.*s%ckey=%s", int(n), url, memchr(url, '?', n) ? '&' : '?', hex);
    return r < 0 || size_t(r) >= size ? -1 : 0;
}

bool Attach(fishClientFile* f, fishClientFile** handle)
{
    if (LinkedList_IndexOf(&f->handles, handle) < 0 && LinkedList_AddLast(&f->handles, handle) != 0) return false;
    *handle = f;
    f->expiry = 0;
    return true;
}

fishClientFile* fishClientFile_New(const char* path, int direction)
{
    fishClient* c = g_FishClient;
    if (int(c->files.count) > fishClient_MAX_QUEUED) {
        NLOG_ERR(kTag, "fishClient: more than %d transfers queued", fishClient_MAX_QUEUED);
        return nullptr;
    }
    auto* f = static_cast<fishClientFile*>(WAllocator_Calloc(sizeof(fishClientFile)));
    if (!f) return nullptr;
    f->client = c;
    f->id = ++c->nextId;
    f->direction = direction;
    LinkedList_Initialize(&f->handles);
    if (wString_Initialize(&f->path, 64) != 0 || wString_Initialize(&f->url, 64) != 0 ||
        wString_Set(&f->path, path ? path : "") != 0) {
        wString_Dispose(&f->path);
        wString_Dispose(&f->url);
        WAllocator_Free(f);
        return nullptr;
    }
    return f;
}

void FreeFile(fishClientFile* f)
{
    for (LinkedListNode* n = f->handles.first; n; n = n->next) *static_cast<fishClientFile**>(n->item) = nullptr;
    LinkedList_Dispose(&f->handles);
    wString_Dispose(&f->path);
    wString_Dispose(&f->url);
    WAllocator_Free(f);
}

// An upload of path, queued and started (or waiting for its file); null when refused.
fishClientFile* fishClientFile_Initialize(const char* path)
{
    int size = 0;
    FILE* file = nullptr;
    if (*path && File_Open(&file, Folder_GetFullPath(path), "r+b") == 0) {
        size = File_GetSize(file);
        File_Close(file);
    }
    if (size > fishClient_MAX_SIZE) {
        NLOG_ERR(kFileTag, "fishClientFile: \"%s\" is larger than %d bytes", path, fishClient_MAX_SIZE);
        return nullptr;
    }
    fishClientFile* f = fishClientFile_New(path, 0);
    if (!f) return nullptr;
    f->size = size < 0 ? 0 : size;
    f->noPath = *path ? 0 : 1;
    f->state = !f->noPath && LocalFileExists(path) ? fishClientFile_State_Created : fishClientFile_State_WaitFile;
    if (LinkedList_AddLast(&g_FishClient->files, f) != 0) {
        FreeFile(f);
        return nullptr;
    }
    fishClientFile_Send(f);
    return f;
}

// A download of url into path, queued to start; null when refused.
fishClientFile* fishClientFile_InitializeReceive(const char* path, const char* url, int64_t maxSize)
{
    fishClientFile* f = fishClientFile_New(path, 1);
    if (!f) return nullptr;
    f->maxSize = maxSize > 0 ? maxSize : int64_t(fishClient_MAX_SIZE);
    if (wString_Set(&f->url, url) != 0 || LinkedList_AddLast(&g_FishClient->files, f) != 0) {
        FreeFile(f);
        return nullptr;
    }
    f->state = fishClientFile_State_StartDownload;
    return f;
}

// ---- The request ----

void SendRequest(fishClientFile* f)
{
    fishClient* c = f->client;
    if (!c->session || !c->session->session ||
        c->session->session->encryptState != vUzuSession_EncryptState_Established)
        return;
    ComMessage* m = nullptr;
    if (CloudClientSession_CreateMessage(c->session, ComMessage_Type_Request, "req", -1, &m) != 0) return;
    FILE* file = nullptr;
    if (File_Open(&file, Folder_GetFullPath(f->path.text), "r+b") != 0) {
        NLOG_ERR(kFileTag, "File_Open(\"%s\") failed! (%i)", f->path.text, errno);
        ComMessage_DisposePtr(&m);
        f->state = fishClientFile_State_Failed;
        return;
    }
    uint8_t md5[16];
    int size = File_GetSize(file);
    bool ok = size >= 0 && size <= fishClient_MAX_SIZE && File_Hash(file, nullptr, md5) == 0;
    File_Close(file);
    ok = ok && Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddUInt32(&m->body, uint32_t(size)) == 0 &&
         Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddBuffer(&m->body, md5, 16) == 0 &&
         Buffer_AddString(&m->body, f->path.text) == 0;
    if (!ok || CloudClientSession_SendMessage(c->session, m, fishClient_REQUEST_TIMEOUT_MS, fishClient_REQUEST_RETRIES,
                                              fishClientFile_req_callback, IdAsUser(f->id)) != 0) {
        NLOG_ERR(kFileTag, "fishClientFile: the request for \"%s\" could not be sent", f->path.text);
        ComMessage_DisposePtr(&m);
        f->state = fishClientFile_State_Failed;
        return;
    }
    f->size = size;
    f->state = fishClientFile_State_WaitAnswer;
}

// ---- The HTTP halves ----

void HttpCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* x, int doneState)
{
    fishClientFile* f = FindById(user);
    if (!f) return;  // disposed meanwhile
    if (event == SimpleHTTPClient_Event_Error) {
        // A file past its bound stays too large: asking again would fetch it again.
        f->state = x->result == SimpleHTTPClient_Result_BodyTooLarge ? fishClientFile_State_Failed
                                                                      : fishClientFile_State_AttemptFailed;
    } else if (event == SimpleHTTPClient_Event_Done) {
        f->progress = 100.0f;
        f->state = doneState;
    } else if (x->contentLength != 0) {
        f->progress = float(double(x->transferred) / double(x->contentLength) * 100.0);
    }
}

void UploadCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* x)
{
    HttpCallback(user, event, x, fishClientFile_State_UploadDone);
}

void DownloadCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* x)
{
    HttpCallback(user, event, x, fishClientFile_State_DownloadDone);
}

void StartUpload(fishClientFile* f)
{
    // The server's own scheme and port stand; only the key is added.
    char url[SimpleHTTPClient_MAX_URL];
    if (WithKey(f->url.text ? f->url.text : "", f->writeKey, url, sizeof url) != 0 ||
        SimpleHTTPClient_PUT(url, f->path.text, fishClient_HTTP_TIMEOUT_MS, UploadCallback, IdAsUser(f->id)) != 0) {
        f->state = fishClientFile_State_AttemptFailed;
        return;
    }
    f->state = fishClientFile_State_Uploading;
}

void StartDownload(fishClientFile* f)
{
    SimpleHTTPClient_Config config = {};
    int a = snprintf(config.url, sizeof config.url, "%s", f->url.text ? f->url.text : "");
    int b = snprintf(config.filePath, sizeof config.filePath, "%s", Folder_GetFullPath(f->path.text));
    config.callback = DownloadCallback;
    config.user = IdAsUser(f->id);
    config.timeout = fishClient_HTTP_TIMEOUT_MS;
    config.maxSize = f->maxSize;
    bool fits = a > 0 && size_t(a) < sizeof config.url && b > 0 && size_t(b) < sizeof config.filePath;
    f->state = fits && SimpleHTTPClient_DOWNLOAD(&config) == 0 ? fishClientFile_State_Downloading
                                                               : fishClientFile_State_AttemptFailed;
}

bool InFlight(const fishClientFile* f)
{
    return f->state == fishClientFile_State_WaitAnswer || f->state == fishClientFile_State_Uploading ||
           f->state == fishClientFile_State_Downloading;
}

}  // namespace

// ---- The client ----

int fishClient_Initialize()
{
    if (g_FishClient) return 1;
    auto* c = static_cast<fishClient*>(WAllocator_Calloc(sizeof(fishClient)));
    if (!c) return -1;
    ComValue_Parse(fishClient_NETWORK, &c->networkId);
    LinkedList_Initialize(&c->files);
    c->task = StateMachineWorker_CreateTask(c, fishClient_Work, "fishClient", nullptr);
    if (!c->task) {
        WAllocator_Free(c);
        return -1;
    }
    g_FishClient = c;
    fishClient_Start();
    return 0;
}

void fishClient_Start()
{
    fishClient* c = g_FishClient;
    if (!c || !g_CloudClient) return;
    if (!c->network && CloudClient_GetNetwork(g_CloudClient, &c->networkId, &c->network) != 0 &&
        CloudClient_NewNetwork(g_CloudClient, &c->networkId, &c->network) != 0) {
        c->network = nullptr;
        return;
    }
    if (c->session) return;
    ComValue function = {}, channel = {}, server = {};
    ComValue_Parse("STRING(Core)", &function);
    ComValue_Parse("STRING(Fish)", &channel);
    ComValue_Parse(fishClient_SERVER, &server);
    if (CloudClientNetwork_OpenSession(c->network, &function, &channel, &server, &c->session) != 0) {
        c->session = nullptr;
        return;
    }
    vUzuSession_Encrypt(c->session->session);
}

void fishClient_Work(StateMachineTask* task, uint64_t now)
{
    fishClient* c = g_FishClient;
    if (!c) return;
    if (!c->session) fishClient_Start();
    for (LinkedListNode* n = c->files.first; n;) {
        auto* f = static_cast<fishClientFile*>(n->item);
        n = n->next;
        fishClientFile_Work(f, now);
        if (f->state == fishClientFile_State_Expired) {
            LinkedList_Remove(&c->files, f);
            FreeFile(f);
        }
    }
}

void fishClientFile_Work(fishClientFile* f, uint64_t now)
{
    if (f->expiry == 0) f->expiry = now + fishClient_GRACE_MS;
    if (f->pauseUntil) {
        if (now < f->pauseUntil) return;
        f->pauseUntil = 0;
    }
    switch (f->state) {
    case fishClientFile_State_Created: f->state = fishClientFile_State_Request; break;
    case fishClientFile_State_WaitFile:
        if (!f->noPath && LocalFileExists(f->path.text)) f->state = fishClientFile_State_Request;
        break;
    case fishClientFile_State_Request: SendRequest(f); break;
    case fishClientFile_State_RequestTimeout:
        NLOG_ERR(kFileTag, "fishClient failed to send file! Timeout occured when requesting to send file!");
        f->state = fishClientFile_State_Request;
        break;
    case fishClientFile_State_Granted: StartUpload(f); break;
    case fishClientFile_State_Unused: f->state = fishClientFile_State_Failed; break;
    case fishClientFile_State_AlreadyHeld:
    case fishClientFile_State_UploadDone:
    case fishClientFile_State_DownloadDone: f->state = fishClientFile_State_Done; break;
    case fishClientFile_State_AttemptFailed:
        f->pauseUntil = now + fishClient_RETRY_PAUSE_MS;
        f->state = fishClientFile_State_Retry;
        break;
    case fishClientFile_State_Retry:
        f->state = f->direction == 1 ? fishClientFile_State_StartDownload : fishClientFile_State_Request;
        break;
    case fishClientFile_State_StartDownload: StartDownload(f); break;
    default: break;
    }
    if (f->handles.count == 0 && now >= f->expiry) {
        if (InFlight(f)) {
            f->expiry = now + fishClient_GRACE_MS;
            NLOG_WRN(kFileTag, "Pushed fishFile timeout 10 seconds forward!");
        } else {
            f->state = fishClientFile_State_Expired;
        }
    }
}

void fishClient_Dispose()
{
    fishClient* c = g_FishClient;
    if (!c) return;
    StateMachineWorker_DeleteTask(c->task);
    if (c->network) {
        if (c->session) CloudClientNetwork_CloseSession(c->network, &c->session);
        if (g_CloudClient) CloudClient_RemoveNetwork(g_CloudClient, &c->network);
    }
    while (c->files.count > 0) FreeFile(static_cast<fishClientFile*>(LinkedList_RemoveFirst(&c->files)));
    LinkedList_Dispose(&c->files);
    WAllocator_Free(c);
    g_FishClient = nullptr;
}

int fishClientFile_req_callback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    fishClientFile* f = FindById(user);
    if (!f) return 0;
    if (event == ComMessage_Event_TIMEOUT) {
        f->state = fishClientFile_State_RequestTimeout;
        return 0;
    }
    if (event == ComMessage_Event_ERROR) {
        f->state = fishClientFile_State_Failed;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer) return 0;
    Buffer* b = &answer->body;
    uint8_t marker = 0;
    int8_t result = 0;
    if (Buffer_ReadUInt8(b, &marker) != 0 || marker != 1 || Buffer_ReadInt8(b, &result) != 0) {
        f->state = fishClientFile_State_AttemptFailed;
        return 1;
    }
    if (result != 0 && result != 1) {
        NLOG_ERR(kFileTag, "Failed to request a fishTransfer! Server returned errorcode: %i", int(result));
        f->state = fishClientFile_State_AttemptFailed;
        return 1;
    }
    memset(f->readKey, 0, sizeof f->readKey);
    memset(f->writeKey, 0, sizeof f->writeKey);
    const char* url = nullptr;
    if (Buffer_ReadString(b, &url) != 0 || !url || wString_Set(&f->url, url) != 0) {
        NLOG_ERR(kFileTag, "Failed to read url from fishServer response!");
        f->state = fishClientFile_State_AttemptFailed;
        return 1;
    }
    if (Buffer_ReadBuffer(b, f->readKey, 16) != 16) {
        NLOG_ERR(kFileTag, "Failed to read readKey from fishServer response!");
        f->state = fishClientFile_State_AttemptFailed;
        return 1;
    }
    if (result == 1) {
        f->state = fishClientFile_State_AlreadyHeld;
        return 1;
    }
    if (Buffer_ReadBuffer(b, f->writeKey, 16) != 16) {
        NLOG_ERR(kFileTag, "Failed to read writeKey from fishServer response!");
        f->state = fishClientFile_State_AttemptFailed;
        return 1;
    }
    f->state = fishClientFile_State_Granted;
    return 1;
}

// ---- Callers ----

int fishClient_OpenFile(const char* path, fishClientFile** handle)
{
    if (!handle) return -2;
    if (fishClient_Initialize() < 0) return -1;
    const char* p = path ? path : "";
    fishClientFile* f = FindByPath(p, 0);
    if (!f) f = fishClientFile_Initialize(p);
    return f && Attach(f, handle) ? 0 : -1;
}

int fishClient_OpenFileForReceive(const char* path, const char* url, int64_t maxSize, fishClientFile** handle)
{
    if (!path || !url || !handle) return -2;
    if (fishClient_Initialize() < 0) return -1;
    fishClientFile* f = FindByPath(path, 1);
    if (!f) f = fishClientFile_InitializeReceive(path, url, maxSize);
    return f && Attach(f, handle) ? 0 : -1;
}

void fishClient_CloseFile(fishClientFile** handle)
{
    if (!handle || !*handle) return;
    LinkedList_Remove(&(*handle)->handles, handle);
    *handle = nullptr;
}

void fishClient_DequeueFile(fishClientFile* file)
{
    if (file && g_FishClient) LinkedList_Remove(&g_FishClient->files, file);
}

void fishClientFile_DisposePtr(fishClientFile** file)
{
    if (!file || !*file) return;
    fishClientFile* f = *file;
    SimpleHTTPClient_CancelByUser(IdAsUser(f->id));
    fishClient_DequeueFile(f);
    FreeFile(f);  // nulls every attached handle, the caller's among them
    *file = nullptr;
}

const char* fishClientFile_GetURL(fishClientFile* file, int kind)
{
    g_StringBuffer[0] = 0;
    if (file && WithKey(file->url.text ? file->url.text : "", kind == 1 ? file->writeKey : file->readKey,
                        g_StringBuffer, sizeof g_StringBuffer) != 0)
        g_StringBuffer[0] = 0;
    return g_StringBuffer;
}

int fishClientFile_Send(fishClientFile* file)
{
    if (!file) return -1;
    if (file->state == fishClientFile_State_Request || file->state == fishClientFile_State_WaitAnswer ||
        file->state == fishClientFile_State_Uploading)
        return 1;
    if (file->state == fishClientFile_State_WaitFile) return -2;
    file->state = fishClientFile_State_Request;
    return 0;
}

int fishClientFile_Receive(fishClientFile* file)
{
    if (!file || file->direction != 1) return -1;
    if (file->state == fishClientFile_State_StartDownload || file->state == fishClientFile_State_Downloading) return 1;
    file->state = fishClientFile_State_StartDownload;
    return 0;
}
