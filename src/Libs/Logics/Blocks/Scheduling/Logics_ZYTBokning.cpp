#include "Libs/Logics/Blocks/Scheduling/Logics_ZYTBokning.h"

#include <jansson.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/Scheduler.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

static const char* kTag = "ZYTBokning";
static const char* kNoBooking = "Ingen bokning";

// The HTTP client calls back once per request, possibly after the block is gone: the callback
// goes to this record, which the block lets go of (owner null) when it is disposed first.
struct Logics_ZYTBokning_Ticket {
    Logics_ZYTBokning* owner;
};

static const Logics_Port kOutputs[] = {
    LOGICS_PORT(Logics_ZYTBokning, BOOL, "HasBooking", hasBooking),
    LOGICS_PORT(Logics_ZYTBokning, BOOL, "Active", active),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "TimeToStart", timeToStart),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "TimeToEnd", timeToEnd),
    LOGICS_PORT(Logics_ZYTBokning, STRING, "NextTitle", nextTitle),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "NextSetpoint", nextSetpoint),
    LOGICS_PORT(Logics_ZYTBokning, STRING, "InfoText", infoText),
};
static const Logics_Port kInputs[] = {
    LOGICS_PORT(Logics_ZYTBokning, DEC, "SetpHigh", setpHigh),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "SetpLow", setpLow),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "SetpClean", setpClean),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "Setpoint1", setpoint[0]),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "Setpoint2", setpoint[1]),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "Setpoint3", setpoint[2]),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "Setpoint4", setpoint[3]),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "Setpoint5", setpoint[4]),
    LOGICS_PORT(Logics_ZYTBokning, DEC, "SetpMax", setpMax),
};
LOGICS_PORT_SLOTS(ZYTBokning, kOutputs, kInputs)

static bool Log(Logics_ZYTBokning* b)
{
    return NLog_Throttle_Allow(&b->logThrottle, SystemMonotonicMS(nullptr), Logics_ZYTBokning_LOG_PERIOD_MS, nullptr);
}

static void SetText(wString* s, const char* text)
{
    if (!s->text || strcmp(s->text, text) != 0) wString_Set(s, text);
}

static void Dispose(Logics_ZYTBokning* b)
{
    if (b->ticket) b->ticket->owner = nullptr;
    for (wString* s : {&b->nextTitle, &b->infoText, &b->address, &b->url, &b->uuid, &b->title}) wString_Dispose(s);
    delete b;
}

int Logics_ZYTBokning_Initialize(LogicBlock* block, void** instance)
{
    Logics_ZYTBokning* b = Logics_NewInstance<Logics_ZYTBokning>(block);
    if (!b) return -1;
    const char* address = "";
    const char* url = "";
    const char* uuid = "";
    LogicBlock_GetConstant_STRING(block, "Address", &address);
    LogicBlock_GetConstant_STRING(block, "URL", &url);
    LogicBlock_GetConstant_STRING(block, "UUID", &uuid);
    b->port = 80;
    LogicBlock_GetConstant_ENUM(block, "Port", &b->port);
    b->updateInterval = 300;
    LogicBlock_GetConstant_WLDEC(block, "UpdateInterval", &b->updateInterval);
    if (!(b->updateInterval >= 0) || !std::isfinite(b->updateInterval)) b->updateInterval = 300;
    b->updateInterval = std::floor(b->updateInterval);
    bool ok = true;
    for (wString* s : {&b->nextTitle, &b->infoText, &b->address, &b->url, &b->uuid, &b->title})
        ok = wString_Initialize(s, 32) == 0 && ok;
    ok = ok && wString_Set(&b->address, address) == 0 && wString_Set(&b->url, url) == 0 &&
         wString_Set(&b->uuid, uuid) == 0;
    if (!ok) {
        Dispose(b);
        return -1;
    }
    b->timeToStart = b->timeToEnd = Logics_ZYTBokning_NO_TIME;
    b->start = b->end = Logics_ZYTBokning_NONE;
    b->nextRequest = (double)(SystemMonotonicMS(nullptr) / 1000 + Logics_ZYTBokning_FIRST_REQUEST_S);
    LOGICS_SET_SLOTS(block, ZYTBokning);
    if (instance) *instance = b;
    return 0;
}

void Logics_ZYTBokning_Dispose(void* instance)
{
    if (instance) Dispose((Logics_ZYTBokning*)instance);
}

