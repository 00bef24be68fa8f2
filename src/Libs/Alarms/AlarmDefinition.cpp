// Libs/Alarms/AlarmDefinition.cpp
// One alarm: its keys, its evaluation and its condition tree.
#include <cmath>
#include <cstring>

#include "Libs/Alarms/Alarms.h"
#include "Libs/StringHelper.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"

namespace {

constexpr double kTolerance = 0.0001;

constexpr const char* kOperatorText[] = {">", "<", "==", "!=", ">=", "<="};

uint8_t ParseOperator(const char* text)
{
    for (uint8_t i = 0; i < sizeof kOperatorText / sizeof *kOperatorText; i++)
        if (strcmp(text, kOperatorText[i]) == 0) return i;
    return AlarmOperator_equal;
}

// The integer under key when it is one and fits max, else fallback.
uint32_t ReadUInt(const json_t* json, const char* key, uint32_t fallback, uint32_t max = 0xFFFFFFFFu)
{
    const json_t* v = json_object_get(json, key);
    if (!json_is_integer(v)) return fallback;
    json_int_t n = json_integer_value(v);
    return n < 0 || n > (json_int_t)max ? fallback : (uint32_t)n;
}

uint8_t ReadFlag(const json_t* json, const char* key, uint8_t fallback = 0)
{
    const json_t* v = json_object_get(json, key);
    return json_is_boolean(v) ? (json_is_true(v) ? 1 : 0) : fallback;
}

// An integer under key that lies outside 0..max (a value of another type is no such number).
bool OutOfRange(const json_t* json, const char* key, json_int_t max)
{
    const json_t* v = json_object_get(json, key);
    return json_is_integer(v) && (json_integer_value(v) < 0 || json_integer_value(v) > max);
}

const char* ReadText(const json_t* json, const char* key)
{
    return json_string_value(json_object_get(json, key));
}

void DisposeLeaf(AlarmConditionLeaf* leaf)
{
    if (!leaf) return;
    WAllocator_Free(leaf->point);
    WAllocator_Free(leaf);
}

void DisposeItem(AlarmConditionItem* item)
{
    if (!item) return;
    AlarmConditionGroup_Dispose(item->group);
    DisposeLeaf(item->leaf);
    WAllocator_Free(item);
}

// A leaf from its object: null when a key is missing or the value does not parse (dropped), and
// *noMemory set when it could not be made.
AlarmConditionLeaf* CreateLeaf(const json_t* json, bool* noMemory)
{
    const char* point = ReadText(json, "point");
    const char* op = ReadText(json, "operator");
    const char* value = ReadText(json, "value");
    if (!point || !op || !value) return nullptr;
    ComValue parsed{};
    int used = ComValue_Parse(value, &parsed);
    if (used <= 0 || value[used] != '\0') return nullptr;
    auto* leaf = (AlarmConditionLeaf*)WAllocator_Calloc(sizeof(AlarmConditionLeaf));
    char* copy = strdup_(point);
    if (!leaf || !copy) {
        WAllocator_Free(leaf);
        WAllocator_Free(copy);
        *noMemory = true;
        return nullptr;
    }
    leaf->point = copy;
    leaf->op = ParseOperator(op);
    leaf->value = parsed;
    return leaf;
}

// budget: the items the whole tree may still take.
int CreateGroup(const json_t* json, int depth, int* budget, AlarmConditionGroup** out)
{
    if (!json || !out) return -1;
    const char* logic = ReadText(json, "logic");
    if (!logic) return -2;
    const json_t* items = json_object_get(json, "conditions");
    if (!json_is_array(items)) return -3;
    auto* group = (AlarmConditionGroup*)WAllocator_Calloc(sizeof(AlarmConditionGroup));
    if (!group) return -4;
    LinkedList_Initialize(&group->items);
    group->logic = strcasecmp(logic, "AND") == 0 ? AlarmConditionLogic_AND : AlarmConditionLogic_OR;
    size_t i;
    const json_t* item;
    json_array_foreach(items, i, item) {
        if (*budget <= 0) break;
        if (!json_is_object(item)) continue;
        AlarmConditionGroup* nested = nullptr;
        AlarmConditionLeaf* leaf = nullptr;
        bool noMemory = false;
        if (json_object_get(item, "logic")) {
            if (depth + 1 >= AlarmCondition_MAX_DEPTH) continue;
            int r = CreateGroup(item, depth + 1, budget, &nested);
            noMemory = r == -4;
        } else {
            leaf = CreateLeaf(item, &noMemory);
        }
        if (!nested && !leaf) {
            if (!noMemory) continue;
            AlarmConditionGroup_Dispose(group);
            return -4;
        }
        auto* entry = (AlarmConditionItem*)WAllocator_Calloc(sizeof(AlarmConditionItem));
        if (entry) {
            entry->group = nested;
            entry->leaf = leaf;
        } else {
            AlarmConditionGroup_Dispose(nested);
            DisposeLeaf(leaf);
        }
        if (!entry || LinkedList_AddLast(&group->items, entry) != 0) {
            DisposeItem(entry);
            AlarmConditionGroup_Dispose(group);
            return -4;
        }
        --*budget;
    }
    *out = group;
    return 0;
}

// The local point at a destination "uuid.name", without logging: an alarm on a missing point
// is evaluated every second.
VirtualPoint* FindPoint(const char* destination)
{
    if (strlen(destination) < uuid_TEXT_LENGTH + 2 || destination[uuid_TEXT_LENGTH] != '.') return nullptr;
    char text[uuid_TEXT_SIZE];
    memcpy(text, destination, uuid_TEXT_LENGTH);
    text[uuid_TEXT_LENGTH] = '\0';
    uuid id;
    if (!uuid_Validate(text) || uuid_Parse(&id, text) != 0) return nullptr;
    VirtualDevice* device = nullptr;
    VirtualPoint* point = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0 || !device) return nullptr;
    if (VirtualDevice_GetPoint(device, destination + uuid_TEXT_LENGTH + 1, &point) != 0) return nullptr;
    return point;
}

