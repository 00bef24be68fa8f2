// Libs/Varnel/Bootloader/VarnelBootloaderClient.cpp
#include "Libs/Varnel/Bootloader/VarnelBootloaderClient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jansson.h>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/MD5.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StringHelper.h"
#include "Libs/WAllocator.h"

const char* const VarnelBootloaderClient_State_Str[19] = {
    "Idle",     "GetLatest",   "GettingLatest", "Starting", "DownloadFirmware", "DownloadingFirmware", "Parse",
    "Erase",    "Erasing",     "InitProgram",   "Program",  "Programing",       "Verify",              "Veryfing",
    "Restart",  "Restarting",  "ERROR",         "ERRORWAIT", "SPRCHALT",
};

namespace {

constexpr const char* kTag = "VarnelBootloader";
constexpr uint32_t kTailSize = 10;

// The user of a web request: the client may be disposed while the request runs, and the
// request's callback then finds the ticket empty rather than a freed client.
struct Ticket {
    VarnelBootloaderClient* client;
};

void Enter(VarnelBootloaderClient* c, uint32_t state) { c->state = state; }

void EndRun(VarnelBootloaderClient* c) {
    wString_Clear(&c->imagePath);
    c->imagePath.length = 0;
    c->eraseOnly = 0;
}

void Fail(VarnelBootloaderClient* c, int32_t error) {
    c->error = error;
    Enter(c, VarnelBootloaderClient_State_ERROR);
}

bool IsText(const ComValue& v, const char* text) {
    return v.type == ComValue_Type_STRING && strcmp(v.value.STRING, text) == 0;
}

const char* Release(const VarnelBootloader_HWInfo* info) { return info->hwBeta == 1 ? "beta" : "production"; }

// "%s/%s/v%u/%s/%s" of the server paths, into out; false when a name is unfit.
bool ServerDir(const VarnelBootloaderClient* c, char* out, size_t size) {
    const VarnelBootloader_HWInfo* i = c->info;
    if (!VarnelBootloaderClient_IsSafeName(i->modelName) || !VarnelBootloaderClient_IsSafeName(i->channel)) return false;
    int n = snprintf(out, size, "%s/%s/v%u/%s/%s", c->baseAddress.text, i->modelName, (unsigned)i->modelID, Release(i),
                     i->channel);
    return n > 0 && (size_t)n < size;
}

Ticket* NewTicket(VarnelBootloaderClient* c) {
    auto* t = (Ticket*)WAllocator_Alloc((int32_t)sizeof(Ticket));
    if (t) t->client = c;
    return t;
}

// The request's ticket is done with: the client forgets it, and the ticket goes.
VarnelBootloaderClient* Redeem(void* user) {
    auto* t = (Ticket*)user;
    if (!t) return nullptr;
    VarnelBootloaderClient* c = t->client;
    if (c) c->request = nullptr;
    WAllocator_Free(t);
    return c;
}

void StartFromRom(VarnelBootloaderClient* c) {
    if (VarnelBootloaderClient_TryRomFallback(c) == 0) Enter(c, VarnelBootloaderClient_State_ERROR);
}

// A board sitting in its bootloader with nothing to program goes back to its application
// (when it still has one) rather than waiting there; never while the updates are held, as the
// factory reset and the first-boot install want the bootloader.
void IdleOrReboot(VarnelBootloaderClient* c) {
    if (c->info->mode == VarnelBootloader_Mode_Bootloader && !c->hold && !c->eraseOnly) {
        NLOG_WRN(kTag, "VarnelBootloaderClient: MCU in bootloader with no firmware to program, rebooting it");
        Enter(c, VarnelBootloaderClient_State_Restart);
        return;
    }
    Enter(c, VarnelBootloaderClient_State_Idle);
}

// Starts the web request for "<server folder>/<leaf>": 0 started, 1 refused (the run failed),
// else the client's result. A config with a file path downloads, one without gets.
int StartRequest(VarnelBootloaderClient* c, SimpleHTTPClient_Config* config, const char* leaf,
                 SimpleHTTPClient_Callback callback) {
    char dir[SimpleHTTPClient_MAX_URL];
    if (!ServerDir(c, dir, sizeof dir) || snprintf(config->url, sizeof config->url, "%s/%s", dir, leaf) >= (int)sizeof config->url) {
        NLOG_ERR(kTag, "VarnelBootloaderClient: model name or channel unfit for a URL, refused");
        Fail(c, VarnelBootloaderClient_Error_BadName);
        return 1;
    }
    Ticket* ticket = NewTicket(c);
    config->user = ticket;
    config->callback = callback;
    config->timeout = VarnelBootloaderClient_HTTP_TIMEOUT_MS;
    int r = !ticket ? -3 : config->filePath[0] ? SimpleHTTPClient_DOWNLOAD(config) : SimpleHTTPClient_GET(config);
    if (r != 0) WAllocator_Free(ticket);
    else c->request = ticket;
    return r;
}

void GetLatest(VarnelBootloaderClient* c, uint64_t now) {
    const int32_t target = c->info->fwTarget;
    if (target == 1 || target == -1) return IdleOrReboot(c);
    if (c->info->modelName[0] == 0) {
        NLOG_ERR(kTag, "Cannot update firmware! No model name set!");
        return Enter(c, VarnelBootloaderClient_State_Idle);
    }
    // A check that a heartbeat started is not repeated for a while, whatever comes of it.
    c->nextListCheck = now + VarnelBootloaderClient_LIST_INTERVAL_MS;
    if (strncmp(c->baseAddress.text, VarnelBootloaderClient_DEFAULT_SERVER, strlen(VarnelBootloaderClient_DEFAULT_SERVER)) == 0) {
        // The built-in host is a placeholder (".invalid" never resolves): no server is configured.
        static bool s_told;
        if (!s_told) NLOG_INF(kTag, "No board firmware download server configured (fw-server=URL names one): "
                                    "no update is fetched");
        s_told = true;
        // Nothing to fetch from: an image already in the cache is installed, else nothing is to do.
        if (VarnelBootloaderClient_TryRomFallback(c) == 0) IdleOrReboot(c);
        return;
    }
    SimpleHTTPClient_Config config{};
    const int r = StartRequest(c, &config, "?json=true", VarnelBootloaderClient_GetLatest_Callback);
    if (r == 1) return;
    if (r != 0) {
        NLOG_ERR(kTag, "VarnelBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i", r);
        return StartFromRom(c);
    }
    Enter(c, VarnelBootloaderClient_State_GettingLatest);
}

void DownloadFirmware(VarnelBootloaderClient* c) {
    if (c->target == 0) {
        NLOG_ERR(kTag, "Cannot update firmware! Unknown target version!");
        return Fail(c, VarnelBootloaderClient_Error_NoTarget);
    }
    const char* path = VarnelBootloaderClient_GetQZRPath(c, c->info);
    if (!path) {
        NLOG_ERR(kTag, "VarnelBootloaderClient_DownloadFirmware: model name or channel unfit for a path, refused");
        return Fail(c, VarnelBootloaderClient_Error_BadName);
    }
    const size_t length = strlen(path);
    if (length >= VarnelBootloaderClient_MAX_PATH) {
        NLOG_ERR(kTag, "VarnelBootloaderClient_DownloadFirmware: QZR path too long (%u bytes)", (unsigned)length);
        return Fail(c, VarnelBootloaderClient_Error_PathTooLong);
    }
    SimpleHTTPClient_Config config{};
    memcpy(config.filePath, path, length + 1);
    char name[16];
    snprintf(name, sizeof name, "%u.qzf", (unsigned)c->target);
    File_Remove(config.filePath);
    const int r = StartRequest(c, &config, name, VarnelBootloaderClient_DownloadFirmware_Callback);
    if (r == 1) return;
    if (r != 0) {
        NLOG_ERR(kTag, "VarnelBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i", r);
        return Enter(c, VarnelBootloaderClient_State_ERROR);
    }
    Enter(c, VarnelBootloaderClient_State_DownloadingFirmware);
}

bool ReadText(Buffer* b, char* out, size_t size) {
    const uint8_t* p = Buffer_GetReadPtr(b);
    const void* nul = memchr(p, 0, b->unread);
    if (!nul) return false;
    size_t n = (size_t)((const uint8_t*)nul - p);
    if (out && size) snprintf(out, size, "%.*s", (int)n, (const char*)p);
    Buffer_ForwardRead(b, (uint32_t)n + 1);
    return true;
}

}  // namespace

