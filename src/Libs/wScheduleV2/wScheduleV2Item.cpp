// Libs/wScheduleV2/wScheduleV2Item.cpp
#include "Libs/wScheduleV2/wScheduleV2Item.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/JSON/jansson_extend.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wScheduleV2.h"

const char* const wScheduleV2Item_HolidaysStr[4] = {"ignore", "exclude", "include", "only"};
const char* const wScheduleV2Item_RepeatTypeStr[3] = {"unknown", "once", "week"};
const char* const wScheduleV2Item_DaysStr[8] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
const char* const wScheduleV2Item_MonthStr[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "okt", "nov", "dec"};

namespace {

template <typename T>
void FreeAll(LinkedList* list)
{
    while (list->count > 0) WAllocator_Free((T*)LinkedList_RemoveFirst(list));
}

void ClearRepeat(wScheduleV2Item* item)
{
    WAllocator_Free(item->once);
    item->once = nullptr;
    if (item->week) {
        FreeAll<wScheduleV2ItemTimes>(&item->week->times);
        FreeAll<wScheduleV2ItemMonthRange>(&item->week->ranges);
        WAllocator_Free(item->week);
        item->week = nullptr;
    }
    item->repeatType = wScheduleV2ItemRepeat_None;
}

void ClearLists(wScheduleV2Item* item)
{
    FreeAll<wScheduleV2ItemOutput>(&item->outputs);
    FreeAll<wScheduleV2ItemRange>(&item->excludeRanges);
    FreeAll<wScheduleV2ItemEvent>(&item->excludeEvents);
    ClearRepeat(item);
}

const char* Text(const json_t* object, const char* name)
{
    const char* s = nullptr;
    return jansson_extend_getStringValueByName(object, name, &s) == JanssonExtendResult_ok ? s : nullptr;
}

const json_t* Member(const json_t* object, const char* name, json_type type)
{
    const json_t* v = json_is_object(object) ? json_object_get(object, name) : nullptr;
    return v && json_typeof(v) == type ? v : nullptr;
}

template <typename T>
int Append(LinkedList* list, const T& value)
{
    T* p = (T*)WAllocator_Alloc((int32_t)sizeof(T));
    if (!p) return -1;
    *p = value;
    if (LinkedList_AddLast(list, p) != 0) {
        WAllocator_Free(p);
        return -1;
    }
    return 0;
}

// A pair of date-time texts of an object; false when a text is missing or does not parse.
bool ParsePair(const json_t* object, const char* a, const char* b, DateTime* first, DateTime* second)
{
    const char* s = Text(object, a);
    const char* e = Text(object, b);
    return s && e && DateTime_Parse(first, s) == 0 && DateTime_Parse(second, e) == 0;
}

int ReadExcludes(wScheduleV2Item* item, const json_t* excludes, uint8_t* changed)
{
    const json_t* ranges = Member(excludes, "range", JSON_ARRAY);
    for (unsigned i = 0; ranges && i < json_array_size(ranges); i++) {
        wScheduleV2ItemRange r{};
        if (!ParsePair(json_array_get(ranges, i), "start", "end", &r.start, &r.end)) {
            *changed = 1;
            continue;
        }
        if (Append(&item->excludeRanges, r) != 0) return -1;
    }
    const json_t* events = Member(excludes, "event", JSON_ARRAY);
    for (unsigned i = 0; events && i < json_array_size(events); i++) {
        const json_t* e = json_array_get(events, i);
        wScheduleV2ItemEvent ev{};
        DateTime_SetEpoch(&ev.move, 0);
        DateTime_SetEpoch(&ev.end, 0);
        const char* start = Text(e, "start");
        if (!start || DateTime_Parse(&ev.start, start) != 0) {
            *changed = 1;
            continue;
        }
        const char* move = Text(e, "move");
        const char* end = Text(e, "end");
        if (move && end && move[0] && end[0]) {
            if (DateTime_Parse(&ev.move, move) != 0 || DateTime_Parse(&ev.end, end) != 0) {
                *changed = 1;
                continue;
            }
        }
        if (Append(&item->excludeEvents, ev) != 0) return -1;
    }
    return 0;
}

int ReadWeek(wScheduleV2Item* item, const json_t* repeat, uint8_t* changed)
{
    item->week = (wScheduleV2ItemWeek*)WAllocator_Calloc((int32_t)sizeof(wScheduleV2ItemWeek));
    if (!item->week) return -1;
    wScheduleV2ItemWeek* w = item->week;
    LinkedList_Initialize(&w->times);
    LinkedList_Initialize(&w->ranges);
    item->repeatType = wScheduleV2ItemRepeat_Week;
    int32_t every = 1;
    if (jansson_extend_getIntValueByName(repeat, "every", &every) != JanssonExtendResult_ok || every < 1 || every > 255) every = 1;
    w->every = (uint8_t)every;
    const json_t* days = Member(repeat, "days", JSON_ARRAY);
    if (!days) *changed = 1;
    for (unsigned i = 0; days && i < json_array_size(days); i++) {
        const json_t* d = json_array_get(days, i);
        int bit = json_is_string(d) ? wScheduleV2Item_DaysGetIntFromStr(json_string_value(d)) : -1;
        if (bit < 0) {
            *changed = 1;
            continue;
        }
        w->days |= (uint8_t)(1u << bit);
    }
    const json_t* times = Member(repeat, "time", JSON_ARRAY);
    if (!times) *changed = 1;
    for (unsigned i = 0; times && i < json_array_size(times); i++) {
        wScheduleV2ItemTimes t{};
        if (!ParsePair(json_array_get(times, i), "start", "end", &t.start, &t.end)) {
            *changed = 1;
            continue;
        }
        if (Append(&w->times, t) != 0) return -1;
    }
    const json_t* ranges = Member(repeat, "range", JSON_ARRAY);
    if (!ranges) *changed = 1;
    for (unsigned i = 0; ranges && i < json_array_size(ranges); i++) {
        wScheduleV2ItemMonthRange r{};
        const json_t* e = json_array_get(ranges, i);
        const char* s = Text(e, "start");
        const char* en = Text(e, "end");
        if (!s || !en || wScheduleV2Item_ParseMonthDay(s, &r.startMonth, &r.startDay) != 0 ||
            wScheduleV2Item_ParseMonthDay(en, &r.endMonth, &r.endDay) != 0) {
            *changed = 1;
            continue;
        }
        if (Append(&w->ranges, r) != 0) return -1;
    }
    return 0;
}

int ReadRepeat(wScheduleV2Item* item, const json_t* json, uint8_t* changed)
{
    const json_t* repeat = Member(json, "repeat", JSON_OBJECT);
    const char* type = repeat ? Text(repeat, "type") : nullptr;
    if (!type) {
        *changed = 1;
        return 0;
    }
    if (strcmp(type, "once") == 0) {
        item->repeatType = wScheduleV2ItemRepeat_Once;
        const json_t* time = Member(repeat, "time", JSON_OBJECT);
        wScheduleV2ItemTimes t{};
        if (!time || !ParsePair(time, "start", "end", &t.start, &t.end)) return 0;
        item->once = (wScheduleV2ItemTimes*)WAllocator_Alloc((int32_t)sizeof(wScheduleV2ItemTimes));
        if (!item->once) return -1;
        *item->once = t;
        return 0;
    }
    if (strcmp(type, "week") == 0) return ReadWeek(item, repeat, changed);
    *changed = 1;
    return 0;
}

void SetName(char (&dst)[wScheduleV2Item_NAME_SIZE], const char* src)
{
    snprintf(dst, sizeof dst, "%s", src);
}

// A range's bound: the date alone at midnight, else the full local text, so that a range with
// a time of day keeps it across a rewrite.
const char* RangeText(const DateTime* dt)
{
    return DateTime_SecondOfDay(dt) == 0 ? dt->localDate : dt->localText;
}

}  // namespace

