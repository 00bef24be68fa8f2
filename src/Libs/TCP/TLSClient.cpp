#include "Libs/TCP/TLSClient.h"

#include <mbedtls/net_sockets.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/TCP/Socket.h"
#include "Libs/Tulo_DNSClient.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "TLSClient";
constexpr unsigned char kPersonalisation[9] = {'T', 'u', 'l', 'o', 'T', 'L', 'S', '0', '1'};

int Fail(TLSClient* c)
{
    c->state = TLSClient_State_Error;
    return 3;
}

// The socket layer gives 0 for "nothing now"; a peer's close (-2) is handed to Mbed TLS as end of
// file (0) so that it ends the connection instead of looking like an idle line.
int tlsclient_bio_recv(void* ctx, unsigned char* buffer, size_t n)
{
    auto* c = static_cast<TLSClient*>(ctx);
    int r = Socket_ReadEx(c->socket, buffer, int(n));
    if (r > 0) return r;
    if (r == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    if (r == -2) return 0;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int tlsclient_bio_send(void* ctx, const unsigned char* data, size_t n)
{
    auto* c = static_cast<TLSClient*>(ctx);
    int r = Socket_Write(c->socket, data, int(n));
    if (r > 0) return r;
    if (r == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

bool IsWant(int r) { return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE; }
bool IsPeerClose(int r) { return r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF; }

}  // namespace

int TLSClient_Initialize(TLSClient* c, const char* host, uint16_t port)
{
    memset(c, 0, sizeof *c);
    c->port = port;
    if (wString_Initialize(&c->host, 8) != 0) return -1;
    if (host && wString_Set(&c->host, host) != 0) {
        wString_Dispose(&c->host);
        return -1;
    }
    mbedtls_ssl_init(&c->ssl);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->ca);
    return 0;
}

int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out)
{
    auto* c = static_cast<TLSClient*>(WAllocator_Alloc(sizeof(TLSClient)));
    if (!c) return -1;
    if (TLSClient_Initialize(c, host, port) != 0) {
        WAllocator_Free(c);
        return -1;
    }
    *out = c;
    return 0;
}

void TLSClient_SetCABundle(TLSClient* c, const char* path)
{
    snprintf(c->caPath, sizeof c->caPath, "%s", path ? path : "");
}

int TLSClient_Connect(TLSClient* c)
{
    if (c->state == TLSClient_State_Ready) return 0;
    int r;
    if (!c->seeded) {
        r = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, kPersonalisation,
                                  sizeof kPersonalisation);
        if (r != 0) {
            NLOG_ERR(kTag, "TLSClient: mbedtls_ctr_drbg_seed failed: %d", r);
            return Fail(c);
        }
        c->seeded = 1;
    }
    if (!c->caLoaded) {
        if (!c->caPath[0]) return Fail(c);
        const char* path = c->caPath[0] == '/' ? Platform_Path(c->caPath) : c->caPath;
        if (File_Exist(path) != 1) {
            // Absent on a development root: say it once, every HTTPS request fails the same way.
            static bool s_toldMissing;
            if (!s_toldMissing) NLOG_WRN(kTag, "TLSClient: no CA bundle %s (%s): HTTPS requests cannot verify a server and fail",
                                         c->caPath, path);
            s_toldMissing = true;
            return Fail(c);
        }
        r = mbedtls_x509_crt_parse_file(&c->ca, path);
        if (r < 0) {
            NLOG_ERR(kTag, "TLSClient: mbedtls_x509_crt_parse_file failed: %d", r);
            return Fail(c);
        }
        c->caLoaded = 1;
    }
    uint32_t address = 0;
    Tulo_DNSClient_Result dns = Tulo_DNSClient_Resolve(c->host.text, &address);
    if (dns == Tulo_DNSClient_Result_Pending) {
        c->state = TLSClient_State_Connecting;
        return 2;
    }
    if (dns != Tulo_DNSClient_Result_Resolved && dns != Tulo_DNSClient_Result_Stale) {
        NLOG_ERR(kTag, "TLSClient: DNS resolve failed: %i", int(dns));
        return Fail(c);
    }
    Socket_DisposePtr(&c->socket);
    r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, c->port, nullptr, &c->socket);
    if (r != 0) {
        NLOG_ERR(kTag, "TLSClient: Socket_InitializePtr failed: %d", r);
        return Fail(c);
    }
    // An error already pending on the new socket (a refused connect on loopback shows at once)
    // is a failed connection, not a reason to try again on every pass.
    int pending = Socket_PendingError(c->socket);
    if (pending != 0) {
        NLOG_ERR(kTag, "TLSClient: connect to %s:%u failed: %s", c->host.text, unsigned(c->port),
                 pending > 0 ? strerror(pending) : "unknown");
        Socket_DisposePtr(&c->socket);
        return Fail(c);
    }
    // The configuration and the context are set up once per client; a reconnection only resets
    // the context's session state.
    if (!c->configured) {
        r = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
        if (r != 0) {
            NLOG_ERR(kTag, "TLSClient: mbedtls_ssl_config_defaults failed: %d", r);
            return Fail(c);
        }
        mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
        mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
        mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        c->configured = 1;
    }
    if (!c->sslSetup) {
        r = mbedtls_ssl_setup(&c->ssl, &c->conf);
        if (r != 0) {
            NLOG_ERR(kTag, "TLSClient: mbedtls_ssl_setup failed: %d", r);
            return Fail(c);
        }
        c->sslSetup = 1;
    } else {
        r = mbedtls_ssl_session_reset(&c->ssl);
        if (r != 0) {
            NLOG_ERR(kTag, "TLSClient: mbedtls_ssl_session_reset failed: %d", r);
            return Fail(c);
        }
    }
    r = mbedtls_ssl_set_hostname(&c->ssl, c->host.text);
    if (r != 0) {
        NLOG_ERR(kTag, "TLSClient: mbedtls_ssl_set_hostname failed: %d", r);
        return Fail(c);
    }
    mbedtls_ssl_set_bio(&c->ssl, c, tlsclient_bio_send, tlsclient_bio_recv, nullptr);
    c->state = TLSClient_State_Ready;
    return 0;
}

