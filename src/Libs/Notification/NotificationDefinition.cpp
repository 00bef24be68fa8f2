// Libs/Notification/NotificationDefinition.cpp
#include "Libs/Notification/NotificationDefinition.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/Notification/NotificationReport.h"
#include "Libs/Report/ReportDefinition.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

static const char* const TAG = "NotificationDefinition";
static const char* const kFolder = "notifications";

namespace {

// A report output holds at most 1000 periods; anything far larger is not one.
constexpr int kMaxOutputBytes = 4 << 20;

void Empty(NotificationDefinition* d)
{
    WAllocator_Free(d->name);
    WAllocator_Free(d->report);
    WAllocator_Free(d->title);
    WAllocator_Free(d->message);
    WAllocator_Free(d->recipients);
    WAllocator_Free(d->deliveryTitle);
    WAllocator_Free(d->deliveryBody);
    memset(d, 0, sizeof(*d));
}

char* CopyOr(const json_t* doc, const char* key, const char* fallback)
{
    const char* text = json_string_value(json_object_get(doc, key));
    return strdup_(text ? text : fallback);
}

int ReadRecipients(NotificationDefinition* d, const json_t* list)
{
    size_t n = json_array_size(list);
    if (n == 0) return 0;
    if (n > 65536) return -1;  // no file of users is that long; refused rather than allocated
    d->recipients = (uuid*)WAllocator_Calloc(int32_t(n * sizeof(uuid)));
    if (!d->recipients) return -1;
    size_t i;
    const json_t* entry;
    json_array_foreach(list, i, entry)
    {
        const char* text = json_string_value(entry);
        if (text && *text && uuid_Validate(text) && uuid_Parse(&d->recipients[d->recipientCount], text) == 0)
            d->recipientCount++;
    }
    return 0;
}

void PointName(const NotificationDefinition* d, const char* kind, char* buf, int size)
{
    if (!buf || size <= 0) return;
    buf[0] = 0;
    if (!d) return;
    const char* label = d->name && *d->name ? d->name : d->id.text;
    snprintf(buf, size_t(size < NotificationDefinition_POINT_NAME_SIZE ? size : NotificationDefinition_POINT_NAME_SIZE),
             "notifications/%s/%s", label, kind);
}

// Every token in text replaced by with, cut to the size of out.
void Replace(const char* text, const char* token, const char* with, char* out, size_t size)
{
    size_t used = 0, tokenLength = strlen(token), withLength = strlen(with);
    auto put = [&](const char* bytes, size_t n) {
        size_t room = size - 1 - used;
        if (n > room) n = room;
        memcpy(out + used, bytes, n);
        used += n;
    };
    for (const char* p = text; *p;) {
        if (strncmp(p, token, tokenLength) == 0) {
            put(with, withLength);
            p += tokenLength;
        } else {
            put(p, 1);
            p++;
        }
    }
    out[used] = 0;
}

void Substitute(const char* text, const char* report, const char* generated, char out[NotificationDefinition_TEXT_SIZE])
{
    char first[NotificationDefinition_TEXT_SIZE];
    Replace(text ? text : "", "{report}", report, first, sizeof first);
    Replace(first, "{generated}", generated, out, NotificationDefinition_TEXT_SIZE);
}

// The latest output file of the named report, parsed; null (logged) when there is none. The
// id must be a uuid before it names a folder: a definition file can say anything.
json_t* LoadReportOutput(const NotificationDefinition* d)
{
    uuid id;
    int rc = -1;
    char path[320];
    if (uuid_Validate(d->report) && uuid_Parse(&id, d->report) == 0)
        rc = ReportDefinition_LatestOutputPathForId(id.text, path, int32_t(sizeof path));
    json_t* output = nullptr;
    if (rc == 0) {
        int size = 0;
        uint8_t* bytes = File_ReadAllToHeap(path, kMaxOutputBytes, &size);
        json_error_t error;
        output = bytes ? json_loadb((const char*)bytes, size_t(size), 0, &error) : nullptr;
        WAllocator_Free(bytes);
        if (!json_is_object(output)) {
            json_decref(output);
            output = nullptr;
            rc = -5;
        }
    }
    if (!output)
        NLOG_WRN(TAG, "NotificationDefinition '%s': no generated output for report '%s' (rc=%d)", d->id.text, d->report,
                 rc);
    return output;
}

void SetBool(ComValue* v, uint8_t on)
{
    ComValue_Clear(v);
    v->type = ComValue_Type_BOOL;
    v->size = 1;
    v->value.BOOL = on;
}

}  // namespace

