// Drives the HTTP client's response reader with arbitrary server bytes: the status line, the
// headers, Content-Length and chunked framing must be parsed inside their bounds or refused, and
// a response read to its end leaves a body that fits its framing and its cap.
// Input: one byte of delivery (bits 0-5: bytes per read less one; bit 6: a read that finds nothing
// between any two; bit 7: the connection fails instead of closing at the end), then what the
// server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"

namespace {

struct Server {
    const uint8_t* data;
    size_t size, at;
    int piece;
    bool idle, fail, idleNext;
};

int ServerRead(void* ctx, uint8_t* buffer, int n)
{
    auto* s = static_cast<Server*>(ctx);
    if (s->idle && (s->idleNext = !s->idleNext)) return 0;
    if (s->at == s->size) return s->fail ? -1 : SimpleHTTPClient_READ_CLOSED;
    size_t take = size_t(n < s->piece ? n : s->piece);
    if (take > s->size - s->at) take = s->size - s->at;
    memcpy(buffer, s->data + s->at, take);
    s->at += take;
    return int(take);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Server server = {data + 1, size - 1, 0, (data[0] & 0x3F) + 1, (data[0] & 0x40) != 0, (data[0] & 0x80) != 0,
                     false};
    SimpleHTTPClient c{};
    c.transport.ctx = &server;
    c.transport.Read = ServerRead;
    if (Buffer_Allocate(&c.response, 32, 1) != 0) return 0;
    int r = 0;
    // Every turn takes bytes or ends, except the idle ones between them.
    for (size_t turns = 0; r == 0 && turns < 4 * size + 16; turns++) r = SimpleHTTPClient_ReadResponse(&c);
    if (r == 0) abort();  // the reader stalled although the server had closed
    // Read to its end (a status other than 2xx ends as a failure carrying that status).
    if (SimpleHTTPClient_HTTPStatusValidateCode(c.result)) {
        if (c.result != SimpleHTTPClient_GetCode(&c) || (r == 1) != (c.result >= 200 && c.result <= 299)) abort();
        uint32_t length = 0;
        const char* body = SimpleHTTPClient_GetBody(&c, &length);
        if (length > SimpleHTTPClient_MAX_BODY || body[length] != 0) abort();
        if (c.headerCount > SimpleHTTPClient_MAX_HEADERS) abort();
        if (c.contentLength > 0 && length != uint32_t(c.contentLength)) abort();
        if (strlen(SimpleHTTPClient_GetReason(&c)) > SimpleHTTPClient_MAX_HEAD) abort();
    } else if (r == 1) {
        abort();
    }
    Buffer_Free(&c.response);
    Buffer_Free(&c.chunk);
    return 0;
}