int VarnelBootloaderClient_CheckImage(VarnelBootloaderClient* c, int given) {
    Buffer* b = &c->image;
    Buffer_ResetRead(b);
    uint8_t digest[MD5_DIGEST_SIZE];
    uint32_t length = 0, word = 0;
    int result = 0;
    if (Buffer_ReadBuffer(b, digest, sizeof digest) != sizeof digest || Buffer_ReadUInt32(b, &length) != 0) return -1;
    if (length > b->unread) {
        result = -123;
    } else {
        uint8_t computed[MD5_DIGEST_SIZE];
        MD5_Context ctx;
        if (MD5_Init(&ctx) != 0 || MD5_Update(&ctx, Buffer_GetReadPtr(b), length) != 0 || MD5_Final(computed, &ctx) != 0 ||
            memcmp(computed, digest, sizeof digest) != 0)
            result = -123;
    }
    if (result == -123) {
        NLOG_ERR(kTag, "VarnelBootloaderClient: Hash error!");
        // A body that fails its digest is not read further: its fields mean nothing.
        return result;
    }
    char channel[VarnelBootloader_MAX_CHANNEL + 1], model[VarnelBootloader_MAX_MODEL_NAME + 1], release[16];
    uint8_t modelID = 0;
    uint32_t version = 0, chunks = 0;
    if (Buffer_ReadUInt32(b, &word) != 0 || !ReadText(b, channel, sizeof channel) || !ReadText(b, model, sizeof model) ||
        !ReadText(b, nullptr, 0) || Buffer_ReadUInt8(b, &modelID) != 0 || Buffer_ReadUInt32(b, &version) != 0 ||
        !ReadText(b, release, sizeof release) || Buffer_ReadUInt32(b, &chunks) != 0 || modelID == 0 || version == 0 ||
        chunks == 0 || b->unread < kTailSize) {
        NLOG_ERR(kTag, "Failed to read data from update file!");
        return -1;
    }
    if (given) {
        if (c->target != 0 && c->target != version)
            NLOG_WRN(kTag, "Firmware file %s carries version %u, its name says %u; trusting the header", c->imagePath.text,
                     (unsigned)version, (unsigned)c->target);
        c->target = version;
    } else if (strcmp(channel, c->info->channel) != 0) {
        result = -2;
    }
    if (c->info->hwBeta == 0 && strcmp(release, "production") != 0) return -5;
    if (c->info->hwBeta == 1 && strcmp(release, "beta") != 0) return -6;
    if (modelID != c->info->modelID) return -4;
    if (strcmp(model, c->info->modelName) != 0) return -3;
    if (result == 0) c->chunkCount = chunks;
    return result;
}