int NotificationDefinition_Initialize(NotificationDefinition* d, json_t* doc)
{
    if (!d || !doc) return -1;
    memset(d, 0, sizeof(*d));
    const char* id = json_string_value(json_object_get(doc, "id"));
    if (!id) {
        NLOG_ERR(TAG, "NotificationDefinition: Missing 'id' field");
        return -2;
    }
    if (!uuid_Validate(id) || uuid_Parse(&d->id, id) != 0) {
        NLOG_ERR(TAG, "NotificationDefinition: Invalid id '%s'", id);
        return -3;
    }
    d->intervalType = CalendarIntervalType_monthly;
    if (const json_t* interval = json_object_get(doc, "interval")) {
        int rc = CalendarInterval_Parse(interval, &d->intervalType, &d->periodMs);
        if (rc == -5 || (rc == 0 && d->intervalType == CalendarIntervalType_fixed && d->periodMs == 0)) {
            memset(d, 0, sizeof(*d));
            return -5;
        }
        if (rc != 0) {
            NLOG_ERR(TAG, "NotificationDefinition '%s': Failed to parse interval", d->id.text);
            memset(d, 0, sizeof(*d));
            return -4;
        }
    }
    const json_t* offset = json_object_get(doc, "scheduleOffsetMs");
    if (json_is_integer(offset) && json_integer_value(offset) > 0) d->scheduleOffsetMs = uint64_t(json_integer_value(offset));
    d->enabled = json_is_false(json_object_get(doc, "enabled")) ? 0 : 1;
    d->name = CopyOr(doc, "name", "(unnamed)");
    d->title = CopyOr(doc, "title", "Notification");
    d->message = CopyOr(doc, "message", "");
    const char* report = json_string_value(json_object_get(doc, "report"));
    if (report) d->report = strdup_(report);
    if (!d->name || !d->title || !d->message || (report && !d->report) ||
        ReadRecipients(d, json_object_get(doc, "recipients")) != 0) {
        Empty(d);
        return -6;
    }
    d->document = doc;
    return 0;
}

int NotificationDefinition_InitializePtr(json_t* document, NotificationDefinition** out)
{
    if (!out) return -1;
    *out = nullptr;
    NotificationDefinition* d = (NotificationDefinition*)WAllocator_Calloc(int32_t(sizeof(NotificationDefinition)));
    if (!d) return -6;
    int rc = NotificationDefinition_Initialize(d, document);
    if (rc != 0) {
        WAllocator_Free(d);
        return rc;
    }
    *out = d;
    return 0;
}

void NotificationDefinition_Dispose(NotificationDefinition* d)
{
    if (!d) return;
    json_decref(d->document);
    Empty(d);
}

void NotificationDefinition_DisposePtr(NotificationDefinition** d)
{
    if (!d || !*d) return;
    NotificationDefinition_Dispose(*d);
    WAllocator_Free(*d);
    *d = nullptr;
}

int NotificationDefinition_Save(NotificationDefinition* d)
{
    if (!d || !d->document) return -1;
    char path[80];
    snprintf(path, sizeof path, "%s/%s.json", kFolder, d->id.text);
    Folder_Create(kFolder);
    if (jansson_dump_file_durable(d->document, path, JSON_INDENT(2), File_MODE_PUBLIC) != 0) {
        NLOG_ERR(TAG, "NotificationDefinition_Save: Failed to write %s", path);
        return -3;
    }
    return 0;
}

void NotificationDefinition_TriggerPointName(const NotificationDefinition* d, char* buf, int size)
{
    PointName(d, "trigger", buf, size);
}
void NotificationDefinition_LastSentPointName(const NotificationDefinition* d, char* buf, int size)
{
    PointName(d, "lastSent", buf, size);
}
void NotificationDefinition_LastStatusPointName(const NotificationDefinition* d, char* buf, int size)
{
    PointName(d, "lastStatus", buf, size);
}

