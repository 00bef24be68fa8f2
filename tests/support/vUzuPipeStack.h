// tests/support/vUzuPipeStack.h
// Two message stacks (transport, network, link) joined by in-memory byte pipes, for the tests
// and the benchmarks that run whole exchanges without a serial line. Needs no test framework.
#pragma once
#include <cstdint>
#include <deque>

#include "Libs/Communication/ComMessage.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "Libs/vUzu/vUzuTransport.h"

// One direction of an in-memory byte stream between two links.
struct Pipe {
    std::deque<uint8_t> bytes;
    bool drop = false;  // the line is cut: written bytes are lost
};

// transport <-> network <-> link <-> pipes, as the board link stacks them.
struct PipeStack {
    Pipe* in;
    Pipe* out;
    vUzuLink link;
    vUzuNetwork network;
    vUzuTransport transport;

    static int Read(void* h, uint8_t* buf, int cap, uint64_t)
    {
        Pipe* p = ((PipeStack*)h)->in;
        int n = 0;
        while (n < cap && !p->bytes.empty()) {
            buf[n++] = p->bytes.front();
            p->bytes.pop_front();
        }
        return n;
    }
    static int Write(void* h, const uint8_t* b, int count, uint64_t)
    {
        Pipe* p = ((PipeStack*)h)->out;
        if (!p->drop) p->bytes.insert(p->bytes.end(), b, b + count);
        return count;
    }
    // Reads from i, writes to o; what the transport delivers goes to received(owner, ...).
    void Join(Pipe* i, Pipe* o, void* owner, int (*received)(void* owner, ComMessage* m, uint64_t now))
    {
        in = i;
        out = o;
        vUzuLink_Initialize(&link, this, nullptr, Read, Write, nullptr);
        vUzuNetwork_Initialize(&network);
        vUzuTransport_Initialize(&transport);
        link.upper = {0, &network, vUzuNetwork_NextMessage, vUzuNetwork_MessageReceived, nullptr};
        network.lower = {0, &link, vUzuLink_GetMaxSize};
        network.upper = {0, &transport, vUzuTransport_NextMessage, vUzuTransport_MessageReceived, nullptr};
        transport.lower = {0, &network, vUzuNetwork_GetMaxSize};
        transport.upper = {0, owner, nullptr, received, nullptr};
    }
    void Work(uint64_t now)
    {
        vUzuLink_Work(&link, now);
        vUzuTransport_Work(&transport, now);
    }
};
