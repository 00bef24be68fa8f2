// Libs/Shelly/ShellyDevice.cpp
#include "Libs/Shelly/ShellyDevice.h"

#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Encryption/ZEL_Encryption.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "Libs/Shelly/ShellyIdentity.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/UDP/Mdns_Browser.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/base64.h"
#include "Libs/wrap_key.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "Shelly";
constexpr const char kProtectedPrefix[] = "aesgcm:";
constexpr size_t kNonce = 12;
constexpr size_t kTag16 = 16;
constexpr const char kKeyLabel[] = "SHELLY auth_pass";

// The key of the stored passwords: HMAC-SHA-256 of a fixed label under the wrap key, so that the
// wrap key itself is never used for anything else. 0; -1 no wrap key.
int PasswordKey(uint8_t key[32])
{
    char id[40];
    snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuloCore.deviceId));
    uint8_t wrap[wrap_key_SIZE];
    int r = wrap_key_read(id, wrap);
    if (r != 0) {
        explicit_bzero(wrap, sizeof wrap);
        return -1;
    }
    r = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), wrap, sizeof wrap,
                        (const unsigned char*)kKeyLabel, sizeof kKeyLabel - 1, key);
    explicit_bzero(wrap, sizeof wrap);
    return r == 0 ? 0 : -1;
}

bool HaveWrapKey()
{
    uint8_t key[32];
    bool have = PasswordKey(key) == 0;
    explicit_bzero(key, sizeof key);
    return have;
}

struct Gcm {
    mbedtls_gcm_context ctx;
    Gcm() { mbedtls_gcm_init(&ctx); }
    ~Gcm() { mbedtls_gcm_free(&ctx); }
};

void CopyCut(char* out, size_t room, const char* text)
{
    snprintf(out, room, "%s", text ? text : "");
}

json_t* DataOf(ShellyDevice* s)
{
    json_t* data = s->device ? json_object_get(s->device->document, "data") : nullptr;
    return json_is_object(data) ? data : nullptr;
}

// ---- requests ----

bool Succeeded(SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    // A device that answers 401 or 404 has not done what it was asked: that counts as a failure.
    return event == SimpleHTTPClient_Event_Done && exchange->result >= 200 && exchange->result < 300;
}

void Failed(ShellyDevice* s)
{
    s->addressValidUntil = 0;
    s->failures++;
}

// A GET of the device's path. Credentials go only in answer to a 401 challenge, in the scheme it
// asks for, and only once "/shelly" at this address named the device's mac: another device at
// the address, or one that merely claims it, never sees them. 0 started.
int Request(ShellyDevice* s, const char* path, SimpleHTTPClient_Callback callback, void* user, bool credentials)
{
    SimpleHTTPClient_Config c;
    memset(&c, 0, sizeof c);
    int n = snprintf(c.url, ShellyDevice_MAX_URL + 1, "http://%s%s", s->address, path);
    if (n < 0 || n > ShellyDevice_MAX_URL) return -1;
    c.user = user;
    c.callback = callback;
    c.timeout = ShellyDevice_TIMEOUT_MS;
    if (credentials && s->auth && s->confirmed) {
        c.authType = SimpleHTTPClient_AuthType_Challenge;
        CopyCut(c.userName, sizeof c.userName, s->userName);
        CopyCut(c.password, sizeof c.password, s->password);
    }
    int r = SimpleHTTPClient_GET(&c);
    explicit_bzero(c.password, sizeof c.password);
    if (r == 0) s->inFlight++;
    return r;
}

bool SamePoll(const ShellyLeg* a, const ShellyLeg* b)
{
    return !a->set && !b->set && a->pollPath && b->pollPath && !strcmp(a->pollPath, b->pollPath);
}

void SetPollBusy(ShellyLeg* leg, uint8_t busy)
{
    ShellyDevice* s = leg->device;
    for (int32_t i = 0; i < s->legCount; i++)
        if (SamePoll(&s->legs[i], leg)) s->legs[i].busy = busy;
}

void PollAnswer(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    if (event == SimpleHTTPClient_Event_Progress) return;
    ShellyLeg* leg = (ShellyLeg*)user;
    ShellyDevice* s = leg->device;
    s->inFlight--;
    SetPollBusy(leg, 0);
    if (!Succeeded(event, exchange)) return Failed(s);
    s->failures = 0;
    json_t* answer = jansson_parse(SimpleHTTPClient_GetBody(exchange, nullptr));
    if (!answer) return;
    // One answer serves every leg that reads the same path.
    for (int32_t i = 0; i < s->legCount; i++) {
        ShellyLeg* l = &s->legs[i];
        if (!SamePoll(l, leg)) continue;
        ComValue v;
        ComValue_Clear(&v);
        if (ShellyDescriptor_ExtractValue(answer, l->valuePath, l->type, &v) == 0) VirtualPoint_SetValue(l->point, &v);
    }
    jansson_free(answer);
}