uint8_t CompareEquality(uint8_t op, bool equal)
{
    if (op == AlarmOperator_equal) return equal;
    if (op == AlarmOperator_notEqual) return !equal;
    return 0;
}

}  // namespace

// ---- Conditions.

int AlarmConditionGroup_Create(const json_t* json, AlarmConditionGroup** out)
{
    int budget = AlarmCondition_MAX_ITEMS;
    return CreateGroup(json, 0, &budget, out);
}

void AlarmConditionGroup_Dispose(AlarmConditionGroup* group)
{
    if (!group) return;
    while (auto* item = (AlarmConditionItem*)LinkedList_RemoveFirst(&group->items)) DisposeItem(item);
    LinkedList_Dispose(&group->items);
    WAllocator_Free(group);
}

uint8_t AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf)
{
    if (!leaf || !leaf->point) return 0;
    VirtualPoint* point = FindPoint(leaf->point);
    if (!point) return 0;
    // A reader that does not own the point peeks: the owner's read would put an output back to
    // its stale pending value and take an input's new value away from its owner.
    ComValue now{};
    VirtualPoint_PeekValue(point, &now);
    const ComValue& want = leaf->value;
    if (now.type == ComValue_Type_STRING && want.type == ComValue_Type_STRING)
        return CompareEquality(leaf->op, strcmp(now.value.STRING, want.value.STRING) == 0);
    if (now.type == ComValue_Type_BOOL && want.type == ComValue_Type_BOOL)
        return CompareEquality(leaf->op, (now.value.BOOL != 0) == (want.value.BOOL != 0));
    double a = ComValue_ToDouble(&now), b = ComValue_ToDouble(&want);
    switch (leaf->op) {
    case AlarmOperator_greater: return a > b;
    case AlarmOperator_less: return a < b;
    case AlarmOperator_greaterOrEqual: return a >= b;
    case AlarmOperator_lessOrEqual: return a <= b;
    case AlarmOperator_notEqual: return std::fabs(a - b) >= kTolerance;
    default: return std::fabs(a - b) < kTolerance;
    }
}

uint8_t AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group)
{
    if (!group || group->items.count == 0) return 0;
    bool any = group->logic == AlarmConditionLogic_OR;
    for (LinkedListNode* n = group->items.first; n; n = n->next) {
        auto* item = (const AlarmConditionItem*)n->item;
        bool value = item->group ? AlarmConditionGroup_Evaluate(item->group) : AlarmConditionLeaf_Evaluate(item->leaf);
        if (value == any) return any;
    }
    return !any;
}

json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group)
{
    if (!group) return nullptr;
    json_t* items = json_array();
    json_t* out = items ? json_pack("{s:s s:o}", "logic", group->logic == AlarmConditionLogic_AND ? "AND" : "OR",
                                    "conditions", items)
                        : nullptr;
    if (!out) return nullptr;
    for (LinkedListNode* n = group->items.first; n; n = n->next) {
        auto* item = (const AlarmConditionItem*)n->item;
        json_t* j = item->group ? AlarmConditionGroup_ToJSON(item->group)
                                : json_pack("{s:s s:s s:s}", "point", item->leaf->point, "operator",
                                            kOperatorText[item->leaf->op < 6 ? item->leaf->op : (uint8_t)AlarmOperator_equal],
                                            "value", ComValue_ToString(&item->leaf->value));
        if (!j || json_array_append_new(items, j) != 0) {
            json_decref(out);
            return nullptr;
        }
    }
    return out;
}

