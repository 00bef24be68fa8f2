#include "FactoryReset.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/Hardware/Hardware.h"
#include "Libs/Linux/Daemon.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "McuInstall.h"

namespace {

constexpr const char* kTag = "FactoryReset";

struct ResetRecord {
    int state;
    Hardware* board;
    FactoryResetMcu_Finish finish;
    uint64_t ceiling;
    uint64_t eraseDeadline;
    uint8_t eraseApplication;
    uint8_t eraseRequested;
    char romPath[McuInstall_MAX_PATH];
    uint32_t romVersion;
};
ResetRecord s_Reset;

void FactoryResetMcu_GoScript(const char* reason)
{
    NLOG_WRN(kTag, "Factory reset: MCU phase over (%s), handing over to the storage/OS reset", reason);
    s_Reset.state = FactoryResetMcu_HandOver;
}

void FactoryResetMcu_AfterEeprom(uint64_t now)
{
    if (!s_Reset.eraseApplication) return FactoryResetMcu_GoScript("application kept");
    s_Reset.state = FactoryResetMcu_Erase;
    s_Reset.eraseDeadline = now + FactoryReset_ERASE_MS;
    s_Reset.eraseRequested = 0;
}

const char* EraseErrorText(const Hardware* h)
{
    int32_t e = h->eraseError;
    return e >= 0 && e < 7 ? Hardware_EraseError_Str[e] : "";
}

}  // namespace

void FactoryResetMcu_Start(Hardware* board, uint64_t now, FactoryResetMcu_Finish finish)
{
    if (FactoryResetMcu_Active()) {
        NLOG_WRN(kTag, "Factory reset: MCU phase already running (state %i), ignoring", s_Reset.state);
        return;
    }
    s_Reset = {};
    s_Reset.board = board;
    s_Reset.finish = finish;
    s_Reset.ceiling = now + FactoryReset_CEILING_MS;
    if (!board) return FactoryResetMcu_GoScript("no hardware");
    const VarnelBootloader_HWInfo& id = board->identity;
    VarnelBootloaderClient* client = board->client;
    if (client) {
        // From here on the board only takes what this reset asks for: no automatic update
        // may start between the EEPROM reset and the erase, nor until the unit reboots.
        VarnelBootloaderClient_HoldUpdates(client, 1);
        s_Reset.eraseApplication =
            id.modelName[0] && McuInstall_FindRomFile(id.modelName, id.modelID, id.hwBeta, s_Reset.romPath,
                                                      sizeof s_Reset.romPath, &s_Reset.romVersion) == 0;
    }
    if (!s_Reset.eraseApplication)
        NLOG_WRN(kTag,
                 "Factory reset: no ROM firmware for %s v%u (%s) on this unit, the MCU application is kept (EEPROM "
                 "reset only)",
                 id.modelName[0] ? id.modelName : "?", unsigned(id.modelID), id.hwBeta == 1 ? "beta" : "production");
    if (!board->peerOnline) return FactoryResetMcu_GoScript("MCU offline, nothing to reset");
    if (client && VarnelBootloaderClient_OwnsLink(client)) return FactoryResetMcu_GoScript("firmware update in progress");
    if (id.mode == VarnelBootloader_Mode_Bootloader) return FactoryResetMcu_GoScript("MCU already in its bootloader");
    int r = Hardware_ResetNoSync(board);
    if (r != 0) {
        NLOG_WRN(kTag, "Factory reset: EEPROM reset refused (%i, %s)", r, EraseErrorText(board));
        return FactoryResetMcu_AfterEeprom(now);
    }
    NLOG_WRN(kTag, "Factory reset: EEPROM reset requested, waiting for the MCU to format and reboot");
    s_Reset.state = FactoryResetMcu_Eeprom;
}

void FactoryResetMcu_Work(uint64_t now)
{
    switch (s_Reset.state) {
    case FactoryResetMcu_Eeprom:
        if (s_Reset.board->eraseState == Hardware_EraseState_Done) {
            FactoryResetMcu_AfterEeprom(now);
        } else if (s_Reset.board->eraseState == Hardware_EraseState_Failed) {
            NLOG_WRN(kTag, "Factory reset: EEPROM reset failed (%s), continuing", EraseErrorText(s_Reset.board));
            FactoryResetMcu_AfterEeprom(now);
        } else if (now >= s_Reset.ceiling) {
            FactoryResetMcu_GoScript("ceiling reached during the EEPROM reset");
        }
        break;
    case FactoryResetMcu_Erase: {
        VarnelBootloaderClient* client = s_Reset.board->client;
        if (s_Reset.board->identity.mode == VarnelBootloader_Mode_Bootloader && s_Reset.eraseRequested) {
            NLOG_WRN(kTag, "Factory reset: MCU application erased, the MCU is in its bootloader");
            FactoryResetMcu_GoScript("done");
            break;
        }
        if (!s_Reset.eraseRequested && client &&
            (client->state == VarnelBootloaderClient_State_Idle ||
             client->state == VarnelBootloaderClient_State_ERRORWAIT)) {
            int r = VarnelBootloaderClient_EraseApp(client);
            if (r == 0) s_Reset.eraseRequested = 1;
            else NLOG_WRN(kTag, "Factory reset: EraseApp refused (%i)", r);
        }
        if (now >= s_Reset.eraseDeadline || now >= s_Reset.ceiling) FactoryResetMcu_GoScript("no bootloader-mode heartbeat after Erase");
        break;
    }
    case FactoryResetMcu_HandOver:
        s_Reset.state = FactoryResetMcu_HandedOver;
        if (s_Reset.finish) s_Reset.finish();
        break;
    default:
        break;
    }
}

