#include "Libs/Modbus/ModbusDaemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"

static const char* kTag = "Modbus";

static int IsSlave(uint32_t mode) { return mode == ModbusDaemonMode_slaveRTU || mode == ModbusDaemonMode_slaveTCP; }

int ModbusDaemon_ValidHost(const char* text)
{
    if (!text) return 0;
    size_t n = strlen(text);
    if (n == 0 || n > ModbusDaemon_MAX_NAME) return 0;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':';
        if (!ok) return 0;
    }
    return 1;
}

int ModbusDaemon_SocketPath(uint32_t mode, const char* key, int32_t port, char* out, size_t size)
{
    if (!key || !out || size == 0) return -1;
    char file[128];
    int n;
    const char* role = IsSlave(mode) ? "slave" : "master";
    if (mode == ModbusDaemonMode_masterRTU || mode == ModbusDaemonMode_slaveRTU) {
        const char* slash = strrchr(key, '/');
        const char* base = slash ? slash + 1 : key;
        // The serial name becomes a file name: nothing that could leave the folder.
        if (!*base || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) return -1;
        n = snprintf(file, sizeof(file), "modbus_%s_%s.sock", role, base);
    } else {
        if (!ModbusDaemon_ValidHost(key)) return -1;
        n = snprintf(file, sizeof(file), "modbus_%s_%s_%d.sock", role, key, (int)port);
    }
    if (n < 0 || (size_t)n >= sizeof(file)) return -1;
    char folder[Platform_MAX_PATH];
    if (Platform_ResolvePath(ModbusDaemon_SOCKET_FOLDER, folder, sizeof(folder)) != 0) return -1;
    size_t limit = size < ModbusDaemon_MAX_SOCKET + 1 ? size : ModbusDaemon_MAX_SOCKET + 1;
    n = snprintf(out, limit, "%s/%s", folder, file);
    if (n < 0 || (size_t)n >= limit) return -1;
    return 0;
}

static void TaskWork(StateMachineTask* task, uint64_t now)
{
    (void)now;
    ModbusDaemon_Work((ModbusDaemon*)task->user);
}

static int Copy(char* out, size_t size, const char* text)
{
    if (!text) text = "";
    int n = snprintf(out, size, "%s", text);
    return n >= 0 && (size_t)n < size ? 0 : -1;
}

// Everything but the mode's own fields, which the callers fill first.
static int Finish(ModbusDaemon* d, const char* key, const char* program, ModbusDaemon_OnMessage onMessage,
                  ModbusDaemon_OnReady onReady, void* user)
{
    d->socket = -1;
    d->pid = -1;
    d->backoff = ModbusDaemon_BACKOFF_START_MS;
    d->state = ModbusDaemonState_start;
    d->onMessage = onMessage;
    d->onReady = onReady;
    d->user = user;
    if (Copy(d->program, sizeof(d->program), program) != 0 || !program || !*program) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): program path too long or empty", d->name);
        return -2;
    }
    if (ModbusDaemon_SocketPath(d->mode, key, d->port, d->socketPath, sizeof(d->socketPath)) != 0) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): no socket name for it (name too long or not a host)", d->name);
        return -2;
    }
    d->task = StateMachineWorker_CreateTask(d, TaskWork, IsSlave(d->mode) ? "ModbusDaemon[slave]" : "ModbusDaemon",
                                            d->name);
    if (!d->task) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): Failed to create StateMachineWorker task", d->name);
        return -1;
    }
    return 0;
}

static int Line(ModbusDaemon* d, uint32_t mode, const char* serialPath, int32_t baud, char parity, int32_t dataBits,
                int32_t stopBits)
{
    memset(d, 0, sizeof(*d));
    d->mode = mode;
    d->socket = -1;
    d->pid = -1;
    d->baud = baud;
    d->parity = parity ? parity : 'N';
    d->dataBits = dataBits;
    d->stopBits = stopBits;
    if (!serialPath || Copy(d->name, sizeof(d->name), serialPath) != 0) {
        NLOG_ERR(kTag, "ModbusDaemon: serial path missing or longer than %d characters", ModbusDaemon_MAX_NAME);
        return -2;
    }
    return 0;
}

static int Net(ModbusDaemon* d, uint32_t mode, const char* host, int32_t port)
{
    memset(d, 0, sizeof(*d));
    d->mode = mode;
    d->socket = -1;
    d->pid = -1;
    d->port = port;
    if (!ModbusDaemon_ValidHost(host) || Copy(d->host, sizeof(d->host), host) != 0) {
        NLOG_ERR(kTag, "ModbusDaemon: '%.64s' is not a host name or IP literal of at most %d characters",
                 host ? host : "", ModbusDaemon_MAX_NAME);
        return -2;
    }
    int n = mode == ModbusDaemonMode_slaveTCP ? snprintf(d->name, sizeof(d->name), "slave:%s:%d", host, (int)port)
                                              : snprintf(d->name, sizeof(d->name), "%s:%d", host, (int)port);
    if (n < 0 || (size_t)n >= sizeof(d->name)) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): name too long", host);
        return -2;
    }
    return 0;
}

