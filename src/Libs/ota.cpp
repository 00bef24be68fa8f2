#include "Libs/ota.h"

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

OTA* g_OTA = nullptr;

namespace {

constexpr const char* kTag = "OTA";
constexpr int kRunning = int(TuloCore_SOFTWARE_VERSION);

int ConfiguredVersion(const json_t* config)
{
    int status = 0;
    return JSON_getInt(config, "software/version", kRunning, &status);
}

const char* Channel(const json_t* config)
{
    int status = 0;
    return JSON_getString(config, "software/channel", "stable", &status);
}

const char* Server(const json_t* config)
{
    int status = 0;
    return JSON_getString(config, "software/server", OTA_DEFAULT_SERVER, &status);
}

// "<server>/devices/<type>/hw1/software/<channel>/<tail>"; 0, -1 bad channel, a server that is
// not https (http only with "software/allowHttp"), or too long.
int FormURL(char* out, size_t size, const char* tail)
{
    const json_t* config = g_TuloCore.config;
    const char* channel = Channel(config);
    if (!OTA_ChannelIsPlain(channel)) {
        NLOG_ERR(kTag, "software/channel is not a plain name — no update");
        return -1;
    }
    // The MD5 of the list is the image's only check: both come over https, unless the unit is
    // told otherwise.
    const char* server = Server(config);
    int status = 0;
    if (strncmp(server, "http://", 7) == 0 && JSON_getBool(config, "software/allowHttp", 0, &status) == 1) {
        NLOG_WRN(kTag, "software/server is plain http (software/allowHttp): the update travels unprotected");
    } else if (strncmp(server, "https://", 8) != 0) {
        NLOG_ERR(kTag, "software/server is not an https URL — no update");
        return -1;
    }
    int n = snprintf(out, size, "%s/devices/%s/hw%i/software/%s/%s", server, TuloCore_DEVICE_TYPE_UUID, 1, channel, tail);
    return n > 0 && size_t(n) < size ? 0 : -1;
}

// The "software" object with version set, written to "config.json".
void WriteTarget(int version)
{
    json_t* software = json_deep_copy(json_object_get(g_TuloCore.config, "software"));
    if (!json_is_object(software)) {
        json_decref(software);
        software = json_pack("{s:s}", "channel", "stable");
    }
    json_object_set_new(software, "version", json_integer(version));
    json_t* changes = json_pack("{s:o}", "software", software);
    int r = TuloCore_UpdateConfig(changes);
    json_decref(changes);
    if (r != 0) NLOG_ERR(kTag, "TuloCore_WriteConfig failed: %i", r);
}

int Reply(json_t** out, const char* text, int code)
{
    *out = json_string(text);
    return code;
}

// A success carries data, so that the peer gets its answer.
int Done(json_t** out)
{
    *out = json_pack("{s:b}", "ok", 1);
    return 0;
}

}  // namespace

int OTA_ParseVersionName(const char* name, uint32_t* version)
{
    if (!name) return -1;
    uint32_t v = 0;
    int digits = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (++digits > 9) return -1;
        v = v * 10 + uint32_t(*p - '0');
    }
    if (digits == 0 || v == 0 || strcmp(p, ".bin") != 0) return -1;
    if (version) *version = v;
    return 0;
}

int OTA_ParseMD5(const char* hex, uint8_t out[16])
{
    if (!hex || strlen(hex) != 32) return -1;
    for (int i = 0; i < 16; i++) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = hex[2 * i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        out[i] = uint8_t(v);
    }
    return 0;
}

int OTA_ChannelIsPlain(const char* channel)
{
    if (!channel || !*channel || strlen(channel) > OTA_MAX_CHANNEL) return 0;
    for (const char* p = channel; *p; p++) {
        bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_';
        if (!ok) return 0;
    }
    return 1;
}

int OTA_Initialize()
{
    if (g_OTA) return 1;
    g_OTA = static_cast<OTA*>(WAllocator_Calloc(sizeof(OTA)));
    if (!g_OTA) return -1;
    ComValue function = {};
    ComValue_Parse("STRING(OTA)", &function);
    if (TuloCore_SpawnSession(&function, OTA_SESSION_TYPE, &g_OTA->session) == 0 && g_OTA->session) {
        g_OTA->session->upper.user = g_OTA;
        g_OTA->session->upper.MessageReceived = nullptr;
        g_OTA->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&OTA_JSONMessageReceived);
    } else {
        g_OTA->session = nullptr;
    }
    g_OTA->task = StateMachineWorker_CreateTask(g_OTA, OTA_TaskFunc, "OTA", nullptr);
    return 0;
}