void CommandAnswer(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    if (event == SimpleHTTPClient_Event_Progress) return;
    ShellyDevice* s = ((ShellyLeg*)user)->device;
    s->inFlight--;
    if (!Succeeded(event, exchange)) return Failed(s);
    s->failures = 0;
}

void VerifyAnswer(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* exchange)
{
    if (event == SimpleHTTPClient_Event_Progress) return;
    ShellyDevice* s = (ShellyDevice*)user;
    s->inFlight--;
    if (!Succeeded(event, exchange)) return Failed(s);
    ShellyIdentity id;
    ShellyIdentity_Parse(SimpleHTTPClient_GetBody(exchange, nullptr), &id);
    if (!id.mac[0]) return;
    if (!strcasecmp(id.mac, s->mac)) {
        s->failures = 0;
        if (!s->confirmed) s->nextVerify = s->verifyStarted + ShellyDevice_VERIFY_MS;
        s->confirmed = 1;
        return;
    }
    NLOG_WRN(kTag, "%s now answers for mac=%s, expected mac=%s — dropping address and rescanning", s->address, id.mac,
             s->mac);
    s->address[0] = 0;
    s->addressValidUntil = 0;
    s->confirmed = 0;
}

// ---- address ----

void StoreAddress(ShellyDevice* s, const char* address, uint64_t now)
{
    bool differs = strcmp(s->address, address) != 0;
    CopyCut(s->address, sizeof s->address, address);
    s->addressValidUntil = now + ShellyDevice_ADDRESS_VALID_MS;
    if (!differs) return;
    // A device with credentials confirms a new address at once: its requests wait for that.
    s->confirmed = 0;
    s->nextVerify = s->auth ? now : now + ShellyDevice_VERIFY_MS;
    s->failures = 0;
    json_t* data = DataOf(s);
    if (data) {
        json_object_set_new(data, "ip", json_string(s->address));
        VirtualDevice_SaveFile(s->device, VirtualDirtyLevel_settings);
    }
}

// The first live mDNS entry whose names carry the mac (or its last six digits). 1 found.
int FindInBrowser(const ShellyDevice* s, Mdns_Browser* browser, char* out, size_t room)
{
    if (!browser || !s->mac[0]) return 0;
    char whole[13];
    size_t n = strlen(s->mac);
    for (size_t i = 0; i <= n; i++) whole[i] = (char)tolower((unsigned char)s->mac[i]);
    const char* tail = n < 6 ? whole : whole + n - 6;
    for (int i = 0; i < Mdns_Browser_Count(browser); i++) {
        const Mdns_BrowserEntry* e = Mdns_Browser_Get(browser, i);
        if (!e || !e->hasIPv4) continue;
        bool named = strcasestr(e->host, whole) || strcasestr(e->instance, whole) || strcasestr(e->host, tail) ||
                     strcasestr(e->instance, tail);
        if (!named) continue;
        snprintf(out, room, "%u.%u.%u.%u", e->ipv4[0], e->ipv4[1], e->ipv4[2], e->ipv4[3]);
        return 1;
    }
    return 0;
}

// 1 the device has an address to use.
int Resolve(ShellyDevice* s, Mdns_Browser* browser, uint64_t now)
{
    if (s->address[0] && now < s->addressValidUntil) return 1;
    char found[16] = "";
    if (FindInBrowser(s, browser, found, sizeof found) ||
        (s->mac[0] && ShellyService_LookupIP(s->mac, found, sizeof found) == 1 && found[0])) {
        StoreAddress(s, found, now);
        return 1;
    }
    if (s->address[0]) return 1;
    if (now >= s->nextWarning) {
        NLOG_WRN(kTag, "mac=%s has no known IP (mDNS miss, no scan result) — commands and polls are being skipped", s->mac);
        s->nextWarning = now + ShellyDevice_WARNING_MS;
    }
    return 0;
}

// ---- legs ----

ShellyDevice* StateOf(const char* deviceId, VirtualDevice** deviceOut)
{
    VirtualDevice* device = nullptr;
    if (!deviceId || VirtualManager_GetDeviceByID(deviceId, &device) != 0 || !device) return nullptr;
    *deviceOut = device;
    return (ShellyDevice*)device->modelData;
}

