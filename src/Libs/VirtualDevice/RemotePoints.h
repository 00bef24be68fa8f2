// Libs/VirtualDevice/RemotePoints.h
// Point values between controllers of one cloud network: pushes to points of devices held by
// another controller and a short-lived cache of their values for polling inputs, over the
// manager's device session. This build holds the entry points the manager calls; the exchange
// with peers (announce, resolve, get, set) is not part of it yet, so no peer is ever known:
// pushes are accepted and not delivered, and no remote value is ever fresh.
#pragma once
#include <cstdint>

struct ComValue;
struct vUzuSession;

// 0; -1 null session.
int  RemotePoints_Initialize(vUzuSession* deviceSession);
void RemotePoints_Dispose();
// Queues a push. 0; -1 null argument; -2 not initialised; -3 no dot or no uuid at the start
// of the destination (logged).
int  RemotePoints_Send(const char* destination, const ComValue* value);
// 0 and the cached value when it is fresh; -100 none or stale (also when not initialised);
// -1 null argument; -2 destination not usable.
int  RemotePoints_GetCached(const char* destination, ComValue* out);
void RemotePoints_Work(uint64_t now);
void RemotePoints_NotifyLocalChange();  // the local device list changed
