#include "Libs/VirtualDevice/VirtualPoint.h"

#include <cstdio>
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/StringHelper.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

static const char* kTag = "VirtualPoint";

// A step of the point may be due at once: it and its device are visited at the next turn.
static void Wake(VirtualPoint* point)
{
    point->wakeAt = 0;
    if (point->device) point->device->wakeAt = 0;
}

// Levels only rise until the device file is written, so a settings or connection change that
// is due at once is never pushed back behind a later plain value change.
static void RaiseDirty(VirtualPoint* point, int32_t level)
{
    if (point->dirtyLevel >= level) return;
    point->dirtyLevel = level;
    // The device's save policy reads the new level at its next turn.
    if (point->device) point->device->wakeAt = 0;
}

void VirtualPoint_RaiseDirty(VirtualPoint* point, int32_t level)
{
    if (point) RaiseDirty(point, level);
}

static int IsPulsePoint(const VirtualPoint* point)
{
    return point->pulse.type != ComValue_Type_NONE;
}

// What a pulse falls back to: the default, or without one a zero of the point's own type, so
// the point never loses its type.
static void PulseRestValue(const VirtualPoint* point, ComValue* out)
{
    if (point->defaultValue.type != ComValue_Type_NONE) {
        *out = point->defaultValue;
        return;
    }
    uint8_t type = point->value.type;
    ComValue_Clear(out);
    out->type = type;
    ComValue_GetSize(out);
}

static void ParseOrClear(const char* text, ComValue* out)
{
    ComValue_Clear(out);
    if (text && ComValue_Parse(text, out) <= 0) ComValue_Clear(out);
}

static const char* DescriptionString(const json_t* description, const char* key)
{
    const json_t* v = json_object_get(description, key);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

static const char* DeviceText(const VirtualPoint* point)
{
    static const char kZero[] = "00000000-0000-0000-0000-000000000000";
    return point->device ? point->device->id.text : kZero;
}

// The series is made or opened only once the wall clock is set: a series begun on a clock that
// is then corrected by years would refuse every later sample.
static void StartLog(VirtualPoint* point)
{
    point->logWaiting = 0;
    uint64_t interval = point->logInterval;
    TimeSeries* series = nullptr;
    int r = TimeSeriesRegistry_Acquire(point->logUuid.text, 1, &series);
    if (r == TimeSeriesAcquireResult_newFile) {
        point->logAcquired = 1;
        int c = TimeSeries_Create(series, 0, interval, point->value.type);
        if (c != 0) {
            NLOG_ERR(kTag, "VirtualPoint: TimeSeries_Create failed: %i", c);
            TimeSeriesRegistry_Release(point->logUuid.text, 1);
            point->logAcquired = 0;
            return;
        }
        if (point->unit[0]) TimeSeries_SetUnit(series, point->unit);
    } else if (r == TimeSeriesAcquireResult_ok) {
        point->logAcquired = 1;
        if (series->valueType != point->value.type || series->interval != interval)
            NLOG_WRN(kTag, "VirtualPoint: log series %s of %s.%s has type %u and interval %llu ms, the point %u and %llu ms",
                     point->logUuid.text, DeviceText(point), point->name, (unsigned)series->valueType,
                     (unsigned long long)series->interval, (unsigned)point->value.type, (unsigned long long)interval);
    } else {
        NLOG_ERR(kTag, "VirtualPoint: TimeSeriesRegistry_Acquire failed: %i", r);
        return;
    }
    point->logSeries = series;
    char description[uuid_TEXT_SIZE + 300];
    snprintf(description, sizeof description, "VirtualPoint log %s.%s", DeviceText(point), point->name);
    TimeSeriesMeta_Set(point->logUuid.text, point->name, description);
}

int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* description, const char* valueText,
                            const json_t* settings)
{
    memset(point, 0, sizeof *point);
    point->device = device;
    point->settings = json_is_object(settings) ? json_deep_copy(settings) : json_object();

    if (valueText)
        ParseOrClear(valueText, &point->value);
    else
        ParseOrClear(DescriptionString(description, "value"), &point->value);

    json_int_t direction = json_integer_value(json_object_get(description, "direction"));
    point->direction = direction == VirtualPointDirection_output ? VirtualPointDirection_output
                                                                : VirtualPointDirection_input;

    const char* name = DescriptionString(description, "name");
    point->name = strdup_(name ? name : "No name!");
    const char* unit = DescriptionString(description, "unit");
    point->unit = strdup_(unit ? unit : "");

    json_int_t type = json_integer_value(json_object_get(description, "type"));
    if (type < 0 || type >= ComValue_Type_COUNT) type = 0;
    if (point->value.type != type) {
        // A point always has its declared type: a text that did not fit gives a zero value.
        ComValue_Clear(&point->value);
        point->value.type = (uint8_t)type;
        ComValue_GetSize(&point->value);
    }
    point->pending = point->value;
    point->pendingFresh = 1;

    ParseOrClear(DescriptionString(description, "default"), &point->defaultValue);
    ParseOrClear(DescriptionString(description, "pulse"), &point->pulse);
    point->lastPulseInput = point->pulse;
    uuid_Clear(&point->logUuid);

    const json_t* li = json_object_get(description, "logInterval");
    if (json_is_integer(li) && json_integer_value(li) > 0 && point->name && point->unit) {
        point->logInterval = (uint64_t)json_integer_value(li);
        char text[uuid_TEXT_SIZE + 300];
        snprintf(text, sizeof text, "cdb-%s-%s", DeviceText(point), name ? name : "");
        uuid_GenerateHash(&point->logUuid, text);
        point->logWaiting = 1;
        if (g_SystemTimeMS_IsSet) StartLog(point);
    }

    json_decref(description);
    return 0;
}

