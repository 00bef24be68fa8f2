// shareapp: the side of an app that shares a unit, as far as the unit's "OwnerTrust" session
// sees it: it signs share grants, revocations and owner transfers with an owner's key, and
// enrolls a recipient's key with its possession proof, and sends each through the router
// stand-in's control port. Written from the record and wire formats; it uses none of the
// controller's modules.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "../../src/Libs/OwnerTrust/OwnerTrust_ShareLabels.h"
#include "../common/Control.h"
#include "../common/Rsa.h"
#include "../common/Wire.h"

namespace {

using namespace wire;

const char* kHelp =
    "shareapp: signs share records as an owner's app does and sends them to a unit's \"OwnerTrust\"\n"
    "session through the router stand-in's control port; prints the unit's answer line.\n"
    "\n"
    "  shareapp [OPTIONS] grant --key DER --device UUID --grant UUID --mail TEXT\n"
    "           [--recipient UUID] [--scope N] [--epoch N] [--issued S] [--expires S] [--pin HEX]\n"
    "                       a grant (416 bytes) signed with the owner's key, sent as \"install\"\n"
    "  shareapp [OPTIONS] revoke --key DER --device UUID [--grant UUID] [--epoch N]\n"
    "                       a revocation (302 bytes); without --grant it revokes all grants\n"
    "  shareapp [OPTIONS] transfer --key DER --device UUID --transfer UUID --owner UUID\n"
    "           --mail TEXT --record FILE\n"
    "                       an owner transfer to the public-key record in FILE\n"
    "  shareapp [OPTIONS] enroll --key DER --recipient UUID [--proof-key DER]\n"
    "                       the recipient's own key as an unsigned version-3 key record (its uuid\n"
    "                       left zero: the unit names it) and the possession proof (over the\n"
    "                       recipient uuid and the key's DER), sent as \"enroll\"\n"
    "  shareapp [OPTIONS] print ...   any of the above: print the JSON body instead of sending it\n"
    "\n"
    "OPTIONS: --host ADDR, --port N (the control port, default 8081), --target UUID (default *).\n"
    "DER files are PKCS #1 RSAPrivateKey keys of 1024 or 2048 bits. A request must fit one frame\n"
    "of the router: a grant, a revocation and the enrollment of a 1024-bit key do. Times are\n"
    "seconds since 1970 (--issued defaults to now). Signatures: SHA-256, PKCS #1 v1.5 without\n"
    "DigestInfo, over the record kind's label and the record's covered bytes; the records' numbers\n"
    "are little-endian.\n"
    "\n"
    "Not imitated: signing the session messages themselves (cloudctl signs a request), mail\n"
    "verification by the cloud, the app's user interface.\n";

using Args = std::map<std::string, std::string>;

uint64_t WallSeconds() { return uint64_t(time(nullptr)); }

void PutLE(Bytes& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

bool PutUuid(Bytes& b, size_t at, const Args& a, const char* name, bool required)
{
    auto it = a.find(name);
    if (it == a.end()) return !required;
    Value v;
    if (!ParseUuid(it->second, &v) || v.payload.size() != 16) return false;
    memcpy(&b[at], v.payload.data(), 16);
    return true;
}

uint64_t Number(const Args& a, const char* name, uint64_t def)
{
    auto it = a.find(name);
    return it == a.end() ? def : strtoull(it->second.c_str(), nullptr, 0);
}

std::string Base64(const Bytes& b)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        uint32_t v = uint32_t(b[i]) << 16 | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                     (i + 2 < b.size() ? b[i + 2] : 0);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        if (i + 1 < b.size()) out += k[v >> 6 & 63];  // the unit takes base64 without padding
        if (i + 2 < b.size()) out += k[v & 63];
    }
    return out;
}

// Label + the first `covered` bytes, signed into the record at `at`; sigAlg from the key size.
bool Sign(sim::Rsa& key, Bytes& record, const char* label, size_t covered, size_t sigAlgAt)
{
    Bytes body(label, label + strlen(label));
    body.insert(body.end(), record.begin(), record.begin() + long(covered));
    Bytes signature;
    if (!key.Sign(body, &signature) || (signature.size() != 128 && signature.size() != 256)) return false;
    record[sigAlgAt] = signature.size() == 128 ? 1 : 2;
    memcpy(&record[sigAlgAt + 1], signature.data(), signature.size());
    return true;
}