static void Tables(ModbusDaemon* d, int32_t nbBits, int32_t nbInputBits, int32_t nbRegisters, int32_t nbInputRegisters)
{
    d->nbBits = nbBits;
    d->nbInputBits = nbInputBits;
    d->nbRegisters = nbRegisters;
    d->nbInputRegisters = nbInputRegisters;
}

int ModbusDaemon_Initialize(ModbusDaemon* d, const char* serialPath, int32_t baud, char parity, int32_t dataBits,
                            int32_t stopBits, const char* program, ModbusDaemon_OnMessage onMessage,
                            ModbusDaemon_OnReady onReady, void* user)
{
    if (!d) return -2;
    int r = Line(d, ModbusDaemonMode_masterRTU, serialPath, baud, parity, dataBits, stopBits);
    return r ? r : Finish(d, serialPath, program, onMessage, onReady, user);
}

int ModbusDaemon_InitializeTCP(ModbusDaemon* d, const char* host, int32_t port, const char* program,
                               ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user)
{
    if (!d) return -2;
    int r = Net(d, ModbusDaemonMode_masterTCP, host, port);
    return r ? r : Finish(d, host, program, onMessage, onReady, user);
}

int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* d, const char* serialPath, int32_t baud, char parity,
                                    int32_t dataBits, int32_t stopBits, int32_t nbBits, int32_t nbInputBits,
                                    int32_t nbRegisters, int32_t nbInputRegisters, const char* program,
                                    ModbusDaemon_OnMessage onMessage, ModbusDaemon_OnReady onReady, void* user)
{
    if (!d) return -2;
    int r = Line(d, ModbusDaemonMode_slaveRTU, serialPath, baud, parity, dataBits, stopBits);
    Tables(d, nbBits, nbInputBits, nbRegisters, nbInputRegisters);
    return r ? r : Finish(d, serialPath, program, onMessage, onReady, user);
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* d, const char* bind, int32_t port, int32_t nbBits,
                                    int32_t nbInputBits, int32_t nbRegisters, int32_t nbInputRegisters,
                                    const char* program, ModbusDaemon_OnMessage onMessage,
                                    ModbusDaemon_OnReady onReady, void* user)
{
    if (!d) return -2;
    int r = Net(d, ModbusDaemonMode_slaveTCP, bind, port);
    Tables(d, nbBits, nbInputBits, nbRegisters, nbInputRegisters);
    return r ? r : Finish(d, bind, program, onMessage, onReady, user);
}