void OTA_Dispose()
{
    if (!g_OTA) return;
    OTA_Stop();
    if (g_OTA->task) StateMachineWorker_DeleteTask(g_OTA->task);
    if (g_OTA->session) TuloCore_UnSpawnSession(g_OTA->session);
    WAllocator_Free(g_OTA);
    g_OTA = nullptr;
}

int OTA_Start(int version, const uint8_t md5[16])
{
    if (!g_OTA) return -1;
    // One update at a time: a second one is refused, never spliced into the first.
    if (g_OTA->active) return -5;
    int r = OTA_Stop();
    if (r < 0) {
        NLOG_ERR(kTag, "OTA_Stop failed: %i", r);
        return -2;
    }
    if (!g_OTA->Start) return -3;
    char tail[24];
    snprintf(tail, sizeof tail, "%i.bin", version);
    char url[SimpleHTTPClient_MAX_URL];
    if (FormURL(url, sizeof url, tail) != 0) return -3;
    g_OTA->targetVersion = version;
    r = g_OTA->Start(url, md5);
    if (r != 0) {
        NLOG_ERR(kTag, "g_OTA->Start failed: %i", r);
        return -4;
    }
    g_OTA->active = 1;
    return 0;
}

int OTA_Stop()
{
    if (!g_OTA) return -1;
    if (!g_OTA->active) return 1;
    if (g_OTA->Stop) {
        int r = g_OTA->Stop();
        if (r != 0) {
            NLOG_ERR(kTag, "g_OTA->Stop failed: %i", r);
            return -2;
        }
    }
    g_OTA->active = 0;
    return 0;
}

int OTA_Pause()
{
    if (!g_OTA || !g_OTA->Pause) return -1;
    int r = g_OTA->Pause();
    if (r != 0) {
        NLOG_ERR(kTag, "g_OTA->Pause failed: %i", r);
        return -2;
    }
    return 0;
}

int OTA_Resume()
{
    if (!g_OTA || !g_OTA->Resume) return -1;
    int r = g_OTA->Resume();
    if (r != 0) {
        NLOG_ERR(kTag, "g_OTA->Resume failed: %i", r);
        return -2;
    }
    return 0;
}

int OTA_Status(int* progress)
{
    if (!g_OTA || !g_OTA->Status) return -1;
    return g_OTA->Status(progress);
}

void OTA_CheckLatestCallback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client)
{
    (void)user;
    if (event == SimpleHTTPClient_Event_Progress) return;
    if (event == SimpleHTTPClient_Event_Error) {
        NLOG_ERR(kTag, "OTA_CheckLatestCallback error: %s", SimpleHTTPClient_GetErrorString(client));
        return;
    }
    uint32_t length = 0;
    const char* body = SimpleHTTPClient_GetBody(client, &length);
    json_error_t error;
    json_t* list = body ? json_loadb(body, length, 0, &error) : nullptr;
    if (!list) {
        NLOG_ERR(kTag, "OTA_CheckLatestCallback: Failed to parse JSON");
        return;
    }
    int target = ConfiguredVersion(g_TuloCore.config);
    bool found = false;
    uint8_t targetMd5[16] = {}, bestMd5[16] = {};
    uint32_t best = 0;
    json_t* entries = json_object_get(list, "list");
    for (size_t i = 0; i < json_array_size(entries); i++) {
        json_t* e = json_array_get(entries, i);
        uint32_t n = 0;
        if (OTA_ParseVersionName(json_string_value(json_object_get(e, "name")), &n) != 0) continue;
        const char* hash = json_string_value(json_object_get(e, "hash"));
        uint8_t md5[16];
        bool valid = OTA_ParseMD5(hash, md5) == 0;
        if ((int64_t(n) == target || n > best) && hash && !valid)
            NLOG_ERR(kTag, "OTA_CheckLatestCallback: Invalid hash for version %u", n);
        if (int64_t(n) == target && valid) {
            memcpy(targetMd5, md5, 16);
            found = true;
        }
        if (n > best && valid) {
            best = n;
            memcpy(bestMd5, md5, 16);
        }
    }
    json_decref(list);
    int r = 0;
    uint32_t started = 0;
    if (target != 0) {
        if (!found)
            NLOG_WRN(kTag, "OTA_CheckLatestCallback: Target software version %u not found on server.", unsigned(target));
        else if (target != kRunning)
            r = OTA_Start(started = uint32_t(target), targetMd5);
    } else if (best > TuloCore_SOFTWARE_VERSION) {
        r = OTA_Start(int(started = best), bestMd5);
    }
    if (r != 0)
        NLOG_ERR(kTag, "OTA_CheckLatestCallback: Failed to start OTA for version %u. Error: %i", started, r);
}