int TLSClient_Read(TLSClient* c, uint8_t* buffer, int n)
{
    if (c->state != TLSClient_State_Ready || !c->socket) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    int r = mbedtls_ssl_read(&c->ssl, buffer, size_t(n));
    if (IsWant(r)) return 0;
    if (r == 0) return MBEDTLS_ERR_SSL_CONN_EOF;  // Mbed TLS reports a plain end of file as 0
    if (r < 0 && !IsPeerClose(r)) NLOG_ERR(kTag, "TLSClient: mbedtls_ssl_read failed: -0x%04X", unsigned(-r));
    return r;
}

int TLSClient_Write(TLSClient* c, const uint8_t* data, int n)
{
    if (c->state != TLSClient_State_Ready || !c->socket) return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    int r = mbedtls_ssl_write(&c->ssl, data, size_t(n));
    if (IsWant(r)) return 0;
    if (r < 0) NLOG_ERR(kTag, "TLSClient: mbedtls_ssl_write failed: -0x%04X", unsigned(-r));
    return r;
}

int TLSClient_Disconnect(TLSClient* c)
{
    if (c->socket && c->sslSetup && c->state == TLSClient_State_Ready) (void)mbedtls_ssl_close_notify(&c->ssl);
    Socket_DisposePtr(&c->socket);
    c->state = TLSClient_State_Disconnected;
    return 1;
}

void TLSClient_Dispose(TLSClient* c)
{
    TLSClient_Disconnect(c);
    mbedtls_x509_crt_free(&c->ca);
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    wString_Dispose(&c->host);
    memset(c, 0, sizeof *c);
}

void TLSClient_DisposePtr(TLSClient** c)
{
    if (!c || !*c) return;
    TLSClient_Dispose(*c);
    WAllocator_Free(*c);
    *c = nullptr;
}

void TLSClient_Interface_DisposePtr(void** ctx) { TLSClient_DisposePtr(reinterpret_cast<TLSClient**>(ctx)); }

void TLSClient_GetInterface(TLSClient* c, ClientInterface* out)
{
    out->ctx = c;
    out->Connect = [](void* x) { return TLSClient_Connect(static_cast<TLSClient*>(x)); };
    out->Read = [](void* x, uint8_t* b, int n) { return TLSClient_Read(static_cast<TLSClient*>(x), b, n); };
    out->Write = [](void* x, const uint8_t* b, int n) { return TLSClient_Write(static_cast<TLSClient*>(x), b, n); };
    out->Disconnect = [](void* x) { return TLSClient_Disconnect(static_cast<TLSClient*>(x)); };
    out->DisposePtr = TLSClient_Interface_DisposePtr;
}
