// Libs/TCP/TCPClient.h
// A TCP connection to a host name and port, resolved through Tulo_DNSClient; the byte
// transport of the cloud connection, the TCP carrier block and plain-HTTP requests.
#pragma once
#include <cstdint>

#include "Libs/TCP/ClientInterface.h"
#include "Libs/wString.h"

struct Socket;

enum TCPClient_State {
    TCPClient_State_New = 0,
    TCPClient_State_Connected = 2,  // the connect was started; the handshake completes later
    TCPClient_State_Disconnected = 3,
};

struct TCPClient {
    wString host;     // growth step 8
    uint16_t port;
    int state;        // TCPClient_State
    Socket* socket;   // null while there is none
};

int  TCPClient_Initialize(TCPClient* c, const char* host, uint16_t port);  // 0, -1 host text
int  TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out);  // 0, -1 no memory, -2 failed
// 0 connected (started), 2 the name is still being resolved, 3 failed.
int  TCPClient_Connect(TCPClient* c);
// Bytes moved, 0 nothing now, -1 no socket or a failed socket (a refused connect shows here).
int  TCPClient_Read(TCPClient* c, uint8_t* buffer, int n);
int  TCPClient_Write(TCPClient* c, const uint8_t* data, int n);
int  TCPClient_Disconnect(TCPClient* c);  // 1; a later Connect makes a fresh connection
void TCPClient_Dispose(TCPClient* c);
void TCPClient_DisposePtr(TCPClient** c);
void TCPClient_Interface_DisposePtr(void** ctx);  // the DisposePtr slot
// Fills the transport record with this client and its slots.
void TCPClient_GetInterface(TCPClient* c, ClientInterface* out);
