// Libs/wScheduleV2/wScheduleV2.cpp
#include "Libs/wScheduleV2/wScheduleV2.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

const char* const wScheduleV2_EventStr[7] = {"unknown", "itemAdded", "itemEdited", "itemActivated",
                                             "itemUnactivated", "itemEnded", "itemDeleted"};

namespace {

constexpr const char* kTag = "wScheduleV2";

char* Dup(const char* text)
{
    size_t n = strlen(text);
    char* p = (char*)WAllocator_Alloc((int32_t)(n + 1));
    if (p) memcpy(p, text, n + 1);
    return p;
}

// Replaces *slot by a copy of text. 1 replaced, 0 equal already, -1 no memory.
int Replace(char** slot, const char* text)
{
    if (*slot && strcmp(*slot, text) == 0) return 0;
    char* p = Dup(text);
    if (!p) return -1;
    WAllocator_Free(*slot);
    *slot = p;
    return 1;
}

void ClearOutputs(wScheduleV2* s)
{
    for (auto& o : s->outputs) {
        o.state = 0;
        o.name[0] = '\0';
    }
}

void SetOutputNameAt(wScheduleV2* s, int i, const char* name)
{
    snprintf(s->outputs[i].name, sizeof s->outputs[i].name, "%s", name);
}

void DropNext(wScheduleV2* s)
{
    s->hasNextItem = 0;
    s->active = 0;
    s->nextItem = nullptr;
    s->secondsToNext = -1;
    s->secondsToEnd = -1;
}

}  // namespace

void wScheduleV2_FreeText(char* text)
{
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    if (f) f(text);
    else free(text);
}

int wScheduleV2_Initialize(wSchedulesV2* registry, const char* uuidText, const char* name,
                           const wScheduleV2_OutputNames* outputNames, wScheduleV2** out)
{
    *out = nullptr;
    auto* s = (wScheduleV2*)WAllocator_Calloc((int32_t)sizeof(wScheduleV2));
    if (!s) return -1;
    s->registry = registry;
    LinkedList_Initialize(&s->items);
    if (!uuidText || uuid_Parse(&s->id, uuidText) != 0) uuid_Generate(&s->id);
    DropNext(s);
    ClearOutputs(s);
    for (int i = 0; outputNames && i < wScheduleV2_OUTPUTS; i++) SetOutputNameAt(s, i, (*outputNames)[i]);
    char path[64];
    snprintf(path, sizeof path, "Schedules/%s.json", s->id.text);
    s->path = Dup(path);
    s->name = Dup(name ? name : "New schedule");
    s->valueUnit = Dup("");
    if (!s->path || !s->name || !s->valueUnit) {
        wScheduleV2_Dispose(s);
        return -1;
    }
    int r = wScheduleV2_Load(s);
    if (r == -2) {
        r = wScheduleV2_Save(s);
        if (r == -1) {
            wScheduleV2_Dispose(s);
            return -1;
        }
        // A card that refuses the write leaves the changed flag set; the next run tries again.
        s->changed = r == 0 ? 0 : 1;
    } else if (r < 0) {
        wScheduleV2_Dispose(s);
        return r == -1 ? -1 : -2;
    } else if (r == 1) {
        wScheduleV2_Save(s);
    }
    *out = s;
    return 0;
}

void wScheduleV2_Dispose(wScheduleV2* s)
{
    if (!s) return;
    while (s->items.count > 0) wScheduleV2Item_Dispose((wScheduleV2Item*)LinkedList_RemoveFirst(&s->items));
    LinkedList_Dispose(&s->items);
    WAllocator_Free(s->path);
    WAllocator_Free(s->name);
    WAllocator_Free(s->valueUnit);
    WAllocator_Free(s);
}

