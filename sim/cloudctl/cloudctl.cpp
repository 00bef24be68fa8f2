// cloudctl: asks a controller something through the router stand-in's control port, as the cloud
// would, and prints the answer line; signs the request with an owner's key when asked. For a
// development machine it also writes the trust record that makes a unit owned by a test key.
// Written from the wire and file formats; it uses none of the controller's modules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/Control.h"
#include "../common/Rsa.h"
#include "../common/Wire.h"

namespace {

using namespace wire;

const char* kHelp =
    "cloudctl: sends one command to the router stand-in's control port and prints the answer.\n"
    "\n"
    "  cloudctl [OPTIONS] discover [TARGET]         the \"Core\" session's Discover\n"
    "  cloudctl [OPTIONS] core METHOD [JSON] [TARGET]\n"
    "                                               any \"Core\" method (Read, Write, ...)\n"
    "  cloudctl [OPTIONS] list                      controllers the router knows\n"
    "  cloudctl [OPTIONS] raw LINE                  a control line as it stands (\"srequest\" for a\n"
    "                                               session that answers only encrypted requests:\n"
    "                                               see router --help)\n"
    "  cloudctl own FOLDER CERT                     writes FOLDER/etc/tulo/owner.trust: the unit\n"
    "                                               whose root folder is FOLDER is owned by the\n"
    "                                               owner certificate CERT (a public-key record)\n"
    "\n"
    "OPTIONS: --host ADDR, --port N (the control port, default 8081: the router's port + 1),\n"
    "--sign-key DER --signer UUID: the request (discover, core, or a raw \"request\" or \"srequest\"\n"
    "line) is signed as an owner signs it: SHA-256 over the JSON body, RSA PKCS #1 v1.5 without\n"
    "DigestInfo with the PKCS #1 RSAPrivateKey DER, and the signer uuid, the size byte and the\n"
    "signature in front of the body. The router carries it as it stands (its \"signed\" control\n"
    "command), or seals it on a keyed sub-session for a srequest (\"ssigned\").\n"
    "\n"
    "TARGET is a controller's device uuid, or * (default) for the first unit the router knows.\n"
    "Exit status 0 when the answer is not an ERROR line.\n"
    "\n"
    "\"own\" is for development folders and test keys only: it writes a version-2 record of one\n"
    "Verified owner (the certificate as key and certificate), with a sequence above any record\n"
    "already there, through a scratch file; the unit trusts it only with the master key that\n"
    "signed CERT in FOLDER/etc/tulo/master.public.\n";

bool ReadFile(const std::string& path, Bytes* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    Bytes b(16384 + 1);
    size_t n = fread(b.data(), 1, b.size(), f);
    fclose(f);
    if (n == b.size()) return false;
    b.resize(n);
    *out = b;
    return true;
}

// "request (or srequest) TARGET FUNCTION CHANNEL METHOD JSON" as the "signed" (or "ssigned") line
// that carries the prefixed body: signer uuid, u8 signature size (0 for 256), signature, then the
// JSON body.
bool SignLine(const std::string& line, const std::string& keyPath, const std::string& signer, std::string* out)
{
    std::vector<std::string> p = Split(line, 6);
    Value signerId;
    if (p.size() != 6 || (p[0] != "request" && p[0] != "srequest")) {
        fprintf(stderr, "cloudctl: only a request can be signed\n");
        return false;
    }
    if (!ParseUuid(signer, &signerId)) {
        fprintf(stderr, "cloudctl: --signer must be a uuid text\n");
        return false;
    }
    sim::Rsa key;
    if (!key.Load(keyPath)) {
        fprintf(stderr, "cloudctl: --sign-key %s %s\n", keyPath.c_str(), key.Why());
        return false;
    }
    Bytes body = JsonBody(p[5]), signature;
    if (!key.Sign(body, &signature) || (signature.size() != 128 && signature.size() != 256)) {
        fprintf(stderr, "cloudctl: signing failed (the key must have 1024 or 2048 bits)\n");
        return false;
    }
    Bytes signedBody = signerId.payload;
    signedBody.push_back(uint8_t(signature.size() == 256 ? 0 : signature.size()));
    signedBody.insert(signedBody.end(), signature.begin(), signature.end());
    signedBody.insert(signedBody.end(), body.begin(), body.end());
    *out = (p[0] == "request" ? "signed " : "ssigned ") + p[1] + " " + p[2] + " " + p[3] + " " + p[4] + " " + Hex(signedBody);
    return true;
}

void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }

bool WriteSynced(const std::string& path, const Bytes& b)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, b.data(), b.size()) == ssize_t(b.size()) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

