// Libs/vUzu/vUzuNetwork.h
// The network layer: writes a message's header fields in front of its body inside one link
// frame, parses them back on receipt, and takes in the "UTC" time broadcast.
#pragma once
#include <cstdint>

#include "Libs/vUzu/vUzuLink.h"

struct ComMessage;

// Header: u8 version (1), u8 flags1 (bit 0 id, 1 sequence, 2 network, 3 src, 4 dst, 5 function,
// 6 channel, 7 method), u8 flags2 (bit 0 segment, 1 highSpeed, 2 crypto), u8 hops + 1, u8 type,
// u8 protocol, u8 content, the present ComValues in that order, [segment id, u32 address,
// u32 size], [u8 1, u8 crypto bits], then the body.
enum {
    vUzuNetwork_VERSION = 1,
    vUzuNetwork_FIXED_HEADER = 7,
};

struct vUzuNetwork {
    vUzuUpperInterface upper;  // to a transport or a bus interface
    vUzuLowerInterface lower;  // to the link's GetMaxSize
    uint8_t debugLevel;        // above 2 outgoing messages are dumped (at 3 except Service)
    // 1: a "UTC" broadcast sets the system clock. Off after Initialize: only the owners of the
    // cloud link and the board link turn it on, so no host on the local network sets the clock.
    uint8_t acceptTime;
};

int vUzuNetwork_Initialize(vUzuNetwork* network);  // 0
int vUzuNetwork_InitializePtr(vUzuNetwork** out);  // 0; -1 no memory; -2 null out
void vUzuNetwork_Dispose(vUzuNetwork* network);
void vUzuNetwork_DisposePtr(vUzuNetwork** network);
int vUzuNetwork_GetHeaderSize(ComMessage* message);  // may set a NONE sequence to UI64 0
// Installed as the GetMaxSize of the layer above: lower room (500 when empty) less the header.
int vUzuNetwork_GetMaxSize(void* network, const ComMessage* message);
// Header and body of message appended to frame's body: 0; -1 id, -2 sequence, -3 network,
// -6 src, -7 dst, -4 function, -5 channel, -8 method, -9 segment id, -10 segment address,
// -11 segment size, -12/-13 crypto bytes, -14 body
int vUzuNetwork_BuildMessage(vUzuNetwork* network, ComMessage* frame, const ComMessage* message);
// Installed as the link's NextMessage: 1 when a message was pulled and written into frame.
int vUzuNetwork_NextMessage(void* network, ComMessage* frame, uint64_t now);
// Installed as the link's MessageReceived. 1 handled; 0 not handled, or version byte 0;
// -1 no flags, -2 short fixed header, -3 content above 2, -4 id, -5 sequence, -6 network,
// -7 src, -8 dst, -9 function, -10 channel, -11 method, -12 segment id, -13 segment address,
// -14 segment size, -15 no crypto byte, -16 crypto byte not 1, -17 no crypto bits, -18 bits above 7
int vUzuNetwork_MessageReceived(void* network, ComMessage* message, uint64_t now);
