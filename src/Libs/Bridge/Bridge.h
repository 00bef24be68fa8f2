// Libs/Bridge/Bridge.h
// A local message bus: its own transport carries the local cloud-facing devices, and its
// interfaces join that transport to the outside. A message is offered to every interface but
// the one it came from.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct BridgeInterface;
struct ComMessage;
struct vUzuTransport;

struct Bridge {
    ComValue name;            // STRING; "MainBus" when created without a name
    LinkedList interfaces;    // BridgeInterface*, owned
    BridgeInterface* bus;     // "BUS", joined to transport
    vUzuTransport* transport; // the bus transport
};

// 0, -1 the "BUS" interface failed, -2 the transport failed (the interface is destroyed).
int  Bridge_Initialize(Bridge* b, const char* name);
// 0, -1 creation failed, -2 not listed (the interface is freed).
int  Bridge_CreateInterface(Bridge* b, const char* name, uint8_t local, BridgeInterface** out);
void Bridge_DestroyInterface(Bridge* b, BridgeInterface** i);  // unlinks, disposes, nulls
// 0 dropped (neither network nor destination); 1 offered to every other interface.
int  Bridge_MessageReceived(Bridge* b, BridgeInterface* source, ComMessage* message, uint64_t now);
int  Bridge_GetMaxSize(void* b, const ComMessage* message);  // smallest room of all interfaces, at most 500
void Bridge_Work(Bridge* b, uint64_t now);  // the transport, then every interface
void Bridge_Dispose(Bridge* b);
