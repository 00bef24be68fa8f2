// Libs/wScheduleV2/wScheduleV2Item_Process.cpp
// The occurrence search: the occurrence of an item running at an instant or coming next.
#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

namespace {

constexpr const char* kTag = "wScheduleV2Item";
constexpr uint64_t kEnded = 4294967295ull;

uint64_t U(const DateTime& dt) { return (uint64_t)dt.epoch; }

void SetEnded(wScheduleV2ItemOccurrence* out)
{
    DateTime_SetEpoch(&out->start, (int64_t)kEnded);
    DateTime_SetEpoch(&out->end, (int64_t)kEnded);
    out->state = wScheduleV2ItemState_Ended;
}

// The record's date at the time of day of tod.
DateTime AtTimeOf(const DateTime& date, const DateTime& tod)
{
    DateTime x = date;
    DateTime_Set(&x, -1, -1, -1, tod.localTm.tm_hour, tod.localTm.tm_min, tod.localTm.tm_sec);
    return x;
}

void ProcessOnce(wScheduleV2Item* item, uint64_t t, wScheduleV2ItemOccurrence* out)
{
    DateTime S = AtTimeOf(item->startDate, item->once->start);
    // Without an end date the occurrence ends on its start date.
    DateTime E = AtTimeOf(item->endDate.epoch != 0 ? item->endDate : item->startDate, item->once->end);
    if (t >= U(E)) return SetEnded(out);
    uint64_t from = t > U(S) ? t : U(S);
    wScheduleV2ItemRange* r = nullptr;
    int32_t guard = item->excludeRanges.count;
    if (wScheduleV2Item_GetNextExcludeRange(item, from, &r) && U(r->start) <= from) {
        // from lies in a range: the occurrence begins where the chain of overlapping ranges ends.
        S = r->end;
        wScheduleV2ItemRange* next = nullptr;
        while (guard-- > 0 && wScheduleV2Item_GetNextExcludeRange(item, U(r->end), &next)) {
            if (U(next->start) < U(r->end)) {
                S = next->end;
                r = next;
                continue;
            }
            if (U(next->start) < U(E)) E = next->start;
            break;
        }
    } else if (r && U(r->start) < U(E)) {
        E = r->start;
    }
    if (t >= U(S)) {
        wScheduleV2ItemRange* last = nullptr;
        if (wScheduleV2Item_GetLastExcludeRange(item, t, &last) && U(last->end) > U(S)) S = last->end;
    }
    if (U(S) >= U(E)) return SetEnded(out);
    out->start = S;
    out->end = E;
    out->state = t < U(S) ? wScheduleV2ItemState_Upcoming : wScheduleV2ItemState_Running;
}

// Looks at the time pairs of one day from p on. 1 decided (out filled), 0 go on with the next day.
int ProcessDay(wScheduleV2Item* item, uint64_t t, DateTime p, uint64_t floor, uint64_t realNow,
               wScheduleV2ItemOccurrence* out, uint8_t includeExcluded)
{
    for (int32_t guard = item->week->times.count; guard-- > 0;) {
        wScheduleV2ItemTimes pair;
        if (!wScheduleV2Item_ProcessWeekDayTime(item, &p, &pair)) return 0;
        uint8_t excluded = 0;
        wScheduleV2ItemEvent* ev = nullptr;
        if (wScheduleV2Item_ProcessExcludeEvent(item, U(pair.start), &ev) == 0) {
            excluded = 1;
            bool movedAhead = ev->move.epoch != 0 && ev->end.epoch != 0 && U(ev->end) > realNow;
            if (!movedAhead && U(pair.end) <= realNow) {
                LinkedList_Remove(&item->excludeEvents, ev);
                WAllocator_Free(ev);
                item->changed = 1;
            } else {
                out->eventStart = ev->start;
                out->movedStart = ev->move;
                out->movedEnd = ev->end;
            }
        } else {
            DateTime_SetEpoch(&out->eventStart, 0);
            DateTime_SetEpoch(&out->movedStart, 0);
            DateTime_SetEpoch(&out->movedEnd, 0);
        }
        wScheduleV2ItemRange* inRange = nullptr;
        bool startsInRange = U(pair.start) < floor || wScheduleV2Item_ProcessExcludeRange(item, U(pair.start), &inRange) == 0;
        p = AtTimeOf(p, pair.end);
        if (U(pair.end) <= t || startsInRange || (excluded && !includeExcluded)) continue;
        DateTime S = pair.start, E = pair.end;
        wScheduleV2ItemEvent* moved = nullptr;
        // Only a moved occurrence that has not ended by t: one ending at t is the occurrence a
        // listing has just passed, and taking it again would end the listing there.
        if (!includeExcluded && wScheduleV2Item_GetFirstMovedEvent(item, t + 1, &moved) && U(moved->move) < U(S)) {
            S = moved->move;
            E = moved->end;
        }
        out->start = S;
        out->end = E;
        if (t < U(S)) out->state = wScheduleV2ItemState_Upcoming;
        else if (t < U(E)) out->state = wScheduleV2ItemState_Running;
        return 1;
    }
    return 0;
}

void ProcessWeek(wScheduleV2Item* item, uint64_t t, wScheduleV2ItemOccurrence* out, uint8_t includeExcluded)
{
    const bool hasEnd = item->endDate.epoch != 0;
    if (hasEnd && t >= U(item->endDate)) return SetEnded(out);
    uint64_t realNow = SystemTimeMS(nullptr) / 1000;
    // Nothing occurs before the item's start date.
    uint64_t from = t > U(item->startDate) ? t : U(item->startDate);
    DateTime day;
    DateTime_SetEpoch(&day, (int64_t)from);
    DateTime horizon;
    if (hasEnd) {
        horizon = item->endDate;
    } else {
        horizon = day;
        DateTime_AddDays(&horizon, 1460);
    }
    uint64_t floor = 0;
    int budget = wScheduleV2Item_SEARCH_DAYS;
    while (U(day) < U(horizon)) {
        if (--budget <= 0) {
            SetEnded(out);
            out->windowExhausted = 1;
            return;
        }
        out->daysExamined++;
        wScheduleV2ItemRange* r = nullptr;
        if (wScheduleV2Item_ProcessExcludeRange(item, U(day), &r) == 0) {
            // Go on from the range's end; a range ending during a day leaves that day's later
            // pairs in play rather than sending the search back to midnight inside the range.
            floor = U(r->end);
            day = r->end;
            continue;
        }
        if (wScheduleV2Item_ProcessWeekDay(item, &day) && wScheduleV2Item_ProcessWeekRange(item, &day)) {
            if (ProcessDay(item, t, day, floor, realNow, out, includeExcluded)) return;
        }
        DateTime_StartOfDay(&day);
        DateTime_AddDays(&day, 1);
    }
    SetEnded(out);
}

}  // namespace