namespace {

// A cached image that fails is fetched again, but one just fetched that fails is the server's:
// fetching it again would only repeat the download without end.
void RefuseDownload(VarnelBootloaderClient* c, const char* file, int reason) {
    NLOG_ERR(kTag, "VarnelBootloaderClient: the downloaded %s does not fit this MCU (%i); not programming it", file, reason);
    Fail(c, VarnelBootloaderClient_Error_Unfit);
}

void Parse(VarnelBootloaderClient* c) {
    const bool given = VarnelBootloaderClient_HasFilePath(c->imagePath.text) == 1;
    const char* path = given ? c->imagePath.text : VarnelBootloaderClient_GetQZRPath(c, c->info);
    if (!path) {
        NLOG_ERR(kTag, "VarnelBootloaderClient_State_Parse: model name or channel unfit for a path, refused");
        return Fail(c, VarnelBootloaderClient_Error_BadName);
    }
    // A given file may be a platform path (the shipped images); the cache is relative.
    char file[VarnelBootloaderClient_MAX_PATH];
    if (path[0] != '/' || Platform_ResolvePath(path, file, sizeof file) != 0) snprintf(file, sizeof file, "%s", path);
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap(file, VarnelBootloaderClient_MAX_IMAGE, &size);
    Buffer_Reset(&c->image);
    const bool read = bytes && Buffer_AddBuffer(&c->image, bytes, (uint32_t)size) == 0;
    WAllocator_Free(bytes);
    if (!read) {
        Buffer_Reset(&c->image);
        if (given) {
            NLOG_ERR(kTag, "VarnelBootloaderClient_State_Parse: cannot read %s (%i)", file, size);
            return Fail(c, VarnelBootloaderClient_Error_FileUnreadable);
        }
        File_Remove(file);
        if (c->downloaded) return RefuseDownload(c, file, size);
        return Enter(c, VarnelBootloaderClient_State_DownloadFirmware);
    }
    int r = VarnelBootloaderClient_CheckImage(c, given ? 1 : 0);
    if (r == 0) return Enter(c, VarnelBootloaderClient_State_Erase);  // the cursor stands at the first chunk
    Buffer_Reset(&c->image);
    if (given) {
        NLOG_ERR(kTag, "Firmware file %s does not fit this MCU (%i); not programming it", file, r);
        return Fail(c, VarnelBootloaderClient_Error_Unfit);
    }
    File_Remove(file);
    if (c->downloaded) return RefuseDownload(c, file, r);
    Enter(c, VarnelBootloaderClient_State_DownloadFirmware);
}

// The tries count per update: a new target starts them afresh, the rounds of one target add up.
void CountTriesFor(VarnelBootloaderClient* c, uint32_t target) {
    if (c->triedTarget != target) c->tries = 0;
    c->triedTarget = target;
}

void Prepare(VarnelBootloaderClient* c, ComMessage* m, const char* method, uint64_t now, bool addressed) {
    Buffer_Reset(&m->body);
    m->type = ComMessage_Type_UnAck;
    m->dst = c->destination;
    m->highSpeed = 1;
    if (addressed) {
        m->function = c->function;
        m->channel = c->channel;
    }
    ComMessage_SetMethodString(m, method);
    c->resendTime = now + VarnelBootloaderClient_RESEND_MS;
}

// "Program" of the chunk at the read cursor; the cursor stays at its length byte.
int ProgramChunk(VarnelBootloaderClient* c, ComMessage* m, uint64_t now) {
    Buffer* b = &c->image;
    uint8_t n = 0;
    if (Buffer_ReadUInt8(b, &n) != 0) {
        Fail(c, VarnelBootloaderClient_Error_ChunkLength);
        return 0;
    }
    if (b->unread < n) {
        Buffer_ReverseRead(b, 1);
        Fail(c, VarnelBootloaderClient_Error_ChunkTooLong);
        return 0;
    }
    c->progress = c->chunkCount ? (float)c->chunksDone / (float)c->chunkCount * 100.0f : 0.0f;
    Prepare(c, m, "Program", now, true);
    int w = Buffer_AddFloat(&m->body, c->progress) | Buffer_AddUInt8(&m->body, n) |
            Buffer_AddBuffer(&m->body, Buffer_GetReadPtr(b), n);
    Buffer_ReverseRead(b, 1);
    Enter(c, VarnelBootloaderClient_State_Programing);
    return w == 0 ? 1 : 0;
}

int VerifyMessage(VarnelBootloaderClient* c, ComMessage* m, uint64_t now) {
    const uint8_t* tail = c->image.data + c->image.length - kTailSize;
    Prepare(c, m, "Verify", now, true);
    Enter(c, VarnelBootloaderClient_State_Veryfing);
    return Buffer_AddBuffer(&m->body, tail, kTailSize) == 0 ? 1 : 0;
}

void Heartbeat(VarnelBootloaderClient* c, ComMessage* m, uint64_t now) {
    Buffer* b = &m->body;
    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1) return;
    VarnelBootloader_HWInfo* i = c->info;
    VarnelBootloader_HWInfo got = *i;
    uint8_t beta = 0;
    if (Buffer_ReadUInt8(b, &got.mode) != 0 || Buffer_ReadUInt8(b, &got.modelID) != 0 ||
        !ReadText(b, got.modelName, sizeof got.modelName) || Buffer_ReadUInt8(b, &got.hwVersion) != 0 ||
        Buffer_ReadUInt8(b, &beta) != 0 || Buffer_ReadUInt32(b, &got.fwVersion) != 0)
        return;
    got.hwBeta = beta == 1 ? 1 : 0;
    if (got.mode > 3) got.mode = 0;
    if (got.mode == VarnelBootloader_Mode_Application) {
        if (Buffer_ReadInt32(b, &got.fwTarget) != 0 || !ReadText(b, got.channel, sizeof got.channel)) return;
    } else {
        snprintf(got.channel, sizeof got.channel, "stable");
    }
    *i = got;
    c->lastHeartbeat = now;

