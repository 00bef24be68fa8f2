#include "Libs/VirtualDevice/RemotePoints.h"

#include "Libs/Communication/ComValue.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/uuid.h"

namespace {

struct RemotePointsState {
    vUzuSession* session;  // the manager's device session, null while not initialised
};

RemotePointsState g_RemotePoints;

}  // namespace

int RemotePoints_Initialize(vUzuSession* deviceSession)
{
    if (!deviceSession) return -1;
    g_RemotePoints = RemotePointsState{};
    g_RemotePoints.session = deviceSession;
    return 0;
}

void RemotePoints_Dispose()
{
    g_RemotePoints = RemotePointsState{};
}

int RemotePoints_Send(const char* destination, const ComValue* value)
{
    if (!destination || !value) return -1;
    if (!g_RemotePoints.session) return -2;
    uuid id;
    const char* pointName = nullptr;
    if (VirtualManager_ParseDestination("RemotePoints_Send", destination, &id, &pointName) != 0) return -3;
    // No peer is known to hold the device, so the push has nowhere to go.
    return 0;
}

int RemotePoints_GetCached(const char* destination, ComValue* out)
{
    if (!destination || !out) return -1;
    return -100;
}

void RemotePoints_Work(uint64_t now)
{
    (void)now;
}

void RemotePoints_NotifyLocalChange()
{
}
