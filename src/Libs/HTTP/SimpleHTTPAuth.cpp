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

namespace {

// The start of the auth-params: after the scheme when the text names Digest.
const char* Params(const char* challenge)
{
    const char* p = challenge;
    while (IsBlank(*p)) p++;
    return SimpleHTTPAuth_IsDigest(p) ? p + 6 : p;
}

// One name=value pair at *p (quoted values with their escapes, or tokens), *p moved past it.
// 1 a pair (its value cut to size, *cut set when it was longer); 0 no more pairs (also at a
// second challenge's scheme); -3 an unclosed quote.
int NextParam(const char** p, const char** name, size_t* nameLength, char* value, int size, bool* cut)
{
    const char* q = *p;
    while (IsBlank(*q) || *q == ',') q++;
    *name = q;
    while (*q && *q != '=' && *q != ',' && !IsBlank(*q)) q++;
    *nameLength = size_t(q - *name);
    while (IsBlank(*q)) q++;
    if (*q != '=' || *nameLength == 0) return 0;
    q++;
    while (IsBlank(*q)) q++;
    int n = 0;
    *cut = false;
    auto keep = [&](char ch) {
        if (n < size - 1) value[n++] = ch;
        else *cut = true;
    };
    if (*q == '"') {
        for (q++; *q && *q != '"'; q++) {
            if (*q == '\\' && q[1]) q++;
            keep(*q);
        }
        if (*q != '"') return -3;
        q++;
    } else {
        for (; *q && *q != ',' && !IsBlank(*q); q++) keep(*q);
    }
    value[n] = 0;
    *p = q;
    return 1;
}

}  // namespace

int SimpleHTTPAuth_DigestParam(const char* challenge, const char* name, char* out, int size)
{
    if (!challenge || !name || !out || size <= 0) return -1;
    out[0] = 0;
    const char* p = Params(challenge);
    const char* found;
    size_t length;
    bool cut;
    int r;
    while ((r = NextParam(&p, &found, &length, out, size, &cut)) == 1)
        if (length == strlen(name) && strncasecmp(found, name, length) == 0) return cut ? -4 : 0;
    out[0] = 0;
    return r == 0 ? 1 : r;
}

int SimpleHTTPAuth_ParseDigest(const char* challenge, SimpleHTTPAuth_Digest* out)
{
    memset(out, 0, sizeof *out);
    if (!challenge) return -3;
    struct Field { const char* name; char* room; int size; };
    const Field fields[] = {
        {"realm", out->realm, sizeof out->realm},
        {"nonce", out->nonce, sizeof out->nonce},
        {"qop", out->qop, sizeof out->qop},
        {"opaque", out->opaque, sizeof out->opaque},
        {"algorithm", out->algorithm, sizeof out->algorithm},
    };
    int missing = 0;
    for (const Field& f : fields) {
        int r = SimpleHTTPAuth_DigestParam(challenge, f.name, f.room, f.size);
        if (r < 0) return r;
        if (r == 1 && !missing && (f.room == out->realm || f.room == out->nonce)) missing = f.room == out->realm ? -1 : -2;
    }
    return missing;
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