void wScheduleV2Item_Process(wScheduleV2Item* item, uint64_t t, wScheduleV2ItemOccurrence* out, uint8_t includeExcluded)
{
    memset(out, 0, sizeof(*out));
    DateTime_SetEpoch(&out->start, 0);
    DateTime_SetEpoch(&out->end, 0);
    DateTime_SetEpoch(&out->eventStart, 0);
    DateTime_SetEpoch(&out->movedStart, 0);
    DateTime_SetEpoch(&out->movedEnd, 0);
    if (item->repeatType == wScheduleV2ItemRepeat_Once && item->once) ProcessOnce(item, t, out);
    else if (item->repeatType == wScheduleV2ItemRepeat_Week && item->week) ProcessWeek(item, t, out, includeExcluded);
}

int wScheduleV2Item_ProcessExcludeRange(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemRange** out)
{
    for (LinkedListNode* n = item->excludeRanges.first; n; n = n->next) {
        auto* r = (wScheduleV2ItemRange*)n->item;
        if (U(r->start) <= instant && instant < U(r->end)) {
            *out = r;
            return 0;
        }
    }
    return 1;
}

int wScheduleV2Item_GetNextExcludeRange(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemRange** out)
{
    wScheduleV2ItemRange* best = nullptr;
    for (LinkedListNode* n = item->excludeRanges.first; n; n = n->next) {
        auto* r = (wScheduleV2ItemRange*)n->item;
        if (U(r->end) > instant && (!best || U(r->start) < U(best->start))) best = r;
    }
    *out = best;
    return best ? 1 : 0;
}

int wScheduleV2Item_GetLastExcludeRange(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemRange** out)
{
    wScheduleV2ItemRange* best = nullptr;
    for (LinkedListNode* n = item->excludeRanges.first; n; n = n->next) {
        auto* r = (wScheduleV2ItemRange*)n->item;
        if (U(r->end) < instant && (!best || U(r->end) > U(best->end))) best = r;
    }
    *out = best;
    return best ? 1 : 0;
}

int wScheduleV2Item_ProcessExcludeEvent(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemEvent** out)
{
    for (LinkedListNode* n = item->excludeEvents.first; n; n = n->next) {
        auto* e = (wScheduleV2ItemEvent*)n->item;
        if (U(e->start) == instant) {
            *out = e;
            return 0;
        }
    }
    return 1;
}

int wScheduleV2Item_GetFirstMovedEvent(const wScheduleV2Item* item, uint64_t instant, wScheduleV2ItemEvent** out)
{
    wScheduleV2ItemEvent* best = nullptr;
    for (LinkedListNode* n = item->excludeEvents.first; n; n = n->next) {
        auto* e = (wScheduleV2ItemEvent*)n->item;
        if (e->move.epoch == 0 || e->end.epoch == 0 || U(e->end) < instant) continue;
        if (!best || U(e->move) < U(best->move)) best = e;
    }
    *out = best;
    return best ? 1 : 0;
}

