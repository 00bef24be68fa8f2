// Libs/HTTP/SimpleHTTPAuth.h
// The Authorization values of the web client: Basic (RFC 7617) and Digest (RFC 2617 with MD5,
// RFC 7616 with SHA-256), built from a server's WWW-Authenticate challenge.
#pragma once
#include <cstdint>

enum {
    SimpleHTTPAuth_MAX_VALUE = 700,  // room for a built Authorization value
    SimpleHTTPAuth_MAX_REALM = 159,
    SimpleHTTPAuth_MAX_NONCE = 299,
    SimpleHTTPAuth_MAX_QOP = 47,
    SimpleHTTPAuth_MAX_OPAQUE = 299,
    SimpleHTTPAuth_MAX_ALGORITHM = 31,
};

// The parameters of one Digest challenge.
struct SimpleHTTPAuth_Digest {
    char realm[SimpleHTTPAuth_MAX_REALM + 1];
    char nonce[SimpleHTTPAuth_MAX_NONCE + 1];
    char qop[SimpleHTTPAuth_MAX_QOP + 1];        // "" when absent
    char opaque[SimpleHTTPAuth_MAX_OPAQUE + 1];  // "" when absent
    char algorithm[SimpleHTTPAuth_MAX_ALGORITHM + 1];  // "" when absent (= MD5)
};

// "Basic " and base64 of "user:password" (null = empty, cut to 159 characters). 0, -1 no room.
int SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, int size);

// 1 when the challenge's scheme is Digest (its first token, in any case), else 0.
int SimpleHTTPAuth_IsDigest(const char* challenge);

// One auth-param of a challenge ("Digest realm=..., nonce=...", the scheme may be absent) by its
// name in any case: quoted values with their escapes, or tokens. 0 found; 1 absent; -1 bad
// argument; -3 malformed; -4 longer than size - 1 (cut).
int SimpleHTTPAuth_DigestParam(const char* challenge, const char* name, char* out, int size);

// Parses the auth-params of a Digest challenge ("Digest realm=..., nonce=...", the scheme may be
// absent): quoted values with their escapes, or tokens; unknown parameters are skipped.
// 0; -1 no realm; -2 no nonce; -3 malformed; -4 a value longer than its room.
int SimpleHTTPAuth_ParseDigest(const char* challenge, SimpleHTTPAuth_Digest* out);

// The Digest value with a random client nonce. 0; -1 no realm, -2 no nonce, -3 malformed or
// too long a parameter, -5 an algorithm other than MD5 and SHA-256, -6 no room.
int SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* target,
                               const char* challenge, uint32_t nonceCount, char* out, int size);
// The same with the client nonce given (nonce count 0 counts as 1).
int SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* target,
                                 const char* challenge, uint32_t nonceCount, const char* cnonce, char* out, int size);