    // Its application runs again: the board took the "Reboot", which need not go on for the
    // rest of the state's time.
    if (c->state == VarnelBootloaderClient_State_Restarting && i->mode == VarnelBootloader_Mode_Application) {
        EndRun(c);
        return Enter(c, VarnelBootloaderClient_State_Idle);
    }

    if (c->eraseOnly && i->mode == VarnelBootloader_Mode_Bootloader) {
        EndRun(c);
        return Enter(c, VarnelBootloaderClient_State_Idle);
    }
    if (c->eraseOnly || i->mode != VarnelBootloader_Mode_Bootloader) {
        if (i->fwTarget == -1 || i->fwTarget == 1) return;
        if (i->fwTarget != 0 && (uint32_t)i->fwTarget == i->fwVersion) return;
        // Target 0 asks the server's list: once per interval, not once per heartbeat.
        if (i->fwTarget == 0 && now < c->nextListCheck) return;
    }
    if (c->state == VarnelBootloaderClient_State_Idle && !c->hold) Enter(c, VarnelBootloaderClient_State_Starting);
}

}  // namespace

const char* VarnelBootloaderClient_StateName(uint32_t state) {
    return state <= VarnelBootloaderClient_State_SPRCHALT ? VarnelBootloaderClient_State_Str[state] : "?";
}

