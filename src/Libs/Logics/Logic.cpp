#include "Libs/Logics/Logic.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/File.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/WAllocator.h"

static const char* kTag = "Logics";

static void Logic_FreeRecord(Logic* logic)
{
    for (LinkedListNode* n = logic->blocks.first; n; n = n->next) LogicBlock_Dispose((LogicBlock*)n->item);
    LinkedList_Dispose(&logic->blocks);
    if (logic->document) json_decref(logic->document);
    if (logic->task) StateMachineWorker_DeleteTask(logic->task);
    wString_Dispose(&logic->name);
    if (logic->fullName) WAllocator_Free(logic->fullName);
    delete logic;
}

int Logic_Initialize(Logics* manager, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                     Logic** out)
{
    if (!manager || !out) return -1;
    Logic* logic = new (std::nothrow) Logic();
    if (!logic) return -1;
    logic->manager = manager;
    logic->device = device;
    logic->parent = parent;
    uuid_Clear(&logic->appUuid);
    if (document) logic->document = json_incref(document);
    logic->tickPeriod = Logic_TICK_PERIOD_S;
    logic->saveInterval = Logic_SAVE_INTERVAL_S;
    logic->enabled = 1;
    LinkedList_Initialize(&logic->blocks);
    if (wString_Initialize(&logic->name, 16) != 0 || wString_Set(&logic->name, name ? name : "NotSetYet") != 0) {
        Logic_FreeRecord(logic);
        return -1;
    }

    int r = Logic_Read(logic);
    if (r < 0) {
        NLOG_ERR(kTag, "Failed to read Logics application! Errorcode: %i", r);
        Logic_FreeRecord(logic);
        return -3;
    }
    Logic_ReadBlocks(logic);
    Logic_ConnectBlocks(logic);
    if (!parent) {
        logic->task = StateMachineWorker_CreateTask(logic, Logic_TaskWork, "Logic", logic->appUuid.text);
        if (!logic->task) {
            Logic_FreeRecord(logic);
            return -6;
        }
    }
    *out = logic;
    return 0;
}

void Logic_Dispose(Logic* logic)
{
    if (logic) Logic_FreeRecord(logic);
}

int Logic_Read(Logic* logic)
{
    json_t* doc = logic->document;
    if (!doc || !json_is_object(doc)) return -1;
    double version = 0;
    jansson_extend_getDblValueByName(doc, "version", &version);
    if (version != (double)Logic_VERSION) return -2;

    if (logic->parent) {
        logic->tickPeriod = logic->parent->tickPeriod;
        logic->saveInterval = logic->parent->saveInterval;
    } else if (logic->device) {
        // The device was made under the uuid that the "id" stands for; the application takes
        // the same one, so that removing the device finds the application.
        logic->appUuid = logic->device->id;
    } else {
        const char* id = nullptr;
        if (jansson_extend_getStringValueByName(doc, "id", &id) != 0 || Logics_IdToUuid(id, &logic->appUuid) < 0)
            uuid_Generate(&logic->appUuid);
    }
    json_t* enabled = json_object_get(doc, "enabled");
    logic->enabled = json_is_false(enabled) ? 0 : 1;
    const char* name = "NoName!";
    jansson_extend_getStringValueByName(doc, "name", &name);
    if (wString_Set(&logic->name, name) != 0) return -1;
    if (logic->enabled && !json_is_array(json_object_get(doc, "block"))) return -4;
    return 0;
}

int Logic_ReadBlocks(Logic* logic)
{
    json_t* blocks = json_object_get(logic->document, "block");
    if (!json_is_array(blocks)) return 0;
    size_t i;
    json_t* element;
    json_array_foreach(blocks, i, element) {
        LogicBlock* block = nullptr;
        if (LogicBlock_Initialize(logic, element, &block) != 0) continue;
        if (LinkedList_AddLast(&logic->blocks, block) != 0) LogicBlock_Dispose(block);
    }
    return 0;
}