int wScheduleV2Item_ProcessWeekDay(const wScheduleV2Item* item, const DateTime* day)
{
    if (!item->week) return 0;
    uint8_t days = item->week->days;
    return (days & 0x80) || (days & (1u << day->localTm.tm_wday)) ? 1 : 0;
}

int wScheduleV2Item_ProcessWeekRange(const wScheduleV2Item* item, const DateTime* day)
{
    if (!item->week || item->week->ranges.count == 0) return 1;
    int year = day->localTm.tm_year + 1900;
    for (LinkedListNode* n = item->week->ranges.first; n; n = n->next) {
        auto* r = (wScheduleV2ItemMonthRange*)n->item;
        DateTime s, e;
        DateTime_New(&s, year, r->startMonth, r->startDay, 0, 0, 0);
        DateTime_New(&e, year, r->endMonth, r->endDay, 0, 0, 0);
        if (U(s) <= U(*day) && U(*day) < U(e)) return 1;
    }
    return 0;
}

int wScheduleV2Item_ProcessWeekDayTime(const wScheduleV2Item* item, const DateTime* p, wScheduleV2ItemTimes* out)
{
    if (!item->week) return 0;
    int found = 0;
    int32_t bestStart = 0;
    for (LinkedListNode* n = item->week->times.first; n; n = n->next) {
        auto* pair = (wScheduleV2ItemTimes*)n->item;
        int32_t ps = DateTime_SecondOfDay(&pair->start), pe = DateTime_SecondOfDay(&pair->end);
        if (pe <= ps) continue;
        DateTime end = AtTimeOf(*p, pair->end);
        if (U(end) <= U(*p)) continue;
        if (!found || ps < bestStart) {
            found = 1;
            bestStart = ps;
            out->start = AtTimeOf(*p, pair->start);
            out->end = end;
        }
    }
    return found;
}

json_t* wScheduleV2Item_GetEvents(wScheduleV2Item* item, const char* fromText, const char* toText, int max, int page, uint8_t includeExcluded)
{
    DateTime from, to;
    if (DateTime_Parse(&from, fromText) != 0) {
        NLOG_ERR(kTag, "Failed to parse start date time: %s", fromText ? fromText : "");
        return nullptr;
    }
    if (DateTime_Parse(&to, toText) != 0) {
        NLOG_ERR(kTag, "Failed to parse end date time: %s", toText ? toText : "");
        return nullptr;
    }
    if (item->repeatType == wScheduleV2ItemRepeat_Once && !item->once) return nullptr;
    if (item->repeatType == wScheduleV2ItemRepeat_Week && !item->week) return nullptr;
    json_t* list = json_array();
    if (!list) return nullptr;
    uint64_t cursor = U(from), end = U(to);
    if (item->repeatType == wScheduleV2ItemRepeat_Week) {
        if (U(item->startDate) > cursor) cursor = U(item->startDate);
        if (item->endDate.epoch != 0 && U(item->endDate) < end) end = U(item->endDate);
    }
    if (item->repeatType == wScheduleV2ItemRepeat_None) return list;
    int n = 0, k = 0;
    uint32_t days = 0;
    for (int budget = wScheduleV2Item_LIST_SEARCHES; --budget > 0;) {
        if (cursor >= end || (max > 0 && k > page) || days >= wScheduleV2Item_LIST_DAYS) break;
        wScheduleV2ItemOccurrence occ;
        wScheduleV2Item_Process(item, cursor, &occ, includeExcluded);
        days += occ.daysExamined;
        if (occ.state == wScheduleV2ItemState_Ended) break;
        if (occ.state == wScheduleV2ItemState_Upcoming || occ.state == wScheduleV2ItemState_Running) {
            if (U(occ.start) >= end) break;
            if (max <= 0 || k == page) {
                json_t* e = json_pack("{ssss}", "start", occ.start.localText, "end", occ.end.localText);
                if (e && occ.eventStart.epoch != 0) {
                    if (occ.movedStart.epoch != 0 && occ.movedEnd.epoch != 0)
                        json_object_set_new(e, "moved", json_pack("{ssss}", "start", occ.movedStart.localText, "end", occ.movedEnd.localText));
                    else
                        json_object_set_new(e, "excluded", json_true());
                }
                if (!e || json_array_append_new(list, e) != 0) break;
            }
            if (max > 0 && ++n >= max) {
                k++;
                n = 0;
            }
        }
        if (occ.end.epoch == 0 || U(occ.end) <= cursor) break;
        cursor = U(occ.end);
    }
    return list;
}

int wScheduleV2Item_GetEvents_OLD(wScheduleV2Item* item, const char* from, const char* to, int max, int page, wString* text, uint8_t includeExcluded)
{
    json_t* list = wScheduleV2Item_GetEvents(item, from, to, max, page, includeExcluded);
    if (!list) return -1;
    char* s = json_dumps(list, JSON_COMPACT);
    json_decref(list);
    if (!s) return -1;
    int r = wString_Put(text, s);
    wScheduleV2_FreeText(s);
    return r == 0 ? 0 : -1;
}
