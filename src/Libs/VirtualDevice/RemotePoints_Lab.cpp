// The lab and test switches of the remote-point exchange: a lab device whose points can be
// connected to another controller's and driven, watchers, pings, forced resolutions, an answer
// that names a wrong source, and a fuzzer of malformed "rpoint" messages. Each acts only while
// its "rp-" command-line argument is given with a value; without them none of this exists.
#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/vUzu/vUzuSession.h"

namespace {

constexpr const char* kTag = "RemotePoints";
constexpr const char* kModel = "RPLAB";
constexpr uint64_t kCreateDelayMs = 2000;  // the model's files load 1000 ms after registration
constexpr uint64_t kDefaultPeriodMs = 5000;
constexpr uint64_t kPingPeriodMs = 5000;
constexpr uint64_t kFuzzPeriodMs = 100;
constexpr int kFuzzBurst = 30;
constexpr uint64_t kFuzzRequestTimeoutMs = 500;

// The switch's value when it was given with one, else null.
const char* Switch(const char* name)
{
    const char* v = Args_Read(name);
    return v && v[0] ? v : nullptr;
}

// "N" seconds as ms; 0 or not a number gives the default.
uint64_t Seconds(const char* text)
{
    char* end = nullptr;
    unsigned long n = strtoul(text, &end, 10);
    return end == text || n == 0 ? kDefaultPeriodMs : (uint64_t)n * 1000;
}

bool ControllerId(const char* text, ComValue* out)
{
    char wrapped[64];
    snprintf(wrapped, sizeof wrapped, "UUID(%s)", text);
    ComValue v;
    ComValue_Clear(&v);
    if (ComValue_Parse(wrapped, &v) <= 0 || v.type != ComValue_Type_UUID) return false;
    *out = v;
    return true;
}

VirtualDevice* LabDevice(RemotePoints* rp)
{
    VirtualDevice* device = nullptr;
    return VirtualManager_GetDeviceByID(rp->lab.deviceId.text, &device) == 0 ? device : nullptr;
}

std::string PeerDestination(const char* value, const char* point)
{
    uuid peer;
    RemotePoints_LabPeerID(value, &peer);
    return std::string(peer.text) + "." + point;
}

json_t* LabDocument(const uuid& id, const char* name)
{
    return json_pack(
        "{s:s, s:s, s:s, s:{s:[{s:s, s:i, s:i}, {s:s, s:i, s:i}, {s:s, s:i, s:i}, {s:s, s:i, s:i, s:s, s:s}]}}", "id",
        id.text, "name", name, "model", kModel, "data", "points",  //
        "name", "O", "direction", 1, "type", 7,                    //
        "name", "I", "direction", 0, "type", 7,                    //
        "name", "PO", "direction", 1, "type", 9,                   //
        "name", "P", "direction", 0, "type", 9, "pulse", "BOOL(True)", "default", "BOOL(False)");
}

void Connect(VirtualDevice* device)
{
    if (const char* peer = Switch("rp-connect")) {
        VirtualDevice_ConnectPoint(device, "O", PeerDestination(peer, "I").c_str());
        VirtualDevice_ConnectPoint(device, "PO", PeerDestination(peer, "P").c_str());
    }
    if (const char* peer = Switch("rp-connect-pull"))
        VirtualDevice_ConnectPoint(device, "I", PeerDestination(peer, "O").c_str());
}

void MakeLabDevice(RemotePoints* rp, const char* name, uint64_t now)
{
    RemotePointsLab& lab = rp->lab;
    if (lab.ready || lab.failed) return;
    if (!VirtualManager_GetModel(kModel)) {
        VirtualModel* model = VirtualManager_RegisterModel(rp, VirtualModelType_device, kModel, "RemotePoints lab device");
        if (!model) {
            lab.failed = 1;
            return;
        }
        model->create = RemotePoints_LabModelCreate;
        lab.createAt = now + kCreateDelayMs;
        return;
    }
    if (now < lab.createAt) return;
    char text[200];
    snprintf(text, sizeof text, "rp-lab-%s", name);
    uuid_GenerateHash(&lab.deviceId, text);
    if (!LabDevice(rp)) {
        json_t* document = LabDocument(lab.deviceId, name);
        int r = document ? VirtualManager_CreateDevice(kModel, document, nullptr) : -1;
        json_decref(document);
        if (r != 0) {
            NLOG_WRN(kTag, "RemotePoints: rp-dev: VirtualManager_CreateDevice failed (%d)", r);
            lab.failed = 1;
            return;
        }
    }
    lab.ready = 1;
    if (VirtualDevice* device = LabDevice(rp)) Connect(device);
}

void Drive(RemotePoints* rp, const char* period, uint64_t now)
{
    RemotePointsLab& lab = rp->lab;
    VirtualDevice* device = lab.ready ? LabDevice(rp) : nullptr;
    if (!device || (lab.driveTime && now < lab.driveTime)) return;
    lab.driveTime = now + Seconds(period);
    lab.driveCounter++;
    VirtualPoint* point = nullptr;
    ComValue v;
    ComValue_Clear(&v);
    char text[32];
    snprintf(text, sizeof text, "I32(%d)", (int32_t)lab.driveCounter);
    if (VirtualDevice_GetPoint(device, "O", &point) == 0 && ComValue_Parse(text, &v) > 0) VirtualPoint_SetValue(point, &v);
    const char* pulse = lab.driveCounter % 2 == 1 ? "BOOL(True)" : "BOOL(False)";
    if (VirtualDevice_GetPoint(device, "PO", &point) == 0 && ComValue_Parse(pulse, &v) > 0)
        VirtualPoint_SetValue(point, &v);
}

void PullDrop(RemotePoints* rp, const char* period, uint64_t now)
{
    RemotePointsLab& lab = rp->lab;
    const char* peer = Switch("rp-connect-pull");
    VirtualDevice* device = lab.ready ? LabDevice(rp) : nullptr;
    if (!device || !peer || lab.pullDropDone) return;
    if (lab.pullDropTime == 0) lab.pullDropTime = now + Seconds(period);
    if (now < lab.pullDropTime) return;
    VirtualDevice_DisconnectPoint(device, "I", PeerDestination(peer, "O").c_str());
    lab.pullDropDone = 1;
}

void Ping(RemotePoints* rp, const char* value, uint64_t now)
{
    RemotePointsLab& lab = rp->lab;
    if (lab.pingTime && now < lab.pingTime) return;
    lab.pingTime = now + kPingPeriodMs;
    ComValue dst;
    if (!ControllerId(value, &dst)) {
        NLOG_WRN(kTag, "RemotePoints: rp-ping argument \"%s\" is not a uuid", value);
        return;
    }
    json_t* body = json_pack("{s:i, s:s}", "v", 1, "cmd", "ping");
    ComMessage* message = nullptr;
    if (vUzuSession_CreateJSONMessage(rp->session, &dst, ComMessage_Type_Request, "rpoint", body, &message) == 0 &&
        vUzuSession_SendMessage(rp->session, message, RemotePoints_PING_TIMEOUT_MS, 1, RemotePoints_PingCallback, rp) != 0)
        vUzuSession_DestroyMessage(rp->session, message);
    json_decref(body);
}

}  // namespace

