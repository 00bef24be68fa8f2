#include "Storage_Migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "TuloController.h"
#include "TuloCore.h"

void (*Storage_Migrate_StepHook)(int step) = nullptr;

namespace {

constexpr const char* kTag = "Storage";
constexpr const char* kConf = "/etc/sysupgrade.conf";
enum { kMaxFile = 65536 };

bool IsRegular(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// What a file from the card must be before it is used: by its name, a wrap key of 32 bytes, a
// public-key record (a signed one verified by the master key or by itself), a private-key
// record, or a trust record. Anything else stays where it is.
bool Valid(const char* name, const uint8_t* bytes, int size)
{
    size_t n = strlen(name);
    auto ends = [&](const char* s) { return n >= strlen(s) && strcmp(name + n - strlen(s), s) == 0; };
    if (ends(".key")) return size == 32;
    if (ends(".public")) {
        ComPublicKey record;
        if (ComPublicKey_Initialize(&record, nullptr, 0) < 0) return false;
        uint32_t length = uint32_t(size);
        bool ok = ComPublicKey_FromBytes(&record, bytes, &length) > 0;
        if (ok && record.isSigned && !record.selfSignedVerified) {
            ComPublicKey* master = nullptr;
            uint8_t id[16] = {};
            ComPublicKey_GetMasterUUID(id);
            uuid u;
            uuid_Set(&u, id);
            ok = ComPublicKey_InitializePtr(u.text, 0, &master) > 0 && ComPublicKey_IsValid(master) &&
                 ComPublicKey_Verify(&record, ComPublicKey_GetKey(master)) == 0;
            if (master) ComPublicKey_DisposePtr(&master);
        }
        ComPublicKey_Dispose(&record);
        return ok;
    }
    if (ends(".private")) {
        ComPrivateKey record;
        if (ComPrivateKey_Initialize(&record, nullptr, 0) < 0) return false;
        uint32_t length = uint32_t(size);
        bool ok = ComPrivateKey_FromBytes(&record, bytes, &length) > 0;
        ComPrivateKey_Dispose(&record);
        return ok;
    }
    if (strncmp(name, "owner.trust", 11) == 0) {
        OwnerTrustRecord record;
        return OwnerTrust_Store_Deserialize(&record, bytes, size) == 0;
    }
    return false;
}

// Files of this size and over stay on the card: the flash is small.
enum { kMaxCopy = 4194304 };

int s_steps = 0;  // changes to the flash since the run began

// Every change to the flash passes here first.
void Step()
{
    if (Storage_Migrate_StepHook) Storage_Migrate_StepHook(s_steps);
    s_steps++;
}

int64_t SizeOf(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// Whether target holds fewer bytes than source and they are source's first bytes: a copy that
// was cut short.
bool IsCutCopy(const char* target, const char* source)
{
    int64_t have = SizeOf(target);
    if (have < 0 || have >= SizeOf(source)) return false;
    int a = open(target, O_RDONLY | O_CLOEXEC);
    int b = open(source, O_RDONLY | O_CLOEXEC);
    bool same = a >= 0 && b >= 0;
    char x[1024], y[1024];
    for (int64_t done = 0; same && done < have;) {
        size_t n = size_t(have - done < int64_t(sizeof x) ? have - done : int64_t(sizeof x));
        same = read(a, x, n) == ssize_t(n) && read(b, y, n) == ssize_t(n) && memcmp(x, y, n) == 0;
        done += int64_t(n);
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    return same;
}

bool KnownFormat(const char* name)
{
    size_t n = strlen(name);
    for (const char* s : {".key", ".public", ".private"})
        if (n >= strlen(s) && strcmp(name + n - strlen(s), s) == 0) return true;
    return strncmp(name, "owner.trust", 11) == 0;
}

bool ReadsValid(const char* path, const char* name)
{
    int size = 0;
    uint8_t* bytes = File_ReadAllToHeap(path, kMaxFile, &size);
    bool valid = bytes && Valid(name, bytes, size);
    WAllocator_Free(bytes);
    return valid;
}

// A flash copy to be made again: missing, cut short, or (for the formats the unit can read) not
// reading as what its name claims. A sound flash copy is kept also when it differs from the
// card's: the unit's own later writes win.
bool NeedsCopy(const char* target, const char* source, const char* name)
{
    if (!IsRegular(target)) return true;
    if (IsCutCopy(target, source)) return true;
    return KnownFormat(name) && !ReadsValid(target, name);
}

// Copies a card file to the flash when the flash has no sound copy of it, once the card's reads
// as what its name claims (files of other names are taken as they are). The card copy stays.
// 0 copied, 1 nothing to do, negative failed.
int Migrate_CopyIfAbsent(const char* source, const char* target, const char* name)
{
    if (!IsRegular(source) || !NeedsCopy(target, source, name)) return 1;
    if (KnownFormat(name) && !ReadsValid(source, name)) {
        NLOG_ERR(kTag, "migrate: %s does not read as a %s, left on the card and not used", source, name);
        return -10;
    }
    if (SizeOf(source) >= kMaxCopy) {
        NLOG_ERR(kTag, "migrate: %s is larger than %d bytes, left on the card", source, kMaxCopy - 1);
        return -11;
    }
    int r = Migrate_CopyFile(source, target);
    if (r != 0) {
        NLOG_ERR(kTag, "migrate: copy %s -> %s FAILED (SD copy left in place, will retry next start)", source, target);
        return r;
    }
    return 0;
}

void SyncFolder(const char* path)
{
    Step();
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        NLOG_WRN(kTag, "migrate: fsync dir %s: open failed errno=%d", path, errno);
        return;
    }
    if (fsync(fd) != 0) NLOG_WRN(kTag, "migrate: fsync dir %s failed errno=%d", path, errno);
    close(fd);
}

std::string Path(const char* format, const char* name)
{
    char absolute[Platform_MAX_PATH];
    snprintf(absolute, sizeof absolute, format, name);
    return Platform_Path(absolute);
}

}  // namespace

int Migrate_CopyFile(const char* source, const char* target)
{
    std::string temp = std::string(target) + ".tmp";
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        NLOG_ERR(kTag, "migrate: open %s failed errno=%d", source, errno);
        return -1;
    }
    Step();
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        NLOG_ERR(kTag, "migrate: create %s failed errno=%d", temp.c_str(), errno);
        close(in);
        return -2;
    }
    int result = 0;
    char block[1024];
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            NLOG_ERR(kTag, "migrate: read %s failed errno=%d", source, errno);
            result = -3;
            break;
        }
        if (n == 0) break;
        Step();
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, block + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                NLOG_ERR(kTag, "migrate: write %s failed errno=%d", temp.c_str(), errno);
                result = -4;
                break;
            }
            done += w;
        }
        if (result) break;
    }
    if (result == 0) Step();
    if (result == 0 && fsync(out) != 0) {
        NLOG_ERR(kTag, "migrate: fsync %s failed errno=%d", temp.c_str(), errno);
        result = -5;
    }
    close(in);
    if (close(out) != 0 && result == 0) {
        NLOG_ERR(kTag, "migrate: close %s failed errno=%d", temp.c_str(), errno);
        result = -5;
    }
    if (result == 0) {
        Step();
        if (rename(temp.c_str(), target) != 0) {
            NLOG_ERR(kTag, "migrate: rename %s failed errno=%d", temp.c_str(), errno);
            result = -6;
        }
    }
    if (result != 0) unlink(temp.c_str());
    return result;
}