int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* description, const char* valueText,
                               const json_t* settings, VirtualPoint** out)
{
    VirtualPoint* point = (VirtualPoint*)WAllocator_Alloc(sizeof(VirtualPoint));
    if (!point) {
        json_decref(description);
        return -1;
    }
    int r = VirtualPoint_Initialize(point, device, description, valueText, settings);
    if (r == 0 && (!point->name || !point->unit || !point->settings)) r = -1;
    if (r != 0) {
        NLOG_ERR(kTag, "VirtualPoint_InitializePtr failed with error code: %d", r);
        VirtualPoint_Dispose(point);
        WAllocator_Free(point);
        return -2;
    }
    *out = point;
    return 0;
}

void VirtualPoint_Dispose(VirtualPoint* point)
{
    if (!point) return;
    if (point->logAcquired) TimeSeriesRegistry_Release(point->logUuid.text, 1);
    point->logAcquired = 0;
    point->logSeries = nullptr;
    json_decref(point->settings);
    point->settings = nullptr;
    WAllocator_Free(point->name);
    WAllocator_Free(point->unit);
    point->name = point->unit = nullptr;
    for (char*& c : point->connections) {
        WAllocator_Free(c);
        c = nullptr;
    }
    point->connected = 0;
}

void VirtualPoint_DisposePtr(VirtualPoint** point)
{
    if (!point || !*point) return;
    VirtualPoint_Dispose(*point);
    WAllocator_Free(*point);
    *point = nullptr;
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value)
{
    if (!value) return -1;
    if (ComValue_Compare(value, &point->value) == 0) return 1;
    point->value = *value;
    RaiseDirty(point, VirtualDirtyLevel_ownerSet);
    point->transmitNow = 1;
    point->updateNow = 1;
    Wake(point);
    return 0;
}

int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out)
{
    int r = 1;
    if (point->pendingFresh || ComValue_Compare(&point->pending, &point->value) != 0) {
        point->value = point->pending;
        point->transmitNow = 1;
        point->updateNow = 1;
        point->pendingFresh = 0;
        Wake(point);
        r = 0;
    }
    if (out) *out = point->value;
    return r;
}

