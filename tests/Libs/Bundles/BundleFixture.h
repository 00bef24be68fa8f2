// tests/Libs/Bundles/BundleFixture.h
// Signed bundle archives made on the spot with the test master key and a publisher key it
// certified, for the bundle, session and top-level tests; and requests to a session handler.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>
#include <minizip/zip.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComKey.h"
#include "../OwnerTrust/OwnerTrustKeys.h"

namespace bundles {

constexpr const char* kId = "0b0b0b0b-1111-4222-8333-444455556666";
constexpr int kPublisher = 3;  // owner key 3 of the test keys, certified by the test master
constexpr int kRogue = 4;      // another key, certified by nobody trusted

struct Entry {
    std::string name;
    std::string data;
    bool listed = true;      // named in the manifest's "files"
    bool wrongHash = false;  // listed with another file's hash
};

enum class Cert { Master, Rogue, Unsigned };

struct Spec {
    std::string uuid = kId;
    std::string name = "Heating";
    std::string version = "1.2";
    std::vector<Entry> entries;
    Cert cert = Cert::Master;
    bool tamper = false;          // one manifest byte changed after signing
    bool noSignature = false;
    bool noFiles = false;         // a manifest without "files"
    std::string rawManifest;      // used as it stands when set
};

inline std::string Sha(const std::string& s)
{
    char hex[65];
    Bundles_Sha256Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size(), hex);
    return hex;
}

inline std::string Manifest(const Spec& spec)
{
    if (!spec.rawManifest.empty()) return spec.rawManifest;
    json_t* m = json_object();
    json_object_set_new(m, "uuid", json_string(spec.uuid.c_str()));
    json_object_set_new(m, "name", json_string(spec.name.c_str()));
    json_object_set_new(m, "version", json_string(spec.version.c_str()));
    json_object_set_new(m, "autostart", json_true());
    json_object_set_new(m, "authors", json_pack("[s, i, s]", "Ada", 7, "Linus"));
    if (!spec.noFiles) {
        json_t* files = json_array();
        for (const Entry& e : spec.entries)
            if (e.listed)
                json_array_append_new(files, json_pack("{s:s, s:s}", "path", e.name.c_str(), "sha256",
                                                       Sha(e.wrongHash ? e.data + "x" : e.data).c_str()));
        json_object_set_new(m, "files", files);
    }
    char* text = json_dumps(m, JSON_COMPACT);
    std::string s = text;
    json_malloc_t a = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&a, &f);
    f(text);
    json_decref(m);
    return s;
}

inline void WriteZip(const std::string& path, const std::vector<Entry>& entries)
{
    zipFile z = zipOpen64(path.c_str(), 0);
    ASSERT_NE(nullptr, z) << path;
    for (const Entry& e : entries) {
        ASSERT_EQ(ZIP_OK, zipOpenNewFileInZip64(z, e.name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                               Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1));
        if (!e.data.empty()) {
            ASSERT_EQ(ZIP_OK, zipWriteInFileInZip(z, e.data.data(), unsigned(e.data.size())));
        }
        ASSERT_EQ(ZIP_OK, zipCloseFileInZip(z));
    }
    ASSERT_EQ(ZIP_OK, zipClose(z, nullptr));
}

inline std::string Signature(const std::string& data, int key)
{
    uint8_t sig[256];
    uint32_t n = sizeof sig;
    EXPECT_EQ(0, ComKey_CreateSignature(otk::AllKeys().owner[key].key, reinterpret_cast<const uint8_t*>(data.data()),
                                        uint32_t(data.size()), sig, &n));
    return std::string(reinterpret_cast<char*>(sig), n);
}

// The archive of spec at path (a path under the working directory).
inline void Write(const std::string& path, const Spec& spec)
{
    std::string manifest = Manifest(spec);
    int signer = spec.cert == Cert::Rogue ? kRogue : kPublisher;
    std::string signature = Signature(manifest, signer);
    if (spec.tamper) manifest[manifest.size() / 2] ^= 1;
    ComPublicKey* cert = spec.cert == Cert::Master ? otk::OwnerKey(kPublisher, 0, true)
                         : spec.cert == Cert::Rogue ? otk::OwnerKey(kRogue, 0, false, "", 0, 5)
                                                    : otk::OwnerKey(kPublisher, 0, false);
    std::vector<uint8_t> certBytes = otk::Bytes(cert);
    otk::Dispose(cert);
    std::vector<Entry> all = {{"publickey.cpk", std::string(certBytes.begin(), certBytes.end())},
                              {"manifest.json", manifest}};
    if (!spec.noSignature) all.push_back({"signature.bin", signature});
    all.insert(all.end(), spec.entries.begin(), spec.entries.end());
    WriteZip(path, all);
}

inline std::string Logic(const char* id, const char* name = nullptr)
{
    std::string s = std::string("{\"id\":\"") + id + "\"";
    if (name) s += std::string(",\"name\":\"") + name + "\"";
    return s + ",\"blocks\":[]}";
}

// A trust record with one Verified owner (owner key `owner`), written before the core starts.
inline void WriteOwnedRecord(int owner = 0)
{
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* k = otk::OwnerKey(owner, OwnerTrustKeyType_Owner, true);
    ASSERT_EQ(0, OwnerTrust_AddOwner(k));
    otk::Dispose(k);
    OwnerTrust_Dispose();
}

// The handler's code; the reply data as compact text in *data. With a signer the message
// carries that owner key id as a validated signature.
typedef int (*Handler)(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);
inline int Ask(Handler handler, const char* method, const char* body, std::string* data, int signer = -1,
               bool decrypted = true)
{
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method);
    ComValue_Parse("UUID(c10dc10d-0000-4000-8000-00000000c10d)", &m.src);
    m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
    if (signer >= 0) {
        memcpy(m.signer, otk::AllKeys().owner[signer].id.bytes, 16);
        m.cryptography.RSA_Validated = 1;
    }
    json_t* in = body ? json_loads(body, 0, nullptr) : nullptr;
    json_t* out = nullptr;
    int r = handler(nullptr, &m, in, &out, 0);
    if (data) {
        char* t = out ? json_dumps(out, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY) : nullptr;
        *data = t ? t : "";
        json_malloc_t a = nullptr;
        json_free_t f = nullptr;
        json_get_alloc_funcs(&a, &f);
        if (t) f(t);
    }
    json_decref(out);
    json_decref(in);
    ComMessage_Dispose(&m);
    return r;
}

}  // namespace bundles