json_t* RemotePoints_LabFuzzBody(uint32_t kind)
{
    const char* bad = "deadbeef-0000-0000-0000-000000000000.O";
    switch (kind) {
    case 0: return json_pack("{s:i, s:s}", "v", 1, "cmd", "set");
    case 1: return json_pack("{s:i, s:s, s:i, s:s}", "v", 1, "cmd", "set", "dst", 42, "value", "I32(1)");
    case 2: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", "notauuid", "value", "I32(1)");
    case 3: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", "xyz.point", "value", "I32(1)");
    case 4: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", bad, "value", "I32(1)");
    case 5: return json_pack("{s:i, s:s, s:s, s:i}", "v", 1, "cmd", "set", "dst", bad, "value", 7);
    case 6: return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", bad, "value", "GARBAGE(x)");
    case 7: {
        std::string as(299, 'A');
        return json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", bad, "value", as.c_str());
    }
    case 8: return json_pack("{s:i, s:s}", "v", 1, "cmd", "get");
    case 9: return json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "get", "src", "junk");
    case 10: return json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "get", "src", bad);
    case 11: return json_pack("{s:i, s:s, s:s}", "v", 1, "cmd", "resolve", "id", "not-a-uuid");
    case 12: return json_pack("{s:i, s:s}", "v", 1, "cmd", "announce");
    case 13: return json_pack("{s:i, s:s, s:i}", "v", 1, "cmd", "announce", "hash", 12345);
    case 14: return json_pack("{s:i, s:s}", "v", 1, "cmd", "frobnicate");
    case 15: return json_pack("{s:i, s:s}", "v", 9999, "cmd", "announce");
    case 16: return json_pack("{s:i}", "v", 1);
    case 17: return json_pack("{s:i, s:i}", "v", 1, "cmd", 5);
    case 18: return json_pack("[s, s]", "cmd", "set");
    default:
        return json_pack("{s:i, s:s, s:s, s:[s, s, s]}", "v", 1, "cmd", "resolved", "hash", "deadbeef", "ids", "a", "b",
                         "c");
    }
}

