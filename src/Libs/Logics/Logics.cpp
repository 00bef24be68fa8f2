#include "Libs/Logics/Logics.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Folder.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/Logic.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

static const char* kTag = "Logics";


static void Logics_TaskWork(StateMachineTask*, uint64_t) {}

// The "LOGIC" model outlives a manager (its devices stay in the point model), so a manager
// made again after a stop takes the existing model over instead of registering a second one.
static VirtualModel* Logics_AttachModel(Logics* manager)
{
    VirtualModel* model = VirtualManager_GetModel(Logics_MODEL_NAME);
    if (!model) {
        model = VirtualManager_RegisterModel(manager, Logics_MODEL_TYPE, Logics_MODEL_NAME, Logics_MODEL_DESCRIPTION);
    }
    if (!model) return nullptr;
    model->context = manager;
    model->noAutoLoad = 1;
    model->create = Logics_CreateHandle;
    model->get = Logics_GetHandle;
    model->destroy = Logics_DestroyHandle;
    return model;
}

// The session of channel STRING "Logics" under the Core session. 0, or the spawn's failure.
static int Logics_SpawnSession(Logics* manager)
{
    ComValue channel{};
    ComValue_SetString(&channel, "Logics", 1);
    int r = TuloCore_SpawnSession(&channel, Logics_SESSION_TYPE, &manager->session);
    if (r != 0 || !manager->session) {
        manager->session = nullptr;
        return r ? r : -1;
    }
    manager->session->upper.user = manager;
    manager->session->upper.MessageReceived = nullptr;
    manager->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&Logics_JSONMessageReceived);
    return 0;
}

int Logics_Initialize(Logics** out)
{
    if (!out) return -1;
    Logics* manager = new (std::nothrow) Logics();
    if (!manager) return -1;
    LinkedList_Initialize(&manager->applications);
    manager->model = Logics_AttachModel(manager);

    int result = 0;
    if (wString_Initialize(&manager->storageFolder, 64) != 0 ||
        wString_Set(&manager->storageFolder, Logics_STORAGE_FOLDER) != 0) {
        result = -1;
    } else if (Folder_Create(manager->storageFolder.text) < 0) {
        NLOG_ERR(kTag, "Failed to create folder: %s", manager->storageFolder.text);
        result = -4;
    } else if (g_CloudNetwork && g_CloudNetwork->device && Logics_SpawnSession(manager) != 0) {
        NLOG_ERR(kTag, "Failed to initialize session for Logics!");
        result = -5;
    } else {
        manager->task = StateMachineWorker_CreateTask(manager, Logics_TaskWork, "Logics", "Logics");
        if (!manager->task) result = -6;
    }
    if (result != 0) {
        if (manager->session) TuloCore_UnSpawnSession(manager->session);
        if (manager->model) manager->model->context = nullptr;
        wString_Dispose(&manager->storageFolder);
        delete manager;
        return result;
    }
    *out = manager;
    return 0;
}

int Logics_Dispose(Logics* manager)
{
    if (!manager) return 0;
    if (manager->task) StateMachineWorker_DeleteTask(manager->task);
    manager->task = nullptr;
    for (LinkedListNode* n = manager->applications.first; n; n = n->next) Logic_Dispose((Logic*)n->item);
    LinkedList_Dispose(&manager->applications);
    if (manager->session) TuloCore_UnSpawnSession(manager->session);
    manager->session = nullptr;
    VirtualModel* model = VirtualManager_GetModel(Logics_MODEL_NAME);
    if (model && model->context == manager) model->context = nullptr;
    wString_Dispose(&manager->storageFolder);
    delete manager;
    return 0;
}

int Logics_CreateHandle(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    if (!context) return -1;
    return Logics_LoadApplication((Logics*)context, device, data, nullptr) == 0 ? 0 : -1;
}

json_t* Logics_GetHandle(void* context)
{
    return json_pack("{s:i}", "version", Logics_MODEL_VERSION);
}

int Logics_DestroyHandle(void* context, const char* uuidText)
{
    Logics* manager = (Logics*)context;
    if (!manager) return 1;
    Logic* logic = Logics_GetApplication(manager, uuidText);
    if (!logic) return 1;
    LinkedList_Remove(&manager->applications, logic);
    Logic_Dispose(logic);
    return 0;
}

int Logics_LoadApplication(Logics* manager, VirtualDevice* device, json_t* document, Logic** out)
{
    Logic* logic = nullptr;
    if (Logic_Initialize(manager, device, document, nullptr, nullptr, &logic) != 0) return -1;
    if (LinkedList_AddLast(&manager->applications, logic) != 0) {
        Logic_Dispose(logic);
        return -1;
    }
    if (out) *out = logic;
    return 0;
}

Logic* Logics_GetApplication(Logics* manager, const char* uuidText)
{
    if (!manager || !uuidText) return nullptr;
    for (LinkedListNode* n = manager->applications.first; n; n = n->next) {
        Logic* logic = (Logic*)n->item;
        if (strcasecmp(logic->appUuid.text, uuidText) == 0) return logic;
    }
    return nullptr;
}

int Logics_Commit(Logics* manager, json_t* body, json_t** reply)
{
    int32_t version = 0;
    jansson_extend_getIntValueByName(body, "version", &version);
    const char* text;
    int code;
    const char* uuidText = nullptr;
    if (version != 1) {
        code = -1;
        text = "Unknown request version!";
    } else if (jansson_extend_getStringValueByName(body, "uuid", &uuidText) != 0) {
        code = -2;
        text = "No uuid in request!";
    } else if (!Logics_GetApplication(manager, uuidText)) {
        code = -3;
        text = "Failed to find app!";
    } else {
        code = -4;
        text = "Failed to commit .save file!";
    }
    if (reply) *reply = json_string(text);
    return code;
}

int Logics_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
    if (!message || message->method.type != ComValue_Type_STRING || strcmp(message->method.value.STRING, "Commit") != 0)
        return 0;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    return Logics_Commit((Logics*)user, body, reply);
}