int Migrate_EnsureConfLine(const char* line)
{
    const char* path = Platform_Path(kConf);
    bool endsWithNewline = true;
    FILE* f = fopen(path, "re");
    if (f) {
        char text[512];
        bool found = false;
        while (!found && fgets(text, sizeof text, f)) {
            size_t n = strlen(text);
            endsWithNewline = n > 0 && text[n - 1] == '\n';
            while (n > 0 && strchr(" \t\r\n", text[n - 1])) text[--n] = 0;
            const char* start = text + strspn(text, " \t");
            if (strcmp(start, line) == 0) found = true;
        }
        fclose(f);
        if (found) return 0;
    }
    Step();
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        NLOG_ERR(kTag, "migrate: open %s for append failed errno=%d", kConf, errno);
        return -1;
    }
    char text[600];
    int n = snprintf(text, sizeof text, "%s%s\n", endsWithNewline ? "" : "\n", line);
    if (n < 0 || write(fd, text, size_t(n)) != n) {
        NLOG_ERR(kTag, "migrate: append to %s failed errno=%d", kConf, errno);
        close(fd);
        return -2;
    }
    if (fsync(fd) != 0) NLOG_WRN(kTag, "migrate: fsync %s failed errno=%d", kConf, errno);
    close(fd);
    return 0;
}