void AddLeg(ShellyDevice* s, const char* name, const json_t* leg, uint8_t set)
{
    if (s->legCount >= ShellyDevice_MAX_LEGS) return;
    json_t* type = json_object_get(leg, "type");
    int32_t t = json_is_integer(type) ? (int32_t)json_integer_value(type) : ComValue_Type_BOOL;
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(s->device, name, &point) != 0 || !point) {
        json_t* description = json_pack("{s:s, s:i, s:i}", "name", name, "direction",
                                        set ? VirtualPointDirection_input : VirtualPointDirection_output, "type", t);
        if (!description || VirtualDevice_CreatePoint(s->device, description, &point) != 0 || !point) {
            NLOG_ERR(kTag, "Shelly_Create: CreatePoint(%s) failed", name);
            return;
        }
    }
    ShellyLeg* l = &s->legs[s->legCount++];
    l->device = s;
    l->point = point;
    l->set = set;
    l->type = t;
    if (set) {
        l->setTemplate = jansson_readString(leg, "set");
        // What the point held before (its stored value, or what the file kept) is no command:
        // a restart must not switch a relay back over a change made at the device meanwhile.
        ComValue ignored;
        VirtualPoint_GetValue(point, &ignored);
    } else {
        l->pollPath = jansson_readString(leg, "poll");
        l->valuePath = jansson_readString(leg, "path");
        json_t* interval = json_object_get(leg, "interval");
        l->interval = json_is_integer(interval) ? (int32_t)json_integer_value(interval) : 2000;
        if (l->interval <= 0) l->interval = 2000;
        l->nextPoll = 0;
    }
}

// The password from the device data: recovered from its stored form, or, when it came in the
// clear, replaced there by its stored form. Returns 1 when data changed.
int TakePassword(ShellyDevice* s, json_t* data)
{
    const char* stored = jansson_readString(data, "auth_pass");
    const char* deviceId = s->device->id.text;
    int r = ShellyDevice_RecoverPassword(deviceId, stored, s->password, sizeof s->password);
    if (r == 0) return 0;
    if (r < 0) {
        NLOG_ERR(kTag, "mac=%s: the stored password cannot be recovered (%d); requests go without it", s->mac, r);
        s->password[0] = 0;
        return 0;
    }
    CopyCut(s->password, sizeof s->password, stored);
    if (!stored[0]) return 0;
    char protectedText[ShellyDevice_MAX_PROTECTED];
    if (ShellyDevice_ProtectPassword(deviceId, s->password, protectedText, sizeof protectedText) == 0) {
        json_object_set_new(data, "auth_pass", json_string(protectedText));
    } else {
        // Never kept in the clear: without a wrap key it lives in memory until the next restart.
        NLOG_ERR(kTag, "mac=%s: no wrap key to protect the password; it is not stored", s->mac);
        json_object_del(data, "auth_pass");
    }
    return 1;
}

}  // namespace

int ShellyDevice_ProtectPassword(const char* deviceId, const char* password, char* out, size_t outSize)
{
    size_t n = password ? strlen(password) : 0;
    if (!out || n > ShellyDevice_MAX_CREDENTIAL) return -2;
    size_t need = sizeof kProtectedPrefix - 1 + (size_t)base64_length(int(kNonce + n + kTag16)) + 1;
    if (outSize < need) return -2;
    uint8_t key[32];
    if (PasswordKey(key) != 0) return -1;
    uint8_t blob[kNonce + ShellyDevice_MAX_CREDENTIAL + kTag16];
    s_read_ZEL_ChosenRandomFunc(blob, kNonce);
    const char* aad = deviceId ? deviceId : "";
    Gcm gcm;
    int r = mbedtls_gcm_setkey(&gcm.ctx, MBEDTLS_CIPHER_ID_AES, key, 256);
    explicit_bzero(key, sizeof key);
    if (r == 0)
        r = mbedtls_gcm_crypt_and_tag(&gcm.ctx, MBEDTLS_GCM_ENCRYPT, n, blob, kNonce, (const unsigned char*)aad,
                                      strlen(aad), (const unsigned char*)password, blob + kNonce, kTag16,
                                      blob + kNonce + n);
    if (r != 0) return -3;
    memcpy(out, kProtectedPrefix, sizeof kProtectedPrefix - 1);
    char* text = out + sizeof kProtectedPrefix - 1;
    return base64_encode_s(blob, int(kNonce + n + kTag16), text, int(outSize - (size_t)(text - out))) < 0 ? -2 : 0;
}

