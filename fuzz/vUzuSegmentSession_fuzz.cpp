// fuzz/vUzuSegmentSession_fuzz.cpp
// Peer bytes into the segment receiver and the session body reader of one device: every input
// is a run of messages as a network layer would hand them up, followed by enough time for every
// transfer to end, so nothing may stay allocated between inputs.
#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"

namespace {

const char* const kMethods[] = {"CF", "Encrypt", "EncryptRelease", "PubKey", "Discover", "Sign", "Do"};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

int AnswerJSON(void*, ComMessage*, json_t*, json_t**, uint64_t)
{
    return 1;
}

struct Rig {
    vUzuTransport transport;
    vUzuDevice* device = nullptr;
    vUzuSession* plain = nullptr;
    vUzuSession* keyed = nullptr;
    Rig()
    {
        static char root[] = "/tmp/fuzz-tulo-XXXXXX";
        if (!mkdtemp(root))
            abort();  // the machine's own root must never take the keys
        Platform_SetRoot(root);
        atexit([] { nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); });
        SystemClock_Drive(1700000000000ull, 1000000ull);
        vUzuTransport_Initialize(&transport);
        ComValue own = {}, fn = {}, fn2 = {};
        own.type = ComValue_Type_UUID;
        own.size = 16;
        memset(own.value.UUID, 0xB2, 16);
        vUzuTransport_CreateDevice(&transport, &own, nullptr, &device);
        ComValue_SetUInt8(&fn, 7);
        ComValue_SetUInt8(&fn2, 8);
        vUzuDevice_CreateSession(device, nullptr, &fn, nullptr, nullptr, &plain);
        plain->upper.JSONMessageReceived = reinterpret_cast<void*>(AnswerJSON);
        vUzuDevice_CreateSession(device, nullptr, &fn2, nullptr, nullptr, &keyed);
        uint8_t key[32] = {1, 2, 3};
        vUzuSession_SetEncryptionKey(keyed, key);
    }
    // Sends what is queued nowhere and lets every transfer and queued message end.
    void Settle()
    {
        for (int round = 0; round < 8; round++) {
            uint64_t now = SystemMonotonicMS(nullptr);
            for (int i = 0; i < 300; i++) {
                ComMessage staging;
                ComMessage_Initialize(&staging, 0, 600);
                int got = vUzuTransport_NextMessage(&transport, &staging, now);
                ComMessage_Dispose(&staging);
                if (got != 1)
                    break;
            }
            vUzuTransport_Work(&transport, now);
            SystemClock_Advance(150000);
        }
        // Every transfer has ended by now: a receiver left over is a leak
        // a peer could repeat, and so is a keyed session beyond the bound.
        if (device->receivers.count != 0 || device->senders.count != 0 ||
            plain->spawned.count > vUzuSession_MAX_SPAWNED)
            __builtin_trap();
    }
};

Rig& TheRig()
{
    static Rig* rig = new Rig;
    return *rig;
}

}  // namespace

// Each message: u8 kind, u8 flags, u16 segment address, u16 segment size, u8 n, n body bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = TheRig();
    size_t at = 0;
    while (at + 7 <= size) {
        uint8_t kind = data[at], flags = data[at + 1];
        uint32_t address = (uint32_t)(data[at + 2] << 8 | data[at + 3]);
        uint32_t segSize = (uint32_t)(data[at + 4] << 8 | data[at + 5]);
        size_t n = data[at + 6];
        at += 7;
        if (n > size - at)
            n = size - at;
        ComMessage m;
        uint32_t type = kind % 2 == 0 ? (uint32_t)ComMessage_Type_SegmentRequest : (uint32_t)(flags % 13 + 1);
        ComMessage_Initialize(&m, type, 600);
        m.proto = ComMessage_ProtoType_VUZU;
        m.src.type = ComValue_Type_UUID;
        m.src.size = 16;
        memset(m.src.value.UUID, 0xA0 | (flags >> 6), 16);
        m.dst = rig.device->ownId;
        ComValue_SetUInt8(&m.id, (uint8_t)(flags * 3));
        ComValue_SetUInt8(&m.function, (uint8_t)(7 + (kind >> 7)));
        m.segment.id.type = ComValue_Type_UI16;
        m.segment.id.size = 2;
        m.segment.id.value.UI16 = (uint16_t)(kind >> 1);
        m.segment.address = address;
        m.segment.size = segSize;
        ComMessage_SetMethodString(&m, kMethods[(kind >> 1) % (sizeof kMethods / sizeof *kMethods)]);
        m.content = (flags & 0x08) ? ComMessage_Content_JSON : ComMessage_Content_RAW;
        m.cryptography.RSA_Signed = flags & 1;
        m.cryptography.RSA_Encrypted = (flags >> 1) & 1;
        m.cryptography.AES_Encrypted = (flags >> 2) & 1;
        m.state = ComMessage_State_RECEIVED;
        Buffer_AddBuffer(&m.body, data + at, (uint32_t)n);
        at += n;
        vUzuTransport_MessageReceived(&rig.transport, &m, SystemMonotonicMS(nullptr));
        ComMessage_Dispose(&m);
        vUzuTransport_Work(&rig.transport, SystemMonotonicMS(nullptr));
    }
    rig.Settle();
    return 0;
}
