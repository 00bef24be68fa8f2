// Libs/Logics/Blocks/Scheduling/Logics_AdvancedSchedule.cpp
#include "Libs/Logics/Blocks/Scheduling/Logics_AdvancedSchedule.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Logic.h"
#include "Libs/NLog/NLog.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"

namespace {

constexpr const char* kTag = "AdvancedSchedule";
constexpr const char* kOutputPorts[wScheduleV2_OUTPUTS] = {"Output1", "Output2", "Output3", "Output4",
                                                           "Output5", "Output6", "Output7", "Output8"};

void ShowNothing(Logics_AdvancedSchedule* a)
{
    a->active = 0;
    a->value = 0;
    a->timeToNext = a->timeToEnd = a->nextStart = a->nextEnd = -1;
    if (a->nextTitle.length) wString_Set(&a->nextTitle, "");
    a->nextOutput = 0;
    memset(a->output, 0, sizeof a->output);
}

void Open(Logics_AdvancedSchedule* a)
{
    const char* full = Logic_GetFullName(a->block->owner);
    const char* name = "NoName";
    LogicBlock_GetConstant_STRING(a->block, "Name", &name);
    wString title{};
    if (wString_Initialize(&title, 64) != 0) return;  // tried again on the next tick
    if (name[0]) wString_sprintf(&title, "%s/%s", full, name);
    else wString_Set(&title, full);
    wScheduleV2* s = nullptr;
    int r = wSchedulesV2_OpenOrCreate(g_wSchedulesV2, a->uuidText.text, title.text, &a->outputNames, &s);
    wString_Dispose(&title);
    // A schedule the cloud opened and no block shows is taken over; one that another block
    // shows stays with that block.
    if (r == 0 || (r == 1 && s && !s->heldByBlock)) {
        s->heldByBlock = 1;
        a->serial = s->serial;
        return;
    }
    NLOG_ERR(kTag, "Failed to initialize new wSchedulesV2! Errorcode: %i", r);
    a->failed = 1;
}

}  // namespace

int Logics_AdvancedSchedule_Initialize(LogicBlock* block, void** instance)
{
    auto* a = new (std::nothrow) Logics_AdvancedSchedule();
    if (!a) return -1;
    a->block = block;
    if (wString_Initialize(&a->nextTitle, 33) != 0 || wString_Initialize(&a->uuidText, 37) != 0 ||
        wString_Initialize(&a->valueUnit, 8) != 0) {
        Logics_AdvancedSchedule_Dispose(a);
        return -1;
    }
    const char* text = "";
    if (LogicBlock_GetConstant_STRING(block, "UUID", &text)) wString_Set(&a->uuidText, text);
    LogicBlock_GetConstant_WLDEC(block, "MaxLength", &a->maxLength);
    LogicBlock_GetConstant_BOOL(block, "ValueEnabled", &a->valueEnabled);
    text = "";
    if (LogicBlock_GetConstant_STRING(block, "ValueUnit", &text)) wString_Set(&a->valueUnit, text);
    LogicBlock_GetConstant_WLDEC(block, "ValueMin", &a->valueMin);
    LogicBlock_GetConstant_WLDEC(block, "ValueMax", &a->valueMax);
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++) {
        text = "";
        if (LogicBlock_GetConstant_STRING(block, kOutputPorts[i], &text))
            snprintf(a->outputNames[i], sizeof a->outputNames[i], "%s", text);
    }
    ShowNothing(a);
    LOGICS_SET_SLOTS(block, AdvancedSchedule);
    *instance = a;
    return 0;
}

int Logics_AdvancedSchedule_GetOutputPtr(void* instance, const char* type, const char* port, void** out)
{
    auto* a = (Logics_AdvancedSchedule*)instance;
    if (LogicBlock_IsPort(type, port, LogicValueType_BOOL, "Active")) *out = &a->active;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "Value")) *out = &a->value;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "TimeToNext")) *out = &a->timeToNext;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "TimeToEnd")) *out = &a->timeToEnd;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "NextStart")) *out = &a->nextStart;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "NextEnd")) *out = &a->nextEnd;
    else if (LogicBlock_IsPort(type, port, LogicValueType_STRING, "NextTitle")) *out = &a->nextTitle;
    else if (LogicBlock_IsPort(type, port, LogicValueType_DEC, "NextOutput")) *out = &a->nextOutput;
    else {
        for (int i = 0; i < wScheduleV2_OUTPUTS; i++) {
            if (LogicBlock_IsPort(type, port, LogicValueType_BOOL, kOutputPorts[i])) {
                *out = &a->output[i];
                return 1;
            }
        }
        return 0;
    }
    return 1;
}

int Logics_AdvancedSchedule_GetInputPtr(void* instance, const char* type, const char* port, void*** out)
{
    auto* a = (Logics_AdvancedSchedule*)instance;
    if (!LogicBlock_IsPort(type, port, LogicValueType_BOOL, "Disabled")) return 0;
    *out = (void**)&a->disabled;
    return 1;
}

void Logics_AdvancedSchedule_Work(void* instance, double, int)
{
    auto* a = (Logics_AdvancedSchedule*)instance;
    if (a->failed) return;
    wScheduleV2* s = a->serial ? wSchedulesV2_GetBySerial(g_wSchedulesV2, a->serial) : nullptr;
    if (a->serial && !s) {
        // Closed by the cloud: the block goes inert rather than reopening what was deleted.
        a->serial = 0;
        a->failed = 1;
        ShowNothing(a);
        return;
    }
    if (!s) {
        if (!g_wSchedulesV2) wSchedulesV2_InitializeGlobal();
        // The document's dates are read as local times: wait for the configured zone.
        else if (g_DateTimeMS_TimeZoneApplied) Open(a);
        return;
    }
    if (a->disabled) s->disabled = *a->disabled ? 1 : 0;
    if (!s->hasNextItem || !s->nextItem) {
        ShowNothing(a);
        return;
    }
    a->active = s->active;
    a->timeToNext = (double)s->secondsToNext;
    a->timeToEnd = (double)s->secondsToEnd;
    a->nextStart = (double)(uint64_t)s->nextItem->occurrenceStart.epoch;
    a->nextEnd = (double)(uint64_t)s->nextItem->occurrenceEnd.epoch;
    const char* title = s->nextItem->title.text ? s->nextItem->title.text : "";
    if (wString_Compare(&a->nextTitle, title) != 0) wString_Set(&a->nextTitle, title);
    for (int i = 0; i < wScheduleV2_OUTPUTS; i++) a->output[i] = (s->outputBits >> i) & 1;
}

void Logics_AdvancedSchedule_Dispose(void* instance)
{
    auto* a = (Logics_AdvancedSchedule*)instance;
    if (!a) return;
    if (a->serial) wSchedulesV2_RemoveSchedule(g_wSchedulesV2, wSchedulesV2_GetBySerial(g_wSchedulesV2, a->serial));
    wString_Dispose(&a->nextTitle);
    wString_Dispose(&a->uuidText);
    wString_Dispose(&a->valueUnit);
    delete a;
}