void VirtualPoint_GetStoredValue(const VirtualPoint* point, ComValue* out)
{
    if (point->direction == VirtualPointDirection_output) {
        *out = point->value;
        return;
    }
    // A pulse is a moment, not a state: a restart during or after it must not press again.
    if (IsPulsePoint(point) && point->pulseEnd)
        PulseRestValue(point, out);
    else
        *out = point->pending;
}

int VirtualPoint_PeekValue(const VirtualPoint* point, ComValue* out)
{
    if (!point || !out) return -1;
    *out = point->value;
    return 0;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value)
{
    // A connected input takes its value only from polling its connections.
    if (point->direction == VirtualPointDirection_input && point->connected) return 2;

    if (IsPulsePoint(point)) {
        if (value) {
            int isPulse = ComValue_Compare(value, &point->pulse) == 0;
            int wasPulse = ComValue_Compare(&point->lastPulseInput, &point->pulse) == 0;
            point->lastPulseInput = *value;
            if (!isPulse || wasPulse) return 1;
        }
        // Timed on the monotonic clock: a step of the wall clock neither stretches nor drops it.
        point->pulseEnd = SystemMonotonicMS(nullptr) + VirtualPoint_PULSE_MS;
        point->pending = point->pulse;
        Wake(point);
        return 0;
    }

    if (!value) {
        NLOG_ERR(kTag, "VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value");
        return -1;
    }
    if (ComValue_Compare(value, &point->pending) == 0) return 1;
    if (value->type == point->value.type) {
        point->pending = *value;
    } else if (ComValue_IsNumber(value) && ComValue_IsNumber(&point->value)) {
        ComValue converted = point->pending;
        if (ComValue_SetSmart(&converted, value) != 0) return -1;
        if (ComValue_Compare(&converted, &point->pending) == 0) return 1;
        point->pending = converted;
    } else {
        return -1;
    }
    RaiseDirty(point, VirtualDirtyLevel_received);
    return 0;
}

int VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value)
{
    int r = VirtualPoint_ReceivedValue(point, value);
    if (r == 0) RaiseDirty(point, VirtualDirtyLevel_written);
    return r;
}

static void UpdateConnected(VirtualPoint* point)
{
    Wake(point);
    point->connected = 0;
    for (const char* c : point->connections)
        if (c) point->connected = 1;
}

int VirtualPoint_Connect(VirtualPoint* point, const char* destination)
{
    if (!destination) return -1;
    if (VirtualPoint_IsConnected(point, destination)) return 1;
    for (char*& slot : point->connections) {
        if (slot) continue;
        slot = strdup_(destination);
        if (!slot) return -1;
        point->connected = 1;
        Wake(point);
        RaiseDirty(point, VirtualDirtyLevel_connections);
        return 0;
    }
    return -1;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination)
{
    if (!destination) return 1;
    for (char*& slot : point->connections) {
        if (!slot || strcmp(slot, destination) != 0) continue;
        WAllocator_Free(slot);
        slot = nullptr;
        UpdateConnected(point);
        RaiseDirty(point, VirtualDirtyLevel_connections);
        return 0;
    }
    return 1;
}

int VirtualPoint_IsConnected(const VirtualPoint* point, const char* destination)
{
    for (const char* c : point->connections)
        if (c && (!destination || strcmp(c, destination) == 0)) return 1;
    return 0;
}

int VirtualPoint_SetSettings(VirtualPoint* point, const json_t* settings)
{
    if (!point) return -1;
    if (settings && !json_is_object(settings)) return -2;
    json_t* copy = settings ? json_deep_copy(settings) : json_object();
    if (!copy) return -3;
    json_decref(point->settings);
    point->settings = copy;
    RaiseDirty(point, VirtualDirtyLevel_settings);
    return 0;
}

json_t* VirtualPoint_GetSettings(VirtualPoint* point)
{
    return point ? point->settings : nullptr;
}