int wScheduleV2Item_DaysGetIntFromStr(const char* name)
{
    for (int i = 0; name && i < 8; i++)
        if (strcmp(name, wScheduleV2Item_DaysStr[i]) == 0) return i;
    return -1;
}

int wScheduleV2Item_MonthGetIntFromStr(const char* name)
{
    for (int i = 0; name && i < 12; i++)
        if (strcmp(name, wScheduleV2Item_MonthStr[i]) == 0) return i + 1;
    return -1;
}

int wScheduleV2Item_ParseMonthDay(const char* text, uint8_t* month, uint8_t* day)
{
    char name[4] = {0};
    unsigned d = 0;
    if (!text || sscanf(text, "%3c,%u", name, &d) != 2) return -1;
    int m = wScheduleV2Item_MonthGetIntFromStr(name);
    if (m < 0 || d < 1 || d > 31) return -1;
    *month = (uint8_t)m;
    *day = (uint8_t)d;
    return 0;
}

int wScheduleV2Item_Read(wScheduleV2Item* item, const json_t* json)
{
    ClearLists(item);
    uint8_t changed = 0;
    const char* s = Text(json, "uuid");
    if (!s || uuid_Parse(&item->id, s) != 0) {
        uuid_Generate(&item->id);
        changed = 1;
    }
    s = Text(json, "title");
    if (wString_Set(&item->title, s ? s : "No title") != 0) return -1;
    if (!s) changed = 1;
    s = Text(json, "description");
    if (wString_Set(&item->description, s ? s : "") != 0) return -1;
    if (!s) changed = 1;

    uint8_t external = 0;
    item->external = jansson_extend_getBoolValueByName(json, "external", &external) == JanssonExtendResult_ok && external;
    s = Text(json, "startDate");
    if (!s || DateTime_Parse(&item->startDate, s) != 0) return -2;
    DateTime_StartOfDay(&item->startDate);
    // Instants are compared unsigned: a start before 1970 would read as the far future.
    if (item->startDate.epoch < 0) return -2;
    s = Text(json, "endDate");
    // The date of epoch 0 is what an item without end was once written with.
    if (s && strcmp(s, "1970-01-01") != 0 && DateTime_Parse(&item->endDate, s) == 0) {
        DateTime_StartOfDay(&item->endDate);
    } else {
        if (s && strcmp(s, "1970-01-01") != 0) changed = 1;
        DateTime_SetEpoch(&item->endDate, 0);
    }

    item->holidays = 0;
    s = Text(json, "holidays");
    int h = -1;
    for (int i = 0; s && i < 4; i++)
        if (strcmp(s, wScheduleV2Item_HolidaysStr[i]) == 0) h = i;
    if (h < 0) changed = 1;
    else item->holidays = (uint32_t)h;

    const json_t* outputs = Member(json, "outputs", JSON_ARRAY);
    if (!outputs) changed = 1;
    for (unsigned i = 0; outputs && i < json_array_size(outputs); i++) {
        const json_t* o = json_array_get(outputs, i);
        if (!json_is_string(o) || json_string_length(o) == 0) continue;
        wScheduleV2ItemOutput out{};
        SetName(out.name, json_string_value(o));
        if (Append(&item->outputs, out) != 0) return -1;
    }

    if (jansson_extend_getIntValueByName(json, "priority", &item->priority) != JanssonExtendResult_ok) {
        item->priority = 0;
        changed = 1;
    }
    const json_t* value = Member(json, "value", JSON_OBJECT);
    uint8_t enabled = 0;
    double v = 0;
    if (value && jansson_extend_getBoolValueByName(value, "enabled", &enabled) == JanssonExtendResult_ok &&
        jansson_extend_getDblValueByName(value, "value", &v) == JanssonExtendResult_ok && std::isfinite(v)) {
        item->valueEnabled = enabled ? 1 : 0;
        item->value = v;
    } else {
        item->valueEnabled = 0;
        item->value = 0;
        changed = 1;
    }
    const json_t* excludes = Member(json, "excludes", JSON_OBJECT);
    if (!excludes) changed = 1;
    else if (ReadExcludes(item, excludes, &changed) != 0) return -1;
    if (ReadRepeat(item, json, &changed) != 0) return -1;
    return changed ? 1 : 0;
}