bool LoadKey(const Args& a, const char* name, sim::Rsa* key)
{
    auto it = a.find(name);
    if (it == a.end()) {
        fprintf(stderr, "shareapp: --%s must name an RSA private key (PKCS #1 DER)\n", name);
        return false;
    }
    if (!key->Load(it->second)) {
        fprintf(stderr, "shareapp: --%s %s %s\n", name, it->second.c_str(), key->Why());
        return false;
    }
    return true;
}

bool Mail(Bytes& b, size_t at, const Args& a)
{
    auto it = a.find("mail");
    if (it == a.end() || it->second.size() > 64) return false;
    memcpy(&b[at], it->second.data(), it->second.size());
    return true;
}

bool Grant(const Args& a, std::string* body)
{
    sim::Rsa key;
    Bytes g(416, 0);
    g[0] = 1;
    if (!LoadKey(a, "key", &key) || !PutUuid(g, 1, a, "grant", true) || !PutUuid(g, 21, a, "device", true) ||
        !PutUuid(g, 37, a, "recipient", false) || !Mail(g, 53, a))
        return false;
    PutLE(g, 17, Number(a, "epoch", 0), 4);
    auto pin = a.find("pin");
    Bytes pinBytes;
    if (pin != a.end() && (!ParseHex(pin->second, &pinBytes) || pinBytes.size() != 16)) return false;
    if (!pinBytes.empty()) memcpy(&g[118], pinBytes.data(), 16);
    PutLE(g, 134, Number(a, "scope", 1), 4);
    PutLE(g, 138, Number(a, "issued", WallSeconds()), 8);
    PutLE(g, 146, Number(a, "expires", 0), 8);
    if (!Sign(key, g, OwnerTrust_Share_GRANT_LABEL, 154, 154)) return false;
    *body = "{\"cmd\":\"install\",\"grant\":\"" + Base64(g) + "\"}";
    return true;
}

bool Revoke(const Args& a, std::string* body)
{
    sim::Rsa key;
    Bytes r(302, 0);
    r[0] = 1;
    if (!LoadKey(a, "key", &key) || !PutUuid(r, 1, a, "grant", false) || !PutUuid(r, 17, a, "device", true)) return false;
    PutLE(r, 33, Number(a, "epoch", 0), 4);
    PutLE(r, 37, Number(a, "issued", WallSeconds()), 8);
    if (!Sign(key, r, OwnerTrust_Share_REVOKE_LABEL, 45, 45)) return false;
    *body = "{\"cmd\":\"revoke\",\"instruction\":\"" + Base64(r) + "\"}";
    return true;
}

bool Transfer(const Args& a, std::string* body)
{
    sim::Rsa key;
    Bytes record;
    auto file = a.find("record");
    if (file == a.end()) return false;
    FILE* f = fopen(file->second.c_str(), "rb");
    if (!f) return false;
    record.resize(1025);
    record.resize(fread(record.data(), 1, record.size(), f));
    fclose(f);
    size_t n = record.size();
    if (n == 0 || n > 1024) return false;
    Bytes t(389 + n, 0);
    t[0] = 1;
    if (!LoadKey(a, "key", &key) || !PutUuid(t, 1, a, "transfer", true) || !PutUuid(t, 17, a, "device", true) ||
        !PutUuid(t, 33, a, "owner", true) || !Mail(t, 49, a))
        return false;
    PutLE(t, 114, n, 2);
    memcpy(&t[116], record.data(), n);
    PutLE(t, 116 + n, Number(a, "issued", WallSeconds()), 8);
    PutLE(t, 124 + n, Number(a, "expires", 0), 8);
    if (!Sign(key, t, OwnerTrust_Share_TRANSFER_LABEL, 132 + n, 132 + n)) return false;
    *body = "{\"grant\":\"" + Base64(t) + "\"}";
    return true;
}

