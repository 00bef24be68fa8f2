// Libs/Notification/NotificationEngine.cpp
#include "Libs/Notification/NotificationEngine.h"

#include "Libs/Communication/ComValue.h"
#include "Libs/Notification/NotificationDefinition.h"

namespace {

NotificationDefinition* Def(void* d) { return (NotificationDefinition*)d; }

int Load(json_t* document, void** out)
{
    return NotificationDefinition_InitializePtr(document, (NotificationDefinition**)out);
}

void Dispose(void* d)
{
    NotificationDefinition* definition = Def(d);
    NotificationDefinition_DisposePtr(&definition);
}

const char* IdText(const void* d) { return ((const NotificationDefinition*)d)->id.text; }
const char* Name(const void* d) { return ((const NotificationDefinition*)d)->name; }
json_t* Document(void* d) { return Def(d)->document; }
int Save(void* d) { return NotificationDefinition_Save(Def(d)); }
void Work(void* d, uint64_t, uint32_t*) { NotificationDefinition_Work(Def(d)); }
json_t* Summary(void* d) { return NotificationDefinition_ToSummaryJSON(Def(d)); }
json_t* Details(void* d, const json_t*) { return NotificationDefinition_ToDetailsJSON(Def(d)); }

int Points(void* d, DefinitionEnginePoint* points)
{
    NotificationDefinition* definition = Def(d);
    struct {
        void (*name)(const NotificationDefinition*, char*, int);
        int32_t direction, type;
        const char* value;
        VirtualPoint** held;
    } const rows[] = {
        {NotificationDefinition_TriggerPointName, 0, ComValue_Type_BOOL, "BOOL(0)", &definition->triggerPoint},
        {NotificationDefinition_LastSentPointName, 1, ComValue_Type_UI64, "UI64(0)", &definition->lastSentPoint},
        {NotificationDefinition_LastStatusPointName, 1, ComValue_Type_I32, "I32(0)", &definition->lastStatusPoint},
    };
    int n = 0;
    for (const auto& r : rows) {
        r.name(definition, points[n].name, int(sizeof(points[n].name)));
        points[n].direction = r.direction;
        points[n].type = r.type;
        points[n].value = r.value;
        points[n].unit = "";
        points[n].held = r.held;
        n++;
    }
    return n;
}

}  // namespace

// Notifications are worked in list order (a send costs no sample reads); a change needs the
// Owner scope, as for the other definition kinds.
const DefinitionEngineKind NotificationEngine_Kind = {
    "NotificationEngine", "NotificationService", "notifications", nullptr, "notifications", "Notifications",
    "Auto-generated Notifications device", "Notification", "notification", 0, 0,
    Load, Dispose, IdText, Name, Document, Save, Work, Summary, Details, Points, nullptr, nullptr, nullptr, nullptr,
};

int NotificationEngine_Initialize(NotificationEngine** out) { return DefinitionEngine_Initialize(&NotificationEngine_Kind, out); }
void NotificationEngine_Dispose(NotificationEngine* engine) { DefinitionEngine_Dispose(engine); }
int NotificationEngine_LoadAll(NotificationEngine* engine) { return DefinitionEngine_LoadAll(engine); }
void NotificationEngine_Work(NotificationEngine* engine, uint64_t now) { DefinitionEngine_Work(engine, now); }

int NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
    return DefinitionEngine_HandleMessage(engine, message, body, reply);
}

int NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* definition)
{
    return DefinitionEngine_EnsurePoint(engine, definition);
}

void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* definition)
{
    DefinitionEngine_RemovePoint(engine, definition);
}

int NotificationEngine_DeviceCreate(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device)
{
    return DefinitionEngine_DeviceCreate(model, engine, data, device);
}

json_t* NotificationEngine_DeviceGet(void* engine) { return DefinitionEngine_DeviceGet(engine); }

int NotificationEngine_DeviceDestroy(void* engine, const char* deviceId)
{
    return DefinitionEngine_DeviceDestroy(engine, deviceId);
}
