// The factory console's line interpreter. Secrets that pass through it (a verifier, PAKE
// messages) are wiped from its buffers before it returns.
#include "Libs/OwnerTrust/OwnerTrust_Factory.h"

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/base64.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kAudit =
    "audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0";

uint8_t g_FactoryWiped = 0;
PasscodePakeSession g_FactoryPake;

void Wipe(void* p, size_t n)
{
    volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
    while (n--) *b++ = 0;
}

struct Command {
    const char* word;
    const char* usage;  // the word as the help shows it
    const char* help;
    int32_t (*run)(const char* argument, char* text, int32_t size);
};

int32_t Help(const char*, char* text, int32_t size);

// Decodes standard base64 into out. Bytes, or -1 when nothing decoded or it does not fit.
int32_t Decode(const char* argument, uint8_t* out, int32_t capacity)
{
    int n = base64_decode_s(argument, int(strlen(argument)), out, capacity);
    return n > 0 ? n : -1;
}

int32_t Encode(const uint8_t* bytes, int32_t n, const char* prefix, char* text, int32_t size)
{
    char encoded[OwnerTrust_Factory_MAX_REPLY + 1];
    if (base64_encode_s(bytes, n, encoded, sizeof encoded) < 0) return OwnerTrustFactory_Failed;
    snprintf(text, size_t(size), "%s%s", prefix, encoded);
    return 0;
}

int32_t PubKey(const char*, char* text, int32_t size)
{
    uint8_t key[OwnerTrust_Factory_MAX_BLOB];
    int32_t n = sizeof key;
    if (OwnerTrust_Attest_GetDevicePublicKey(key, &n) != 0 || n <= 0) return OwnerTrustFactory_Failed;
    return Encode(key, n, "", text, size);
}

int32_t Root(const char*, char* text, int32_t size)
{
    uint8_t id[16];
    ComPublicKey_GetMasterUUID(id);
    char idText[uuid_TEXT_SIZE];
    uuid_ToString(id, idText);
    snprintf(text, size_t(size), "%s", idText);
    return 0;
}

int32_t Cert(const char* argument, char*, int32_t)
{
    if (!*argument) return OwnerTrustFactory_Missing;
    uint8_t cert[OwnerTrust_Factory_MAX_BLOB];
    int32_t n = Decode(argument, cert, sizeof cert);
    if (n < 0) return OwnerTrustFactory_BadArgument;
    return OwnerTrust_Attest_StoreCert(cert, n) == 0 ? 0 : OwnerTrustFactory_Failed;
}

int32_t Verifier(const char* argument, char*, int32_t)
{
    if (!*argument) return OwnerTrustFactory_Missing;
    if (OwnerTrust_Passcode_IsProvisioned() == 1) {
        NLOG_ERR(kTag, "factory.verifier: refused — this unit is already provisioned (run factory.wipe first; "
                       "re-commissioning is re-manufacture, PP §14)");
        return OwnerTrustFactory_Refused;
    }
    uint8_t b[256];
    CommissioningVerifier v = {};
    int32_t n = Decode(argument, b, sizeof b);
    int32_t r = OwnerTrustFactory_BadArgument;
    if (n >= 119 && n <= 135 && b[1] >= 16 && b[1] <= 32 && n == 103 + b[1]) {
        v.format = 1;
        v.version = b[0];
        v.saltLen = b[1];
        v.iterations = uint32_t(b[2]) | uint32_t(b[3]) << 8 | uint32_t(b[4]) << 16 | uint32_t(b[5]) << 24;
        memcpy(v.w0, b + 6, 32);
        memcpy(v.L, b + 38, 65);
        memcpy(v.salt, b + 103, v.saltLen);
        r = OwnerTrust_Passcode_WriteVerifier(&v) == 0 ? 0 : OwnerTrustFactory_Failed;
    }
    Wipe(b, sizeof b);
    Wipe(&v, sizeof v);
    return r;
}

int32_t PakeBegin(const char*, char*, int32_t)
{
    OwnerTrust_Passcode_EndSession(&g_FactoryPake);
    return OwnerTrust_Passcode_BeginSession(&g_FactoryPake) == 0 ? 0 : OwnerTrustFactory_Failed;
}

int32_t PakeStep(const char* argument, char* text, int32_t size)
{
    if (!*argument) return OwnerTrustFactory_Missing;
    uint8_t in[OwnerTrust_Factory_MAX_BLOB];
    int32_t n = Decode(argument, in, sizeof in);
    if (n < 0) return OwnerTrustFactory_BadArgument;
    uint8_t out[OwnerTrust_PAKE_REPLY];
    int32_t outLength = 0;
    int32_t r = OwnerTrust_Passcode_Step(&g_FactoryPake, in, n, out, &outLength);
    Wipe(in, sizeof in);
    if (r == 0 && outLength > 0) r = Encode(out, outLength, "", text, size);
    else OwnerTrust_Passcode_EndSession(&g_FactoryPake);  // confirmed, or failed
    Wipe(out, sizeof out);
    return r == 0 ? 0 : OwnerTrustFactory_Failed;
}