static void PublishStatus(NotificationDefinition* d)
{
    if (!d) return;
    ComValue v;
    if (d->lastSentPoint && d->lastSent != 0) {
        ComValue_Clear(&v);
        v.type = ComValue_Type_UI64;
        v.size = 8;
        v.value.UI64 = d->lastSent;
        VirtualPoint_SetValue(d->lastSentPoint, &v);
    }
    if (d->lastStatusPoint) {
        ComValue_Clear(&v);
        v.type = ComValue_Type_I32;
        v.size = 4;
        v.value.I32 = d->lastStatus;
        VirtualPoint_SetValue(d->lastStatusPoint, &v);
    }
}

static void Finish(NotificationDefinition* d, uint64_t started, int32_t status)
{
    d->lastSent = started;
    d->lastStatus = status;
    PublishStatus(d);
}

// Sends to the waiting recipients while the auth client has room. The status once every one
// was tried; sent (0) while some wait.
static int Deliver(NotificationDefinition* d)
{
    while (d->deliveryNext < d->recipientCount) {
        if (Auth_Client_NotificationSlots(g_AuthClient) <= 0) return NotificationStatus_sent;
        const uuid* to = &d->recipients[d->deliveryNext];
        int rc = Auth_Client_SendNotificationEx(g_AuthClient, to->bytes, d->deliveryTitle, d->deliveryBody, nullptr, 0);
        // No message to be had while ours are out: one comes free when the first of them ends.
        if (rc == -3 && g_AuthClient && g_AuthClient->notificationsInFlight > 0) return NotificationStatus_sent;
        if (rc != 0) {
            NLOG_ERR(TAG, "NotificationDefinition '%s': send to '%s' failed (%i)", d->id.text, to->text, rc);
            d->deliveryStatus = NotificationStatus_someFailed;
        }
        d->deliveryNext++;
        // Without the cloud network or its session every later send fails alike: one line
        // for all of them rather than one per recipient.
        if ((rc == -1 || rc == -2) && d->deliveryNext < d->recipientCount) {
            NLOG_ERR(TAG, "NotificationDefinition '%s': send to %i more recipients failed (%i)", d->id.text,
                     int(d->recipientCount - d->deliveryNext), rc);
            d->deliveryNext = d->recipientCount;
        }
    }
    int32_t status = d->deliveryStatus;
    WAllocator_Free(d->deliveryTitle);
    WAllocator_Free(d->deliveryBody);
    d->deliveryTitle = d->deliveryBody = nullptr;
    Finish(d, d->deliveryStarted, status);
    if (d->sendAgain) {
        d->sendAgain = 0;
        return NotificationDefinition_Send(d);
    }
    return status;
}

int NotificationDefinition_Send(NotificationDefinition* d)
{
    if (!d) return NotificationStatus_noAuthClient;
    if (d->deliveryBody) {
        d->sendAgain = 1;
        return NotificationStatus_sent;
    }
    char reportName[NotificationDefinition_REPORT_NAME_SIZE] = "";
    char generated[NotificationDefinition_GENERATED_SIZE] = "";
    json_t* output = d->report ? LoadReportOutput(d) : nullptr;
    if (output) {
        const char* name = json_string_value(json_object_get(output, "name"));
        snprintf(reportName, sizeof reportName, "%s", name ? name : "");
        const json_t* g = json_object_get(output, "generated");
        if (json_is_string(g)) snprintf(generated, sizeof generated, "%s", json_string_value(g));
        else if (json_is_integer(g)) snprintf(generated, sizeof generated, "%" JSON_INTEGER_FORMAT, json_integer_value(g));
    }
    char title[NotificationDefinition_TEXT_SIZE], message[NotificationDefinition_TEXT_SIZE];
    Substitute(d->title, reportName, generated, title);
    Substitute(d->message, reportName, generated, message);

    // The message and what was put into it are text, never markup: a report name or a free
    // text from the cloud could otherwise restyle or fake the mail.
    wString body{};
    int built = wString_Initialize(&body, 1024);
    if (built == 0 && message[0]) {
        built |= wString_Put(&body, "<p style=\"font-family:Arial,Helvetica,sans-serif\">");
        built |= NotificationReport_AppendEscaped(&body, message);
        built |= wString_Put(&body, "</p>");
    }
    if (built == 0 && output) built = NotificationReport_RenderHtmlTable(output, &body);
    json_decref(output);

    uint64_t now = SystemTimeMS(nullptr);
    int32_t status = NotificationStatus_sent;
    if (!g_AuthClient) {
        NLOG_WRN(TAG, "NotificationDefinition '%s': no Auth client — cannot send", d->id.text);
        status = NotificationStatus_noAuthClient;
    } else if (d->recipientCount == 0) {
        NLOG_WRN(TAG, "NotificationDefinition '%s': no recipients — nothing to send", d->id.text);
        status = NotificationStatus_noRecipients;
    } else {
        // A body cut short by a failed allocation would arrive as a broken mail.
        d->deliveryTitle = built == 0 ? strdup_(title) : nullptr;
        d->deliveryBody = built == 0 ? strdup_(body.text ? body.text : "") : nullptr;
        if (!d->deliveryTitle || !d->deliveryBody) {
            WAllocator_Free(d->deliveryTitle);
            WAllocator_Free(d->deliveryBody);
            d->deliveryTitle = d->deliveryBody = nullptr;
            NLOG_ERR(TAG, "NotificationDefinition '%s': send to %i recipients failed (%i)", d->id.text,
                     int(d->recipientCount), -3);
            status = NotificationStatus_someFailed;
        }
    }
    wString_Dispose(&body);
    if (!d->deliveryBody) {
        Finish(d, now, status);
        return status;
    }
    d->deliveryNext = 0;
    d->deliveryStatus = NotificationStatus_sent;
    d->deliveryStarted = now;
    return Deliver(d);
}