// ---- One alarm.

int AlarmDefinition_Create(const json_t* json, AlarmDefinition** out)
{
    if (!json || !out) return -1;
    auto* d = (AlarmDefinition*)WAllocator_Calloc(sizeof(AlarmDefinition));
    if (!d) return -2;
    const char* id = ReadText(json, "id");
    uuid random;
    if (!id) {
        uuid_Generate(&random);
        id = random.text;
    }
    const char* title = ReadText(json, "title");
    const char* description = ReadText(json, "description");
    d->id = strdup_(id);
    d->title = strdup_(title ? title : "");
    d->description = strdup_(description ? description : "");
    if (!d->id || !d->title || !d->description) {
        AlarmDefinition_Dispose(d);
        return -2;
    }
    d->dynamic = ReadFlag(json, "dynamic");
    d->priority = (uint8_t)ReadUInt(json, "priority", 0, 255);
    d->aid = (uint16_t)ReadUInt(json, "aid", 0, 255);
    d->delay = ReadUInt(json, "delay", 0);
    d->evalInterval = ReadUInt(json, "eval_interval", Alarms_DEFAULT_EVAL_INTERVAL_MS);
    d->state = ReadFlag(json, "state");
    d->alarming = ReadFlag(json, "alarming");
    d->isSigned = ReadFlag(json, "signed");
    d->blocked = ReadFlag(json, "blocked");
    d->counter = ReadUInt(json, "counter", 0);
    const json_t* conditions = json_object_get(json, "conditions");
    if (json_is_object(conditions) && AlarmConditionGroup_Create(conditions, &d->conditions) == -4) {
        AlarmDefinition_Dispose(d);
        return -3;
    }
    *out = d;
    return 0;
}

void AlarmDefinition_Dispose(AlarmDefinition* d)
{
    if (!d) return;
    AlarmConditionGroup_Dispose(d->conditions);
    WAllocator_Free(d->id);
    WAllocator_Free(d->title);
    WAllocator_Free(d->description);
    WAllocator_Free(d);
}

void AlarmDefinition_Evaluate(AlarmDefinition* d, uint64_t now)
{
    if (!d) return;
    if (!d->dynamic && d->conditions) d->state = AlarmConditionGroup_Evaluate(d->conditions);
    if (d->alarming) {
        if (d->isSigned && !d->state) {
            d->alarming = d->isSigned = d->pending = 0;
            d->dirty = 1;
        } else if (!d->state) {
            d->pending = 0;
        }
    } else if (d->state) {
        if (d->blocked) {
            d->pending = 0;
        } else if (d->pending && now >= d->pendingSince + d->delay) {
            d->alarming = 1;
            d->pending = 0;
            d->counter++;
            d->dirty = 1;
        } else if (!d->pending) {
            d->pending = 1;
            d->pendingSince = now;
        }
    } else {
        d->pending = 0;
    }
    d->nextEvaluation = now + d->evalInterval;
}

void AlarmDefinition_SetState(AlarmDefinition* d, uint8_t state)
{
    if (d) d->state = state ? 1 : 0;
}

int AlarmDefinition_Sign(AlarmDefinition* d)
{
    if (!d) return -1;
    if (!d->alarming) return -2;
    d->isSigned = 1;
    d->counter = 0;
    d->dirty = 1;
    return 0;
}

static int SetFlag(AlarmDefinition* d, uint8_t AlarmDefinition::*flag, uint8_t value)
{
    if (!d) return -1;
    d->*flag = value;
    d->dirty = 1;
    return 0;
}

int AlarmDefinition_Unsign(AlarmDefinition* d) { return SetFlag(d, &AlarmDefinition::isSigned, 0); }
int AlarmDefinition_Block(AlarmDefinition* d) { return SetFlag(d, &AlarmDefinition::blocked, 1); }
int AlarmDefinition_Unblock(AlarmDefinition* d) { return SetFlag(d, &AlarmDefinition::blocked, 0); }