int32_t FactoryWipe(const char*, char*, int32_t)
{
    const OwnerTrustModule* module = OwnerTrust_GetModule();
    bool allowed = OwnerTrust_GetState() == OwnerTrustState_Unowned ||
                   (module && module->resetAllowed && module->resetAllowed(module->ctx) != 0);
    if (!allowed) {
        NLOG_ERR(kTag, "factory.wipe: refused — the module's reset conditions are not met (PP §13)");
        return OwnerTrustFactory_Refused;
    }
    int32_t r = OwnerTrust_Reset();
    if (r != 0) {
        NLOG_ERR(kTag, "factory.wipe: OwnerTrust_Reset failed (%i)", int(r));
        return OwnerTrustFactory_Failed;
    }
    g_FactoryWiped = 1;
    char path[512];
    snprintf(path, sizeof path, "%s", Platform_Path(OwnerTrust_VERIFIER_PATH));
    if (File_Exist(path)) File_Remove(path);
    strncat(path, ".tmp", sizeof path - strlen(path) - 1);
    if (File_Exist(path)) File_Remove(path);
    return 0;
}

int32_t Audit(const char*, char* text, int32_t size)
{
    snprintf(text, size_t(size), "%s", kAudit);
    return 0;
}

constexpr Command kCommands[] = {
    {"help", nullptr, nullptr, Help},
    {"?", nullptr, nullptr, Help},
    {"factory.pubkey", "factory.pubkey", "emit the device public key            (step 1)", PubKey},
    {"factory.root", "factory.root", "emit the baked masterkey (root) uuid", Root},
    {"factory.cert", "factory.cert <b64>", "store masterkey-signed key -> certs/<uuid>.public (step 2)", Cert},
    {"factory.verifier", "factory.verifier <b64>", "write the commissioning verifier      (step 3)", Verifier},
    {"factory.pake.begin", "factory.pake.begin", "begin a SPAKE2+ prove-the-loop session (step 4)", PakeBegin},
    {"factory.pake.step", "factory.pake.step <b64>", "advance / confirm the handshake", PakeStep},
    {"factory.wipe", "factory.wipe",
     "erase the ownership state and the commissioning verifier (no other files, no reboot)", FactoryWipe},
    {"factory.audit", "factory.audit", "report secure-boot/flash-encryption eFuse state (step 5)", Audit},
};

int32_t Help(const char*, char* text, int32_t size)
{
    int32_t at = snprintf(text, size_t(size), "factory console commands (OwnerTrust PRD 08 §6.1):");
    for (const Command& c : kCommands) {
        if (!c.usage || at < 0 || at >= size) continue;
        at += snprintf(text + at, size_t(size - at), "\n  %-24s %s", c.usage, c.help);
    }
    if (at >= 0 && at < size) snprintf(text + at, size_t(size - at), "\n  %-24s %s", "help, ?", "this list");
    return 0;
}

}  // namespace

void OwnerTrust_Factory_Initialize()
{
    g_FactoryWiped = 0;
    OwnerTrust_Passcode_EndSession(&g_FactoryPake);
}

int32_t OwnerTrust_Factory_WipedThisBoot() { return g_FactoryWiped; }

const char* OwnerTrust_Factory_Match(const char* line, const char* word)
{
    if (!line || !word) return nullptr;
    size_t n = strlen(word);
    if (strncmp(line, word, n) != 0) return nullptr;
    const char* p = line + n;
    if (*p && *p != ' ' && *p != '\t') return nullptr;
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

int32_t OwnerTrust_Factory_Reply(char* buffer, int32_t size, int32_t code, const char* text)
{
    if (!buffer || size <= 0) return code;
    if (code != 0) snprintf(buffer, size_t(size), "ERR %i", int(code));
    else if (text && *text) snprintf(buffer, size_t(size), "OK %s", text);
    else snprintf(buffer, size_t(size), "OK");
    return code;
}

int32_t OwnerTrust_Factory_Execute(const char* line, char* reply, int32_t replySize)
{
    if (!line || strlen(line) > OwnerTrust_Factory_MAX_LINE)
        return OwnerTrust_Factory_Reply(reply, replySize, OwnerTrustFactory_Missing, nullptr);
    char copy[OwnerTrust_Factory_MAX_LINE + 1];
    snprintf(copy, sizeof copy, "%s", line);
    size_t n = strlen(copy);
    while (n && (copy[n - 1] == ' ' || copy[n - 1] == '\t' || copy[n - 1] == '\r' || copy[n - 1] == '\n')) copy[--n] = 0;
    const char* start = copy;
    while (*start == ' ' || *start == '\t') start++;
    // Large enough for the help and for a base64 reply after its prefix.
    static char text[OwnerTrust_Factory_MAX_REPLY + 64];
    text[0] = 0;
    int32_t code = OwnerTrustFactory_Unknown;
    for (const Command& c : kCommands) {
        const char* argument = OwnerTrust_Factory_Match(start, c.word);
        if (!argument) continue;
        code = c.run(argument, text, sizeof text);
        break;
    }
    OwnerTrust_Factory_Reply(reply, replySize, code, text);
    Wipe(copy, sizeof copy);
    Wipe(text, sizeof text);
    return code;
}
