// Libs/Logics/Blocks/Communication/Logics_Communication.h
// Blocks with which a logic application stacks a vUzu protocol of its own: a byte carrier (a
// serial port or a TCP client), a framed link over it or a UDP frame link, and network layers
// on top. The layers meet through two records of callbacks, "CARRIER_LINE" and "NETWORK_LINE";
// the blocks only create the layer objects, copy the callbacks across on every run and drive
// the layers' Work. All work on every run; the framed link also runs in a priority task.
//
// The document type names "vUzuDataLink" and "vUzuNetwork" are kept; their instance records
// are Logics_vUzuDataLinkBlock and Logics_vUzuNetworkBlock, apart from the layer records
// (vUzuLink, vUzuNetwork) they hold.
#pragma once
#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/Serial.h"
#include "Libs/vUzu/vUzuLink.h"

struct StateMachineTask;
struct TCPClient;
struct UDPMulticast;
struct UDPBroadcast;
struct vUzuNetwork;

// A byte carrier ("CARRIER_LINE"). A carrier that could not be made is all null, and no link
// runs on it. The time argument of read and write is not used.
struct Logics_CarrierLine {
    void* ctx;                        // the carrier block's Serial or TCPClient
    int (*open)(void* ctx);           // 0 open, 2 still opening, other failed
    int (*flushRX)(void* ctx);        // serial only
    int (*flushTX)(void* ctx);        // serial only
    int (*read)(void* ctx, uint8_t* buffer, int length, uint64_t now);        // bytes, 0 none, -1 error
    int (*write)(void* ctx, const uint8_t* bytes, int length, uint64_t now);  // bytes, 0 none, -1 error
    int (*close)(void* ctx);
    int (*getBaudRate)(void* ctx);    // serial only
};

// Where a lower layer (the producer of the record) meets an upper one ("NETWORK_LINE").
struct Logics_NetworkLine {
    uintptr_t reserved;        // 0
    vUzuUpperInterface upper;  // filled by the consumer: its layer object and callbacks
    vUzuLowerInterface lower;  // filled by the producer: its layer object and GetMaxSize
};

// 1101: a serial port as carrier; the port is opened by the link.
struct Logics_SerialCarrier {
    LogicBlock* block;
    Serial port;                 // "Port", "Baud" (115200), "Parity" (false), "DataBits" (8), "StopBits" (1)
    Logics_CarrierLine carrier;  // output "Carrier"; all null when the line settings cannot be applied
};

// 1102: a TCP connection as carrier; connected by the link.
struct Logics_TCPCarrier {
    LogicBlock* block;
    TCPClient* client;           // "Address" (""), "Port" (80); null when it could not be made
    Logics_CarrierLine carrier;  // output "Carrier"
    uint8_t error;               // output "Error"
};

// 1112 "vUzuDataLink": a framed link over the carrier connected at "Carrier".
struct Logics_vUzuDataLinkBlock {
    LogicBlock* block;
    Logics_CarrierLine* carrierIn;  // input "Carrier"
    uint8_t* disableRX;             // inputs: connected and not 0 switch that direction off
    uint8_t* disableTX;
    Logics_NetworkLine network;     // output "Network"
    uint8_t error;                  // output "Error": the carrier failed
    Logics_CarrierLine carrier;     // taken once, when the link becomes ready
    vUzuLink link;
    uint8_t ready;
    StateMachineTask* task;         // runs the link on every pass of the main loop
};

// 1114: a UDP frame link, multicast to "GroupIP" or broadcast when it is empty, on "Port" (47241).
struct Logics_UDPDataLink {
    LogicBlock* block;
    Logics_NetworkLine network;  // output "Network"
    uint8_t error;               // output "Error"
    UDPMulticast* multicast;     // one of the two, or neither after a failure
    UDPBroadcast* broadcast;
};

// 1121 "vUzuNetwork": a network layer on the record at "Network". It never takes the "UTC"
// time broadcast: a host on the local network must not set the unit's clock.
struct Logics_vUzuNetworkBlock {
    LogicBlock* block;
    Logics_NetworkLine* below;   // input "Network"
    Logics_NetworkLine network;  // output "Network", for a layer above
    uint8_t error;               // output "Error"
    vUzuNetwork* layer;
};

enum { Logics_UDPDataLink_DEFAULT_PORT = 47241 };

LOGICS_BLOCK_TYPE(SerialCarrier)
LOGICS_BLOCK_TYPE(TCPCarrier)
LOGICS_BLOCK_TYPE(vUzuDataLink)
LOGICS_BLOCK_TYPE(UDPDataLink)
LOGICS_BLOCK_TYPE(vUzuNetwork)
