#include "Libs/UDP/UDPClient.h"

#include "Libs/TCP/IPClient_Impl.h"

int UDPClient_Initialize(UDPClient* c, const char* host, uint16_t port) { return ipclient::Initialize(c, host, port); }
int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out)
{
    return ipclient::InitializePtr(host, port, out);
}
int UDPClient_Connect(UDPClient* c) { return ipclient::Connect(c, SOCK_DGRAM, IPPROTO_UDP); }
int UDPClient_Read(UDPClient* c, uint8_t* buffer, int n) { return c->socket ? Socket_Read(c->socket, buffer, n) : -1; }
int UDPClient_Write(UDPClient* c, const uint8_t* data, int n) { return c->socket ? Socket_Write(c->socket, data, n) : -1; }
int UDPClient_Disconnect(UDPClient* c) { return ipclient::Disconnect(c); }
void UDPClient_Dispose(UDPClient* c) { ipclient::Dispose(c); }
void UDPClient_DisposePtr(UDPClient** c) { ipclient::DisposePtr(c); }