int wScheduleV2_Load(wScheduleV2* s)
{
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap(s->path, wScheduleV2_MAX_FILE, &size);
    if (!bytes) return -2;
    json_error_t err;
    json_t* doc = json_loadb((const char*)bytes, (size_t)size, 0, &err);
    WAllocator_Free(bytes);
    if (!doc) {
        NLOG_ERR(kTag, "JSON error: %s", err.text);
        return -3;
    }
    int r = wScheduleV2_Read(s, doc, 1);
    json_decref(doc);
    // Kept apart from -2 (no file), after which a fresh document would replace this one.
    return r == -2 ? -4 : r;
}

int wScheduleV2_Read(wScheduleV2* s, const json_t* doc, uint8_t suppress)
{
    uint32_t version = 0;
    if (jansson_extend_getUIntValueByName(doc, "version", &version) == JanssonExtendResult_ok && version > 2) return -2;
    uint8_t changed = 0;
    // The uuid is the file's name: a document naming another one is rewritten with this one
    // rather than turning this schedule into that one under the wrong path.
    const char* text = nullptr;
    if (jansson_extend_getStringValueByName(doc, "uuid", &text) != JanssonExtendResult_ok || strcmp(text, s->id.text) != 0) changed = 1;
    if (jansson_extend_getStringValueByName(doc, "name", &text) == JanssonExtendResult_ok) {
        int r = Replace(&s->name, text);
        if (r < 0) return -1;
        if (r > 0) changed = 1;
    } else if (Replace(&s->name, "New schedule") < 0) {
        return -1;
    }
    // The value description is read back, so that the next save keeps the cloud's settings.
    json_t* value = nullptr;
    if (jansson_extend_getNodeByName(doc, "value", &value) == JanssonExtendResult_ok && json_is_object(value)) {
        uint8_t enabled = 0;
        if (jansson_extend_getBoolValueByName(value, "enabled", &enabled) == JanssonExtendResult_ok) s->valueEnabled = enabled ? 1 : 0;
        if (jansson_extend_getStringValueByName(value, "unit", &text) == JanssonExtendResult_ok && Replace(&s->valueUnit, text) < 0) return -1;
        double d = 0;
        if (jansson_extend_getDblValueByName(value, "max", &d) == JanssonExtendResult_ok && std::isfinite(d)) s->valueMax = d;
        if (jansson_extend_getDblValueByName(value, "min", &d) == JanssonExtendResult_ok && std::isfinite(d)) s->valueMin = d;
    }
    json_t* outputs = nullptr;
    if (jansson_extend_getArrayByName(doc, "outputs", &outputs) == JanssonExtendResult_ok) {
        ClearOutputs(s);
        for (unsigned i = 0; i < json_array_size(outputs) && i < wScheduleV2_OUTPUTS; i++) {
            const json_t* o = json_array_get(outputs, i);
            if (json_is_string(o)) SetOutputNameAt(s, (int)i, json_string_value(o));
        }
    }
    json_t* items = nullptr;
    if (jansson_extend_getArrayByName(doc, "items", &items) != JanssonExtendResult_ok) return 1;
    int errors = 0;
    for (unsigned i = 0; i < json_array_size(items); i++) {
        wScheduleV2Item* item = nullptr;
        int r = wScheduleV2_CreateItem(s, json_array_get(items, i), &item, suppress);
        if (r != 0) errors++;
        else if (item->changed) changed = 1;
    }
    if (errors) {
        NLOG_ERR(kTag, "Warning! Found errors in wScheduleV2 \"%s\"!", s->id.text);
        return 1;
    }
    return changed ? 1 : 0;
}

