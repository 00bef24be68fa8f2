// bench/Crypto_bench.cpp
// AES-256-CBC throughput, RSA-2048 signatures, and encrypted JSON request/reply round trips
// between two devices whose transports are joined in memory.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <jansson.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ZEL_Encryption.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"

namespace {

void BM_AES256CBC_Encrypt(benchmark::State& state)
{
    ZEL_AESKey key = {};
    s_read_ZEL_ChosenRandomFunc(key.key, 32);
    key.keyLength = 32;
    const uint32_t n = (uint32_t)state.range(0);
    std::vector<uint8_t> plain(n, 0x5A), cipher(n + 16);
    for (auto _ : state) {
        uint32_t length = (uint32_t)cipher.size();
        ZEL_AESEncryption_QuickEncrypt(&key, plain.data(), n, cipher.data(), &length);
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_AES256CBC_Encrypt)->Arg(480)->Arg(64 * 1024);

void BM_AES256CBC_Decrypt(benchmark::State& state)
{
    ZEL_AESKey key = {};
    s_read_ZEL_ChosenRandomFunc(key.key, 32);
    key.keyLength = 32;
    const uint32_t n = (uint32_t)state.range(0);
    std::vector<uint8_t> plain(n, 0x5A), cipher(n + 16), back(n + 16);
    uint32_t length = (uint32_t)cipher.size();
    ZEL_AESEncryption_QuickEncrypt(&key, plain.data(), n, cipher.data(), &length);
    for (auto _ : state) {
        uint32_t out = (uint32_t)back.size();
        ZEL_AESEncryption_QuickDecrypt(&key, cipher.data(), length, back.data(), &out);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * n);
}
BENCHMARK(BM_AES256CBC_Decrypt)->Arg(480)->Arg(64 * 1024);

ComKey* Key2048()
{
    static ComKey* key = [] {
        ComKey* k = nullptr;
        ComKey_InitializePtr(&k);
        ComKey_Generate(k, ComKey_Size_2048);
        return k;
    }();
    return key;
}

void BM_RSA2048_Sign(benchmark::State& state)
{
    ComKey* key = Key2048();
    const char* text = "challenge of a Sign request";
    uint8_t sig[256];
    for (auto _ : state) {
        uint32_t n = sizeof sig;
        ComKey_CreateSignature(key, (const uint8_t*)text, (uint32_t)strlen(text), sig, &n);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RSA2048_Sign)->Unit(benchmark::kMillisecond);

void BM_RSA2048_Verify(benchmark::State& state)
{
    ComKey* key = Key2048();
    uint8_t der[600];
    uint32_t derLength = 0;
    ComKey_ToBytes(key, ComKey_KIND_PUBLIC, der, sizeof der, &derLength);
    ComKey pub;
    ComKey_Initialize(&pub);
    ComKey_FromBytes(&pub, der, derLength);
    const char* text = "challenge of a Sign request";
    uint8_t sig[256];
    uint32_t n = sizeof sig;
    ComKey_CreateSignature(key, (const uint8_t*)text, (uint32_t)strlen(text), sig, &n);
    for (auto _ : state)
        benchmark::DoNotOptimize(ComKey_VerifySignature(&pub, (const uint8_t*)text, (uint32_t)strlen(text), sig, n));
    state.SetItemsProcessed(state.iterations());
    ComKey_Dispose(&pub);
}
BENCHMARK(BM_RSA2048_Verify);

// Two units on one network, joined by moving each transport's next message to the other.
struct Pair {
    vUzuTransport ta, tb;
    vUzuDevice* da = nullptr;
    vUzuDevice* db = nullptr;
    vUzuSession* client = nullptr;
    vUzuSession* server = nullptr;
    int replies = 0;

    static ComValue Uuid(uint8_t fill)
    {
        ComValue v = {};
        v.type = ComValue_Type_UUID;
        v.size = 16;
        memset(v.value.UUID, fill, 16);
        v.value.UUID[6] = 0x40;
        return v;
    }
    static int Serve(void*, ComMessage*, json_t*, json_t** out, uint64_t)
    {
        *out = json_pack("{s:i}", "value", 21);
        return 0;
    }
    static int OnReply(void* user, uint32_t event, ComMessage*, ComMessage* answer, uint64_t)
    {
        if (event == ComMessage_Event_RESPONSE && answer)
            static_cast<Pair*>(user)->replies++;
        return event == ComMessage_Event_RESPONSE ? 1 : 0;
    }
    static void SaveKeys(ComPrivateKey* key)
    {
        ComPrivateKey_Save(key);
        ComPublicKey pub;
        ComPublicKey_Initialize(&pub, nullptr, 0);
        ComPrivateKey_ExportPublicKey(key, &pub);
        ComPublicKey_Save(&pub);
        ComPublicKey_Dispose(&pub);
    }
    std::string dir, oldCwd;
    Pair()
    {
        // A fresh template each time: Google Benchmark runs the function several times, and
        // a failed mkdtemp would leave the keys to be saved under the machine's own root.
        char tmpl[] = "/tmp/bench-tulo-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        Platform_SetRoot(dir.c_str());
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd) || chdir(tmpl) != 0)
            abort();
        oldCwd = cwd;
        Folder_CreateRecursive(Platform_Path("/etc/tulo/certs"));
        SystemClock_Drive(1700000000000ull, 1000000ull);
        ComValue a = Uuid(0xA1), b = Uuid(0xB2), fn = {};
        ComValue_SetUInt8(&fn, 7);
        for (ComValue* id : {&a, &b}) {
            char text[uuid_TEXT_SIZE];
            uuid_ToString(id->value.UUID, text);
            ComPrivateKey key;
            ComPrivateKey_Initialize(&key, nullptr, 1);
            ComPrivateKey_Generate(&key, ComKey_Size_2048, text, 1);
            SaveKeys(&key);
            ComPrivateKey_Dispose(&key);
        }
        vUzuTransport_Initialize(&ta);
        vUzuTransport_Initialize(&tb);
        vUzuTransport_CreateDevice(&ta, &a, nullptr, &da);
        vUzuTransport_CreateDevice(&tb, &b, nullptr, &db);
        vUzuDevice_CreateSession(db, nullptr, &fn, nullptr, nullptr, &server);
        server->upper.JSONMessageReceived = reinterpret_cast<void*>(Serve);
        vUzuDevice_CreateSession(da, nullptr, &fn, nullptr, &b, &client);
        vUzuSession_Encrypt(client);
        for (int i = 0; i < 40 && client->encryptState != vUzuSession_EncryptState_Established; i++) {
            Pump();
            SystemClock_Advance(100);
        }
    }
    // The two private keys go with the folder.
    ~Pair()
    {
        vUzuTransport_Dispose(&ta);
        vUzuTransport_Dispose(&tb);
        Platform_SetRoot(nullptr);
        if (chdir(oldCwd.c_str()) != 0)
            abort();
        nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
    void Cross(vUzuTransport* from, vUzuTransport* to, uint64_t now)
    {
        for (;;) {
            ComMessage staging;
            ComMessage_Initialize(&staging, 0, 600);
            if (vUzuTransport_NextMessage(from, &staging, now) != 1) {
                ComMessage_Dispose(&staging);
                return;
            }
            staging.cryptography.RSA_Validated = staging.cryptography.RSA_Decrypted = 0;
            staging.cryptography.AES_Decrypted = 0;
            memset(staging.signer, 0, sizeof staging.signer);
            staging.state = ComMessage_State_RECEIVED;
            Buffer_ResetRead(&staging.body);
            vUzuTransport_MessageReceived(to, &staging, now);
            ComMessage_Dispose(&staging);
        }
    }
    void Pump()
    {
        for (int i = 0; i < 4; i++) {
            uint64_t now = SystemMonotonicMS(nullptr);
            vUzuTransport_Work(&ta, now);
            vUzuTransport_Work(&tb, now);
            Cross(&ta, &tb, now);
            Cross(&tb, &ta, now);
        }
    }
};

void BM_EncryptedJsonRoundTrip(benchmark::State& state)
{
    std::unique_ptr<Pair> pair(new Pair);
    if (pair->client->encryptState != vUzuSession_EncryptState_Established) {
        state.SkipWithError("the encrypted session did not come up");
        return;
    }
    json_t* request = json_pack("{s:s,s:i}", "method", "read", "point", 3);
    for (auto _ : state) {
        ComMessage* m = nullptr;
        vUzuSession_CreateJSONMessage(pair->client, nullptr, ComMessage_Type_Request, "Read", request, &m);
        vUzuSession_SendMessage(pair->client, m, 4000, 0, Pair::OnReply, pair.get());
        pair->Pump();
        SystemClock_Advance(1);
    }
    state.SetItemsProcessed(pair->replies);
    state.counters["replies_per_request"] = (double)pair->replies / (double)state.iterations();
    json_decref(request);
}
BENCHMARK(BM_EncryptedJsonRoundTrip);

}  // namespace