json_t* VirtualPoint_GetData(VirtualPoint* point)
{
    json_t* view = json_object();
    if (!view) return nullptr;
    json_object_set_new(view, "name", json_string(point->name));
    json_object_set_new(view, "direction", json_integer(point->direction));
    json_object_set_new(view, "type", json_integer(point->value.type));
    json_object_set_new(view, "isPulse", json_boolean(IsPulsePoint(point)));
    json_object_set_new(view, "value", json_string(ComValue_ToString(&point->value)));
    json_object_set_new(view, "unit", json_string(point->unit));
    json_object_set_new(view, "settings", point->settings ? json_deep_copy(point->settings) : json_object());
    json_t* connections = json_array();
    for (const char* c : point->connections)
        if (c) json_array_append_new(connections, json_string(c));
    json_object_set_new(view, "connections", connections);
    json_object_set_new(view, "logUUID", point->logSeries ? json_string(point->logUuid.text) : json_null());
    return view;
}

static uint64_t Earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Wall minus monotonic ms now; the log boundaries were planned with it.
static uint64_t ClockOffset(uint64_t now) { return SystemTimeMS(nullptr) - now; }

static int ClockStepped(const VirtualPoint* point, uint64_t offset)
{
    int64_t drift = (int64_t)(offset - point->logClockOffset);
    return drift > VirtualPoint_CLOCK_STEP_MS || drift < -VirtualPoint_CLOCK_STEP_MS;
}

// The first monotonic time at which one of the steps of VirtualPoint_Work is due, as its
// conditions stand after the turn; the time of a step that is due already is now itself.
static uint64_t FirstDue(const VirtualPoint* point, uint64_t now, int alive)
{
    uint64_t due = UINT64_MAX;
    if (IsPulsePoint(point) && point->pulseEnd) due = point->pulseEnd;
    if (point->direction == VirtualPointDirection_input) due = Earlier(due, point->lastPoll + VirtualPoint_POLL_MS);
    if (point->transmitNow) due = Earlier(due, point->lastTransmit + VirtualPoint_TRANSMIT_MS);
    if (!IsPulsePoint(point)) due = Earlier(due, point->lastTransmit + VirtualPoint_RETRANSMIT_MS);
    uint64_t update = point->lastUpdate + VirtualPoint_UPDATE_IDLE_MS;
    if (alive) update = point->lastUpdate + (point->updateNow ? VirtualPoint_UPDATE_ALIVE_MS : VirtualPoint_UPDATE_REFRESH_MS);
    due = Earlier(due, update);
    if (point->logSeries) due = Earlier(due, point->nextLogTime);
    return due > now ? due : now;
}

// Plans the next sample: the first boundary of the series' grid after the wall clock, or, when
// a sample was just written for boundary written, the boundary after that one while its slot
// has not passed entirely (a sample that waited for a turn is not followed by a skipped slot).
static void PlanSample(VirtualPoint* point, uint64_t now, uint64_t offset, uint64_t written)
{
    uint64_t wall = now + offset;
    uint64_t slot = TimeSeries_GetNextSlotTime(point->logSeries, wall);
    uint64_t interval = point->logSeries->interval;
    if (written && interval && written + interval < slot && written + 2 * interval > wall) slot = written + interval;
    point->logSlotTime = slot;
    point->nextLogTime = slot > wall ? now + (slot - wall) : now;
    point->logClockOffset = offset;
}

static void WriteSample(VirtualPoint* point, uint64_t now, uint64_t offset)
{
    // The sample belongs to the boundary it was due at, however many passes it waited.
    uint64_t t = point->logSlotTime;
    int r = TimeSeries_SetValue(point->logSeries, &t, &point->value, 1);
    if (r < 0) {
        // Reported once: a series of another type fails at every interval.
        if (!point->logFaultLogged) NLOG_ERR(kTag, "VirtualPoint: TimeSeries_SetValue failed: %i", r);
        point->logFaultLogged = 1;
    } else {
        point->logFaultLogged = 0;
    }
    PlanSample(point, now, offset, point->logSlotTime);
}