// The recipient's own key as the unit reads a public-key record (big-endian): version 3, body
// (uuid, no mail, key type 0, time 0, key bits, DER, unsigned), crc16 seeded 0xAFAF. The uuid
// is left zero: the unit names the certificate after the recipient itself, and the zeros keep
// the request within one frame of the router.
bool Enroll(const Args& a, std::string* body)
{
    sim::Rsa key, proof;
    Bytes der, id(16, 0);
    if (!LoadKey(a, "key", &key) || !key.PublicDer(&der) || !PutUuid(id, 0, a, "recipient", true)) return false;
    if (!LoadKey(a, a.count("proof-key") ? "proof-key" : "key", &proof)) return false;
    Bytes b(16, 0);
    b.push_back(0);  // mail length
    b.push_back(0);  // key type
    b.resize(b.size() + 8, 0);  // time
    uint16_t bits = uint16_t(key.Size() * 8);
    b.push_back(uint8_t(bits >> 8)), b.push_back(uint8_t(bits));
    b.push_back(uint8_t(der.size() >> 8)), b.push_back(uint8_t(der.size()));
    b.insert(b.end(), der.begin(), der.end());
    b.push_back(0), b.push_back(0);  // unsigned
    Bytes record = {3, uint8_t(b.size() >> 8), uint8_t(b.size())};
    record.insert(record.end(), b.begin(), b.end());
    uint16_t check = Crc16Seeded(0xAFAF, b.data(), b.size());
    record.push_back(uint8_t(check >> 8)), record.push_back(uint8_t(check));
    Bytes possession = id, signature;
    possession.insert(possession.end(), der.begin(), der.end());
    if (!proof.Sign(possession, &signature)) return false;
    *body = "{\"cmd\":\"enroll\",\"uuid\":\"" + UuidText(id) + "\",\"pubkey\":\"" + Base64(record) +
            "\",\"selfSig\":\"" + Base64(signature) + "\"}";
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1", target = "*";
    uint16_t port = 8081;
    int i = 1;
    for (; i < argc; i++) {
        std::string o = argv[i];
        if (o == "--help" || o == "-h") {
            fputs(kHelp, stdout);
            return 0;
        }
        if (o == "--host" && i + 1 < argc) host = argv[++i];
        else if (o == "--port" && i + 1 < argc) port = uint16_t(atoi(argv[++i]));
        else if (o == "--target" && i + 1 < argc) target = argv[++i];
        else break;
    }
    bool print = i < argc && std::string(argv[i]) == "print";
    if (print) i++;
    if (i >= argc) {
        fputs(kHelp, stderr);
        return 2;
    }
    std::string command = argv[i++];
    Args args;
    for (; i + 1 < argc; i += 2) {
        if (strncmp(argv[i], "--", 2) != 0) break;
        args[argv[i] + 2] = argv[i + 1];
    }
    std::string body;
    bool built = command == "grant"      ? Grant(args, &body)
                 : command == "revoke"   ? Revoke(args, &body)
                 : command == "transfer" ? Transfer(args, &body)
                 : command == "enroll"   ? Enroll(args, &body)
                                         : false;
    if (!built) {
        fprintf(stderr, "shareapp: cannot build \"%s\" from these arguments (see --help)\n", command.c_str());
        return 2;
    }
    if (print) {
        puts(body.c_str());
        return 0;
    }
    // The router sends a control request in one frame, and compresses only bodies of 500
    // characters or more: blanks after the JSON let a record of base64 fit.
    if (body.size() < 500) body.append(500 - body.size(), ' ');
    std::string method = command == "transfer" ? "transfer" : "share";
    std::string answer;
    if (!ControlExchange(host, port, "request " + target + " STRING(Core) STRING(OwnerTrust) " + method + " " + body,
                         &answer)) {
        fprintf(stderr, "shareapp: cannot reach the router's control port %s:%u\n", host.c_str(), unsigned(port));
        return 1;
    }
    puts(answer.c_str());
    return answer.empty() || answer.rfind("ERROR", 0) == 0 ? 1 : 0;
}
