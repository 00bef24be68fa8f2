#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/DataLink.h"
#include "Libs/vUzu/vUzuLink.h"
#include "Libs/vUzu/vUzuNetwork.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "../tests/support/JSONBodies.h"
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

// Times the subject and its anchor in every iteration; the subject's time is what Google
// Benchmark reports, and "x_anchor" says how many times the anchor's it took.
template <typename Subject, typename Anchor>
void AgainstAnchor(benchmark::State& state, Subject subject, Anchor anchor)
{
    using Clock = std::chrono::steady_clock;
    double subjectSeconds = 0, anchorSeconds = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        subject();
        Clock::time_point t1 = Clock::now();
        anchor();
        Clock::time_point t2 = Clock::now();
        double s = std::chrono::duration<double>(t1 - t0).count();
        subjectSeconds += s;
        anchorSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(s);
    }
    state.counters["x_anchor"] = anchorSeconds > 0 ? subjectSeconds / anchorSeconds : 0;
}

// A cloud link fed bytes from memory, its log going to a file sink in a scratch folder as on
// the unit.
struct FedLink {
    std::deque<uint8_t> incoming;
    DataLink link;
    size_t delivered = 0;
    static int Read(void* c, uint8_t* buf, int cap)
    {
        std::deque<uint8_t>& in = ((FedLink*)c)->incoming;
        int n = 0;
        while (n < cap && !in.empty()) {
            buf[n++] = in.front();
            in.pop_front();
        }
        return n;
    }
    static int Write(void*, const uint8_t*, int count) { return count; }
    static int Received(void* u, ComMessage*, uint64_t)
    {
        ((FedLink*)u)->delivered++;
        return 1;
    }
    FedLink()
    {
        DataLink_Initialize(&link);
        DataLink_IO io = {this, nullptr, Read, Write, nullptr, nullptr, nullptr};
        DataLink_Setup(&link, &io);
        link.upper = {0, this, nullptr, Received, nullptr};
    }
    ~FedLink() { DataLink_Dispose(&link); }
    void Drain()
    {
        while (!incoming.empty()) DataLink_Work(&link, SystemMonotonicMS(nullptr));
    }
};

struct ScratchLog {
    char folder[64] = "/tmp/tulo-bench-XXXXXX";
    std::string previous;
    ScratchLog()
    {
        char cwd[1024];
        previous = getcwd(cwd, sizeof cwd) ? cwd : ".";
        if (!mkdtemp(folder) || chdir(folder) != 0) return;
        NLog_Initialize();
        NLog_Sink_File_Initialize(NLog_INF);
    }
    ~ScratchLog()
    {
        NLog_Shutdown();
        unlink("N_cur.log");
        unlink("N_prev.log");
        if (chdir(previous.c_str()) == 0) rmdir(folder);
    }
};

// 100 KB of 0xFF bytes (20000 bad headers, each a refused frame) against 100 KB of good frames
// of 500 bytes: noise must not cost the loop more than data does.
void BM_DataLink_BadFrameStream(benchmark::State& state)
{
    SystemClock_UseReal();
    ScratchLog log;
    FedLink link;
    vUzuLinkBuffer good{};
    good.length = vUzuLink_MAX_PAYLOAD;
    vUzuLink_PrepareBuffer(&good, vUzuLink_FrameType_DATA);
    AgainstAnchor(
        state,
        [&] {
            link.incoming.assign(100000, 0xFF);
            link.Drain();
        },
        [&] {
            for (int i = 0; i < 100000 / vUzuLink_MAX_FRAME; i++)
                link.incoming.insert(link.incoming.end(), good.frame, good.frame + good.length);
            link.Drain();
        });
    if (link.delivered == 0) state.SkipWithError("the good frames were not delivered");
    state.SetBytesProcessed((int64_t)state.iterations() * 100000);
}
BENCHMARK(BM_DataLink_BadFrameStream)->UseManualTime();

// Reading a JSON body that nests 64 KiB of "[[],[],...]" (refused once the parse is over its
// heap budget) against zlib inflating the same stream.
void BM_ComMessage_NestingBomb(benchmark::State& state)
{
    jansson_UseAllocator();
    std::string text = JSONBodies_EmptyArrays(ComMessage_JSON_MAX_SIZE);
    std::vector<uint8_t> body = JSONBodies_Compressed(text, (uint32_t)text.size());
    std::vector<uint8_t> out(text.size());
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, (int32_t)body.size());
    m.content = ComMessage_Content_JSON;
    int parsed = 0;
    AgainstAnchor(
        state,
        [&] {
            Buffer_Reset(&m.body);
            Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
            json_t* v = ComMessage_ReadJSON(&m);
            parsed += v != nullptr;
            json_decref(v);
        },
        [&] {
            uLongf n = (uLongf)out.size();
            benchmark::DoNotOptimize(uncompress(out.data(), &n, body.data() + 5, (uLong)body.size() - 5));
        });
    state.counters["parsed"] = parsed;
    ComMessage_Dispose(&m);
}
BENCHMARK(BM_ComMessage_NestingBomb)->UseManualTime();

}  // namespace