namespace {

// Producers by id for one wiring pass: sorted by id, ties in document order, so a lookup finds
// the first block with that id as Logic_GetBlock does, without walking the list per entry.
struct BlockIndex {
    LogicBlock** blocks = nullptr;
    int32_t count = 0;

    explicit BlockIndex(Logic* logic)
    {
        if (logic->blocks.count <= 0) return;
        blocks = (LogicBlock**)WAllocator_Alloc((int32_t)sizeof(LogicBlock*) * logic->blocks.count);
        if (!blocks) return;  // lookups fall back to the list
        for (LinkedListNode* n = logic->blocks.first; n; n = n->next) blocks[count++] = (LogicBlock*)n->item;
        std::stable_sort(blocks, blocks + count, [](const LogicBlock* a, const LogicBlock* b) { return a->id < b->id; });
    }
    ~BlockIndex() { WAllocator_Free(blocks); }
    BlockIndex(const BlockIndex&) = delete;
    BlockIndex& operator=(const BlockIndex&) = delete;

    LogicBlock* Find(Logic* logic, uint32_t id) const
    {
        if (!blocks) return Logic_GetBlock(logic, id);
        LogicBlock** at = std::lower_bound(blocks, blocks + count, id,
                                           [](const LogicBlock* b, uint32_t v) { return b->id < v; });
        return (at != blocks + count && (*at)->id == id) ? *at : nullptr;
    }
};

void ConnectBlock(Logic* logic, LogicBlock* consumer, const BlockIndex* index)
{
    if (!json_is_array(consumer->input)) return;
    size_t i;
    json_t* entry;
    json_array_foreach(consumer->input, i, entry) {
        const char *type, *name, *output;
        uint32_t producerId;
        if (jansson_extend_getStringValueByName(entry, "type", &type) != 0 ||
            jansson_extend_getStringValueByName(entry, "name", &name) != 0 ||
            jansson_extend_getStringValueByName(entry, "output", &output) != 0 ||
            LogicBlock_ReadU32(entry, "block", &producerId) != 0)
            continue;
        LogicBlock* producer = index ? index->Find(logic, producerId) : Logic_GetBlock(logic, producerId);
        if (!producer) continue;
        void** slot = nullptr;
        if (LogicBlock_GetInput(consumer, type, name, &slot) != 1) {
            NLOG_ERR(kTag,
                     "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned "
                     "False)",
                     output, producer->id, name, consumer->id);
            continue;
        }
        void* field = nullptr;
        if (LogicBlock_GetOutput(producer, type, output, &field) == 1) {
            *slot = field;
        } else {
            NLOG_ERR(kTag,
                     "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned "
                     "False)",
                     output, producer->id, name, consumer->id);
            *slot = nullptr;
        }
    }
}

}  // namespace

int Logic_ConnectBlock(Logic* logic, LogicBlock* consumer)
{
    ConnectBlock(logic, consumer, nullptr);
    return 0;
}

int Logic_ConnectBlocks(Logic* logic)
{
    BlockIndex index(logic);
    for (LinkedListNode* n = logic->blocks.first; n; n = n->next) ConnectBlock(logic, (LogicBlock*)n->item, &index);
    return 0;
}

void Logic_TaskWork(StateMachineTask* task, uint64_t now)
{
    Logic* logic = (Logic*)task->user;
    double seconds = (double)now / 1000.0;
    int tick = -1;
    if (logic->nextTick <= seconds) {
        logic->nextTick = seconds + logic->tickPeriod;
        logic->tickCount++;
        tick = logic->tickCount;
    }
    Logic_Work(logic, seconds, tick);
}

void Logic_Work(Logic* logic, double now, int tick)
{
    // An application of thousands of blocks runs on every pass, mostly waiting for memory:
    // while this block works, the next block's instance, the block after that and the list
    // entry after that one are fetched.
    for (LinkedListNode* n = logic->blocks.first; n; n = n->next) {
        if (LinkedListNode* next = n->next) {
            __builtin_prefetch(((LogicBlock*)next->item)->instance);
            if (LinkedListNode* after = next->next) {
                __builtin_prefetch(after->next);
                __builtin_prefetch(after->item);
            }
        }
        LogicBlock_Work((LogicBlock*)n->item, now, tick);
    }
}

LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id)
{
    for (LinkedListNode* n = logic->blocks.first; n; n = n->next)
        if (((LogicBlock*)n->item)->id == id) return (LogicBlock*)n->item;
    return nullptr;
}

LogicBlock* Logic_GetBlockByUUID(Logic* logic, const char* uuidText)
{
    if (!uuidText) return nullptr;
    for (LinkedListNode* n = logic->blocks.first; n; n = n->next) {
        LogicBlock* b = (LogicBlock*)n->item;
        if (!b->noStorageFile && strcasecmp(b->blockUuid.text, uuidText) == 0) return b;
    }
    return nullptr;
}

void* Logic_GetBlockByTypeAndName(Logic* logic, uint32_t type, const char* name)
{
    if (!logic || !name) return nullptr;
    for (LinkedListNode* n = logic->blocks.first; n; n = n->next) {
        LogicBlock* b = (LogicBlock*)n->item;
        if (b->type != type) continue;
        json_t* v = nullptr;
        if (LogicBlock_GetConstant(b, "Name", &v) && json_is_string(v) && strcmp(json_string_value(v), name) == 0)
            return b->instance;
    }
    return nullptr;
}

static int Logic_StoragePath(Logic* logic, const char* uuidText, char* path, size_t size)
{
    if (!logic || !logic->manager || !uuidText || !uuid_Validate(uuidText)) return -1;
    int n = snprintf(path, size, "%s/%s.json", logic->manager->storageFolder.text, uuidText);
    return (n > 0 && (size_t)n < size) ? 0 : -1;
}

json_t* Logic_GetBlockStorage(Logic* logic, const char* uuidText)
{
    char path[256];
    if (Logic_StoragePath(logic, uuidText, path, sizeof(path)) != 0 || !File_Exist(path)) return nullptr;
    json_error_t error;
    json_t* document = jansson_load_file(path, 0, &error);
    if (!document)
        NLOG_ERR(kTag, "State file %s cannot be read (%s, line %d): the block starts from its defaults", path,
                 error.text, error.line);
    return document;
}

int Logic_SetBlockStorage(Logic* logic, const char* uuidText, json_t* document)
{
    char path[256];
    if (!document || Logic_StoragePath(logic, uuidText, path, sizeof(path)) != 0) return -1;
    // Through ".tmp", sync and rename: a crash or a power cut leaves the previous state or the
    // new one, never a cut file that reads as no state at all.
    int r = jansson_dump_file_durable(document, path, JSON_INDENT(1), File_MODE_PUBLIC);
    // -6: the new state is in place, only the folder's sync failed (logged).
    return r == 0 || r == -6 ? 0 : -1;
}

const char* Logic_GetFullName(Logic* logic)
{
    if (!logic) return "";
    if (logic->fullName) return logic->fullName;
    const char* own = logic->name.text ? logic->name.text : "";
    const char* parent = logic->parent ? Logic_GetFullName(logic->parent) : nullptr;
    size_t n = strlen(own) + (parent ? strlen(parent) + 1 : 0) + 1;
    char* text = (char*)WAllocator_Alloc(n);
    if (!text) return "";
    if (parent) snprintf(text, n, "%s/%s", parent, own);
    else snprintf(text, n, "%s", own);
    logic->fullName = text;
    return text;
}

int Logics_IdToUuid(const char* id, uuid* out)
{
    if (!id || !*id || !out) return -1;
    if (uuid_Validate(id) && uuid_Parse(out, id) == 0) return 0;
    // A name-like id must give the same uuid at every start, so that the device, its file and
    // the application's block files are found again.
    char text[300];
    snprintf(text, sizeof(text), "LOGIC-%s", id);
    uuid_GenerateHash(out, text);
    return 1;
}
