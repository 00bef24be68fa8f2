// Libs/vUzu/Client/CloudClient.h
// The connection to the cloud router: a TCP client, the frame link on it, the network layer and
// the "Cloud" interface of "MainBus"; the cloud networks of the controller; and the "Central"
// session that sends a heartbeat every 10 s and the central data when the cloud asks for it.
#pragma once
#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct BridgeInterface;
struct CloudClientNetwork;
struct CloudClientSession;
struct ComMessage;
struct DataLink;
struct StateMachineTask;
struct TCPClient;
struct json_t;
struct vUzuNetwork;

enum {
    CloudClient_DEFAULT_PORT = 8080,
    CloudClient_WORK_PERIOD_MS = 100,
    CloudClient_FIRST_HEARTBEAT_MS = 1000,
    CloudClient_HEARTBEAT_MS = 10000,
    CloudClient_HEARTBEAT_TIMEOUT_MS = 5000,
    CloudClient_DATA_TIMEOUT_MS = 10000,
};

// Well-known values of the cloud service (settings of the controller; the router must agree).
inline constexpr const char* CloudClient_DEFAULT_ROUTER = "router.tulo.cloud";
inline constexpr const char* CloudClient_CENTRAL_NETWORK = "UUID(6c1d1f4e-2a57-4b8e-9d1c-0e5a7c3b9f21)";
inline constexpr const char* CloudClient_CENTRAL_SERVER = "UUID(0a4e8b3c-5d21-4f6a-8c7e-93b1d2e4f5a6)";

struct CloudClient {
    uint8_t initialized;
    TCPClient* tcp;
    DataLink* link;
    vUzuNetwork* network;
    BridgeInterface* cloud;        // the "Cloud" interface of the main bus
    ComValue localId;              // the controller's device id
    LinkedList networks;           // CloudClientNetwork*, owned
    uint64_t nextWork;             // monotonic ms of the next 100-ms step
    json_t* centralData;           // object, owned
    uint8_t centralDataMD5[16];    // of its compact text; zero until computed
    CloudClientNetwork* centralNetwork;
    CloudClientSession* central;   // the "Central" session
    StateMachineTask* task;        // priority task: every pass
    uint64_t nextHeartbeat;        // monotonic ms; 0 = not yet scheduled
    uint8_t sendData;              // the cloud asked for "Data"
};

extern CloudClient* g_CloudClient;

// 0 set up; every failure is logged and undoes the steps before it: -1 TCP client, -2 link,
// -3 network layer, -4 no main bus or "Cloud" interface, -5 task, -6 central network or session,
// -7 no memory for the central data.
int  CloudClient_Initialize(CloudClient* c, const char* host, uint16_t port, const ComValue* localId);
// 0 created, 1 exists, -1 failure.
int  CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* localId);
void CloudClient_Work(StateMachineTask* task, uint64_t now);
// client null: the global one. 0 created and appended, -1 no client, -2 failure.
int  CloudClient_NewNetwork(CloudClient* c, const ComValue* networkId, CloudClientNetwork** out);
int  CloudClient_GetNetwork(CloudClient* c, const ComValue* networkId, CloudClientNetwork** out);  // 0, 1, -1
void CloudClient_RemoveNetwork(CloudClient* c, CloudClientNetwork** network);
// Keeps the MD5 of the central data's compact text for the next heartbeat and "Data": 0, -1.
int  CloudClient_CentralData_Updated(CloudClient* c);
// The heartbeat's answer: a Response 1, x, 1 asks for "Data". Always 0.
int  TuloCentralHeartbeat_Callback(void* user, uint32_t event, ComMessage* message, ComMessage* answer, uint64_t now);
void CloudClient_Dispose(CloudClient* c);
void CloudClient_DisposeGlobal();