double Logics_ZYTBokning_Setpoint(const Logics_ZYTBokning* b, int32_t heat)
{
    double high = *b->setpHigh;
    const double* named = nullptr;
    if (heat >= -8 && heat <= -4) named = b->setpoint[-heat - 4];
    else if (heat == -3) named = b->setpClean;
    else if (heat == -1) named = b->setpLow;
    else if (heat > 0) {
        // The level is the server's number: it never raises the setpoint above the block's limit.
        float limit = (float)(b->setpMax ? *b->setpMax : high);
        float v = (float)heat;
        return v > limit ? limit : v;
    }
    return named ? *named : high;
}

static void Duration(wString* text, const char* prefix, uint32_t seconds)
{
    wString_Set(text, prefix);
    time_PrintFromSeconds(text, seconds);
}

static void ShowNoBooking(Logics_ZYTBokning* b)
{
    b->hasBooking = 0;
    b->active = 0;
    b->timeToStart = b->timeToEnd = Logics_ZYTBokning_NO_TIME;
    SetText(&b->nextTitle, kNoBooking);
}

static void ShowBooking(Logics_ZYTBokning* b, uint32_t now)
{
    if (b->start == Logics_ZYTBokning_NONE || b->end == Logics_ZYTBokning_NONE) {
        ShowNoBooking(b);
    } else if (b->start >= now) {
        b->hasBooking = 1;
        b->active = 0;
        b->timeToStart = (double)(uint32_t)(b->start - now);
        b->timeToEnd = (double)(uint32_t)(b->end - now);
        SetText(&b->nextTitle, b->title.text ? b->title.text : "");
        Duration(&b->infoText, "Bokad om: ", b->start - now);
        if (b->setpHigh) b->nextSetpoint = Logics_ZYTBokning_Setpoint(b, b->heat);
    } else if (now <= b->end) {
        b->hasBooking = 1;
        b->active = 1;
        b->timeToStart = 0;
        b->timeToEnd = (double)(uint32_t)(b->end - now);
        SetText(&b->nextTitle, b->title.text ? b->title.text : "");
        Duration(&b->infoText, "Avslutas om ", b->end - now);
    } else {
        ShowNoBooking(b);
        if (b->setpHigh) b->nextSetpoint = *b->setpHigh;
        SetText(&b->infoText, "");
    }
}

static void OnReply(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* client)
{
    Logics_ZYTBokning_Ticket* t = (Logics_ZYTBokning_Ticket*)user;
    Logics_ZYTBokning* b = t->owner;
    if (event != SimpleHTTPClient_Event_Done && event != SimpleHTTPClient_Event_Error) return;
    WAllocator_Free(t);
    if (!b) return;
    b->ticket = nullptr;
    Logics_ZYTBokning_PostStatus(b, event, client);
}

// The request body, built as JSON so that no constant can change its shape. 0 sent; -1 no
// memory; -2 the client refused.
static int Post(Logics_ZYTBokning* b)
{
    json_t* body = json_pack("{s:s, s:s}", "method", "getNext", "uuid", b->uuid.text);
    char first[512];
    char* text = first;
    size_t length = body ? json_dumpb(body, first, sizeof first, JSON_COMPACT | JSON_PRESERVE_ORDER) : 0;
    if (length > sizeof first && length < 0x7FFFFFFF) {
        text = (char*)WAllocator_Alloc((int32_t)length);
        if (text && json_dumpb(body, text, length, JSON_COMPACT | JSON_PRESERVE_ORDER) != length) {
            WAllocator_Free(text);
            text = nullptr;
        }
    }
    json_decref(body);
    Logics_ZYTBokning_Ticket* t = (Logics_ZYTBokning_Ticket*)WAllocator_Alloc(sizeof *t);
    if (length == 0 || !text || !t) {
        if (text != first) WAllocator_Free(text);
        WAllocator_Free(t);
        if (Log(b))
            NLOG_WRN(kTag, "Warning! Out of memory. Could not allocate data for POST-string for Logics_ZYTBokning_Work!");
        return -1;
    }
    t->owner = b;
    SimpleHTTPClient_Config* c = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
    int r = -1;
    if (c) {
        const char* path = b->url.text ? b->url.text : "";
        snprintf(c->url, sizeof c->url, "http://%s:%u%s%s", b->address.text ? b->address.text : "", b->port,
                 path[0] == '/' ? "" : "/", path);
        c->user = t;
        c->callback = OnReply;
        c->timeout = Logics_ZYTBokning_TIMEOUT_MS;
        r = SimpleHTTPClient_POST(c, text, (int)length);
        WAllocator_Free(c);
    }
    if (text != first) WAllocator_Free(text);
    if (r != 0) {
        WAllocator_Free(t);
        return -2;
    }
    b->ticket = t;
    return 0;
}

