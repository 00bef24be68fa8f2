#include "Libs/Metrics/MetricsEngine.h"

#include <cstdio>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"

namespace {

MetricsDefinition* Def(void* d) { return (MetricsDefinition*)d; }

int Load(json_t* document, void** out) { return MetricsDefinition_InitializePtr(document, (MetricsDefinition**)out); }

void Dispose(void* d)
{
    MetricsDefinition* definition = Def(d);
    MetricsDefinition_DisposePtr(&definition);
}

const char* IdText(const void* d) { return ((const MetricsDefinition*)d)->id.text; }
const char* Name(const void* d) { return ((const MetricsDefinition*)d)->name; }
json_t* Document(void* d) { return Def(d)->document; }
int Save(void* d) { return MetricsDefinition_Save(Def(d)); }
void Work(void* d, uint64_t now, uint32_t* budget) { MetricsDefinition_Work(Def(d), now, budget); }
json_t* Summary(void* d) { return MetricsDefinition_ToSummaryJSON(Def(d)); }

json_t* Details(void* d, const json_t* body)
{
    int32_t history = MetricsEngine_HISTORY_DEFAULT;
    const json_t* given = json_object_get(body, "history");
    if (json_is_integer(given)) {
        json_int_t n = json_integer_value(given);
        history = n < 0 ? 0 : n > MetricsEngine_HISTORY_MAX ? MetricsEngine_HISTORY_MAX : (int32_t)n;
    }
    return MetricsDefinition_ToDetailsJSON(Def(d), history);
}

int Points(void* d, DefinitionEnginePoint* points)
{
    MetricsDefinition* definition = Def(d);
    MetricsDefinition_LivePointName(definition, points[0].name, sizeof(points[0].name));
    points[0].direction = 1;
    points[0].type = ComValue_Type_DOUBLE;
    points[0].value = "DOUBLE(0.00)";
    points[0].unit = definition->unit;
    points[0].held = &definition->livePoint;
    MetricsDefinition_TriggerPointName(definition, points[1].name, sizeof(points[1].name));
    points[1].direction = 0;
    points[1].type = ComValue_Type_BOOL;
    points[1].value = "BOOL(0)";
    points[1].unit = "";
    points[1].held = &definition->triggerPoint;
    return 2;
}

void Publish(void* d) { MetricsDefinition_PublishValue(Def(d)); }
int Sync(void* d) { return MetricsDefinition_Sync(Def(d)); }

// A metric deleted before its first turn holds no writer yet: its series from an earlier run
// must go all the same, or a metric created later under the same id would resume it.
int DeleteOutput(void* d)
{
    MetricsDefinition* definition = Def(d);
    if (definition->outputAcquired) return MetricsDefinition_DeleteOutput(definition);
    TimeSeries* series = nullptr;
    int r = TimeSeriesRegistry_Acquire(definition->outputId.text, 1, &series);
    if (r < 0) return r;
    int rc = r == 0 ? TimeSeries_Delete(series) : 0;
    TimeSeriesRegistry_Release(definition->outputId.text, 1);
    return rc;
}

// A metric created without a start time begins with the slot that holds now; with the wall
// clock not yet set it is left without one (else it would catch up from 1970).
void Created(void* d)
{
    MetricsDefinition* definition = Def(d);
    if (definition->startTime || !g_SystemTimeMS_IsSet || !definition->document) return;
    definition->startTime = MetricsDefinition_AlignSlotStart(definition, SystemTimeMS(nullptr));
    char text[32];
    if (DateTimeMS_FormatLocalDateOrDateTime(definition->startTime, text, sizeof(text)) == 0)
        json_object_set_new(definition->document, "startTime", json_string(text));
    else
        json_object_set_new(definition->document, "startTime", json_integer((json_int_t)definition->startTime));
}

}  // namespace

const DefinitionEngineKind MetricsEngine_Kind = {
    "MetricsEngine", "MetricsService", "metrics", nullptr, "metrics", "Metrics", "Auto-generated Metrics device",
    "Metric", "metric", 1, 1,
    Load, Dispose, IdText, Name, Document, Save, Work, Summary, Details, Points, Publish, DeleteOutput, Sync, Created,
};

int MetricsEngine_Initialize(MetricsEngine** out) { return DefinitionEngine_Initialize(&MetricsEngine_Kind, out); }
void MetricsEngine_Work(MetricsEngine* engine, uint64_t now) { DefinitionEngine_Work(engine, now); }

int MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
    return DefinitionEngine_HandleMessage(engine, message, body, reply);
}

void MetricsEngine_SyncAll(MetricsEngine* engine) { DefinitionEngine_SyncAll(engine); }
void MetricsEngine_Dispose(MetricsEngine* engine) { DefinitionEngine_Dispose(engine); }

int MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
    return DefinitionEngine_EnsurePoint(engine, definition);
}

void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
    DefinitionEngine_RemovePoint(engine, definition);
}

int MetricsEngine_DeviceCreate(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device)
{
    return DefinitionEngine_DeviceCreate(model, engine, data, device);
}

json_t* MetricsEngine_DeviceGet(void* engine) { return DefinitionEngine_DeviceGet(engine); }
int MetricsEngine_DeviceDestroy(void* engine, const char* deviceId) { return DefinitionEngine_DeviceDestroy(engine, deviceId); }

// The file-local operations of the engine, each over the shared core.
[[maybe_unused]] static int MetricsEngine_LoadAll(MetricsEngine* engine) { return DefinitionEngine_LoadAll(engine); }

[[maybe_unused]] static int MetricsEngine_EnsureNamedPoint(MetricsEngine* engine, const DefinitionEnginePoint* point,
                                                           VirtualPoint** out)
{
    return DefinitionEngine_EnsureNamedPoint(engine, point, out);
}

[[maybe_unused]] static MetricsDefinition* MetricsEngine_FindByID(MetricsEngine* engine, const char* id)
{
    return (MetricsDefinition*)DefinitionEngine_FindByID(engine, id);
}

[[maybe_unused]] static int MetricsEngine_HandleDelete(MetricsEngine* engine, json_t* body, json_t** reply)
{
    return DefinitionEngine_HandleDelete(engine, body, reply);
}

[[maybe_unused]] static json_t* MakeOK(const char* message) { return DefinitionEngine_MakeOK(message); }
[[maybe_unused]] static json_t* MakeError(const char* message) { return DefinitionEngine_MakeError(message); }
