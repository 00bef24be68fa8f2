// tests/Libs/vUzu/vUzuPair.h
// Two transports joined in memory, each with one device, as two units on one network would be;
// every message crossing over is recorded and can be changed on its way, like on a wire.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/uuid.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"
#include "support/TestSupport.h"

namespace pair {

inline const char* kIdA = "a1a1a1a1-0000-4000-8000-00000000000a";
inline const char* kIdB = "b2b2b2b2-0000-4000-8000-00000000000b";
inline const char* kNetwork = "c3c3c3c3-0000-4000-8000-00000000000c";

inline ComValue Uuid(const char* text)
{
    uuid id;
    uuid_Parse(&id, text);
    ComValue v = {};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    memcpy(v.value.UUID, id.bytes, 16);
    return v;
}

inline ComValue U8(uint8_t n)
{
    ComValue v = {};
    ComValue_SetUInt8(&v, n);
    return v;
}

// What crossed the wire, as the receiving side saw it.
struct Frame {
    char from;  // 'A' or 'B'
    uint32_t type;
    std::string method;
    uint32_t address, size;
    ComMessage_Cryptography crypto;
    std::vector<uint8_t> body;
};

// Device keys: 1024 bits for speed, made once per test program.
struct Keys {
    ComPrivateKey a, b;
    static Keys& Get()
    {
        static Keys* keys = [] {
            Keys* k = new Keys;
            EXPECT_EQ(0, ComPrivateKey_Initialize(&k->a, nullptr, 1));
            EXPECT_EQ(0, ComPrivateKey_Generate(&k->a, ComKey_Size_1024, kIdA, 1));
            EXPECT_EQ(0, ComPrivateKey_Initialize(&k->b, nullptr, 1));
            EXPECT_EQ(0, ComPrivateKey_Generate(&k->b, ComKey_Size_1024, kIdB, 1));
            return k;
        }();
        return *keys;
    }
    // Both units' key files in the certificate folder (plain private records: no wrap key).
    static void Install(bool a = true, bool b = true)
    {
        Folder_CreateRecursive(Platform_Path("/etc/tulo/certs"));
        for (ComPrivateKey* k : {a ? &Get().a : nullptr, b ? &Get().b : nullptr}) {
            if (!k)
                continue;
            ASSERT_EQ(0, ComPrivateKey_Save(k));
            ComPublicKey pub;
            ComPublicKey_Initialize(&pub, nullptr, 0);
            ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(k, &pub));
            ASSERT_EQ(0, ComPublicKey_Save(&pub));
            ComPublicKey_Dispose(&pub);
        }
    }
};

// Moves every message that `from` has ready over to `to` as a network layer hands it on: the wire
// fields only. `deliver` sees each one first, may change it, and keeps it from arriving by
// answering false. True when anything moved.
inline bool CrossWire(vUzuTransport* from, vUzuTransport* to, uint64_t now,
                      const std::function<bool(ComMessage*)>& deliver)
{
    bool moved = false;
    for (int n = 0; n < 64; n++) {
        ComMessage staging;
        ComMessage_Initialize(&staging, 0, 600);
        if (vUzuTransport_NextMessage(from, &staging, now) != 1) {
            ComMessage_Dispose(&staging);
            break;
        }
        moved = true;
        ComMessage rx;
        ComMessage_Initialize(&rx, staging.type, 600);
        ComMessage_Copy(&rx, &staging);
        ComMessage_Dispose(&staging);
        rx.cryptography.RSA_Validated = rx.cryptography.RSA_Decrypted = rx.cryptography.AES_Decrypted = 0;
        memset(rx.signer, 0, sizeof rx.signer);
        rx.state = ComMessage_State_RECEIVED;
        Buffer_ResetRead(&rx.body);
        if (deliver(&rx))
            vUzuTransport_MessageReceived(to, &rx, now);
        ComMessage_Dispose(&rx);
    }
    return moved;
}

class PairTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        Keys::Get();
        for (vUzuTransport* t : {&ta, &tb}) {
            vUzuTransport_Initialize(t);
            t->lower.user = this;
            t->lower.GetMaxSize = [](void* user, const ComMessage*) { return static_cast<PairTest*>(user)->room; };
        }
        ComValue a = Uuid(kIdA), b = Uuid(kIdB), net = Uuid(kNetwork);
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&ta, &a, &net, &da));
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&tb, &b, &net, &db));
    }
    void TearDown() override
    {
        for (vUzuDevice* d : {da, db})
            while (d->sessions.first)
                vUzuDevice_DestroySession(d, static_cast<vUzuSession*>(d->sessions.first->item));
        vUzuTransport_Dispose(&ta);
        vUzuTransport_Dispose(&tb);
        Auth_Client_DisposeGlobal();
        DrivenClockTest::TearDown();
    }
    uint64_t Now() { return SystemMonotonicMS(nullptr); }

    // Moves every message that is ready across, both ways, with the transports' work between.
    void Pump(int rounds = 50)
    {
        for (int i = 0; i < rounds; i++) {
            uint64_t now = Now();
            vUzuTransport_Work(&ta, now);
            vUzuTransport_Work(&tb, now);
            bool moved = Cross(&ta, &tb, 'A', now);
            moved = Cross(&tb, &ta, 'B', now) || moved;
            if (!moved && i > 2)
                break;
        }
    }
    // Pumps while the driven clock moves on in steps.
    void Run(uint64_t ms, uint64_t step = 50)
    {
        for (uint64_t t = 0; t < ms; t += step) {
            Pump();
            SystemClock_Advance(step);
        }
        Pump();
    }
    bool Cross(vUzuTransport* from, vUzuTransport* to, char name, uint64_t now)
    {
        return CrossWire(from, to, now, [&](ComMessage* rx) {
            if (tamper)
                tamper(name, rx);
            Frame f{name, rx->type, rx->method.type == ComValue_Type_STRING ? rx->method.value.STRING : "",
                    rx->segment.address, rx->segment.size, rx->cryptography,
                    std::vector<uint8_t>(rx->body.data, rx->body.data + rx->body.length)};
            frames.push_back(f);
            return !drop || !drop(name, rx);
        });
    }
    std::vector<Frame> FramesOf(char from, uint32_t type)
    {
        std::vector<Frame> out;
        for (const Frame& f : frames)
            if (f.from == from && f.type == type)
                out.push_back(f);
        return out;
    }

    TempRoot root;
    int room = 480;
    vUzuTransport ta, tb;
    vUzuDevice* da = nullptr;
    vUzuDevice* db = nullptr;
    std::vector<Frame> frames;
    std::function<void(char, ComMessage*)> tamper;
    std::function<bool(char, ComMessage*)> drop;
};

}  // namespace pair
