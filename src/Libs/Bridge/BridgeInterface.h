// Libs/Bridge/BridgeInterface.h
// One side of a local message bus: the local "BUS" side hands messages straight to the bus
// transport, every other side (the cloud connection's "Cloud") queues copies for the layer below.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/wQueue.h"

struct Bridge;

enum {
    BridgeInterface_QUEUE_CAPACITY = 512,  // copies kept for the layer below; the oldest goes first
    BridgeInterface_MAX_HOPS = 4,          // messages that made this many hops are not taken in
    BridgeInterface_MAX_SIZE = 500,
};

struct BridgeInterface {
    Bridge* bus;
    uint8_t local;              // 1 for "BUS", 0 for "Cloud"
    char* name;                 // owned copy; "interface" when none was given
    int32_t queueCapacity;      // 512
    uint8_t enabled;            // 1 at creation
    vUzuUpperInterface upper;   // the layer above ("BUS": the bus transport)
    vUzuLowerInterface lower;   // the layer below, for room ("Cloud": the network layer)
    Queue queue;                // ComMessage* copies waiting for the layer below
    ComMessage staging;         // growable body; filled from upper.NextMessage
    ComValue sequence;          // UI64 from 0; stamped on every message leaving "BUS"
    uint32_t dropped;           // copies discarded because the queue was full
};

int  BridgeInterface_Initialize(BridgeInterface* i, Bridge* bus, const char* name, uint8_t local);  // 0, -1 no memory
int  BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t local,
                                   BridgeInterface** out);  // 0, -1 no memory, -2 failed
// From the layer below: 0 disabled or 4 hops made; else Bridge_MessageReceived's result.
int  BridgeInterface_MessageReceived(void* i, ComMessage* message, uint64_t now);
// To the layer below: 1 the oldest copy moved into out and freed; 0 disabled or empty.
int  BridgeInterface_NextMessage(void* i, ComMessage* out, uint64_t now);
// An offer from the bus: the upper callback's result ("BUS"), or 1 queued, 0 disabled or lost.
// A full queue discards its oldest copy (logged) to make room.
int  BridgeInterface_QueueMessage(BridgeInterface* i, ComMessage* message, uint64_t now);
// "BUS": pulls the bus transport's next message, stamps the sequence and routes it.
void BridgeInterface_Work(BridgeInterface* i, uint64_t now);
int  BridgeInterface_GetMaxSize(BridgeInterface* i, const ComMessage* message);  // lower's room, else 500
void BridgeInterface_ClearQueue(BridgeInterface* i);
void BridgeInterface_Dispose(BridgeInterface* i);
void BridgeInterface_DisposePtr(BridgeInterface** i);
