// Libs/UDP/UDPFrameLink.h
// The lowest layer of a vUzu stack on the local network: one link frame (type 0xFF) per UDP
// datagram, sent to a multicast group (UDPMulticast) or to 255.255.255.255 (UDPBroadcast).
// Each link is a small state machine run by its own task and by its owner: it opens a receive
// and a send socket, then alternates one receive and one send step, and after a socket failure
// closes everything and starts again after a pause.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "Libs/NLog/NLog.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/wString.h"

struct ComMessage;
struct StateMachineTask;

enum UDPFrameLink_State {
    UDPFrameLink_State_Start = 1,
    UDPFrameLink_State_OpenReceive = 2,
    UDPFrameLink_State_OpenSend = 3,
    UDPFrameLink_State_Receive = 4,
    UDPFrameLink_State_Send = 5,
    UDPFrameLink_State_Error = 6,
    UDPFrameLink_State_Wait = 7,
    UDPFrameLink_State_Close = 8,
};

// The step that failed last (logged with the errno text).
enum UDPFrameLink_ErrorStage {
    UDPFrameLink_Error_SendSocket = 1,      // creating the send socket (broadcast: or SO_BROADCAST)
    UDPFrameLink_Error_JoinGroup = 3,
    UDPFrameLink_Error_Bind = 4,
    UDPFrameLink_Error_ReceiveOption = 5,   // SO_REUSEADDR or SO_BROADCAST of the receive socket
    UDPFrameLink_Error_ReceiveSocket = 6,
};

enum {
    UDPFrameLink_MAX_SIZE = 200,              // room offered to the layer above: segments of 200
    UDPMulticast_RETRY_MS = 4000,
    UDPBroadcast_RETRY_MS = 1000,
    UDPFrameLink_LOG_THROTTLE_MS = 1000,      // bad datagrams and failed sends, per link
    UDPFrameLink_OWN_ADDRESSES = 8,
};

// The record both links share; UDPMulticast and UDPBroadcast are this record under their names.
struct UDPFrameLink {
    StateMachineTask* task;  // "UDPMulticast" or "UDPBroadcast"
    int state;               // UDPFrameLink_State
    wString address;         // the group (multicast), or the text given (broadcast; not used)
    uint16_t port;
    uint64_t retryTime;      // monotonic ms; the pause after a failure ends here
    int rxSocket;            // -1 while closed
    sockaddr_in bindAddress;
    socklen_t bindLength;
    int txSocket;            // -1 while closed
    sockaddr_in destination;
    socklen_t destinationLength;
    vUzuUpperInterface upper;  // filled by the owner: the message to send, a message received
    vUzuLowerInterface lower;  // left empty: GetMaxSize then reports UDPFrameLink_MAX_SIZE
    int errorStage;            // UDPFrameLink_ErrorStage of the last failure
    int errorNumber;           // its errno
    // The group sends our own datagrams back: those from this port of one of our addresses
    // are dropped, so a controller never hears itself.
    uint16_t txPort;           // local port of the send socket, network order; 0 unknown
    uint32_t ownAddresses[UDPFrameLink_OWN_ADDRESSES];  // this host's IPv4 addresses, network order
    uint32_t ownCount;
    uint64_t ownScanAt;        // monotonic ms of the last look at them; read again at most once a second
    vUzuLinkBuffer tx;         // a frame that could not leave yet (the socket was full) waits here
    uint32_t sendFailures;     // sendto calls that failed (the frame was dropped)
    uint32_t droppedDatagrams; // received datagrams refused as damaged or foreign
    uint32_t ownDatagrams;     // own datagrams that came back and were dropped
    NLog_Throttle logThrottle;
};

struct UDPMulticast : UDPFrameLink {};
struct UDPBroadcast : UDPFrameLink {};

// 0; -1 no memory (or the task could not be created); -2 the group is not a dotted IPv4
// address in 224.0.0.0/4. Nothing stays allocated on failure.
int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out);
// 0; -1 no memory.
int UDPBroadcast_InitializePtr(const char* text, uint16_t port, UDPBroadcast** out);
// The link's lower GetMaxSize when set, else 200. Installed as the lower GetMaxSize of the
// network layer above, so that messages over UDP are cut into segments of at most 200 bytes.
int UDPMulticast_GetMaxSize(void* link, const ComMessage* message);
int UDPBroadcast_GetMaxSize(void* link, const ComMessage* message);
// One step of the state machine (now: monotonic ms).
void UDPMulticast_Work(UDPMulticast* link, uint64_t now);
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now);
// Closes both sockets, deletes the task, frees the record, nulls the pointer; null is ignored.
void UDPMulticast_DisposePtr(UDPMulticast** link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);
