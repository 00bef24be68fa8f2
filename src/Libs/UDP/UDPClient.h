// Libs/UDP/UDPClient.h
// A connected UDP socket to a host name and port, resolved through Tulo_DNSClient: only
// datagrams from that address and port are received. Used by the NTP client.
#pragma once
#include <cstdint>

#include "Libs/wString.h"

struct Socket;

enum UDPClient_State {
    UDPClient_State_New = 0,
    UDPClient_State_Connected = 2,
    UDPClient_State_Disconnected = 3,
};

struct UDPClient {
    wString host;     // growth step 8
    uint16_t port;
    int state;        // UDPClient_State
    Socket* socket;   // datagram socket; null while there is none
};

int  UDPClient_Initialize(UDPClient* c, const char* host, uint16_t port);  // 0, -1 host text
int  UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out);  // 0, -1 no memory, -2 failed
int  UDPClient_Connect(UDPClient* c);  // 0 connected, 2 the name is still being resolved, 3 failed
// One datagram: bytes, 0 nothing now, -1 no socket or a failed socket (for example a refused port).
int  UDPClient_Read(UDPClient* c, uint8_t* buffer, int n);
int  UDPClient_Write(UDPClient* c, const uint8_t* data, int n);
int  UDPClient_Disconnect(UDPClient* c);  // 1
void UDPClient_Dispose(UDPClient* c);
void UDPClient_DisposePtr(UDPClient** c);