void VarnelBootloader_HWInfo_Clear(VarnelBootloader_HWInfo* info) {
    if (info) memset(info, 0, sizeof(*info));
}

void VarnelBootloader_HWInfo_Print(const VarnelBootloader_HWInfo*) {}

int VarnelBootloaderClient_HasFilePath(const char* text) { return text && text[0] ? 1 : 0; }

int VarnelBootloaderClient_IsSafeName(const char* text) {
    if (!text || !text[0] || strstr(text, "..")) return 0;
    size_t n = 0;
    for (const char* p = text; *p; p++, n++) {
        const char ch = *p;
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                        ch == '_' || ch == '-';
        if (!ok || n >= 32) return 0;
    }
    return 1;
}

int VarnelBootloaderClient_OwnsLink(const VarnelBootloaderClient* c) {
    return c && c->state >= VarnelBootloaderClient_State_Erase && c->state <= VarnelBootloaderClient_State_Restarting;
}

int VarnelBootloaderClient_Busy(const VarnelBootloaderClient* c) {
    return c && c->state != VarnelBootloaderClient_State_Idle && c->state != VarnelBootloaderClient_State_SPRCHALT &&
           c->state != VarnelBootloaderClient_State_ERROR && c->state != VarnelBootloaderClient_State_ERRORWAIT;
}

const char* VarnelBootloaderClient_GetQZRPath(VarnelBootloaderClient* c, const VarnelBootloader_HWInfo* i) {
    if (!VarnelBootloaderClient_IsSafeName(i->modelName) || !VarnelBootloaderClient_IsSafeName(i->channel)) return nullptr;
    snprintf(g_StringBuffer, StringBuffer_SIZE, "%s/%s_v%u_%s_%s_%u.qzf", c->cacheFolder.text, i->modelName,
             (unsigned)i->modelID, i->hwBeta == 1 ? "beta" : "stable", i->channel, (unsigned)c->target);
    return g_StringBuffer;
}

int VarnelBootloaderClient_Initialize(const char* cacheFolder, const char* baseAddress, vUzuSession* session,
                                      const ComValue* destination, VarnelBootloader_HWInfo* info,
                                      VarnelBootloaderClient** out) {
    if (!out) return -1;
    *out = nullptr;
    auto* c = (VarnelBootloaderClient*)WAllocator_Alloc((int32_t)sizeof(VarnelBootloaderClient));
    if (!c) return -1;
    memset(c, 0, sizeof(*c));
    if (wString_Initialize(&c->imagePath, 64) != 0 || wString_Initialize(&c->cacheFolder, 16) != 0 ||
        wString_Initialize(&c->baseAddress, 64) != 0 || wString_Set(&c->cacheFolder, cacheFolder ? cacheFolder : "") != 0 ||
        wString_Set(&c->baseAddress, baseAddress ? baseAddress : "") != 0 || Buffer_Allocate(&c->image, 1024, 1) != 0) {
        VarnelBootloaderClient_Dispose(c);
        return -1;
    }
    if (Folder_Create(c->cacheFolder.text) < 0) {
        VarnelBootloaderClient_Dispose(c);
        return -2;
    }
    if (destination) c->destination = *destination;
    else ComValue_Clear(&c->destination);
    ComValue_SetString(&c->function, "VRN-BTL", 0);
    ComValue_SetString(&c->channel, "BTL", 0);
    c->session = session;
    c->info = info;
    c->state = c->previousState = VarnelBootloaderClient_State_Idle;
    *out = c;
    return 0;
}

void VarnelBootloaderClient_Dispose(VarnelBootloaderClient* c) {
    if (!c) return;
    if (c->request) ((Ticket*)c->request)->client = nullptr;  // the callback frees it
    Buffer_Free(&c->image);
    wString_Dispose(&c->imagePath);
    wString_Dispose(&c->cacheFolder);
    wString_Dispose(&c->baseAddress);
    WAllocator_Free(c);
}