int VirtualPoint_Work(VirtualPoint* point, uint64_t now)
{
    int alive = VirtualManager_HeartbeatAlive();
    if (now < point->wakeAt && alive == point->wakeAlive &&
        (!point->wakeWatch ||
         (!(point->logWaiting && g_SystemTimeMS_IsSet) && !(point->logSeries && ClockStepped(point, ClockOffset(now))))))
        return 0;

    if (IsPulsePoint(point) && point->pulseEnd && now >= point->pulseEnd) {
        point->pulseEnd = 0;
        PulseRestValue(point, &point->pending);
        point->transmitNow = 1;
    }

    if (point->lastPoll == 0) point->lastPoll = now;

    if (point->direction == VirtualPointDirection_input && now >= point->lastPoll + VirtualPoint_POLL_MS) {
        for (const char* c : point->connections) {
            if (!c) continue;
            ComValue v;
            ComValue_Clear(&v);
            int r = VirtualDevice_ReceivePoint(c, &v);
            if (r == 0) {
                if (ComValue_Compare(&v, &point->pending) != 0) {
                    point->pending = v;
                    RaiseDirty(point, VirtualDirtyLevel_received);
                }
            } else if (r != 1 && r != -100) {
                uint32_t left = 0;
                if (NLog_Throttle_Allow(&point->pollFault, now, VirtualPoint_FAULT_LOG_MS, &left))
                    NLOG_ERR(kTag, "VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d (from %s; %u more not logged)",
                             DeviceText(point), point->name, r, c, (unsigned)left);
            }
        }
        point->lastPoll = now;
    }

    if ((point->transmitNow && now >= point->lastTransmit + VirtualPoint_TRANSMIT_MS) ||
        (!IsPulsePoint(point) && now >= point->lastTransmit + VirtualPoint_RETRANSMIT_MS)) {
        for (const char* c : point->connections) {
            if (!c) continue;
            // The remote exchange refusing (-5) is its own to report.
            int r = VirtualDevice_TransmitPoint(point, c, &point->value);
            uint32_t left = 0;
            if (r < 0 && r != -5 && NLog_Throttle_Allow(&point->pushFault, now, VirtualPoint_FAULT_LOG_MS, &left))
                NLOG_ERR(kTag, "VirtualDevice_TransmitPoint(%s.%s) to %s failed with error code: %d (%u more not logged)",
                         DeviceText(point), point->name, c, r, (unsigned)left);
        }
        point->lastTransmit = now;
        point->transmitNow = 0;
    }

    uint64_t gate = alive ? VirtualPoint_UPDATE_ALIVE_MS : VirtualPoint_UPDATE_IDLE_MS;
    if (now >= point->lastUpdate + gate &&
        (point->updateNow || !alive || now >= point->lastUpdate + VirtualPoint_UPDATE_REFRESH_MS)) {
        if (VirtualDevice_PointUpdate(point, &point->value) == 0) {
            point->updateNow = 0;
            point->lastUpdate = now;
        }
    }

    if (point->logWaiting && g_SystemTimeMS_IsSet) StartLog(point);
    if (point->logSeries) {
        // The next sample time is a monotonic time computed from the wall clock; a step of the
        // wall clock moves the boundaries, so it is computed again.
        uint64_t offset = ClockOffset(now);
        if (point->nextLogTime && ClockStepped(point, offset)) point->nextLogTime = 0;
        if (point->nextLogTime == 0) PlanSample(point, now, offset, 0);
        if (now >= point->nextLogTime && VirtualManager_TakeLogTurn(now, point->logSlotTime)) WriteSample(point, now, offset);
    }
    // What ran above may have made a step due at once again (an update the full queue refused,
    // a sample waiting for a turn): then the point is visited at the next turn.
    point->wakeAlive = (uint8_t)alive;
    point->wakeWatch = point->logWaiting || point->logSeries;
    point->wakeAt = FirstDue(point, now, alive);
    return 0;
}
