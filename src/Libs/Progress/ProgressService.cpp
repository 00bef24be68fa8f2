#include "Libs/Progress/ProgressService.h"

#include <jansson.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Progress/Progress.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

vUzuSession* g_Progress_Session = nullptr;
StateMachineTask* g_Progress_Task = nullptr;
uint8_t g_Progress_Streaming = 0;
ComValue g_Progress_StreamDst = {};
uint64_t g_Progress_ClientSeen = 0;
uint64_t g_Progress_NextPump = 0;
uint32_t g_Progress_SentGeneration = 0;
uint64_t g_Progress_LastPush = 0;

namespace {

constexpr const char* kTag = "Progress";
constexpr const char* kFunction = "STRING(Progress)";

}  // namespace

int ProgressService_Start()
{
    if (g_Progress_Session) return 1;
    Progress_InitializeGlobal();
    ComValue function = {};
    // Counts the characters it read: only a result below one is a failure.
    int r = ComValue_Parse(kFunction, &function);
    if (r <= 0) NLOG_ERR(kTag, "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i", kFunction, r);
    r = TuloCore_SpawnSession(&function, ProgressService_SESSION_TYPE, &g_Progress_Session);
    if (r != 0 || !g_Progress_Session) {
        NLOG_ERR(kTag, "ProgressService_Start: TuloCore_SpawnSession failed: %i", r);
        g_Progress_Session = nullptr;
        return -1;
    }
    g_Progress_Session->upper.user = nullptr;
    g_Progress_Session->upper.MessageReceived = nullptr;
    g_Progress_Session->upper.JSONMessageReceived = reinterpret_cast<void*>(&ProgressService_JSONMessageReceived);
    g_Progress_Task = StateMachineWorker_CreateTask(nullptr, ProgressService_TaskFunc, "Progress", nullptr);
    return 0;
}

void ProgressService_Dispose()
{
    if (g_Progress_Task) StateMachineWorker_DeleteTask(g_Progress_Task);
    g_Progress_Task = nullptr;
    if (g_Progress_Session) TuloCore_UnSpawnSession(g_Progress_Session);
    g_Progress_Session = nullptr;
    g_Progress_Streaming = 0;
    g_Progress_StreamDst = {};
}

json_t* ProgressService_StatusJSON()
{
    json_t* status = Progress_ToJSON();
    json_object_set_new(status, "streaming", json_boolean(g_Progress_Streaming));
    json_object_set_new(status, "count", json_integer(Progress_Count()));
    return status;
}

int ProgressService_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now)
{
    if (!message) return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
    if (message->type != ComMessage_Type_Request) return 0;
    if (message->method.type != ComValue_Type_STRING) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    g_Progress_ClientSeen = now;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "read") == 0 || strcmp(method, "load") == 0) {
        g_Progress_StreamDst = message->src;
        g_Progress_Streaming = 1;
        g_Progress_SentGeneration = Progress_Generation() - 1;
        g_Progress_NextPump = now;
    } else if (strcmp(method, "stop") == 0) {
        g_Progress_Streaming = 0;
    } else if (strcmp(method, "status") != 0) {
        *out = json_string("Unknown method");
        return -1;
    }
    *out = ProgressService_StatusJSON();
    return 0;
}

void ProgressService_TaskFunc(StateMachineTask* task, uint64_t now)
{
    Progress_Work(now);
    if (!g_Progress_Session || !g_Progress_Streaming) return;
    if (now > g_Progress_ClientSeen + ProgressService_CLIENT_SILENCE_MS) {
        g_Progress_Streaming = 0;
        return;
    }
    if (now < g_Progress_NextPump) return;
    g_Progress_NextPump = now + ProgressService_PUMP_MS;
    uint32_t generation = Progress_Generation();
    if (generation == g_Progress_SentGeneration && now < g_Progress_LastPush + ProgressService_KEEPALIVE_MS) return;
    json_t* table = Progress_ToJSON();
    ComMessage* m = nullptr;
    int r = vUzuSession_CreateJSONMessage(g_Progress_Session, &g_Progress_StreamDst, ComMessage_Type_UnAck, "update",
                                          table, &m);
    json_decref(table);
    if (r != 0 || !m) return;
    if (vUzuSession_SendMessage(g_Progress_Session, m, 1000, 1, nullptr, nullptr) != 0) {
        vUzuSession_DestroyMessage(g_Progress_Session, m);
        return;
    }
    g_Progress_SentGeneration = generation;
    g_Progress_LastPush = now;
}