void VarnelBootloaderClient_Work(VarnelBootloaderClient* c, uint64_t now) {
    if (!c || c->disabled) return;
    if (c->stateDeadline == 0 || c->state != c->previousState) {
        c->stateDeadline = now + VarnelBootloaderClient_STATE_MS;
        c->previousState = c->state;
    }
    switch (c->state) {
    case VarnelBootloaderClient_State_Starting:
        c->downloaded = 0;
        if (VarnelBootloaderClient_HasFilePath(c->imagePath.text)) return Enter(c, VarnelBootloaderClient_State_Parse);
        if (c->hold) return Enter(c, VarnelBootloaderClient_State_Idle);
        if (c->info->fwTarget >= -1 && c->info->fwTarget <= 1) return Enter(c, VarnelBootloaderClient_State_GetLatest);
        c->target = (uint32_t)c->info->fwTarget;
        return Enter(c, VarnelBootloaderClient_State_Parse);
    case VarnelBootloaderClient_State_GetLatest: return GetLatest(c, now);
    case VarnelBootloaderClient_State_DownloadFirmware: return DownloadFirmware(c);
    case VarnelBootloaderClient_State_Parse: return Parse(c);
    case VarnelBootloaderClient_State_InitProgram:
        CountTriesFor(c, c->target);
        if (c->tries > VarnelBootloaderClient_MAX_TRIES) {
            NLOG_ERR(kTag, "VarnelBootloaderClient: %u programming rounds of version %u without \"Verified\", halted",
                     (unsigned)c->tries, (unsigned)c->target);
            return Enter(c, VarnelBootloaderClient_State_SPRCHALT);
        }
        c->tries++;
        c->progress = 0;
        c->chunksDone = 0;
        return Enter(c, VarnelBootloaderClient_State_Program);
    case VarnelBootloaderClient_State_Restarting:
        if (now >= c->stateDeadline) {
            EndRun(c);
            Enter(c, VarnelBootloaderClient_State_Idle);
        }
        return;
    case VarnelBootloaderClient_State_ERROR:
        NLOG_ERR(kTag, "VarnelBootloaderClient_State_Error: %i", (int)c->error);
        EndRun(c);
        return Enter(c, VarnelBootloaderClient_State_ERRORWAIT);
    case VarnelBootloaderClient_State_ERRORWAIT:
        if (now >= c->stateDeadline) Enter(c, VarnelBootloaderClient_State_Idle);
        return;
    case VarnelBootloaderClient_State_GettingLatest:
    case VarnelBootloaderClient_State_DownloadingFirmware:
    case VarnelBootloaderClient_State_Erase:
    case VarnelBootloaderClient_State_Erasing:
    case VarnelBootloaderClient_State_Program:
    case VarnelBootloaderClient_State_Programing:
    case VarnelBootloaderClient_State_Verify:
    case VarnelBootloaderClient_State_Veryfing:
    case VarnelBootloaderClient_State_Restart:
        if (now >= c->stateDeadline) {
            NLOG_WRN(kTag, "VarnelBootloaderClient TIMEOUT! (%s)", VarnelBootloaderClient_State_Str[c->state]);
            // A request still running answers into an empty ticket.
            if (c->request) ((Ticket*)c->request)->client = nullptr;
            c->request = nullptr;
            Fail(c, VarnelBootloaderClient_Error_Timeout);
        }
        return;
    default: return;  // Idle, SPRCHALT
    }
}

int VarnelBootloaderClient_NextMessage(VarnelBootloaderClient* c, ComMessage* m, uint64_t now) {
    if (!c || c->disabled || !VarnelBootloaderClient_OwnsLink(c)) return 0;
    switch (c->state) {
    case VarnelBootloaderClient_State_Erase:
        Prepare(c, m, "Erase", now, true);
        Enter(c, VarnelBootloaderClient_State_Erasing);
        return 1;
    case VarnelBootloaderClient_State_Erasing:
        if (now < c->resendTime) return 0;
        NLOG_WRN(kTag, "Erase retry...");
        Prepare(c, m, "Erase", now, true);
        return 1;
    case VarnelBootloaderClient_State_Program:
        if (c->image.unread <= kTailSize) {
            Enter(c, VarnelBootloaderClient_State_Verify);
            return 0;
        }
        return ProgramChunk(c, m, now);
    case VarnelBootloaderClient_State_Programing:
        if (now < c->resendTime) return 0;
        NLOG_WRN(kTag, "RETRY");
        return ProgramChunk(c, m, now);
    case VarnelBootloaderClient_State_Verify: return VerifyMessage(c, m, now);
    case VarnelBootloaderClient_State_Veryfing: return now < c->resendTime ? 0 : VerifyMessage(c, m, now);
    case VarnelBootloaderClient_State_Restart:
    case VarnelBootloaderClient_State_Restarting:
        if (c->state == VarnelBootloaderClient_State_Restarting && now < c->resendTime) return 0;
        Prepare(c, m, "Reboot", now, false);
        Enter(c, VarnelBootloaderClient_State_Restarting);
        return 1;
    default: return 0;  // InitProgram: Work moves on
    }
}