int FactoryResetMcu_Active()
{
    return s_Reset.state >= FactoryResetMcu_Eeprom && s_Reset.state <= FactoryResetMcu_HandOver ? 1 : 0;
}

int FactoryResetMcu_GetState() { return s_Reset.state; }

// ---- The system phase.

const char s_ResetScript[] = R"SCRIPT(#!/bin/sh
# The unit's factory reset, started detached by the controller: $1 the supervisor's pid (0 when
# none), $2 the worker's. Every command is looked up through PATH, and every file lies under
# $TULO_RESET_ROOT (empty on the unit), so that a development machine only meets stand-ins.
R="${TULO_RESET_ROOT:-}"
SUP="$1"
WRK="$2"
KEEP="etc/tulo etc/wrap.key etc/sysupgrade.conf usr/bin/UpdateSoftware usr/bin/UpdateOS"
ARCHIVE="$R/tmp/tulo-factory-keep.tgz"
LED=22
CARD=/dev/sda1
MNT=/mnt/Tulo
say() { logger -t tulo-factory-reset "$*"; echo "tulo-factory-reset: $*" > "$R/dev/console" 2>/dev/null; }
alive() { [ "$1" -gt 1 ] 2>/dev/null && kill -0 "$1" 2>/dev/null; }
# kill is a shell builtin that PATH cannot redirect: off the unit it is the stand-in.
KILL=kill
[ -n "$R" ] && KILL="$R/bin/kill"
cd / || exit 1
echo $LED > "$R/sys/class/gpio/export" 2>/dev/null
echo out > "$R/sys/class/gpio/gpio$LED/direction" 2>/dev/null
echo 1 > "$R/sys/class/gpio/gpio$LED/value" 2>/dev/null
present=""
for f in $KEEP; do [ -e "$R/$f" ] && present="$present $f"; done
rm -f "$ARCHIVE"
if [ -n "$present" ] && tar -czf "$ARCHIVE" -C "$R/" $present && [ -s "$ARCHIVE" ]; then
  say "keep set saved ($present )"
else
  rm -f "$ARCHIVE"
  say "keep set NOT saved, the OS overlay will not be reset"
fi
say "stopping controller"
"$R/etc/init.d/TuloController" stop
i=0
while alive "$WRK" && [ $i -lt 15 ]; do sleep 1; i=$((i + 1)); done
for p in "$SUP" "$WRK"; do alive "$p" && $KILL -9 "$p"; done
sync
dev=""
while read -r d m rest; do [ "$m" = "$MNT" ] && dev="$d"; done < "$R/proc/mounts"
if [ "$dev" != "$CARD" ]; then
  say "$CARD is not the card mounted at $MNT (${dev:-nothing is}), the card is left as it is"
else
  fuser -km "$MNT"
  sleep 1
  umount "$MNT" || { sleep 2; umount "$MNT" || umount -l "$MNT"; }
  sleep 1
  say "formatting $CARD"
  if out=$(mkfs.ext4 -F -L Tulo "$CARD" 2>&1) || { say "mkfs: $out"; sleep 3; out=$(mkfs.ext4 -F -F -L Tulo "$CARD" 2>&1); }; then
    mount "$CARD" "$MNT" && cp "$R/usr/bin/TuloController" "$R$MNT/TuloController" && chmod +x "$R$MNT/TuloController"
    rm -rf "$R$MNT/lost+found"
    sync
    umount "$MNT"
    say "card formatted, shipped binary restored"
  else
    say "mkfs failed: $out (the card is left as it is, firstRun.sh retries on the next boot)"
    echo 0 > "$R/sys/class/gpio/gpio$LED/value" 2>/dev/null
  fi
fi
if [ -s "$ARCHIVE" ]; then
  say "resetting the OS overlay"
  if jffs2reset -y; then
    cp "$ARCHIVE" "$R/overlay/sysupgrade.tgz"
    sync
    if [ -s "$R/overlay/sysupgrade.tgz" ]; then
      say "overlay reset, keep set staged for the next boot"
    else
      say "keep set could NOT be staged, the identity will be lost"
    fi
  else
    say "jffs2reset failed, OS settings are left as they are"
  fi
fi
say "done, rebooting"
sync
sleep 1
reboot
)SCRIPT";
const size_t s_ResetScriptLength = sizeof s_ResetScript - 1;