static void Sleep(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int Reaped(pid_t pid, int block)
{
    for (;;) {
        pid_t r = waitpid(pid, nullptr, block ? 0 : WNOHANG);
        if (r == pid) return 1;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : 0;
    }
}

// SIGKILL is only sent to a child that is known not to be reaped yet, and then waited for: a
// reaped pid may already belong to another process, and an unreaped one stays a zombie.
static void KillChild(ModbusDaemon* d)
{
    if (d->pid > 0) {
        pid_t pid = d->pid;
        kill(pid, SIGTERM);
        int gone = 0;
        for (int waited = 0; waited < ModbusDaemon_KILL_WAIT_MS && !(gone = Reaped(pid, 0)); waited += 5) Sleep(5);
        if (gone == 0) {
            kill(pid, SIGKILL);
            Reaped(pid, 1);
        }
        d->pid = -1;
    }
    unlink(d->socketPath);
}

static int ChildAlive(ModbusDaemon* d)
{
    if (d->pid <= 0) return 0;
    int r = Reaped(d->pid, 0);
    if (r == 0) return 1;
    if (r == 1) d->pid = -1;
    return 0;
}

static void CloseSocket(ModbusDaemon* d)
{
    if (d->socket >= 0) {
        StateMachineWorker_UnwatchFD(d->socket);
        close(d->socket);
    }
    d->socket = -1;
    d->fill = 0;
}

static void GoDead(ModbusDaemon* d)
{
    uint32_t before = d->state;
    CloseSocket(d);
    KillChild(d);
    d->state = ModbusDaemonState_dead;
    if (before == ModbusDaemonState_connected && d->onReady) d->onReady(0, d->user);
    StateMachineWorker_SuspendTask(d->task, d->backoff);
    NLOG_WRN(kTag, "ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)", d->name,
             (unsigned long long)d->backoff, (int)(d->attempts + 1));
    const uint64_t most = ModbusDaemon_BACKOFF_MAX_MS;
    d->backoff = d->backoff * 2 > most ? most : d->backoff * 2;
    d->attempts++;
}

void ModbusDaemon_Dispose(ModbusDaemon* d)
{
    if (!d) return;
    CloseSocket(d);
    KillChild(d);
    if (d->task) StateMachineWorker_DeleteTask(d->task);
    d->task = nullptr;
    d->state = ModbusDaemonState_start;
}

static void Start(ModbusDaemon* d)
{
    unlink(d->socketPath);
    if (Folder_CreatePrivate(Platform_Path(ModbusDaemon_SOCKET_FOLDER)) < 0) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): socket folder %s cannot be made private", d->name,
                 ModbusDaemon_SOCKET_FOLDER);
        GoDead(d);
        return;
    }
    // The whole command line is built before the fork: the child only closes and execs.
    char n[8][16];
    const char* argv[16];
    int a = 0;
    argv[a++] = d->program;
    argv[a++] = IsSlave(d->mode) ? "--slave" : "--master";
    if (d->mode == ModbusDaemonMode_masterTCP || d->mode == ModbusDaemonMode_slaveTCP) {
        argv[a++] = "--tcp";
        argv[a++] = d->host;
        snprintf(n[0], sizeof(n[0]), "%d", (int)d->port);
        argv[a++] = n[0];
    } else {
        argv[a++] = d->name;
        snprintf(n[0], sizeof(n[0]), "%d", (int)d->baud);
        snprintf(n[1], sizeof(n[1]), "%c", d->parity);
        snprintf(n[2], sizeof(n[2]), "%d", (int)d->dataBits);
        snprintf(n[3], sizeof(n[3]), "%d", (int)d->stopBits);
        for (int i = 0; i < 4; i++) argv[a++] = n[i];
    }
    if (IsSlave(d->mode)) {
        snprintf(n[4], sizeof(n[4]), "%d", (int)d->nbBits);
        snprintf(n[5], sizeof(n[5]), "%d", (int)d->nbInputBits);
        snprintf(n[6], sizeof(n[6]), "%d", (int)d->nbRegisters);
        snprintf(n[7], sizeof(n[7]), "%d", (int)d->nbInputRegisters);
        for (int i = 4; i < 8; i++) argv[a++] = n[i];
    }
    argv[a++] = d->socketPath;
    argv[a] = nullptr;
    fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): fork() failed: %s", d->name, strerror(errno));
        GoDead(d);
        return;
    }
    if (pid == 0) {
        // No descriptor of the controller's reaches the daemon, close-on-exec or not.
        closefrom(3);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The daemon holds the bus for this controller alone: it ends with it, also when the
        // controller is killed (a supervisor's SIGKILL of a silent worker), so that the next
        // worker's daemon does not share the port with one nobody drives.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        execv(d->program, (char* const*)argv);
        dprintf(2, "ModbusDaemon: execl(%s) failed: %s\n", d->program, strerror(errno));
        _exit(1);
    }
    d->pid = pid;
    d->state = ModbusDaemonState_started;
    StateMachineWorker_SuspendTask(d->task, ModbusDaemon_RETRY_MS);
}