json_t* wScheduleV2_ToJSON(const wScheduleV2* s, uint8_t withItems)
{
    json_t* doc = json_object();
    json_t* outputs = json_array();
    json_t* value = json_pack("{sbsssfsf}", "enabled", (int)s->valueEnabled, "unit", s->valueUnit, "max", s->valueMax, "min", s->valueMin);
    json_t* items = withItems ? json_array() : nullptr;
    int bad = !doc || !outputs || !value || (withItems && !items);
    for (int i = 0; !bad && i < wScheduleV2_OUTPUTS; i++) bad |= json_array_append_new(outputs, json_string(s->outputs[i].name));
    for (LinkedListNode* n = s->items.first; !bad && items && n; n = n->next)
        bad |= json_array_append_new(items, wScheduleV2Item_ToJSON((wScheduleV2Item*)n->item));
    if (bad) {
        for (json_t* j : {doc, outputs, value, items}) json_decref(j);
        return nullptr;
    }
    bad |= json_object_set_new(doc, "version", json_integer(2));
    bad |= json_object_set_new(doc, "uuid", json_string(s->id.text));
    bad |= json_object_set_new(doc, "name", json_string(s->name));
    bad |= json_object_set_new(doc, "value", value);
    bad |= json_object_set_new(doc, "outputs", outputs);
    if (items) bad |= json_object_set_new(doc, "items", items);
    if (bad) {
        json_decref(doc);
        return nullptr;
    }
    return doc;
}

int wScheduleV2_GetData(const wScheduleV2* s, uint8_t withItems, wString* text)
{
    json_t* doc = wScheduleV2_ToJSON(s, withItems);
    char* t = doc ? json_dumps(doc, JSON_COMPACT | JSON_PRESERVE_ORDER) : nullptr;
    json_decref(doc);
    if (!t) return -1;
    int r = wString_Put(text, t);
    wScheduleV2_FreeText(t);
    return r == 0 ? 0 : -1;
}

int wScheduleV2_Save(wScheduleV2* s)
{
    json_t* doc = wScheduleV2_ToJSON(s, 1);
    if (!doc) return -1;
    int r = jansson_dump_file_durable(doc, s->path, JSON_COMPACT | JSON_PRESERVE_ORDER, 0644);
    json_decref(doc);
    if (r == -7) return -2;
    // -6: the document is in place, only its folder's sync failed; the next change syncs again.
    if (r < 0 && r != -6) return -3;
    for (LinkedListNode* n = s->items.first; n; n = n->next) ((wScheduleV2Item*)n->item)->changed = 0;
    s->changed = 0;
    return 0;
}

int wScheduleV2_SetData(wScheduleV2* s, const json_t* doc)
{
    int32_t version = 0;
    if (jansson_extend_getIntValueByName(doc, "version", &version) != JanssonExtendResult_ok || version != 2) return -2;
    int changed = 0;
    const char* text = nullptr;
    if (jansson_extend_getStringValueByName(doc, "name", &text) == JanssonExtendResult_ok) {
        int r = Replace(&s->name, text);
        if (r < 0) return -3;
        changed |= r;
    }
    json_t* value = nullptr;
    if (jansson_extend_getNodeByName(doc, "value", &value) == JanssonExtendResult_ok && json_is_object(value)) {
        uint8_t enabled = 0;
        double d = 0;
        if (jansson_extend_getBoolValueByName(value, "enabled", &enabled) == JanssonExtendResult_ok && (enabled ? 1 : 0) != s->valueEnabled) {
            s->valueEnabled = enabled ? 1 : 0;
            changed = 1;
        }
        if (jansson_extend_getStringValueByName(value, "unit", &text) == JanssonExtendResult_ok) {
            int r = Replace(&s->valueUnit, text);
            if (r < 0) return -3;
            changed |= r;
        }
        // A number given as a text may be "nan", which no document can hold.
        if (jansson_extend_getDblValueByName(value, "max", &d) == JanssonExtendResult_ok && std::isfinite(d) && d != s->valueMax) {
            s->valueMax = d;
            changed = 1;
        }
        if (jansson_extend_getDblValueByName(value, "min", &d) == JanssonExtendResult_ok && std::isfinite(d) && d != s->valueMin) {
            s->valueMin = d;
            changed = 1;
        }
    }
    if (!changed) return 1;
    s->changed = 1;
    return wScheduleV2_Save(s) == 0 ? 0 : -3;
}