namespace {

// What the script is given: PATH through the platform root, the root itself.
struct ScriptEnvironment {
    char path[4 * Platform_MAX_PATH + 16];
    char root[Platform_MAX_PATH + 24];
    char* envp[3];
};

void FillEnvironment(ScriptEnvironment* e)
{
    int n = snprintf(e->path, sizeof e->path, "PATH=");
    bool first = true;
    for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        n += snprintf(e->path + n, sizeof e->path - size_t(n), "%s%s", first ? "" : ":", Platform_Path(folder));
        first = false;
    }
    const char* root = Platform_Root();
    bool real = !root || !*root || strcmp(root, "/") == 0;
    snprintf(e->root, sizeof e->root, "TULO_RESET_ROOT=%s", real ? "" : root);
    e->envp[0] = e->path;
    e->envp[1] = e->root;
    e->envp[2] = nullptr;
}

// The supervisor is the worker's parent in daemon mode; in the foreground there is none.
pid_t SupervisorPid()
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", int(getppid()));
    FILE* f = fopen(Platform_Path(path), "re");
    char comm[64] = "";
    if (f) {
        if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
        fclose(f);
    }
    comm[strcspn(comm, "\n")] = 0;
    char expected[64];
    snprintf(expected, sizeof expected, "%sHealth", Daemon_Name());
    return strncmp(comm, expected, 15) == 0 ? getppid() : 0;
}

[[noreturn]] void Grandchild(int reportFd, const char* script, pid_t supervisor, pid_t worker, ScriptEnvironment* env)
{
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    struct rlimit limit;
    long max = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? long(limit.rlim_cur) : 1024;
    if (max > 65536 || max < 0) max = 65536;
    for (int fd = 3; fd < max; fd++)
        if (fd != reportFd) close(fd);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char sup[16], wrk[16];
    snprintf(sup, sizeof sup, "%d", int(supervisor));
    snprintf(wrk, sizeof wrk, "%d", int(worker));
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(script), sup, wrk, nullptr};
    execve("/bin/sh", argv, env->envp);
    unsigned char code = errno ? (unsigned char)errno : 1;
    ssize_t ignored = write(reportFd, &code, 1);
    (void)ignored;
    _exit(127);
}

}  // namespace

int FactoryReset_RunScriptFor(pid_t supervisor, pid_t worker)
{
    // A private folder of its own: no other user can place or swap the script there.
    char folder[Platform_MAX_PATH];
    snprintf(folder, sizeof folder, "%s", Platform_Path("/tmp/tulo-factory-reset.XXXXXX"));
    if (!folder[0] || !mkdtemp(folder)) {
        NLOG_ERR(kTag, "cannot create /tmp/tulo-factory-reset.sh: errno=%d", errno);
        return -1;
    }
    char script[Platform_MAX_PATH + 32];
    snprintf(script, sizeof script, "%s/reset.XXXXXX", folder);
    int fd = mkostemp(script, O_CLOEXEC);
    if (fd < 0) {
        NLOG_ERR(kTag, "cannot create /tmp/tulo-factory-reset.sh: errno=%d", errno);
        rmdir(folder);
        return -1;
    }
    size_t done = 0;
    while (done < s_ResetScriptLength) {
        ssize_t n = write(fd, s_ResetScript + done, s_ResetScriptLength - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            NLOG_ERR(kTag, "write /tmp/tulo-factory-reset.sh failed: errno=%d", errno);
            close(fd);
            unlink(script);
            rmdir(folder);
            return -2;
        }
    }
    if (fchmod(fd, 0700) != 0) NLOG_WRN(kTag, "fchmod /tmp/tulo-factory-reset.sh failed: errno=%d", errno);
    if (fsync(fd) != 0) NLOG_WRN(kTag, "fsync /tmp/tulo-factory-reset.sh failed: errno=%d", errno);
    close(fd);
    ScriptEnvironment env;
    FillEnvironment(&env);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        NLOG_ERR(kTag, "pipe failed: errno=%d", errno);
        return -3;
    }
    pid_t child = fork();
    if (child < 0) {
        NLOG_ERR(kTag, "fork failed: errno=%d", errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -3;
    }
    if (child == 0) {
        close(pipeFds[0]);
        if (setsid() < 0) _exit(126);
        pid_t grandchild = fork();
        if (grandchild < 0) _exit(126);
        if (grandchild == 0) Grandchild(pipeFds[1], script, supervisor, worker, &env);
        _exit(0);
    }
    close(pipeFds[1]);
    int status = 0;
    pid_t w;
    while ((w = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (w < 0) {
        NLOG_ERR(kTag, "waitpid failed: errno=%d", errno);
        close(pipeFds[0]);
        return -3;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        NLOG_ERR(kTag, "launcher child failed: status=0x%x", unsigned(status));
        close(pipeFds[0]);
        return -3;
    }
    unsigned char code = 0;
    ssize_t n;
    while ((n = read(pipeFds[0], &code, 1)) < 0 && errno == EINTR) {
    }
    close(pipeFds[0]);
    if (n == 1) {
        NLOG_ERR(kTag, "exec /bin/sh /tmp/tulo-factory-reset.sh failed: errno=%d", int(code));
        return -3;
    }
    return 0;
}

int TuloController_FactoryReset_RunScript() { return FactoryReset_RunScriptFor(SupervisorPid(), getpid()); }