int AlarmDefinition_UpdateFromJSON(AlarmDefinition* d, const json_t* json)
{
    if (!d || !json) return -1;
    if (d->dynamic) return -2;
    // Everything that can fail comes first, so that a refused edit changes nothing.
    if (OutOfRange(json, "priority", 255) || OutOfRange(json, "aid", 255)) return -4;
    AlarmConditionGroup* tree = nullptr;
    const json_t* conditions = json_object_get(json, "conditions");
    if (json_is_object(conditions) && AlarmConditionGroup_Create(conditions, &tree) != 0) return -3;
    const char* title = ReadText(json, "title");
    const char* description = ReadText(json, "description");
    char* newTitle = title ? strdup_(title) : nullptr;
    char* newDescription = description ? strdup_(description) : nullptr;
    if ((title && !newTitle) || (description && !newDescription)) {
        WAllocator_Free(newTitle);
        WAllocator_Free(newDescription);
        AlarmConditionGroup_Dispose(tree);
        return -3;
    }
    if (newTitle) {
        WAllocator_Free(d->title);
        d->title = newTitle;
    }
    if (newDescription) {
        WAllocator_Free(d->description);
        d->description = newDescription;
    }
    if (json_is_object(conditions)) {
        AlarmConditionGroup_Dispose(d->conditions);
        d->conditions = tree;
    }
    d->priority = (uint8_t)ReadUInt(json, "priority", d->priority, 255);
    d->aid = (uint16_t)ReadUInt(json, "aid", d->aid, 255);
    d->delay = ReadUInt(json, "delay", d->delay);
    d->evalInterval = ReadUInt(json, "eval_interval", d->evalInterval);
    d->state = ReadFlag(json, "state", d->state);
    d->alarming = ReadFlag(json, "alarming", d->alarming);
    d->isSigned = ReadFlag(json, "signed", d->isSigned);
    d->blocked = ReadFlag(json, "blocked", d->blocked);
    d->counter = ReadUInt(json, "counter", d->counter);
    d->dirty = 1;
    return 0;
}

void AlarmDefinition_SetDelay(AlarmDefinition* d, uint32_t delayMs)
{
    if (d) d->delay = delayMs;
}

uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* d, uint64_t now)
{
    if (!d || !d->pending) return 0;
    uint64_t due = d->pendingSince + d->delay;
    return due > now ? due - now : 0;
}

json_t* AlarmDefinition_ToJSON(const AlarmDefinition* d)
{
    if (!d) return nullptr;
    json_t* out = json_pack("{s:s s:b s:i s:i s:s s:s s:I s:I s:b s:b s:b s:b s:I}", "id", d->id, "dynamic",
                            (int)d->dynamic, "priority", (int)d->priority, "aid", (int)d->aid, "title", d->title,
                            "description", d->description, "delay", (json_int_t)d->delay, "eval_interval",
                            (json_int_t)d->evalInterval, "state", (int)d->state, "alarming", (int)d->alarming,
                            "signed", (int)d->isSigned, "blocked", (int)d->blocked, "counter",
                            (json_int_t)d->counter);
    if (out && d->conditions) {
        json_t* tree = AlarmConditionGroup_ToJSON(d->conditions);
        if (!tree || json_object_set_new(out, "conditions", tree) != 0) {
            json_decref(out);
            return nullptr;
        }
    }
    return out;
}

json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* d)
{
    if (!d) return nullptr;
    return json_pack("{s:s s:i s:i s:s s:b s:b s:b s:I}", "id", d->id, "priority", (int)d->priority, "aid",
                     (int)d->aid, "title", d->title, "alarming", (int)d->alarming, "signed", (int)d->isSigned,
                     "blocked", (int)d->blocked, "counter", (json_int_t)d->counter);
}

const char* AlarmDefinition_GetID(const AlarmDefinition* d) { return d ? d->id : nullptr; }
uint8_t AlarmDefinition_IsDynamic(const AlarmDefinition* d) { return d ? d->dynamic : 0; }
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* d) { return d ? d->nextEvaluation : 0; }
uint8_t AlarmDefinition_IsDirty(const AlarmDefinition* d) { return d ? d->dirty : 0; }
void AlarmDefinition_ClearDirty(AlarmDefinition* d)
{
    if (d) d->dirty = 0;
}
uint8_t AlarmDefinition_IsAlarming(const AlarmDefinition* d) { return d ? d->alarming : 0; }
uint8_t AlarmDefinition_IsSigned(const AlarmDefinition* d) { return d ? d->isSigned : 0; }
uint8_t AlarmDefinition_IsBlocked(const AlarmDefinition* d) { return d ? d->blocked : 0; }
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* d) { return d ? d->counter : 0; }