int VarnelBootloaderClient_MessageReceived(VarnelBootloaderClient* c, ComMessage* m, uint64_t now) {
    if (!c || m->method.type != ComValue_Type_STRING) return 0;
    if (IsText(m->method, "Heartbeat") || IsText(m->method, "HeartBeat")) {
        Heartbeat(c, m, now);
    } else if (IsText(m->method, "Erased") && c->state == VarnelBootloaderClient_State_Erasing) {
        if (c->eraseOnly) {
            EndRun(c);
            Enter(c, VarnelBootloaderClient_State_Idle);
        } else {
            Enter(c, VarnelBootloaderClient_State_InitProgram);
        }
    } else if (IsText(m->method, "Programmed") && c->state == VarnelBootloaderClient_State_Programing) {
        uint8_t n = 0;
        if (Buffer_ReadUInt8(&c->image, &n) != 0) {
            Fail(c, VarnelBootloaderClient_Error_AckUnreadable);
            return 0;
        }
        Buffer_ForwardRead(&c->image, n);
        c->chunksDone++;
        c->progress = c->chunkCount ? (float)c->chunksDone / (float)c->chunkCount * 100.0f : 0.0f;
        printf("\rUpdating firmware %2.2f%%...", (double)c->progress);
        fflush(stdout);
        c->stateDeadline = now + VarnelBootloaderClient_STATE_MS;
        Enter(c, VarnelBootloaderClient_State_Program);
    } else if (IsText(m->method, "Verified") && c->state == VarnelBootloaderClient_State_Veryfing) {
        c->tries = 0;
        NLOG_INF(kTag, "VarnelBootloaderClient: version %u verified, rebooting the MCU", (unsigned)c->target);
        Enter(c, VarnelBootloaderClient_State_Restart);
    }
    return 0;
}

int VarnelBootloaderClient_StartUpdate(VarnelBootloaderClient* c, uint32_t version) {
    if (!c) return -1;
    if (c->disabled) {
        NLOG_WRN(kTag, "VarnelBootloaderClient_StartUpdate: bootloader disabled");
        return -2;
    }
    if (c->hold) {
        NLOG_WRN(kTag, "VarnelBootloaderClient_StartUpdate: updates are held (factory reset / first-boot install), ignoring");
        return -3;
    }
    if (version > 1) c->target = version;
    if (c->state != VarnelBootloaderClient_State_Idle && c->state != VarnelBootloaderClient_State_ERRORWAIT) {
        NLOG_WRN(kTag, "VarnelBootloaderClient_StartUpdate: busy (state=%s), ignoring", VarnelBootloaderClient_StateName(c->state));
        return 0;
    }
    c->error = 0;
    c->tries = 0;
    c->triedTarget = c->target;
    c->nextListCheck = 0;
    Enter(c, VarnelBootloaderClient_State_Starting);
    return 0;
}

int VarnelBootloaderClient_EraseApp(VarnelBootloaderClient* c) {
    if (!c) return -1;
    if (c->disabled) return -2;
    if (c->state != VarnelBootloaderClient_State_Idle && c->state != VarnelBootloaderClient_State_ERRORWAIT) {
        NLOG_WRN(kTag, "VarnelBootloaderClient_EraseApp: busy (state=%s)", VarnelBootloaderClient_StateName(c->state));
        return -3;
    }
    NLOG_WRN(kTag, "VarnelBootloaderClient_EraseApp: erasing the MCU application, the MCU will stay in its bootloader");
    EndRun(c);
    c->eraseOnly = 1;
    c->error = 0;
    Enter(c, VarnelBootloaderClient_State_Erase);
    return 0;
}

void VarnelBootloaderClient_HoldUpdates(VarnelBootloaderClient* c, uint8_t hold) {
    if (c) c->hold = hold ? 1 : 0;
}

int VarnelBootloaderClient_StartUpdateFromFile(VarnelBootloaderClient* c, const char* path, uint32_t version) {
    if (!c) return -1;
    if (c->disabled) return -2;
    if (c->state != VarnelBootloaderClient_State_Idle && c->state != VarnelBootloaderClient_State_ERRORWAIT) {
        NLOG_WRN(kTag, "VarnelBootloaderClient_StartUpdateFromFile: busy (state=%s)", VarnelBootloaderClient_StateName(c->state));
        return -3;
    }
    if (!path || !path[0]) return -4;
    if (wString_Set(&c->imagePath, path) != 0) return -1;
    c->eraseOnly = 0;
    c->target = version;
    c->error = 0;
    c->tries = 0;
    c->triedTarget = version;
    Enter(c, VarnelBootloaderClient_State_Parse);
    return 0;
}

