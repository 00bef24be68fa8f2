// Libs/TCP/IPClient_Impl.h
// What the TCP and the UDP client share: both are a host text, a port, a state and a socket,
// and differ only in the kind of socket they open. Included by their .cpp files alone.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include "Libs/TCP/Socket.h"
#include "Libs/Tulo_DNSClient.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

namespace ipclient {

enum { kNew = 0, kConnected = 2, kDisconnected = 3 };

template <typename Client>
int Initialize(Client* c, const char* host, uint16_t port)
{
    c->port = port;
    c->state = kNew;
    c->socket = nullptr;
    if (wString_Initialize(&c->host, 8) != 0) return -1;
    if (host && wString_Set(&c->host, host) != 0) {
        wString_Dispose(&c->host);
        return -1;
    }
    return 0;
}

template <typename Client>
int InitializePtr(const char* host, uint16_t port, Client** out)
{
    auto* c = static_cast<Client*>(WAllocator_Alloc(sizeof(Client)));
    if (!c) return -1;
    if (Initialize(c, host, port) != 0) {
        WAllocator_Free(c);
        return -2;
    }
    *out = c;
    return 0;
}

template <typename Client>
int Connect(Client* c, int type, int protocol)
{
    if (c->state == kConnected) return 0;
    uint32_t address = 0;
    Tulo_DNSClient_Result r = Tulo_DNSClient_Resolve(c->host.text, &address);
    if (r == Tulo_DNSClient_Result_Pending) return 2;
    if (r != Tulo_DNSClient_Result_Resolved && r != Tulo_DNSClient_Result_Stale) return 3;
    Socket_DisposePtr(&c->socket);
    if (Socket_InitializePtr(type, protocol, address, c->port, nullptr, &c->socket) != 0) return 3;
    c->state = kConnected;
    return 0;
}

template <typename Client>
int Disconnect(Client* c)
{
    Socket_DisposePtr(&c->socket);
    c->state = kDisconnected;
    return 1;
}

template <typename Client>
void Dispose(Client* c)
{
    Disconnect(c);
    wString_Dispose(&c->host);
}

template <typename Client>
void DisposePtr(Client** c)
{
    if (!c || !*c) return;
    Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}

}  // namespace ipclient