void NotificationDefinition_Work(NotificationDefinition* d)
{
    if (d && d->deliveryBody) Deliver(d);
    if (!d || !d->enabled || !g_SystemTimeMS_IsSet) return;
    uint64_t now = SystemTimeMS(nullptr);
    if (!d->scheduled) {
        uint64_t aligned = CalendarInterval_AlignStart(d->intervalType, d->periodMs, now);
        d->nextDue = aligned + d->scheduleOffsetMs;
        if (now >= d->nextDue) d->nextDue = CalendarInterval_NextBoundary(d->intervalType, d->periodMs, aligned) + d->scheduleOffsetMs;
        d->scheduled = 1;
        return;
    }
    if (VirtualPoint* p = d->triggerPoint) {
        uint8_t value = ComValue_ToBool(&p->pending);
        if (value && (!d->triggerPrimed || !d->triggerPrevious) &&
            (d->lastTrigger == 0 || d->lastTrigger > now || now - d->lastTrigger >= NotificationDefinition_TRIGGER_HOLD_MS)) {
            d->lastTrigger = now;
            SetBool(&p->pending, 0);
            // The device file keeps an input's pending value: unless the consumed write is
            // replaced there at once, the next start would find the trigger set and send again.
            VirtualPoint_RaiseDirty(p, VirtualDirtyLevel_written);
            NotificationDefinition_Send(d);
        }
        d->triggerPrevious = value;
        d->triggerPrimed = 1;
    }
    if (now >= d->nextDue) {
        NotificationDefinition_Send(d);
        uint64_t start = d->nextDue < d->scheduleOffsetMs ? d->nextDue : d->nextDue - d->scheduleOffsetMs;
        d->nextDue = CalendarInterval_NextBoundary(d->intervalType, d->periodMs, start) + d->scheduleOffsetMs;
    }
}

json_t* NotificationDefinition_ToSummaryJSON(const NotificationDefinition* d)
{
    if (!d) return nullptr;
    json_t* interval = d->intervalType == CalendarIntervalType_fixed ? json_integer(json_int_t(d->periodMs))
                                                                    : json_string(CalendarInterval_TypeName(d->intervalType));
    return json_pack("{s:s, s:s, s:b, s:o, s:i, s:I, s:i}", "id", d->id.text, "name", d->name, "enabled", d->enabled,
                     "interval", interval, "recipients", int(d->recipientCount), "lastSent", json_int_t(d->lastSent),
                     "lastStatus", int(d->lastStatus));
}

json_t* NotificationDefinition_ToDetailsJSON(const NotificationDefinition* d)
{
    if (!d) return nullptr;
    return json_pack("{s:O, s:I, s:i}", "definition", d->document ? d->document : json_null(), "lastSent",
                     json_int_t(d->lastSent), "lastStatus", int(d->lastStatus));
}