void OTA_TaskFunc(StateMachineTask* task, uint64_t now)
{
    (void)task;
    if (!g_OTA) return;
    if (now >= g_OTA->nextCheck) {
        g_OTA->nextCheck = now + OTA_CHECK_MS;
        json_t* config = nullptr;
        int r = g_OTA->active ? 0 : TuloCore_ReadConfig(&config);
        if (r != 0) {
            NLOG_ERR(kTag, "OTA_TaskFunc: Failed to read config: %i", r);
        } else if (config && ConfiguredVersion(config) != kRunning) {
            SimpleHTTPClient_Config c = {};
            if (FormURL(c.url, sizeof c.url, "?json=true") == 0) {
                c.callback = OTA_CheckLatestCallback;
                c.timeout = OTA_LIST_TIMEOUT_MS;
                SimpleHTTPClient_GET(&c);
            }
        }
        json_decref(config);
    }
    if (g_OTA->Work) g_OTA->Work(now);
    if (g_OTA->active && g_OTA->Status) {
        int state = g_OTA->Status(nullptr);
        if (state == OTA_State_DownloadFailed || state == OTA_State_InstallFailed) {
            NLOG_ERR(kTag, "OTA to version %i failed — reverting config target to running version %i",
                     g_OTA->targetVersion, kRunning);
            g_OTA->active = 0;
            if (ConfiguredVersion(g_TuloCore.config) != kRunning) WriteTarget(kRunning);
        }
    }
}

int OTA_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now)
{
    (void)user;
    (void)now;
    if (!message) return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
    if (message->method.type != ComValue_Type_STRING) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    const char* method = message->method.value.STRING;
    if (!g_OTA) return -1;
    if (strcmp(method, "start") == 0) {
        if (OwnerTrust_AuthorizeOwnerCommand(message) != 1) return -403;
        json_t* v = json_object_get(in, "version");
        int version = json_is_integer(v) && json_integer_value(v) >= 0 && json_integer_value(v) <= 999999999
                          ? int(json_integer_value(v))
                          : -1;
        if (version < 0) return Reply(out, "Invalid version", -1);
        uint8_t md5[16];
        if (OTA_ParseMD5(json_string_value(json_object_get(in, "hash")), md5) != 0) return Reply(out, "Invalid hash", -1);
        if (version == kRunning) return Reply(out, "Version is already installed", -1);
        int r = OTA_Start(version, md5);
        if (r != 0) return Reply(out, "OTA_Start failed", r);
        if (ConfiguredVersion(g_TuloCore.config) != version || !json_object_get(g_TuloCore.config, "software"))
            WriteTarget(version);
        return Done(out);
    }
    if (strcmp(method, "stop") == 0) {
        int r = OTA_Stop();
        if (r != 0) return Reply(out, "OTA_Stop failed", r);
        if (ConfiguredVersion(g_TuloCore.config) != kRunning || !json_object_get(g_TuloCore.config, "software"))
            WriteTarget(kRunning);
        return Done(out);
    }
    if (strcmp(method, "pause") == 0) {
        int r = OTA_Pause();
        return r != 0 ? Reply(out, "OTA_Pause failed", r) : Done(out);
    }
    if (strcmp(method, "resume") == 0) {
        int r = OTA_Resume();
        return r != 0 ? Reply(out, "OTA_Resume failed", r) : Done(out);
    }
    if (strcmp(method, "status") == 0) {
        int progress = 0;
        int state = OTA_Status(&progress);
        *out = json_pack("{s:i, s:i, s:i}", "state", state, "progress", progress, "version", g_OTA->targetVersion);
        return 0;
    }
    return Reply(out, "Unknown method", -1);
}