static void Connect(ModbusDaemon* d)
{
    if (!ChildAlive(d)) {
        GoDead(d);
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        StateMachineWorker_SuspendTask(d->task, ModbusDaemon_RETRY_MS);
        return;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", d->socketPath);
    struct ucred peer;
    socklen_t len = sizeof(peer);
    if (connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(fd);
        StateMachineWorker_SuspendTask(d->task, ModbusDaemon_RETRY_MS);
        return;
    }
    // Whoever else listens on the name is not our child: never talk to it.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != d->pid) {
        NLOG_WRN(kTag, "ModbusDaemon(%s): the socket's peer is not the child (pid %d)", d->name, (int)d->pid);
        close(fd);
        StateMachineWorker_SuspendTask(d->task, ModbusDaemon_RETRY_MS);
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    d->socket = fd;
    d->fill = 0;
    d->state = ModbusDaemonState_connected;
    d->backoff = ModbusDaemon_BACKOFF_START_MS;
    d->attempts = 0;
    StateMachineWorker_WatchFD(fd);
    if (d->onReady) d->onReady(1, d->user);
}

// Delivers every whole frame in the buffer. 0; -1 a protocol error (the link went dead) or the
// link went down inside a handler.
static int Deliver(ModbusDaemon* d)
{
    int32_t at = 0;
    while (d->fill - at >= ModbusFrame_HEADER) {
        const uint8_t* frame = d->buffer + at;
        uint16_t length = ModbusFrame_Get16(frame + 1);
        ModbusFrameRun run;
        if (length > ModbusFrame_MAX_PAYLOAD) {
            NLOG_ERR(kTag, "ModbusDaemon(%s): frame of %u bytes is above the buffer", d->name, (unsigned)length);
            GoDead(d);
            return -1;
        }
        if (d->fill - at < ModbusFrame_HEADER + length) break;
        if (ModbusFrame_Read(frame[0], frame + ModbusFrame_HEADER, length, &run) != 0) {
            NLOG_ERR(kTag, "ModbusDaemon(%s): frame type %u with a length of %u that does not fit it", d->name,
                     (unsigned)frame[0], (unsigned)length);
            GoDead(d);
            return -1;
        }
        if (d->onMessage) d->onMessage(frame, frame + ModbusFrame_HEADER, d->user);
        if (d->state != ModbusDaemonState_connected) return -1;
        at += ModbusFrame_HEADER + length;
    }
    if (at > 0) {
        memmove(d->buffer, d->buffer + at, (size_t)(d->fill - at));
        d->fill -= at;
    }
    return 0;
}

static void Receive(ModbusDaemon* d)
{
    if (!ChildAlive(d) || d->socket < 0) {
        GoDead(d);
        return;
    }
    for (;;) {
        if (d->fill >= (int32_t)sizeof(d->buffer)) {
            d->fill = 0;
            return;
        }
        ssize_t n = recv(d->socket, d->buffer + d->fill, sizeof(d->buffer) - (size_t)d->fill, 0);
        if (n > 0) {
            d->fill += (int32_t)n;
            StateMachineWorker_NoteTraffic();
            if (Deliver(d) != 0) return;
            continue;
        }
        if (n == 0) {
            GoDead(d);
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        NLOG_ERR(kTag, "ModbusDaemon(%s): recv() error: %s", d->name, strerror(errno));
        GoDead(d);
        return;
    }
}

void ModbusDaemon_Work(ModbusDaemon* d)
{
    if (!d) return;
    switch (d->state) {
    case ModbusDaemonState_start: Start(d); break;
    case ModbusDaemonState_started:
        if (ChildAlive(d)) d->state = ModbusDaemonState_connecting;
        else GoDead(d);
        break;
    case ModbusDaemonState_connecting: Connect(d); break;
    case ModbusDaemonState_connected: Receive(d); break;
    default: d->state = ModbusDaemonState_start; break;
    }
}

int ModbusDaemon_IsReady(const ModbusDaemon* d)
{
    return d && d->state == ModbusDaemonState_connected && d->socket >= 0 ? 1 : 0;
}

static int SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t s = send(fd, p, n, MSG_NOSIGNAL);
        if (s < 0 && errno == EINTR) continue;
        if (s <= 0) return -1;
        p += s;
        n -= (size_t)s;
    }
    return 0;
}

int ModbusDaemon_Send(ModbusDaemon* d, const uint8_t header[ModbusFrame_HEADER], const uint8_t* payload)
{
    if (!ModbusDaemon_IsReady(d) || !header) return -1;
    if (SendAll(d->socket, header, ModbusFrame_HEADER) != 0) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): send header failed: %s", d->name, strerror(errno));
        GoDead(d);
        return -2;
    }
    uint16_t length = ModbusFrame_Get16(header + 1);
    if (length == 0 || !payload) return 0;
    if (SendAll(d->socket, payload, length) != 0) {
        NLOG_ERR(kTag, "ModbusDaemon(%s): send payload failed: %s", d->name, strerror(errno));
        GoDead(d);
        return -3;
    }
    StateMachineWorker_NoteTraffic();
    return 0;
}

static int SendTyped(ModbusDaemon* d, uint8_t type, const uint8_t* payload, uint16_t length)
{
    uint8_t header[ModbusFrame_HEADER];
    ModbusFrame_Header(header, type, length);
    return ModbusDaemon_Send(d, header, payload);
}

int ModbusDaemon_SendSubscribe(ModbusDaemon* d, const uint8_t* payload)
{
    return payload ? SendTyped(d, ModbusDaemonMessageType_Subscribe, payload, ModbusFrame_SUBSCRIBE) : -1;
}

int ModbusDaemon_SendUnsubscribe(ModbusDaemon* d, const uint8_t* payload)
{
    return payload ? SendTyped(d, ModbusDaemonMessageType_Unsubscribe, payload, ModbusFrame_UNSUBSCRIBE) : -1;
}

int ModbusDaemon_SendWrite(ModbusDaemon* d, const uint8_t* payload)
{
    if (!payload) return -1;
    return SendTyped(d, ModbusDaemonMessageType_Write, payload, (uint16_t)(2 * (ModbusFrame_Get16(payload + 4) + 3)));
}

int ModbusDaemon_SendSetRegister(ModbusDaemon* d, const uint8_t* payload)
{
    if (!payload) return -1;
    return SendTyped(d, ModbusDaemonMessageType_SetRegister, payload,
                     (uint16_t)(2 * ModbusFrame_Get16(payload + 3) + 5));
}
