#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>

#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "../tests/support/vUzuPipeStack.h"

namespace {

ComValue V(const char* text)
{
    ComValue v;
    ComValue_Parse(text, &v);
    return v;
}

// Frames of the largest payload, built with their two checks.
void BM_vUzuFrame_Encode(benchmark::State& state)
{
    vUzuLinkBuffer b{};
    for (int i = 0; i < vUzuLink_MAX_PAYLOAD; i++) b.frame[vUzuLink_HEADER_SIZE + i] = (uint8_t)(i * 31);
    for (auto _ : state) {
        b.length = vUzuLink_MAX_PAYLOAD;
        vUzuLink_PrepareBuffer(&b, vUzuLink_FrameType_DATA);
        benchmark::DoNotOptimize(b.frame);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)vUzuLink_MAX_FRAME);
}
BENCHMARK(BM_vUzuFrame_Encode);

// The same frames read back byte by byte, as a link feeds what it read.
void BM_vUzuFrame_Decode(benchmark::State& state)
{
    vUzuLinkBuffer out{};
    for (int i = 0; i < vUzuLink_MAX_PAYLOAD; i++) out.frame[vUzuLink_HEADER_SIZE + i] = (uint8_t)(i * 31);
    out.length = vUzuLink_MAX_PAYLOAD;
    vUzuLink_PrepareBuffer(&out, vUzuLink_FrameType_DATA);
    vUzuLinkBuffer in{};
    int st = vUzuLink_ReadState_Idle;
    int64_t frames = 0;
    for (auto _ : state) {
        for (int i = 0; i < out.length; i++) frames += vUzuFrame_Feed(&st, &in, out.frame[i]) == vUzuFrame_Complete;
    }
    if (frames != state.iterations()) state.SkipWithError("frame lost");
    state.SetBytesProcessed(state.iterations() * (int64_t)out.length);
}
BENCHMARK(BM_vUzuFrame_Decode);

// A typical session message: every address field a cloud request carries and a small body.
ComMessage TypicalMessage(uint8_t* body, uint32_t size)
{
    ComMessage m;
    ComMessage_Clear(&m);
    m.type = ComMessage_Type_Request;
    m.proto = ComMessage_ProtoType_VUZU;
    m.content = ComMessage_Content_JSON;
    m.id = V("UI16(4711)");
    m.sequence = V("UI64(123456)");
    m.network = V("UUID(00112233-4455-6677-8899-aabbccddeeff)");
    m.src = V("UUID(10112233-4455-6677-8899-aabbccddeeff)");
    m.dst = V("UUID(20112233-4455-6677-8899-aabbccddeeff)");
    m.function = V("STRING(VirtualDevice)");
    m.channel = V("UI8(1)");
    m.method = V("STRING(write)");
    Buffer_Set(&m.body, body, size);
    memset(body, 'x', 64);
    Buffer_ForwardWrite(&m.body, 64);
    return m;
}

void BM_vUzuNetwork_BuildHeader(benchmark::State& state)
{
    uint8_t body[64];
    ComMessage m = TypicalMessage(body, sizeof body);
    vUzuNetwork net;
    vUzuNetwork_Initialize(&net);
    uint8_t area[ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    for (auto _ : state) {
        Buffer_Set(&frame.body, area, sizeof area);
        if (vUzuNetwork_BuildMessage(&net, &frame, &m) != 0) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(area);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_vUzuNetwork_BuildHeader);

int Taken(void*, ComMessage*, uint64_t) { return 1; }

void BM_vUzuNetwork_ParseHeader(benchmark::State& state)
{
    uint8_t body[64];
    ComMessage m = TypicalMessage(body, sizeof body);
    vUzuNetwork net;
    vUzuNetwork_Initialize(&net);
    net.upper.MessageReceived = Taken;
    uint8_t area[ComMessage_MAX_SIZE];
    ComMessage frame;
    ComMessage_Clear(&frame);
    Buffer_Set(&frame.body, area, sizeof area);
    vUzuNetwork_BuildMessage(&net, &frame, &m);
    const uint32_t length = frame.body.length;
    ComMessage in;
    for (auto _ : state) {
        ComMessage_Clear(&in);
        Buffer_Set(&in.body, area, length);
        Buffer_ForwardWrite(&in.body, length);
        if (vUzuNetwork_MessageReceived(&net, &in, 1) != 1) state.SkipWithError("parse failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_vUzuNetwork_ParseHeader);

// Two stacks (transport, network, link) joined by in-memory pipes on a driven clock.
struct Stack : PipeStack {
    int answered = 0;

    // The peer's owner answers every Request with a short Response, as a device does.
    static int Received(void* u, ComMessage* m, uint64_t)
    {
        Stack* s = (Stack*)u;
        if (m->type != ComMessage_Type_Request) return 1;
        ComMessage* r = nullptr;
        if (vUzuTransport_CreateReponseMessage(&s->transport, 16, m, &r) != 0) return 1;
        Buffer_AddUInt32(&r->body, 0);
        r->proto = ComMessage_ProtoType_VUZU;  // confirmed by the asker, so it leaves the queue at once
        vUzuTransport_SendMessage(&s->transport, r, 1000, 0);
        return 1;
    }
    void Init(Pipe* i, Pipe* o) { Join(i, o, this, Received); }
};

int Answered(void* u, uint32_t event, ComMessage*, ComMessage*, uint64_t)
{
    if (event == ComMessage_Event_RESPONSE) ++*(int*)u;
    return 0;
}

void BM_vUzuTransport_RoundTrip(benchmark::State& state)
{
    SystemClock_Drive(1700000000000ull, 1000000);
    Pipe ab, ba;
    Stack a, b;
    a.Init(&ba, &ab);
    b.Init(&ab, &ba);
    const ComValue src = V("UUID(aaaaaaaa-0000-0000-0000-000000000001)");
    const ComValue dst = V("UUID(bbbbbbbb-0000-0000-0000-000000000002)");
    int answers = 0;
    for (auto _ : state) {
        ComMessage* m = nullptr;
        vUzuTransport_CreateMessage(&a.transport, ComMessage_Type_Request, 32, &m);
        m->src = src;
        m->dst = dst;
        ComValue_SetString(&m->method, "Read", 0);
        Buffer_AddUInt32(&m->body, 7);
        ComMessage_SetCallback(m, Answered, &answers);
        vUzuTransport_SendMessage(&a.transport, m, 5000, 0);
        const int before = answers;
        for (int pass = 0; pass < 100 && answers == before; pass++) {
            SystemClock_Advance(1);
            uint64_t now = SystemMonotonicMS(nullptr);
            a.Work(now);
            b.Work(now);
        }
        if (answers == before) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    vUzuTransport_Dispose(&a.transport);
    vUzuTransport_Dispose(&b.transport);
    SystemClock_UseReal();
}
BENCHMARK(BM_vUzuTransport_RoundTrip);

}  // namespace
