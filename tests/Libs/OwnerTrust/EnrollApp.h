// tests/Libs/OwnerTrust/EnrollApp.h
// The app's side of the enrollment protocol for tests: the prover steps, the key schedule and
// the sealed messages, built from the crypto primitives and the shared labels. It talks to the
// protocol through two functions, so the same app drives the protocol directly or a channel.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollLabels.h"
#include "Libs/OwnerTrust/Spake2p.h"
#include "TuloCore.h"

namespace enrollapp {

using Bytes = std::vector<uint8_t>;

inline int32_t Yes(void*) { return 1; }

// A product module of this build's device type; admit and resetAllowed answer 1 unless given.
inline OwnerTrustModule Module(uint8_t permissive, uint8_t multiOwner, int32_t (*admit)(void*) = Yes,
                               int32_t (*resetAllowed)(void*) = Yes)
{
    OwnerTrustModule m = {};
    uuid type;
    uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID);
    memcpy(m.deviceType, type.bytes, 16);
    m.permissive = permissive;
    m.admit = admit;
    m.resetAllowed = resetAllowed;
    m.multiOwner = multiOwner;
    return m;
}

// Registers a permissive module and restores it, so that the window can open.
inline void RegisterModule(uint8_t multiOwner, int32_t (*resetAllowed)(void*) = Yes)
{
    OwnerTrustModule m = Module(1, multiOwner, Yes, resetAllowed);
    ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence([](void*, uint8_t*, int32_t) { return int32_t(1); },
                                                  [](void*, const uint8_t*, int32_t) {}));
}

struct Reply {
    std::string name;  // "" when none came
    Bytes payload;     // after the version byte
};

inline Bytes Body(const Bytes& payload, uint8_t version = 1)
{
    // Sized first and copied into: GCC 12 misreads a range insert after one element as out of
    // bounds on 32-bit targets.
    Bytes b(payload.size() + 1);
    b[0] = version;
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}

// A body as the network layer hands it on: the buffer still holds the header bytes before the
// read cursor.
inline void SetReceivedBody(ComMessage* m, const Bytes& body)
{
    const uint8_t header[7] = {1, 0xff, 0, 1, 5, 1, 0};
    Buffer_AddBuffer(&m->body, header, sizeof header);
    Buffer_AddBuffer(&m->body, body.data(), uint32_t(body.size()));
    Buffer_ForwardRead(&m->body, sizeof header);
}

class App {
public:
    // send: hands one request (method, body) to the unit and returns what it returned;
    // poll: the unit's next reply, if any.
    std::function<int32_t(const std::string&, const Bytes&)> send;
    std::function<Reply()> poll;

    std::string code;
    Bytes salt;
    uint32_t iterations = 0;
    uint8_t key[32] = {};
    uint64_t txCounter = 0;
    uint64_t rxCounter = 0;

    int32_t Send(const std::string& name, const Bytes& payload) { return send(name, Body(payload)); }

    // OtParams, OtPake1, OtPake3; the status byte of the unit's last answer (-1 none).
    int Handshake()
    {
        EXPECT_EQ(1, Send("OtParams", {}));
        Reply r = poll();
        if (r.name != "OtParamsRsp") return r.name == "OtStatus" && !r.payload.empty() ? r.payload[0] : -1;
        uint8_t saltLen = r.payload[0];
        salt.assign(r.payload.begin() + 1, r.payload.begin() + 1 + saltLen);
        iterations = 0;
        for (int i = 0; i < 4; i++) iterations = iterations << 8 | r.payload[1 + saltLen + i];
        uint8_t ws[80], w0[32], w1[32];
        MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(code.data()), 16, salt.data(),
                                        uint32_t(salt.size()), iterations, ws, 80);
        MatterCrypto_P256_ScalarReduce(ws, 40, w0);
        MatterCrypto_P256_ScalarReduce(ws + 40, 40, w1);
        std::string ctx = OwnerTrust_PAKE_CONTEXT_LABEL;
        ctx += ComID_ToShortString(&g_TuloCore.deviceId);
        ctx.append(salt.begin(), salt.end());
        for (int i = 0; i < 4; i++) ctx += char(iterations >> (8 * i));
        MatterCrypto_SHA256(reinterpret_cast<const uint8_t*>(ctx.data()), uint32_t(ctx.size()), context);
        Spake2p_Prover_Begin(&prover, context, w0, w1);
        uint8_t X[65];
        Spake2p_Prover_MakeShare(&prover, nullptr, X);
        EXPECT_EQ(1, Send("OtPake1", Bytes(X, X + 65)));
        r = poll();
        EXPECT_EQ("OtPake2", r.name);
        if (r.payload.size() != 97) return -1;
        uint8_t cA[32];
        if (Spake2p_Prover_Process(&prover, r.payload.data(), r.payload.data() + 65, cA) != 0) memset(cA, 0xa5, 32);
        Send("OtPake3", Bytes(cA, cA + 32));
        r = poll();
        if (r.name != "OtStatus" || r.payload.size() != 1) return -1;
        if (r.payload[0] == 0)
            MatterCrypto_HKDF_SHA256(prover.Ke, 16, context, 32,
                                     reinterpret_cast<const uint8_t*>(OwnerTrust_SESSION_KEY_LABEL), 34, key, 32);
        txCounter = rxCounter = 0;
        return r.payload[0];
    }

    static void Nonce(uint8_t dir, uint64_t counter, uint8_t out[13])
    {
        out[0] = dir;
        for (int i = 0; i < 8; i++) out[1 + i] = uint8_t(counter >> (56 - 8 * i));
        memset(out + 9, 0, 4);
    }

    // A sealed payload; aad is the request name unless given.
    Bytes Seal(const std::string& name, const Bytes& plain, uint64_t counter, const char* aad = nullptr)
    {
        const std::string a = aad ? aad : name;
        Bytes out(8 + plain.size() + 16);
        for (int i = 0; i < 8; i++) out[i] = uint8_t(counter >> (56 - 8 * i));
        uint8_t nonce[13];
        Nonce(1, counter, nonce);
        MatterCrypto_AES128CCM_Encrypt(key, nonce, 13, reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()),
                                       plain.data(), uint32_t(plain.size()), out.data() + 8, out.data() + 8 + plain.size(),
                                       16);
        return out;
    }

    int32_t SendSealed(const std::string& name, const Bytes& plain) { return Send(name, Seal(name, plain, txCounter++)); }

    // The next reply opened; name "" when none, or "?" when it does not authenticate.
    Reply PollSealed()
    {
        Reply r = poll();
        if (r.name.empty()) return r;
        if (r.payload.size() < 24) return {"?", {}};
        uint64_t counter = 0;
        for (int i = 0; i < 8; i++) counter = counter << 8 | r.payload[i];
        size_t n = r.payload.size() - 24;
        Bytes plain(n);
        uint8_t nonce[13];
        Nonce(2, counter, nonce);
        if (counter != rxCounter ||
            MatterCrypto_AES128CCM_Decrypt(key + 16, nonce, 13, reinterpret_cast<const uint8_t*>(r.name.data()),
                                           uint32_t(r.name.size()), r.payload.data() + 8, uint32_t(n),
                                           r.payload.data() + 8 + n, 16, plain.data()) != 0)
            return {"?", {}};
        rxCounter++;
        return {r.name, plain};
    }

    uint8_t context[32] = {};
    Spake2pProverState prover{};
};

}  // namespace enrollapp