int wScheduleV2Item_Initialize(wScheduleV2* schedule, const json_t* json, wScheduleV2Item** out)
{
    *out = nullptr;
    auto* item = (wScheduleV2Item*)WAllocator_Calloc((int32_t)sizeof(wScheduleV2Item));
    if (!item) return -1;
    item->schedule = schedule;
    LinkedList_Initialize(&item->outputs);
    LinkedList_Initialize(&item->excludeRanges);
    LinkedList_Initialize(&item->excludeEvents);
    DateTime_SetEpoch(&item->endDate, 0);
    DateTime_SetEpoch(&item->occurrenceStart, 0);
    DateTime_SetEpoch(&item->occurrenceEnd, 0);
    if (wString_Initialize(&item->title, 33) != 0 || wString_Initialize(&item->description, 33) != 0) {
        wScheduleV2Item_Dispose(item);
        return -1;
    }
    int r = json ? wScheduleV2Item_Read(item, json) : -2;
    if (r < 0) {
        wScheduleV2Item_Dispose(item);
        return -2;
    }
    if (r == 1) item->changed = 1;
    *out = item;
    return r;
}

json_t* wScheduleV2Item_ToJSON(const wScheduleV2Item* item)
{
    const char* id = item->id.text;
    json_t* o = json_object();
    json_t* outputs = json_array();
    json_t* value = json_object();
    json_t* excludes = json_object();
    json_t* ranges = json_array();
    json_t* events = json_array();
    json_t* repeat = json_object();
    if (!o || !outputs || !value || !excludes || !ranges || !events || !repeat) {
        for (json_t* j : {o, outputs, value, excludes, ranges, events, repeat}) json_decref(j);
        return nullptr;
    }
    int bad = 0;
    bad |= json_object_set_new(o, "uuid", json_string(id));
    bad |= json_object_set_new(o, "title", json_string(item->title.text ? item->title.text : ""));
    bad |= json_object_set_new(o, "description", json_string(item->description.text ? item->description.text : ""));
    if (item->external) bad |= json_object_set_new(o, "external", json_true());
    bad |= json_object_set_new(o, "startDate", json_string(item->startDate.localDate));
    if (item->endDate.epoch != 0) bad |= json_object_set_new(o, "endDate", json_string(item->endDate.localDate));
    bad |= json_object_set_new(o, "holidays", json_string(wScheduleV2Item_HolidaysStr[item->holidays & 3]));
    bad |= json_object_set_new(o, "priority", json_integer(item->priority));
    for (LinkedListNode* n = item->outputs.first; n; n = n->next)
        bad |= json_array_append_new(outputs, json_string(((wScheduleV2ItemOutput*)n->item)->name));
    bad |= json_object_set_new(o, "outputs", outputs);
    bad |= json_object_set_new(value, "enabled", json_boolean(item->valueEnabled));
    bad |= json_object_set_new(value, "value", json_real(item->value));
    bad |= json_object_set_new(o, "value", value);
    for (LinkedListNode* n = item->excludeRanges.first; n; n = n->next) {
        auto* r = (wScheduleV2ItemRange*)n->item;
        bad |= json_array_append_new(ranges, json_pack("{ssss}", "start", RangeText(&r->start), "end", RangeText(&r->end)));
    }
    for (LinkedListNode* n = item->excludeEvents.first; n; n = n->next) {
        auto* e = (wScheduleV2ItemEvent*)n->item;
        json_t* ev = e->move.epoch != 0 && e->end.epoch != 0
                         ? json_pack("{ssssss}", "start", e->start.localText, "move", e->move.localText, "end", e->end.localText)
                         : json_pack("{ss}", "start", e->start.localText);
        bad |= json_array_append_new(events, ev);
    }
    bad |= json_object_set_new(excludes, "range", ranges);
    bad |= json_object_set_new(excludes, "event", events);
    bad |= json_object_set_new(o, "excludes", excludes);
    if (item->repeatType == wScheduleV2ItemRepeat_Once) {
        bad |= json_object_set_new(repeat, "type", json_string("once"));
        if (item->once)
            bad |= json_object_set_new(repeat, "time", json_pack("{ssss}", "start", item->once->start.localTime, "end", item->once->end.localTime));
    } else if (item->repeatType == wScheduleV2ItemRepeat_Week && item->week) {
        const wScheduleV2ItemWeek* w = item->week;
        json_t* days = json_array();
        json_t* times = json_array();
        json_t* wr = json_array();
        bad |= json_object_set_new(repeat, "type", json_string("week"));
        bad |= json_object_set_new(repeat, "every", json_integer(w->every));
        if (w->days & 0x80) bad |= json_array_append_new(days, json_string("all"));
        else
            for (int i = 0; i < 7; i++)
                if (w->days & (1u << i)) bad |= json_array_append_new(days, json_string(wScheduleV2Item_DaysStr[i]));
        for (LinkedListNode* n = w->times.first; n; n = n->next) {
            auto* t = (wScheduleV2ItemTimes*)n->item;
            bad |= json_array_append_new(times, json_pack("{ssss}", "start", t->start.localTime, "end", t->end.localTime));
        }
        for (LinkedListNode* n = w->ranges.first; n; n = n->next) {
            auto* r = (wScheduleV2ItemMonthRange*)n->item;
            char s[16], e[16];
            snprintf(s, sizeof s, "%s,%u", wScheduleV2Item_MonthStr[(r->startMonth - 1) % 12], r->startDay);
            snprintf(e, sizeof e, "%s,%u", wScheduleV2Item_MonthStr[(r->endMonth - 1) % 12], r->endDay);
            bad |= json_array_append_new(wr, json_pack("{ssss}", "start", s, "end", e));
        }
        bad |= json_object_set_new(repeat, "days", days);
        bad |= json_object_set_new(repeat, "time", times);
        bad |= json_object_set_new(repeat, "range", wr);
    }
    bad |= json_object_set_new(o, "repeat", repeat);
    if (bad) {
        json_decref(o);
        return nullptr;
    }
    return o;
}

