#include "Libs/Report/ReportEngine.h"

#include "Libs/Communication/ComValue.h"
#include "Libs/Report/ReportDefinition.h"

namespace {

ReportDefinition* Def(void* d) { return (ReportDefinition*)d; }

int Load(json_t* document, void** out) { return ReportDefinition_InitializePtr(document, (ReportDefinition**)out); }

void Dispose(void* d)
{
    ReportDefinition* report = Def(d);
    ReportDefinition_DisposePtr(&report);
}

const char* IdText(const void* d) { return ((const ReportDefinition*)d)->id.text; }
const char* Name(const void* d) { return ((const ReportDefinition*)d)->name; }
json_t* Document(void* d) { return Def(d)->document; }
int Save(void* d) { return ReportDefinition_Save(Def(d)); }
void Work(void* d, uint64_t now, uint32_t* budget) { ReportDefinition_Work(Def(d), now, budget); }
json_t* Summary(void* d) { return ReportDefinition_ToSummaryJSON(Def(d)); }
json_t* Details(void* d, const json_t*) { return ReportDefinition_ToDetailsJSON(Def(d)); }

int Points(void* d, DefinitionEnginePoint* points)
{
    ReportDefinition* report = Def(d);
    ReportDefinition_TriggerPointName(report, points[0].name, sizeof(points[0].name));
    points[0].direction = 0;
    points[0].type = ComValue_Type_BOOL;
    points[0].value = "BOOL(0)";
    points[0].unit = "";
    points[0].held = &report->triggerPoint;
    ReportDefinition_LastGeneratedPointName(report, points[1].name, sizeof(points[1].name));
    points[1].direction = 1;
    points[1].type = ComValue_Type_UI64;
    points[1].value = "UI64(0)";
    points[1].unit = "";
    points[1].held = &report->lastGeneratedPoint;
    return 2;
}

void Publish(void* d) { ReportDefinition_PublishLastGenerated(Def(d)); }
int DeleteOutput(void* d) { return ReportDefinition_DeleteOutput(Def(d)); }

}  // namespace

// A report created without a start time covers the current period only: no Created step; a
// report that does not load logs its own failure; Stop has no sync step.
const DefinitionEngineKind ReportEngine_Kind = {
    "ReportEngine", "ReportService", "reports", "reports/output", "reports", "Reports", "Auto-generated Reports device",
    "Report", "report", 1, 0,
    Load, Dispose, IdText, Name, Document, Save, Work, Summary, Details, Points, Publish, DeleteOutput, nullptr, nullptr,
};

int ReportEngine_Initialize(ReportEngine** out) { return DefinitionEngine_Initialize(&ReportEngine_Kind, out); }
void ReportEngine_Work(ReportEngine* engine, uint64_t now) { DefinitionEngine_Work(engine, now); }

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
    return DefinitionEngine_HandleMessage(engine, message, body, reply);
}

void ReportEngine_Dispose(ReportEngine* engine) { DefinitionEngine_Dispose(engine); }

int ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* report)
{
    return DefinitionEngine_EnsurePoint(engine, report);
}

void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* report)
{
    DefinitionEngine_RemovePoint(engine, report);
}

int ReportEngine_DeviceCreate(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device)
{
    return DefinitionEngine_DeviceCreate(model, engine, data, device);
}

json_t* ReportEngine_DeviceGet(void* engine) { return DefinitionEngine_DeviceGet(engine); }
int ReportEngine_DeviceDestroy(void* engine, const char* deviceId) { return DefinitionEngine_DeviceDestroy(engine, deviceId); }

// The file-local operations of the engine, each over the shared core.
[[maybe_unused]] static int ReportEngine_LoadAll(ReportEngine* engine) { return DefinitionEngine_LoadAll(engine); }

// The points of reports have no unit.
[[maybe_unused]] static int ReportEngine_EnsureNamedPoint(ReportEngine* engine, const DefinitionEnginePoint* point,
                                                          VirtualPoint** out)
{
    DefinitionEnginePoint unitless = *point;
    unitless.unit = "";
    return DefinitionEngine_EnsureNamedPoint(engine, &unitless, out);
}

[[maybe_unused]] static ReportDefinition* ReportEngine_FindByID(ReportEngine* engine, const char* id)
{
    return (ReportDefinition*)DefinitionEngine_FindByID(engine, id);
}

[[maybe_unused]] static int ReportEngine_HandleDelete(ReportEngine* engine, json_t* body, json_t** reply)
{
    return DefinitionEngine_HandleDelete(engine, body, reply);
}

[[maybe_unused]] static json_t* MakeOK(const char* message) { return DefinitionEngine_MakeOK(message); }
[[maybe_unused]] static json_t* MakeError(const char* message) { return DefinitionEngine_MakeError(message); }