void wScheduleV2_Work(wScheduleV2* s, uint64_t now)
{
    if (s->nextRun == 0) {
        s->nextRun = now + 1000;
        return;
    }
    if (now < s->nextRun) return;
    // Occurrences are local times: none is worked out under a zone the core has not applied.
    if (!g_DateTimeMS_TimeZoneApplied) return;
    if (s->disabled) {
        DropNext(s);
        return;
    }
    s->nextRun = now + 1000;
    for (auto& o : s->outputs) o.state = 0;
    uint64_t nowS = SystemTimeMS(nullptr) / 1000;
    for (LinkedListNode* n = s->items.first; n;) {
        auto* item = (wScheduleV2Item*)n->item;
        n = n->next;  // the item may leave the list below
        wScheduleV2Item_Work(item, nowS, now);
        bool live = item->state == wScheduleV2ItemState_Upcoming || item->state == wScheduleV2ItemState_Running;
        wScheduleV2Item* held = s->nextItem;
        bool heldLive = held && (held->state == wScheduleV2ItemState_Upcoming || held->state == wScheduleV2ItemState_Running);
        // A held item without an occurrence (waiting for its window) gives way to any live one.
        if (!held || (live && (!heldLive || (uint64_t)item->occurrenceStart.epoch < (uint64_t)held->occurrenceStart.epoch)))
            s->nextItem = item;
        if (item->state == wScheduleV2ItemState_Running)
            for (LinkedListNode* o = item->outputs.first; o; o = o->next)
                wScheduleV2_SetOutputName(s, ((wScheduleV2ItemOutput*)o->item)->name, 1);
        if (item->state == wScheduleV2ItemState_Ended) {
            wScheduleV2_RemoveItem(s, item, 0);
            wScheduleV2Item_Dispose(item);
            continue;
        }
        if (item->changed) s->changed = 1;
    }
    s->outputBits = 0;
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++)
        if (s->outputs[i].state) s->outputBits |= (uint8_t)(1u << i);
    wScheduleV2Item* next = s->nextItem;
    if (next && (next->state == wScheduleV2ItemState_Upcoming || next->state == wScheduleV2ItemState_Running)) {
        uint64_t start = (uint64_t)next->occurrenceStart.epoch, end = (uint64_t)next->occurrenceEnd.epoch;
        s->hasNextItem = 1;
        s->active = nowS >= start;
        s->secondsToNext = nowS < start ? (int64_t)(start - nowS) : 0;
        if (nowS < end) {
            s->secondsToEnd = (int64_t)(end - nowS);
        } else {
            s->active = 0;
            s->secondsToEnd = 0;
        }
    } else {
        s->hasNextItem = 0;
        s->active = 0;
        s->secondsToNext = s->secondsToEnd = -1;
    }
    // A card that refuses the document is tried again a minute later, not on every pass.
    if (s->changed && now >= s->saveRetryAt && wScheduleV2_Save(s) != 0) s->saveRetryAt = now + wScheduleV2_SAVE_RETRY_MS;
}

int wScheduleV2_CreateItem(wScheduleV2* s, const json_t* json, wScheduleV2Item** out, uint8_t suppress)
{
    *out = nullptr;
    wScheduleV2Item* item = nullptr;
    if (wScheduleV2Item_Initialize(s, json, &item) < 0) return -1;
    wScheduleV2Item* existing = nullptr;
    if (wScheduleV2_GetItem(s, item->id.text, &existing) == 0) {
        wScheduleV2Item_Dispose(item);
        *out = existing;
        return 1;
    }
    if (s->items.count >= wScheduleV2_MAX_ITEMS || wScheduleV2_AppendItem(s, item, suppress) != 0) {
        wScheduleV2Item_Dispose(item);
        return -2;
    }
    *out = item;
    return 0;
}