namespace {

void Fuzz(RemotePoints* rp, const char* value, uint64_t now)
{
    RemotePointsLab& lab = rp->lab;
    if (lab.fuzzTime && now < lab.fuzzTime) return;
    lab.fuzzTime = now + kFuzzPeriodMs;
    ComValue dst;
    if (!ControllerId(value, &dst)) return;
    for (int i = 0; i < kFuzzBurst; i++) {
        uint32_t kind = lab.fuzzCounter++ % 20;
        bool request = kind >= 8 && kind <= 11;
        json_t* body = RemotePoints_LabFuzzBody(kind);
        ComMessage* message = nullptr;
        if (body && vUzuSession_CreateJSONMessage(rp->session, &dst, request ? ComMessage_Type_Request : ComMessage_Type_UnAck,
                                                  "rpoint", body, &message) == 0 &&
            vUzuSession_SendMessage(rp->session, message, request ? kFuzzRequestTimeoutMs : 0, 1, nullptr, nullptr) != 0)
            vUzuSession_DestroyMessage(rp->session, message);
        json_decref(body);
    }
}

}  // namespace

int RemotePoints_LabEvilEcho() { return Switch("rp-evil-echo") != nullptr; }

void RemotePoints_LabPeerID(const char* value, uuid* out)
{
    if (uuid_Validate(value) && uuid_Parse(out, value) == 0) return;
    char text[200];
    snprintf(text, sizeof text, "rp-lab-%s", value ? value : "");
    uuid_GenerateHash(out, text);
}

int RemotePoints_LabModelCreate(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    (void)model;
    (void)context;
    size_t i;
    json_t* description;
    json_array_foreach(json_object_get(data, "points"), i, description) {
        if (VirtualDevice_CreatePoint(device, json_deep_copy(description), nullptr) != 0)
            NLOG_WRN(kTag, "RemotePoints: rp-dev: point %d failed", (int)i);
    }
    return 0;
}

int RemotePoints_PingCallback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now)
{
    (void)user;
    (void)message;
    (void)now;
    if (event == ComMessage_Event_TIMEOUT) {
        NLOG_WRN(kTag, "RemotePoints: rpoint ping timed out");
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE) return 0;
    json_t* whole = answer && answer->content == ComMessage_Content_JSON ? ComMessage_ReadJSON(answer) : nullptr;
    if (!whole) {
        NLOG_WRN(kTag, "RemotePoints: rpoint response was not JSON");
        return 0;
    }
    const json_t* data = json_object_get(whole, "data");
    const char* cmd = json_string_value(json_object_get(data, "cmd"));
    if (!cmd || strcmp(cmd, "pong") != 0)
        NLOG_WRN(kTag, "RemotePoints: rpoint response without pong (cmd \"%s\")", cmd ? cmd : "");
    else
        NLOG_INF(kTag, "RemotePoints: pong from %s", json_string_value(json_object_get(data, "id")));
    json_decref(whole);
    return 0;
}

void RemotePoints_LabEveryPass(RemotePoints* rp, uint64_t now)
{
    RemotePointsLab& lab = rp->lab;
    if (!lab.watchRead) {
        lab.watchRead = 1;
        lab.watch = Switch("rp-watch") != nullptr;
        lab.fuzz = Switch("rp-fuzz");
    }
    if (lab.watch && lab.ready) {
        if (VirtualDevice* device = LabDevice(rp)) {
            VirtualPoint* point = nullptr;
            if (VirtualDevice_GetPoint(device, "I", &point) == 0) VirtualPoint_GetValue(point, nullptr);
            if (VirtualDevice_GetPoint(device, "P", &point) == 0) VirtualPoint_GetValue(point, nullptr);
        }
    }
    if (lab.fuzz) Fuzz(rp, lab.fuzz, now);
}

void RemotePoints_LabEverySecond(RemotePoints* rp, uint64_t now)
{
    if (const char* target = Switch("rp-ping")) Ping(rp, target, now);
    if (const char* id = Switch("rp-resolve")) {
        ComValue peer;
        RemotePoints_Resolve(id, &peer);
    }
    if (const char* name = Switch("rp-dev")) MakeLabDevice(rp, name, now);
    if (const char* period = Switch("rp-drive")) Drive(rp, period, now);
    if (const char* period = Switch("rp-pull-drop")) PullDrop(rp, period, now);
}
