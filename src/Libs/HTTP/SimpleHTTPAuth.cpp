#include "Libs/HTTP/SimpleHTTPAuth.h"

#include <bsd/stdlib.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Libs/MD5.h"
#include "Libs/base64.h"
#include "Libs/sha256.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Lower-case hex of the digest of text (MD5: 32 digits, SHA-256: 64) into out[65].
bool HashHex(bool sha256, const char* text, char out[65])
{
    static constexpr char kDigits[] = "0123456789abcdef";
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint32_t n = uint32_t(strlen(text));
    int size;
    if (sha256) {
        sha256_hash_context ctx;
        if (sha256_hash_init(&ctx) != 0) return false;
        if (sha256_hash_update(&ctx, text, n) != 0 || sha256_hash_final(&ctx, digest) != 0) {
            mbedtls_sha256_free(&ctx);
            return false;
        }
        size = SHA256_DIGEST_SIZE;
    } else {
        MD5_Context ctx;
        if (MD5_Init(&ctx) != 0) return false;
        if (MD5_Update(&ctx, text, n) != 0 || MD5_Final(digest, &ctx) != 0) {
            mbedtls_md5_free(&ctx);
            return false;
        }
        size = MD5_DIGEST_SIZE;
    }
    for (int i = 0; i < size; i++) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[2 * size] = 0;
    return true;
}

// Copies one value into room bytes; false when it does not fit.
bool Store(char* room, int size, const char* value, int n)
{
    if (n >= size) return false;
    memcpy(room, value, size_t(n));
    room[n] = 0;
    return true;
}

}  // namespace

int SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, int size)
{
    char pair[160];
    snprintf(pair, sizeof pair, "%s:%s", user ? user : "", password ? password : "");
    char encoded[256];
    int r = base64_encode_s(reinterpret_cast<const uint8_t*>(pair), int(strlen(pair)), encoded, sizeof encoded);
    explicit_bzero(pair, sizeof pair);
    if (r < 0) return -1;
    int n = snprintf(out, size_t(size), "Basic %s", encoded);
    explicit_bzero(encoded, sizeof encoded);
    return n < 0 || n >= size ? -1 : 0;
}

int SimpleHTTPAuth_IsDigest(const char* challenge)
{
    if (!challenge) return 0;
    while (IsBlank(*challenge)) challenge++;
    return strncasecmp(challenge, "Digest", 6) == 0 && (challenge[6] == 0 || IsBlank(challenge[6])) ? 1 : 0;
}

int SimpleHTTPAuth_ParseDigest(const char* challenge, SimpleHTTPAuth_Digest* out)
{
    memset(out, 0, sizeof *out);
    if (!challenge) return -3;
    const char* p = challenge;
    while (IsBlank(*p)) p++;
    if (SimpleHTTPAuth_IsDigest(p)) p += 6;
    bool haveRealm = false, haveNonce = false;
    char value[SimpleHTTPAuth_MAX_NONCE + 1];
    for (;;) {
        while (IsBlank(*p) || *p == ',') p++;
        if (!*p) break;
        const char* name = p;
        while (*p && *p != '=' && *p != ',' && !IsBlank(*p)) p++;
        size_t nameLength = size_t(p - name);
        while (IsBlank(*p)) p++;
        // A parameter without "=" is a second challenge's scheme: this one ends there.
        if (*p != '=' || nameLength == 0) break;
        p++;
        while (IsBlank(*p)) p++;
        int n = 0;
        bool tooLong = false;
        if (*p == '"') {
            p++;
            for (; *p && *p != '"'; p++) {
                if (*p == '\\' && p[1]) p++;
                if (n < int(sizeof value) - 1) value[n++] = *p;
                else tooLong = true;
            }
            if (*p != '"') return -3;  // no closing quote
            p++;
        } else {
            for (; *p && *p != ',' && !IsBlank(*p); p++) {
                if (n < int(sizeof value) - 1) value[n++] = *p;
                else tooLong = true;
            }
        }
        value[n] = 0;
        struct Field { const char* name; char* room; int size; bool* seen; };
        const Field fields[] = {
            {"realm", out->realm, sizeof out->realm, &haveRealm},
            {"nonce", out->nonce, sizeof out->nonce, &haveNonce},
            {"qop", out->qop, sizeof out->qop, nullptr},
            {"opaque", out->opaque, sizeof out->opaque, nullptr},
            {"algorithm", out->algorithm, sizeof out->algorithm, nullptr},
        };
        for (const Field& f : fields) {
            if (strlen(f.name) != nameLength || strncasecmp(name, f.name, nameLength) != 0) continue;
            if (tooLong || !Store(f.room, f.size, value, n)) return -4;
            if (f.seen) *f.seen = true;
        }
    }
    if (!haveRealm) return -1;
    if (!haveNonce) return -2;
    return 0;
}

int SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* target,
                                 const char* challenge, uint32_t nonceCount, const char* cnonce, char* out, int size)
{
    SimpleHTTPAuth_Digest d;
    int r = SimpleHTTPAuth_ParseDigest(challenge, &d);
    if (r == -1 || r == -2) return r;
    if (r != 0) return -3;
    bool sha256;
    if (!d.algorithm[0] || strcasecmp(d.algorithm, "MD5") == 0) sha256 = false;
    else if (strcasecmp(d.algorithm, "SHA-256") == 0) sha256 = true;
    else return -5;
    char nc[9];
    snprintf(nc, sizeof nc, "%08x", unsigned(nonceCount ? nonceCount : 1));
    user = user ? user : "";
    password = password ? password : "";

    // Room for the longest joined text: realm, nonce and the hex digests with their colons.
    char text[1024];
    char ha1[65], ha2[65], response[65];
    int n = snprintf(text, sizeof text, "%s:%s:%s", user, d.realm, password);
    bool ok = n > 0 && n < int(sizeof text) && HashHex(sha256, text, ha1);
    explicit_bzero(text, sizeof text);
    if (!ok) return -6;
    n = snprintf(text, sizeof text, "%s:%s", method, target);
    if (n < 0 || n >= int(sizeof text) || !HashHex(sha256, text, ha2)) return -6;
    if (d.qop[0]) n = snprintf(text, sizeof text, "%s:%s:%s:%s:auth:%s", ha1, d.nonce, nc, cnonce, ha2);
    else n = snprintf(text, sizeof text, "%s:%s:%s", ha1, d.nonce, ha2);
    explicit_bzero(ha1, sizeof ha1);
    ok = n > 0 && n < int(sizeof text) && HashHex(sha256, text, response);
    explicit_bzero(text, sizeof text);
    if (!ok) return -6;

    n = snprintf(out, size_t(size), "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                 user, d.realm, d.nonce, target, response);
    if (n < 0 || n >= size) return -6;
    // The optional parts are added only while they fit, as the server may do without them.
    auto append = [&](const char* format, const char* a, const char* b) {
        int used = int(strlen(out));
        int m = snprintf(out + used, size_t(size - used), format, a, b);
        if (m < 0 || m >= size - used) out[used] = 0;
    };
    if (d.qop[0]) append(", qop=auth, nc=%s, cnonce=\"%s\"", nc, cnonce);
    if (d.opaque[0]) append(", opaque=\"%s\"%s", d.opaque, "");
    if (d.algorithm[0]) append(", algorithm=%s%s", d.algorithm, "");
    return 0;
}

int SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* target,
                               const char* challenge, uint32_t nonceCount, char* out, int size)
{
    uint8_t random[8];
    arc4random_buf(random, sizeof random);
    char cnonce[17];
    for (int i = 0; i < 8; i++) snprintf(cnonce + 2 * i, 3, "%02x", random[i]);
    return SimpleHTTPAuth_BuildDigestEx(user, password, method, target, challenge, nonceCount, cnonce, out, size);
}