int wScheduleV2Item_Write(const wScheduleV2Item* item, wString* text)
{
    json_t* o = wScheduleV2Item_ToJSON(item);
    char* s = o ? json_dumps(o, JSON_INDENT(1) | JSON_PRESERVE_ORDER) : nullptr;
    json_decref(o);
    if (!s) return -1;
    int r = wString_Put(text, s);
    wScheduleV2_FreeText(s);
    return r == 0 ? 0 : -1;
}

int wScheduleV2Item_SetEvent(wScheduleV2Item* item, int event)
{
    if (!item->schedule) return 0;
    return wScheduleV2_WriteEvent(item->schedule, item, event);
}

void wScheduleV2Item_Work(wScheduleV2Item* item, uint64_t nowS, uint64_t nowMs)
{
    if (nowMs < item->nextRun) return;
    item->nextRun = nowMs + 1000;
    uint32_t old = item->state;
    if (item->state == wScheduleV2ItemState_Upcoming || item->state == wScheduleV2ItemState_Running) {
        if (nowS < (uint64_t)item->occurrenceEnd.epoch)
            item->state = nowS < (uint64_t)item->occurrenceStart.epoch ? wScheduleV2ItemState_Upcoming : wScheduleV2ItemState_Running;
        else
            item->state = wScheduleV2ItemState_Calculating;
    }
    if (item->state == wScheduleV2ItemState_Calculating) {
        wScheduleV2ItemOccurrence occ;
        wScheduleV2Item_Process(item, nowS, &occ, 0);
        item->occurrenceStart = occ.start;
        item->occurrenceEnd = occ.end;
        item->state = occ.state;
        item->noOccurrence = 0;
        if (occ.state == wScheduleV2ItemState_Ended && occ.windowExhausted) {
            // Nothing in the window is not the end of the item: it stays, and is looked at again
            // later rather than searched through a whole year on every pass.
            item->state = wScheduleV2ItemState_Calculating;
            item->noOccurrence = 1;
            item->nextRun = nowMs + wScheduleV2Item_RETRY_MS;
        }
    }
    if (item->state == old) return;
    if (old == wScheduleV2ItemState_Upcoming && item->state == wScheduleV2ItemState_Running) wScheduleV2Item_SetEvent(item, 3);
    else if (old == wScheduleV2ItemState_Running && item->state == wScheduleV2ItemState_Upcoming) wScheduleV2Item_SetEvent(item, 4);
    else if (item->state == wScheduleV2ItemState_Ended) wScheduleV2Item_SetEvent(item, 5);
}

void wScheduleV2Item_Dispose(wScheduleV2Item* item)
{
    if (!item) return;
    ClearLists(item);
    LinkedList_Dispose(&item->outputs);
    LinkedList_Dispose(&item->excludeRanges);
    LinkedList_Dispose(&item->excludeEvents);
    wString_Dispose(&item->title);
    wString_Dispose(&item->description);
    WAllocator_Free(item);
}