void VarnelBootloaderClient_SetRomLookup(VarnelBootloaderClient* c, VarnelBootloaderClient_RomLookup lookup, void* user) {
    if (!c) return;
    c->romLookup = lookup;
    c->romUser = user;
}

int VarnelBootloaderClient_TryRomFallback(VarnelBootloaderClient* c) {
    if (!c || !c->romLookup || c->info->mode != VarnelBootloader_Mode_Bootloader) return 0;
    char path[VarnelBootloaderClient_ROM_PATH] = {};
    uint32_t version = 0;
    if (c->romLookup(c->romUser, c->info->modelName, c->info->modelID, c->info->hwBeta, path, sizeof path, &version) != 0 ||
        !path[0]) {
        NLOG_WRN(kTag, "MCU in bootloader, server unreachable and no ROM firmware for %s v%u", c->info->modelName,
                 (unsigned)c->info->modelID);
        return 0;
    }
    path[sizeof path - 1] = 0;
    NLOG_WRN(kTag, "MCU in bootloader and the server is unreachable: programming the ROM firmware %s (%u)", path,
             (unsigned)version);
    if (wString_Set(&c->imagePath, path) != 0) return 0;
    c->error = 0;
    c->target = version;
    c->tries = 0;
    c->triedTarget = version;
    Enter(c, VarnelBootloaderClient_State_Parse);
    return 1;
}

namespace {

// The version a list entry named "%u.qzf" stands for; 0 for any other name (also a number
// beyond 32 bits, which the server cannot mean).
uint32_t ImageVersion(const char* name) {
    uint64_t v = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX) return 0;
    }
    return p != name && strcmp(p, ".qzf") == 0 ? (uint32_t)v : 0;
}

}  // namespace

void VarnelBootloaderClient_GetLatest_Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* request) {
    if (event == SimpleHTTPClient_Event_Progress) return;
    VarnelBootloaderClient* c = Redeem(user);
    if (!c || c->state != VarnelBootloaderClient_State_GettingLatest) return;
    uint32_t length = 0;
    const char* body = event == SimpleHTTPClient_Event_Done ? SimpleHTTPClient_GetBody(request, &length) : nullptr;
    if (event != SimpleHTTPClient_Event_Done || SimpleHTTPClient_GetCode(request) / 100 != 2) {
        NLOG_ERR(kTag, "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error (%s)", SimpleHTTPClient_GetErrorString(request));
        return StartFromRom(c);
    }
    json_t* answer = body ? json_loadb(body, length, 0, nullptr) : nullptr;
    if (!answer) {
        NLOG_ERR(kTag, "VarnelBootloaderClient_GetLatest_Callback: Failed to parse JSON response.");
        return StartFromRom(c);
    }
    json_t* list = json_object_get(answer, "list");
    if (!json_is_array(list)) {
        json_decref(answer);
        return Fail(c, VarnelBootloaderClient_Error_NoList);
    }
    uint32_t highest = 0;
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t* entry = json_array_get(list, i);
        const char* name = json_string_value(json_object_get(entry, "name"));
        if (json_is_true(json_object_get(entry, "dir")) || !name) continue;
        const uint32_t version = ImageVersion(name);
        if (version > highest) highest = version;
    }
    json_decref(answer);
    if (highest == 0) {
        NLOG_ERR(kTag, "Failed to fetch latest firmware! Didnt find an update greater than zero.");
        return IdleOrReboot(c);
    }
    c->target = c->info->fwLatest = highest;
    if (c->info->mode == VarnelBootloader_Mode_Bootloader ||
        (c->info->fwTarget == 0 && highest != c->info->fwVersion))
        return Enter(c, VarnelBootloaderClient_State_Parse);
    Enter(c, VarnelBootloaderClient_State_Idle);
}

void VarnelBootloaderClient_DownloadFirmware_Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* request) {
    if (event == SimpleHTTPClient_Event_Progress) return;
    VarnelBootloaderClient* c = Redeem(user);
    if (!c || c->state != VarnelBootloaderClient_State_DownloadingFirmware) return;
    if (event == SimpleHTTPClient_Event_Done && SimpleHTTPClient_GetCode(request) / 100 == 2) {
        c->downloaded = 1;
        return Enter(c, VarnelBootloaderClient_State_Parse);
    }
    if (VarnelBootloaderClient_TryRomFallback(c) == 1) return;
    NLOG_ERR(kTag, "VarnelBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error (%s)",
             SimpleHTTPClient_GetErrorString(request));
    Enter(c, VarnelBootloaderClient_State_ERROR);
}
