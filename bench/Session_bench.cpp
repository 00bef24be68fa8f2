// bench/Session_bench.cpp
// What a peer's "Encrypt" and "Sign" cost the unit, measured against the bare RSA-2048 private
// operation they stand on (the anchor, timed in the same run): every malformed "Encrypt" costs
// the same, and a "Sign" no longer reloads and unlocks the device key each time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "Libs/wrap_key.h"

namespace {

// One unit with a 2048-bit device key locked by its wrap key, as on the field, and one service
// session; peers' requests are handed to its transport, its answers taken from the queue.
struct Unit {
    char root[32] = "/tmp/tulo-session-bench-XXXXXX";
    vUzuTransport transport;
    vUzuDevice* device = nullptr;
    vUzuSession* service = nullptr;
    ComPrivateKey key;
    ComPublicKey pub;
    ComValue id = {}, peer = {}, fn = {};

    Unit()
    {
        if (!mkdtemp(root))
            abort();
        Platform_SetRoot(root);
        Folder_CreateRecursive(Platform_Path("/etc/tulo/certs"));
        SystemClock_Drive(1700000000000ull, 1000000ull);
        id.type = peer.type = ComValue_Type_UUID;
        id.size = peer.size = 16;
        memset(id.value.UUID, 0xB2, 16);
        memset(peer.value.UUID, 0xA1, 16);
        id.value.UUID[6] = peer.value.UUID[6] = 0x40;
        ComValue_SetUInt8(&fn, 7);
        char text[uuid_TEXT_SIZE];
        uuid_ToString(id.value.UUID, text);
        uint8_t wrap[wrap_key_SIZE];
        memset(wrap, 0x3C, sizeof wrap);
        wrap_key_write(text, wrap);
        ComPrivateKey_Initialize(&key, nullptr, 1);
        ComPrivateKey_Generate(&key, ComKey_Size_2048, text, 1);
        ComPublicKey_Initialize(&pub, nullptr, 0);
        ComPrivateKey_ExportPublicKey(&key, &pub);
        ComPublicKey_Save(&pub);
        ComPrivateKey_Lock(&key);
        ComPrivateKey_Save(&key);
        ComPrivateKey_SoftUnlock(&key);
        vUzuTransport_Initialize(&transport);
        vUzuTransport_CreateDevice(&transport, &id, nullptr, &device);
        vUzuDevice_CreateSession(device, nullptr, &fn, nullptr, nullptr, &service);
    }
    ~Unit()
    {
        vUzuDevice_DestroySession(device, service);
        vUzuTransport_Dispose(&transport);
        Auth_Client_DisposeGlobal();
        ComPrivateKey_Dispose(&key);
        ComPublicKey_Dispose(&pub);
        SystemClock_UseReal();
        Platform_SetRoot(nullptr);
        std::filesystem::remove_all(root);
    }
    // One request as it arrives from the peer; 1 when the unit queued an answer.
    int Ask(const char* method, const std::vector<uint8_t>& body, bool rsa)
    {
        // A fresh second each time: this measures the work, not the budget's refusals.
        SystemClock_Advance(1000);
        uint64_t now = SystemMonotonicMS(nullptr);
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_ServiceRequest, 600);
        m.proto = ComMessage_ProtoType_VUZU;
        m.src = peer;
        m.dst = id;
        m.function = fn;
        m.id.type = ComValue_Type_UI16;
        m.id.size = 2;
        m.id.value.UI16 = 1;
        ComMessage_SetMethodString(&m, method);
        m.cryptography.RSA_Encrypted = rsa;
        m.state = ComMessage_State_RECEIVED;
        Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
        vUzuTransport_MessageReceived(&transport, &m, now);
        ComMessage_Dispose(&m);
        int answered = 0;
        for (;;) {
            ComMessage out;
            ComMessage_Initialize(&out, 0, 600);
            int got = vUzuTransport_NextMessage(&transport, &out, now);
            ComMessage_Dispose(&out);
            if (got != 1)
                break;
            answered = 1;
        }
        vUzuTransport_Work(&transport, now);  // frees what was sent or timed out
        return answered;
    }
};

// Made once (key generation is slow) and removed with its folder when the program ends.
Unit& TheUnit()
{
    static Unit unit;
    return unit;
}

// Seconds per bare private-key operation of the device key, timed now.
template <typename Fn>
double Anchor(Fn fn)
{
    const int n = 40;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

// Asks the unit the same request each iteration; reports the time per answer against the anchor.
void AskEachIteration(benchmark::State& state, double anchor, const char* method, const std::vector<uint8_t>& body,
                      bool rsa)
{
    Unit& unit = TheUnit();
    int answered = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        answered += unit.Ask(method, body, rsa);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["x_bare_rsa"] = seconds / (double)state.iterations() / anchor;
    state.counters["answered"] = (double)answered / (double)state.iterations();
}

enum Kind { BadPadding = 0, ShortPlainText = 1, ShortCiphertext = 2 };

// The three kinds of malformed "Encrypt" an attacker probes the key with: each should cost the
// same (about one bare decryption) and be answered alike.
void BM_MalformedEncryptAnswer(benchmark::State& state)
{
    Unit& unit = TheUnit();
    const ComKey* pub = ComPublicKey_GetKey(&unit.pub);
    ComKey* priv = ComPrivateKey_SoftUnlock(&unit.key);
    std::vector<uint8_t> cipher(256);
    uint32_t n = (uint32_t)cipher.size();
    const uint8_t shortPlain[5] = {1, 1, 32, 9, 9};
    ComKey_Encrypt(pub, shortPlain, sizeof shortPlain, cipher.data(), &n);
    double anchor = Anchor([&] {
        uint8_t out[256];
        uint32_t m = sizeof out;
        ComKey_Decrypt(priv, cipher.data(), n, out, &m);
    });
    std::vector<uint8_t> body = cipher;
    if (state.range(0) == BadPadding)
        body[0] ^= 0x01;  // no longer a well-formed block under the key (a random one, in effect)
    else if (state.range(0) == ShortCiphertext)
        body.pop_back();
    AskEachIteration(state, anchor, "Encrypt", body, true);
}
BENCHMARK(BM_MalformedEncryptAnswer)->Arg(BadPadding)->Arg(ShortPlainText)->Arg(ShortCiphertext);

// A peer's "Sign": the device key stays unlocked, so the answer costs about one signature.
void BM_SignAnswer(benchmark::State& state)
{
    Unit& unit = TheUnit();
    ComKey* priv = ComPrivateKey_SoftUnlock(&unit.key);
    const std::vector<uint8_t> body = {1, 16, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h',
                                       'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    double anchor = Anchor([&] {
        uint8_t sig[256];
        uint32_t m = sizeof sig;
        ComKey_CreateSignature(priv, body.data() + 2, 16, sig, &m);
    });
    AskEachIteration(state, anchor, "Sign", body, false);
}
BENCHMARK(BM_SignAnswer);

}  // namespace
