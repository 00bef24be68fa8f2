// Libs/TCP/TLSClient.h
// A TLS connection (TLS 1.2 or newer) to a host name and port on Mbed TLS, with the server's
// certificate verified against a CA bundle and its name against the host. The transport of
// every HTTPS request; nothing here blocks, the handshake runs inside the first reads and writes.
#pragma once
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "Libs/TCP/ClientInterface.h"
#include "Libs/wString.h"

struct Socket;

enum TLSClient_State {
    TLSClient_State_Error = -1,
    TLSClient_State_New = 0,
    TLSClient_State_Connecting = 1,  // resolving, or the socket reported an error
    TLSClient_State_Ready = 3,
    TLSClient_State_Disconnected = 4,
};

enum { TLSClient_MAX_CA_PATH = 255 };

// The bundle the HTTP client hands to every TLS client (a platform path).
inline constexpr const char* TLSClient_DEFAULT_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

struct TLSClient {
    wString host;       // connected to and expected as the server name
    uint16_t port;
    int state;          // TLSClient_State
    char caPath[TLSClient_MAX_CA_PATH + 1];  // empty until TLSClient_SetCABundle
    Socket* socket;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ca;
    uint8_t seeded;     // the DRBG was seeded (once per client)
    uint8_t caLoaded;   // the bundle was parsed into ca (once per client)
    uint8_t configured; // conf holds the client defaults (once per client)
    uint8_t sslSetup;   // ssl was set up with conf (once per client; reset on reconnect)
};

int  TLSClient_Initialize(TLSClient* c, const char* host, uint16_t port);  // 0, -1 host text
int  TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out);  // 0, -1 (nothing kept)
void TLSClient_SetCABundle(TLSClient* c, const char* path);  // at most 255 characters
// 0 ready, 2 pending, 3 failed (logged, state error). A refused connection fails.
int  TLSClient_Connect(TLSClient* c);
// Bytes, 0 nothing now (also during the handshake), or the negative Mbed TLS code (logged,
// except a peer's close notify). A peer that closed the connection gives
// MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, never 0.
int  TLSClient_Read(TLSClient* c, uint8_t* buffer, int n);
int  TLSClient_Write(TLSClient* c, const uint8_t* data, int n);
int  TLSClient_Disconnect(TLSClient* c);  // close notify, socket closed; 1
void TLSClient_Dispose(TLSClient* c);
void TLSClient_DisposePtr(TLSClient** c);
void TLSClient_Interface_DisposePtr(void** ctx);
void TLSClient_GetInterface(TLSClient* c, ClientInterface* out);
