// Libs/TCP/ClientInterface.h
// The byte transport an HTTP exchange or a connection-oriented link drives without knowing
// whether it is plain TCP or TLS. Nothing behind it blocks.
#pragma once
#include <cstdint>

struct ClientInterface {
    void* ctx;  // the TCPClient or TLSClient
    int (*Connect)(void* ctx);  // 0 ready, 2 pending (call again on a later pass), 3 failed
    int (*Read)(void* ctx, uint8_t* buffer, int n);         // bytes read, 0 nothing now, < 0 failure
    int (*Write)(void* ctx, const uint8_t* data, int n);    // bytes written, 0 would block, < 0 failure
    int (*Disconnect)(void* ctx);                           // always 1
    void (*DisposePtr)(void** ctx);                         // disposes, frees and nulls the client
};