int ShellyDevice_RecoverPassword(const char* deviceId, const char* stored, char* out, size_t outSize)
{
    if (!stored || strncmp(stored, kProtectedPrefix, sizeof kProtectedPrefix - 1) != 0) return 1;
    const char* text = stored + sizeof kProtectedPrefix - 1;
    uint8_t blob[kNonce + ShellyDevice_MAX_CREDENTIAL + kTag16 + 3];
    size_t textLength = strlen(text);
    if (textLength > (size_t)base64_length(int(sizeof blob - 3))) return -2;
    int length = base64_decode_s(text, int(textLength), blob, int(sizeof blob));
    if (length < int(kNonce + kTag16)) return -2;
    size_t n = size_t(length) - kNonce - kTag16;
    if (n + 1 > outSize) return -2;
    uint8_t key[32];
    if (PasswordKey(key) != 0) return -1;
    const char* aad = deviceId ? deviceId : "";
    Gcm gcm;
    uint8_t clear[ShellyDevice_MAX_CREDENTIAL + 3];
    int r = mbedtls_gcm_setkey(&gcm.ctx, MBEDTLS_CIPHER_ID_AES, key, 256);
    explicit_bzero(key, sizeof key);
    if (r == 0)
        r = mbedtls_gcm_auth_decrypt(&gcm.ctx, n, blob, kNonce, (const unsigned char*)aad, strlen(aad),
                                     blob + kNonce + n, kTag16, blob + kNonce, clear);
    if (r != 0 || memchr(clear, 0, n)) {
        explicit_bzero(clear, sizeof clear);
        return -2;
    }
    memcpy(out, clear, n);
    out[n] = 0;
    explicit_bzero(clear, sizeof clear);
    return 0;
}

int Shelly_Register()
{
    VirtualModel* model = VirtualManager_GetModel(SHELLY_MODEL_NAME);
    if (!model) model = VirtualManager_RegisterModel(nullptr, VirtualModelType_device, SHELLY_MODEL_NAME, "Shelly Device");
    if (!model) {
        NLOG_ERR(kTag, "Shelly_Register: RegisterModel failed");
        return -1;
    }
    model->create = Shelly_Create;
    model->destroy = Shelly_Destroy;
    model->seal = Shelly_Seal;
    return 0;
}

void Shelly_Seal(void* context, const char* deviceId, json_t* data)
{
    (void)context;
    const char* given = jansson_readString(data, "auth_pass");
    if (!given[0] || strncmp(given, kProtectedPrefix, sizeof kProtectedPrefix - 1) == 0) return;
    char protectedText[ShellyDevice_MAX_PROTECTED];
    if (ShellyDevice_ProtectPassword(deviceId, given, protectedText, sizeof protectedText) == 0) {
        json_object_set_new(data, "auth_pass", json_string(protectedText));
    } else {
        NLOG_ERR(kTag, "device %s: no wrap key to protect the password; it is not stored", deviceId);
        json_object_del(data, "auth_pass");
    }
}