void Logics_ZYTBokning_Work(void* instance, double now, int)
{
    Logics_ZYTBokning* b = (Logics_ZYTBokning*)instance;
    ShowBooking(b, SystemTime());
    // Requests follow the monotonic clock: a step of the wall clock neither stops nor floods them.
    double mono = std::floor(now);
    if (mono < b->nextRequest) return;
    if (b->inFlight) {
        b->nextRequest = mono + double(Logics_ZYTBokning_RETRY_S);
        return;
    }
    b->nextRequest = mono + b->updateInterval;
    if (!b->uuid.text || !b->uuid.text[0]) {
        if (Log(b)) NLOG_WRN(kTag, "Warning! No Schedule-UUID set for Logics_ZYTBokning!");
        return;
    }
    int r = Post(b);
    if (r == 0) {
        b->inFlight = 1;
    } else if (r == -2) {
        b->inFlight = 0;
        b->nextRequest = mono + double(Logics_ZYTBokning_RETRY_S);
    }
}

static int32_t ReadHeat(const json_t* reply)
{
    const json_t* v = json_object_get(reply, "heat");
    if (json_is_integer(v)) {
        json_int_t h = json_integer_value(v);
        return h > INT32_MAX ? INT32_MAX : (h < INT32_MIN ? INT32_MIN : (int32_t)h);
    }
    if (!json_is_real(v) || std::isnan(json_real_value(v))) return 0;
    double h = json_real_value(v);
    return h >= 2147483647.0 ? INT32_MAX : (h <= -2147483648.0 ? INT32_MIN : (int32_t)h);
}

static void ReadReply(Logics_ZYTBokning* b, const json_t* reply)
{
    const json_t* code = json_object_get(reply, "success");
    if (!json_is_integer(code)) return;
    json_int_t success = json_integer_value(code);
    if (success == 1) {
        b->start = b->end = Logics_ZYTBokning_NONE;
        SetText(&b->title, kNoBooking);
        return;
    }
    if (success != 0) {
        if (Log(b))
            NLOG_ERR(kTag, "Logics_ZYTBokning: Failed to fetch data. Server responded with error: %i",
                     success > INT32_MAX || success < INT32_MIN ? -1 : (int)success);
        return;
    }
    uint32_t start = 0, end = 0;
    bool times = LogicBlock_ReadU32(reply, "start", &start) == 0 && LogicBlock_ReadU32(reply, "end", &end) == 0;
    if (times && end < start) {
        // A booking that ends before it starts would count down from a wrapped time.
        if (Log(b)) NLOG_ERR(kTag, "Logics_ZYTBokning: booking ends before it starts (%u, %u)", start, end);
        return;
    }
    const char* title = json_string_value(json_object_get(reply, "title"));
    if (title) SetText(&b->title, title);
    if (times) {
        b->start = start;
        b->end = end;
        if (!b->title.text || !b->title.text[0]) wString_Set(&b->title, "Extern bokning");
    }
    b->heat = ReadHeat(reply);
}

void Logics_ZYTBokning_PostStatus(void* instance, int event, SimpleHTTPClient* client)
{
    Logics_ZYTBokning* b = (Logics_ZYTBokning*)instance;
    if (!b || (event != SimpleHTTPClient_Event_Done && event != SimpleHTTPClient_Event_Error)) return;
    b->inFlight = 0;
    if (event != SimpleHTTPClient_Event_Done) return;
    uint32_t length = 0;
    const char* body = client ? SimpleHTTPClient_GetBody(client, &length) : nullptr;
    json_error_t error{};
    snprintf(error.text, sizeof error.text, "no body");
    json_t* reply = body ? json_loadb(body, length, JSON_REJECT_DUPLICATES, &error) : nullptr;
    if (!json_is_object(reply)) {
        if (reply) snprintf(error.text, sizeof error.text, "not an object");
        if (Log(b)) NLOG_ERR(kTag, "JSON error: %s", error.text);
    } else {
        ReadReply(b, reply);
    }
    json_decref(reply);
}