int Own(const std::string& folder, const std::string& certPath)
{
    Bytes cert;
    if (!ReadFile(certPath, &cert)) {
        fprintf(stderr, "cloudctl: cannot read %s\n", certPath.c_str());
        return 1;
    }
    // A version-3 public-key record: u8 version, u16 n, body (uuid, mail, key type, ...), check.
    size_t n = cert.size() >= 3 ? size_t(cert[1] << 8 | cert[2]) : 0;
    bool framed = cert.size() >= 3 && n + 5 == cert.size() && n > 18 &&
                  Crc16Seeded(0xAFAF, &cert[3], n) == uint16_t(cert[3 + n] << 8 | cert[4 + n]);
    uint8_t keyType = framed && cert[0] == 3 && 20 + size_t(cert[19]) < cert.size() ? cert[20 + cert[19]] : 0;
    if (!framed || (keyType != 2 && keyType != 3 && keyType != 5) || cert.size() > 1024) {
        fprintf(stderr, "cloudctl: %s is not an owner certificate (a version-3 public-key record of an owner key)\n",
                certPath.c_str());
        return 1;
    }
    std::string dir = folder + "/etc/tulo", primary = dir + "/owner.trust";
    for (const std::string& d : {folder + "/etc", dir}) {
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "cloudctl: cannot make %s: %s\n", d.c_str(), strerror(errno));
            return 1;
        }
    }
    // A sequence above every record on disk, so that the unit's load picks this one.
    uint64_t sequence = 0;
    for (const char* suffix : {"", ".bak", ".tmp"}) {
        Bytes old;
        if (!ReadFile(primary + suffix, &old) || old.size() < 16 || memcmp(old.data(), "OTR1", 4) != 0) continue;
        uint64_t s = 0;
        for (int i = 8; i < 16; i++) s = s << 8 | old[size_t(i)];
        sequence = std::max(sequence, s);
    }
    sequence++;

    Bytes r = {'O', 'T', 'R', '1', 2, 2, 0, 0};  // version 2, state Owned
    for (int s = 56; s >= 0; s -= 8) r.push_back(uint8_t(sequence >> s));
    r.insert(r.end(), cert.begin() + 3, cert.begin() + 19);  // owner 0: the certificate's uuid
    Put16(r, uint16_t(cert.size()));                         // key
    Put16(r, uint16_t(cert.size()));                         // certificate
    Put16(r, 64);                                            // module state
    Put16(r, 0);                                             // shares
    Put16(r, 0);                                             // rights
    r.insert(r.end(), cert.begin(), cert.end());
    r.insert(r.end(), cert.begin(), cert.end());
    r.insert(r.end(), 64, 0);
    Put16(r, Crc16Seeded(0x5A5A, r.data() + 4, r.size() - 4));

    std::string tmp = primary + ".tmp";
    struct stat st;
    if (!WriteSynced(tmp, r) || (stat(primary.c_str(), &st) == 0 && rename(primary.c_str(), (primary + ".bak").c_str()) != 0) ||
        rename(tmp.c_str(), primary.c_str()) != 0) {
        fprintf(stderr, "cloudctl: cannot write %s: %s\n", primary.c_str(), strerror(errno));
        return 1;
    }
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) fsync(d), close(d);
    printf("%s: owned by %s (sequence %llu)\n", primary.c_str(), UuidText(Bytes(cert.begin() + 3, cert.begin() + 19)).c_str(),
           (unsigned long long)sequence);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1", signKey, signer;
    int port = 8081;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--host" && i + 1 < argc) host = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = atoi(argv[++i]);
        else if (a == "--sign-key" && i + 1 < argc) signKey = argv[++i];
        else if (a == "--signer" && i + 1 < argc) signer = argv[++i];
        else break;
    }
    if (i >= argc || signKey.empty() != signer.empty()) {
        fputs(kHelp, stderr);
        return 2;
    }
    std::string cmd = argv[i];
    std::string line;
    if (cmd == "own" && i + 2 < argc) {
        return Own(argv[i + 1], argv[i + 2]);
    } else if (cmd == "discover") {
        line = std::string("request ") + (i + 1 < argc ? argv[i + 1] : "*") + " STRING(Core) - Discover {}";
    } else if (cmd == "core" && i + 1 < argc) {
        line = std::string("request ") + (i + 3 < argc ? argv[i + 3] : "*") + " STRING(Core) - " + argv[i + 1] + " " +
               (i + 2 < argc ? argv[i + 2] : "{}");
    } else if (cmd == "list") {
        line = "list";
    } else if (cmd == "raw" && i + 1 < argc) {
        line = argv[i + 1];
    } else {
        fputs(kHelp, stderr);
        return 2;
    }
    if (!signKey.empty() && !SignLine(line, signKey, signer, &line)) return 2;
    std::string answer;
    // The router answers a request within its own 5 s deadline.
    if (!ControlExchange(host, uint16_t(port), line, &answer, 10000)) {
        fprintf(stderr, "cloudctl: cannot reach the router's control port %s:%d: %s\n", host.c_str(), port,
                strerror(errno));
        return 1;
    }
    puts(answer.c_str());
    return answer.empty() || answer.rfind("ERROR", 0) == 0 ? 1 : 0;
}