int Shelly_Create(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    (void)model;
    (void)context;
    auto* s = (ShellyDevice*)WAllocator_Calloc(sizeof(ShellyDevice));
    if (!s) return -1;
    s->device = device;
    CopyCut(s->mac, sizeof s->mac, jansson_readString(data, "mac"));
    for (char* c = s->mac; *c; c++) *c = (char)toupper((unsigned char)*c);
    json_t* gen = json_object_get(data, "gen");
    s->gen = json_is_integer(gen) ? (int32_t)json_integer_value(gen) : 1;
    CopyCut(s->address, sizeof s->address, jansson_readString(data, "ip"));
    bool dataChanged = false;
    const char* user = jansson_readString(data, "auth_user");
    if (user[0] && !HaveWrapKey()) {
        // The password could be kept neither in the file nor past a restart: the device would
        // only ever collect 401s.
        NLOG_ERR(kTag, "mac=%s: credentials need the unit's wrap key, which it lacks; device not created", s->mac);
        WAllocator_Free(s);
        return -2;
    }
    if (user[0]) {
        s->auth = 1;
        CopyCut(s->userName, sizeof s->userName, user);
        dataChanged = TakePassword(s, data) != 0;
    }

    ShellyIdentity id;
    memset(&id, 0, sizeof id);
    id.gen = s->gen;
    CopyCut(id.type, sizeof id.type, jansson_readString(data, "type"));
    CopyCut(id.app, sizeof id.app, jansson_readString(data, "app"));
    // A scan result's "model" holds a later generation's app: its own code is in "model_code".
    const char* code = jansson_readString(data, "model_code");
    CopyCut(id.model, sizeof id.model, code[0] ? code : jansson_readString(data, "model"));
    CopyCut(id.profile, sizeof id.profile, jansson_readString(data, "profile"));
    // Held, so that the legs' texts outlive a reload of the catalogue.
    s->entry = json_incref((json_t*)ShellyDescriptor_Match(&id));
    const char* image = jansson_readString(s->entry, "image");
    if (image[0] && data && strcmp(image, jansson_readString(data, "image")) != 0) {
        json_object_set_new(data, "image", json_string(image));
        dataChanged = true;
    }

    size_t i;
    json_t* point;
    json_array_foreach(json_object_get(s->entry, "points"), i, point) {
        const char* name = jansson_readString(point, "name");
        if (!name[0]) continue;
        const json_t* out = json_object_get(point, "out");
        const json_t* in = json_object_get(point, "in");
        if (json_is_object(out)) AddLeg(s, name, out, 1);
        if (json_is_object(in)) {
            char stateName[160];
            if (json_is_object(out)) snprintf(stateName, sizeof stateName, "%s_state", name);
            else CopyCut(stateName, sizeof stateName, name);
            AddLeg(s, stateName, in, 0);
        }
    }
    device->modelData = s;
    // The point model wrote the file from this data before asking us: the clear password must
    // not stay there. New data being committed is written by the point model after us.
    if (dataChanged && data && data == json_object_get(device->document, "data"))
        VirtualDevice_SaveFile(device, VirtualDirtyLevel_settings);
    return 0;
}

int Shelly_Destroy(void* context, const char* deviceId)
{
    (void)context;
    VirtualDevice* device = nullptr;
    ShellyDevice* s = StateOf(deviceId, &device);
    if (!device) return -1;
    if (s) {
        SimpleHTTPClient_CancelByUser(s);
        for (int32_t i = 0; i < s->legCount; i++) SimpleHTTPClient_CancelByUser(&s->legs[i]);
        json_decref(s->entry);
        explicit_bzero(s->password, sizeof s->password);
        WAllocator_Free(s);
    }
    device->modelData = nullptr;
    return 0;
}

void ShellyDevice_Work(ShellyDevice* s, Mdns_Browser* browser, uint64_t now)
{
    if (!s || !Resolve(s, browser, now)) return;
    bool waiting = s->auth && !s->confirmed;
    if (now >= s->nextVerify) {
        s->nextVerify = now + (waiting ? ShellyDevice_CONFIRM_RETRY_MS : ShellyDevice_VERIFY_MS);
        s->verifyStarted = now;
        if (Request(s, "/shelly", VerifyAnswer, s, false) != 0) Failed(s);
    }
    // Polls and commands of a device with credentials wait until its identity is confirmed; a
    // command point keeps its newest value meanwhile.
    if (waiting) return;
    for (int32_t i = 0; i < s->legCount && s->inFlight < ShellyDevice_MAX_IN_FLIGHT; i++) {
        ShellyLeg* l = &s->legs[i];
        if (!l->set) {
            if (l->busy || now < l->nextPoll || !l->pollPath[0]) continue;
            // Every leg of that path is answered by this one request.
            for (int32_t j = 0; j < s->legCount; j++)
                if (SamePoll(&s->legs[j], l)) s->legs[j].nextPoll = now + (uint64_t)s->legs[j].interval;
            if (Request(s, l->pollPath, PollAnswer, l, true) == 0) SetPollBusy(l, 1);
            else Failed(s);
            continue;
        }
        ComValue v;
        if (VirtualPoint_GetValue(l->point, &v) != 0) continue;
        if (v.type == ComValue_Type_STRING && !v.value.STRING[0]) continue;
        char path[ShellyDevice_MAX_SET_PATH];
        if (ShellyDescriptor_FormatURL(path, sizeof path, l->setTemplate, &v) != 0) {
            NLOG_WRN(kTag, "mac=%s: the value of %s names no method; nothing sent", s->mac, l->point->name);
            continue;
        }
        if (Request(s, path, CommandAnswer, l, true) != 0) Failed(s);
    }
}

int ShellyDevice_IsUnresolved(const ShellyDevice* s)
{
    if (!s) return 0;
    return !s->address[0] || s->failures > ShellyDevice_MAX_FAILURES ? 1 : 0;
}
