// Libs/wScheduleV2/wScheduleV2.h
// One calendar schedule: a name, a value description, eight named outputs and its items, kept
// in "Schedules/<uuid>.json" with an event log "Schedules/<uuid>.events" beside it. Once a
// second it evaluates its items, sets the outputs that running items name and finds the next
// item.
#pragma once
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"
#include "Libs/wString.h"

struct wSchedulesV2;

enum {
    wScheduleV2_OUTPUTS = 8,
    wScheduleV2_MAX_ITEMS = 256,            // items of one schedule
    wScheduleV2_MAX_FILE = 1024 * 1024,     // bytes of a document read from the card
    wScheduleV2_SAVE_RETRY_MS = 60 * 1000,  // wait after a failed write before the next try
};

extern const char* const wScheduleV2_EventStr[7];

struct wScheduleV2Output {
    uint8_t state;
    char name[wScheduleV2Item_NAME_SIZE];
};

struct wScheduleV2 {
    wSchedulesV2* registry;
    uuid id;
    char* path;
    char* name;
    uint8_t valueEnabled;
    char* valueUnit;
    double valueMax;
    double valueMin;
    LinkedList items;  // of wScheduleV2Item*
    uint8_t changed;
    uint8_t disabled;
    uint64_t nextRun;
    uint8_t hasNextItem;
    uint8_t active;
    wScheduleV2Item* nextItem;
    int64_t secondsToNext;
    int64_t secondsToEnd;
    uint8_t outputBits;
    wScheduleV2Output outputs[wScheduleV2_OUTPUTS];
    // Given by the registry, never reused: a schedule block keeps it rather than the pointer and
    // finds its schedule again on every tick, so that a schedule closed by the cloud is never
    // reached through a block.
    uint32_t serial;
    uint8_t heldByBlock;
    uint64_t saveRetryAt;  // monotonic ms: a document that could not be written waits until then  // a schedule block shows it (a second block with its uuid stays inert)
};

typedef char wScheduleV2_OutputNames[wScheduleV2_OUTPUTS][wScheduleV2Item_NAME_SIZE];

// 0 opened; -1 no memory; -2 the document exists but cannot be used (nothing kept).
int  wScheduleV2_Initialize(wSchedulesV2* registry, const char* uuidText, const char* name,
                            const wScheduleV2_OutputNames* outputNames, wScheduleV2** out);
void wScheduleV2_Dispose(wScheduleV2* schedule);
// The result of wScheduleV2_Read; -1 no memory; -2 the file cannot be read; -3 not JSON;
// -4 "version" above 2.
int  wScheduleV2_Load(wScheduleV2* schedule);
// 0 unchanged; 1 changed (must be saved); -2 "version" above 2.
int  wScheduleV2_Read(wScheduleV2* schedule, const json_t* doc, uint8_t suppress);
// 0; -1 no memory; -2 the document cannot be built; -3 the file cannot be written.
int  wScheduleV2_Save(wScheduleV2* schedule);
json_t* wScheduleV2_ToJSON(const wScheduleV2* schedule, uint8_t withItems);  // null: no memory
int  wScheduleV2_GetData(const wScheduleV2* schedule, uint8_t withItems, wString* text);  // 0; -1 no memory
// 0 changed and saved; 1 nothing changed; -2 "version" not 2; -3 saving failed.
int  wScheduleV2_SetData(wScheduleV2* schedule, const json_t* doc);
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t now);
// 0 created and appended; 1 an item with that uuid exists (out = it); -1 unreadable; -2 cannot
// be appended (no memory, or the schedule is full).
int  wScheduleV2_CreateItem(wScheduleV2* schedule, const json_t* json, wScheduleV2Item** out, uint8_t suppress);
int  wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t suppress);  // 0; -1 no memory
int  wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, uint8_t suppress);
int  wScheduleV2_GetItem(const wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);  // 0 found, 1 not
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t state);
int  wScheduleV2_WriteEvent(wScheduleV2* schedule, const wScheduleV2Item* item, int event);
// Items made from a list of item objects, all or none: 0 and the new items in out (the caller
// owns them); -1 out of memory; -2 an element is refused or repeats a uuid (logged with its index).
int  wScheduleV2_ReadItemList(wScheduleV2* schedule, const json_t* items, LinkedList* out);
void wScheduleV2_DisposeItemList(LinkedList* items);
// Replaces every item by those of list (which is left empty) and marks the schedule changed.
void wScheduleV2_ReplaceItems(wScheduleV2* schedule, LinkedList* list);

void wScheduleV2_FreeText(char* text);  // a text from json_dumps
