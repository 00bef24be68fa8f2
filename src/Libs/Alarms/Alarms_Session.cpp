// Libs/Alarms/Alarms_Session.cpp
// The cloud's session "STRING(ALARMS)": list, read, write, delete, sign, unsign, block, unblock.
#include <cstring>

#include "Libs/Alarms/Alarms_Internal.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

namespace {

constexpr const char* kTag = "Alarms";
constexpr const char* kChannel = "ALARMS";

int Fail(json_t** reply, const char* text)
{
    *reply = json_string(text);
    return -1;
}

int Ok(json_t** reply)
{
    *reply = json_pack("{s:b}", "ok", 1);
    return 0;
}

// The definition named by the body's "id", or the failure's reply.
int Find(const json_t* request, json_t** reply, AlarmDefinition** out)
{
    const char* id = json_string_value(json_object_get(request, "id"));
    if (!id) return Fail(reply, "Missing id");
    char canonical[uuid_TEXT_SIZE];
    *out = Alarms_CanonicalId(id, canonical) == 0 ? Alarms_FindDefinition(canonical) : nullptr;
    return *out ? 0 : Fail(reply, "Definition not found");
}

int List(json_t** reply)
{
    json_t* list = json_array();
    if (!list) return -1;
    for (LinkedListNode* n = g_Alarms->definitions.first; n; n = n->next) {
        auto* d = (AlarmDefinition*)n->item;
        json_t* entry = AlarmDefinition_ToListJSON(d);
        if (!entry || json_array_append_new(list, entry) != 0)
            NLOG_ERR(kTag, "Alarms_JSONMessageReceived: Failed to convert definition %s to JSON", d->id);
    }
    *reply = list;
    return 0;
}

int Full(const AlarmDefinition* d, json_t** reply)
{
    *reply = AlarmDefinition_ToJSON(d);
    return *reply ? 0 : -1;
}

}  // namespace

int Alarms_SpawnSession(vUzuSession** out)
{
    ComValue channel{};
    ComValue_SetString(&channel, kChannel, 1);
    *out = nullptr;
    int r = TuloCore_SpawnSession(&channel, Alarms_SESSION_TYPE, out);
    if (r != 0 || !*out) return r ? r : -1;
    // The handler works on g_Alarms and answers -1 without it.
    (*out)->upper.user = nullptr;
    (*out)->upper.MessageReceived = nullptr;
    (*out)->upper.JSONMessageReceived = reinterpret_cast<void*>(&Alarms_JSONMessageReceived);
    return 0;
}

int Alarms_JSONMessageReceived(void*, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
    if (!message || !reply) return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    if (message->method.type != ComValue_Type_STRING || !g_Alarms) return -1;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "list") == 0) return List(reply);

    bool sign = strcmp(method, "sign") == 0, unsign = strcmp(method, "unsign") == 0;
    bool block = strcmp(method, "block") == 0, unblock = strcmp(method, "unblock") == 0;
    bool read = strcmp(method, "read") == 0, write = strcmp(method, "write") == 0;
    bool remove = strcmp(method, "delete") == 0;
    if (!(sign || unsign || block || unblock || read || write || remove)) return -1;

    AlarmDefinition* d = nullptr;
    int f = Find(request, reply, &d);
    if (f != 0) return f;
    if (read) return Full(d, reply);
    if (write) {
        if (d->dynamic) return Fail(reply, "Dynamic definitions are read-only");
        if (AlarmDefinition_UpdateFromJSON(d, request) != 0) return Fail(reply, "Update failed");
        g_Alarms->saveRequested = 1;
        return Full(d, reply);
    }
    if (remove) {
        if (d->dynamic) return Fail(reply, "Dynamic definitions cannot be deleted");
        // A file left behind would bring the alarm back at the next start.
        if (Alarms_RemoveFile(d) != 0) return Fail(reply, "Delete failed");
        LinkedList_Remove(&g_Alarms->definitions, d);
        AlarmDefinition_Dispose(d);
        return Ok(reply);
    }
    if (sign && AlarmDefinition_Sign(d) != 0) return Fail(reply, "Cannot sign: alarm is not active");
    if (unsign) AlarmDefinition_Unsign(d);
    if (block) AlarmDefinition_Block(d);
    if (unblock) AlarmDefinition_Unblock(d);
    g_Alarms->saveRequested = 1;
    return Ok(reply);
}
