// Drives the link frame reader with arbitrary peer bytes: a byte-stream link and a connection
// link read the same input, and every frame handed up must be one that the frame check accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/vUzu/DataLink.h"
#include "Libs/vUzu/vUzuLink.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int ReadStream(void* h, uint8_t* buf, int cap, uint64_t)
{
    Input* in = (Input*)h;
    // Uneven chunks, so that frames straddle reads.
    size_t n = in->size - in->at;
    size_t chunk = 1 + (in->at * 7 + 3) % 61;
    if (n > chunk) n = chunk;
    if (n > (size_t)cap) n = (size_t)cap;
    memcpy(buf, in->data + in->at, n);
    in->at += n;
    return (int)n;
}
int ReadConnection(void* h, uint8_t* buf, int cap) { return ReadStream(h, buf, cap, 0); }
int Write(void*, const uint8_t*, int count, uint64_t) { return count; }
int WriteConnection(void*, const uint8_t*, int count) { return count; }

int Received(void*, ComMessage* m, uint64_t)
{
    if (m->body.length > ComMessage_MAX_SIZE) abort();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < m->body.length; i++) sink = sink ^ m->body.data[i];
    (void)sink;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vUzuLinkBuffer frame;
    memset(&frame, 0, sizeof frame);
    int state = vUzuLink_ReadState_Idle;
    for (size_t i = 0; i < size; i++) {
        if (vUzuFrame_Feed(&state, &frame, data[i]) == vUzuFrame_Complete) {
            int whole = frame.length ? frame.length + vUzuLink_HEADER_SIZE + vUzuLink_CHECK_SIZE : vUzuLink_HEADER_SIZE;
            uint16_t n = 0;
            if (vUzuFrame_Check(frame.frame, whole, &n) != 1 || n != frame.length) abort();
        }
    }
    uint16_t n = 0;
    vUzuFrame_Check(data, (int)size, &n);

    Input in = {data, size, 0};
    vUzuLink link;
    vUzuLink_Initialize(&link, &in, nullptr, ReadStream, Write, nullptr);
    link.upper.MessageReceived = Received;
    uint64_t now = 1;
    while (in.at < in.size) vUzuLink_Work(&link, now += 7);

    Input in2 = {data, size, 0};
    DataLink dl;
    DataLink_Initialize(&dl);
    DataLink_IO io = {&in2, nullptr, ReadConnection, WriteConnection, nullptr, nullptr, nullptr};
    DataLink_Setup(&dl, &io);
    dl.upper.MessageReceived = Received;
    now = 1;
    while (in2.at < in2.size) DataLink_Work(&dl, now += 7);
    DataLink_Dispose(&dl);
    return 0;
}
