#include "Libs/TCP/TCPClient.h"

#include "Libs/TCP/IPClient_Impl.h"

int TCPClient_Initialize(TCPClient* c, const char* host, uint16_t port) { return ipclient::Initialize(c, host, port); }
int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out)
{
    return ipclient::InitializePtr(host, port, out);
}
int TCPClient_Connect(TCPClient* c) { return ipclient::Connect(c, SOCK_STREAM, IPPROTO_TCP); }
int TCPClient_Read(TCPClient* c, uint8_t* buffer, int n) { return c->socket ? Socket_Read(c->socket, buffer, n) : -1; }
int TCPClient_Write(TCPClient* c, const uint8_t* data, int n) { return c->socket ? Socket_Write(c->socket, data, n) : -1; }
int TCPClient_Disconnect(TCPClient* c) { return ipclient::Disconnect(c); }
void TCPClient_Dispose(TCPClient* c) { ipclient::Dispose(c); }
void TCPClient_DisposePtr(TCPClient** c) { ipclient::DisposePtr(c); }
void TCPClient_Interface_DisposePtr(void** ctx) { TCPClient_DisposePtr(reinterpret_cast<TCPClient**>(ctx)); }

void TCPClient_GetInterface(TCPClient* c, ClientInterface* out)
{
    out->ctx = c;
    out->Connect = [](void* x) { return TCPClient_Connect(static_cast<TCPClient*>(x)); };
    out->Read = [](void* x, uint8_t* b, int n) { return TCPClient_Read(static_cast<TCPClient*>(x), b, n); };
    out->Write = [](void* x, const uint8_t* b, int n) { return TCPClient_Write(static_cast<TCPClient*>(x), b, n); };
    out->Disconnect = [](void* x) { return TCPClient_Disconnect(static_cast<TCPClient*>(x)); };
    out->DisposePtr = TCPClient_Interface_DisposePtr;
}