int wScheduleV2_AppendItem(wScheduleV2* s, wScheduleV2Item* item, uint8_t suppress)
{
    if (LinkedList_AddLast(&s->items, item) != 0) return -1;
    item->schedule = s;
    if (!suppress) {
        item->changed = 1;
        s->changed = 1;
    }
    return 0;
}

int wScheduleV2_RemoveItem(wScheduleV2* s, wScheduleV2Item* item, uint8_t suppress)
{
    DropNext(s);
    LinkedList_Remove(&s->items, item);
    if (!suppress) {
        item->changed = 1;
        s->changed = 1;
    }
    return 0;
}

int wScheduleV2_GetItem(const wScheduleV2* s, const char* uuidText, wScheduleV2Item** out)
{
    for (LinkedListNode* n = s->items.first; uuidText && n; n = n->next) {
        auto* item = (wScheduleV2Item*)n->item;
        if (strcmp(item->id.text, uuidText) == 0) {
            *out = item;
            return 0;
        }
    }
    return 1;
}

void wScheduleV2_SetOutputName(wScheduleV2* s, const char* name, uint8_t state)
{
    for (auto& o : s->outputs)
        if (!name || strcmp(o.name, name) == 0) o.state = state;
}

int wScheduleV2_WriteEvent(wScheduleV2* s, const wScheduleV2Item* item, int event)
{
    char path[64];
    char line[128];
    snprintf(path, sizeof path, "Schedules/%s.events", s->id.text);
    if (event < 0 || event > 6) event = 0;
    snprintf(line, sizeof line, "%i,%u,%s,%s\r\n", 1, (unsigned)SystemTime(), wScheduleV2_EventStr[event], item ? item->id.text : "NULL");
    return File_WriteStringToPath(path, line, 1);
}

int wScheduleV2_ReadItemList(wScheduleV2* s, const json_t* items, LinkedList* out)
{
    LinkedList_Initialize(out);
    if (!json_is_array(items)) return -2;
    if (json_array_size(items) > wScheduleV2_MAX_ITEMS) {
        NLOG_ERR(kTag, "ReadItemList: %u items, at most %u", (unsigned)json_array_size(items), (unsigned)wScheduleV2_MAX_ITEMS);
        return -2;
    }
    for (unsigned i = 0; i < json_array_size(items); i++) {
        wScheduleV2Item* item = nullptr;
        int r = wScheduleV2Item_Initialize(s, json_array_get(items, i), &item);
        bool repeated = false;
        for (LinkedListNode* n = out->first; item && n; n = n->next)
            repeated |= strcmp(((wScheduleV2Item*)n->item)->id.text, item->id.text) == 0;
        if (r < 0 || repeated || LinkedList_AddLast(out, item) != 0) {
            NLOG_ERR(kTag, "ReadItemList: item[%u] refused: %i", i, repeated ? 1 : r);
            wScheduleV2Item_Dispose(item);
            wScheduleV2_DisposeItemList(out);
            return r == -1 ? -1 : -2;
        }
    }
    return 0;
}

void wScheduleV2_DisposeItemList(LinkedList* items)
{
    while (items->count > 0) wScheduleV2Item_Dispose((wScheduleV2Item*)LinkedList_RemoveFirst(items));
    LinkedList_Dispose(items);
}

void wScheduleV2_ReplaceItems(wScheduleV2* s, LinkedList* list)
{
    DropNext(s);
    while (s->items.count > 0) wScheduleV2Item_Dispose((wScheduleV2Item*)LinkedList_RemoveFirst(&s->items));
    while (list->count > 0) {
        auto* item = (wScheduleV2Item*)LinkedList_RemoveFirst(list);
        if (wScheduleV2_AppendItem(s, item, 0) != 0) wScheduleV2Item_Dispose(item);
    }
    LinkedList_Dispose(list);
    s->changed = 1;
}