int Storage_Migrate_Run()
{
    s_steps = 0;
    if (Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")) != 0) {
        NLOG_ERR(kTag, "migrate: cannot create /etc/tulo/certs — flash not writable? Skipping file migration");
    } else {
        uint8_t mac[6];
        if (get_mac_address(Platform_Interface(), mac) != 0) {
            NLOG_ERR(kTag, "migrate: no MAC on eth0 — skipping the uuid-named files (wrap key, cert check)");
        } else {
            uuid type;
            uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID);
            ComID device;
            ComID_Clear(&device);
            memcpy(device.prefix, type.bytes, 4);
            memcpy(device.hardware, mac, 6);
            char id[40];
            snprintf(id, sizeof id, "%s", ComID_ToString(&device));
            Migrate_CopyIfAbsent(Path("/mnt/Tulo/%s.key", id).c_str(), Platform_Path("/etc/wrap.key"), "wrap.key");
            std::string card = Platform_Path("/mnt/Tulo/certs");
            // Walked at every start: a migration cut short after the private key must still
            // bring the rest of the folder.
            if (Folder_Exists(card.c_str())) {
                Folder folder;
                if (Folder_Open(&folder, card.c_str()) != 0) {
                    NLOG_ERR(kTag, "migrate: opendir /mnt/Tulo/certs failed errno=%d", errno);
                } else {
                    while (Folder_HasNext(&folder)) {
                        FolderItem item;
                        if (Folder_ReadItem(&folder, &item) == 0 && item.name[0] != '.' && item.isRegularFile &&
                            !item.isSymbolicLink && Folder_IsSafeName(item.name))
                            Migrate_CopyIfAbsent(Path("/mnt/Tulo/certs/%s", item.name).c_str(),
                                         Path("/etc/tulo/certs/%s", item.name).c_str(), item.name);
                        Folder_Next(&folder);
                    }
                    Folder_Close(&folder);
                }
            }
        }
        // A reset owner never comes back from the card.
        bool reset = IsRegular(Platform_Path(Storage_Migrate_RESET_MARKER));
        for (const char* name : {"owner.trust", "owner.trust.bak", "owner.trust.tmp"}) {
            std::string source = Path("/mnt/Tulo/%s", name);
            if (reset) {
                if (IsRegular(source.c_str()) && unlink(source.c_str()) == 0)
                    NLOG_WRN(kTag, "migrate: %s of the previous owner removed from the card", name);
                continue;
            }
            Migrate_CopyIfAbsent(source.c_str(), Path("/etc/tulo/%s", name).c_str(), name);
        }
        for (const char* folder : {"/etc/tulo/certs", "/etc/tulo", "/etc"}) SyncFolder(Platform_Path(folder));
    }
    Migrate_EnsureConfLine("/etc/tulo/");
    Migrate_EnsureConfLine("/etc/wrap.key");
    return 0;
}
