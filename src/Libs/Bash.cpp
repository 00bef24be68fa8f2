#include "Libs/Bash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "Libs/Communication/ComMessage.h"
#include "Libs/NLog/NLog.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/vUzu/vUzuSession.h"
#include "TuloCore.h"

Bash* g_Bash = nullptr;

namespace {

constexpr const char* kTag = "Bash";

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
size_t Sequence(const unsigned char* p, size_t n)
{
    unsigned char c = p[0];
    size_t need;
    uint32_t min, cp;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) need = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) need = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) need = 4, min = 0x10000, cp = c & 0x07;
    else return 0;
    if (n < need) return 0;
    for (size_t i = 1; i < need; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return need;
}

// The command's own group (made for it at the fork), so that what it started in the
// background dies with it; never a group id of 0 or 1, which would name ours or every process.
void KillGroup()
{
    if (g_Bash->pid <= 1) return;
    kill(g_Bash->pid, SIGKILL);
    killpg(g_Bash->pid, SIGKILL);
}

void CloseOutput()
{
    if (g_Bash->fd >= 0) close(g_Bash->fd);
    g_Bash->fd = -1;
}

json_t* Text(const char* key, const char* value)
{
    json_t* j = json_object();
    json_object_set_new(j, key, json_string(value));
    return j;
}

// The answer to "run" once its command has ended: its output, or the failure when a bound cut
// it (the output then is not all the command would have written).
void AnswerRun()
{
    char* text = g_Bash->killed ? nullptr : Bash_ValidUTF8(g_Bash->output ? g_Bash->output : "", g_Bash->length);
    if (!text) {
        vUzuSession_AnswerKept(&g_Bash->run, 1, Text("error", "Failed to run command"));
        return;
    }
    json_t* j = Text("status", "ok");
    json_object_set_new(j, "output", json_string(text));
    WAllocator_Free(text);
    vUzuSession_AnswerKept(&g_Bash->run, 0, j);
}

void Finish(int status)
{
    CloseOutput();
    g_Bash->pid = 0;
    g_Bash->status = status;
    g_Bash->state = Bash_Finished;
    AnswerRun();
}

}  // namespace

char* Bash_ValidUTF8(const char* bytes, size_t length)
{
    // Every byte becomes at most three (U+FFFD).
    if (length > (size_t(INT32_MAX) - 1) / 3) return nullptr;
    auto* out = static_cast<char*>(WAllocator_Alloc(int32_t(length * 3 + 1)));
    if (!out) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t o = 0;
    for (size_t i = 0; i < length;) {
        size_t n = p[i] ? Sequence(p + i, length - i) : 0;
        if (n == 0) {
            // NUL would end the text early; it is as foreign to a JSON text as a broken sequence.
            memcpy(out + o, "\xEF\xBF\xBD", 3);
            o += 3;
            i++;
        } else {
            memcpy(out + o, p + i, n);
            o += n;
            i += n;
        }
    }
    out[o] = 0;
    return out;
}

int Bash_Init()
{
    if (g_Bash) return 1;
    g_Bash = static_cast<Bash*>(WAllocator_Calloc(sizeof(Bash)));
    if (!g_Bash) return -1;
    g_Bash->fd = -1;
    g_Bash->task = StateMachineWorker_CreateTask(g_Bash, Bash_Work, "Bash", nullptr);
    if (g_Bash->task) StateMachineWorker_SuspendTask(g_Bash->task, 0);
    ComValue function = {};
    ComValue_Parse("STRING(BASH)", &function);
    if (TuloCore_SpawnSession(&function, Bash_SESSION_TYPE, &g_Bash->session) != 0 || !g_Bash->session) {
        g_Bash->session = nullptr;
        return 0;
    }
    g_Bash->session->upper.user = g_Bash;
    g_Bash->session->upper.MessageReceived = nullptr;
    g_Bash->session->upper.JSONMessageReceived = reinterpret_cast<void*>(&Bash_JSONMessageReceived);
    return 0;
}

void Bash_Dispose()
{
    if (!g_Bash) return;
    if (g_Bash->state == Bash_Running) {
        KillGroup();
        int status;
        while (!g_Bash->reaped && waitpid(g_Bash->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseOutput();
    vUzuSession_ForgetKept(&g_Bash->run);
    if (g_Bash->task) StateMachineWorker_DeleteTask(g_Bash->task);
    if (g_Bash->session) TuloCore_UnSpawnSession(g_Bash->session);
    WAllocator_Free(g_Bash->output);
    WAllocator_Free(g_Bash);
    g_Bash = nullptr;
}

int Bash_Run(const char* cmd)
{
    if (!g_Bash || !cmd || !*cmd || strlen(cmd) > Bash_MAX_COMMAND) return -2;
    if (g_Bash->state == Bash_Running) return -1;
    if (!g_Bash->output && !(g_Bash->output = static_cast<char*>(WAllocator_Alloc(Bash_MAX_OUTPUT + 1)))) return -3;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -3;
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = devnull >= 0 ? fork() : -1;
    if (pid == 0) {
        // Its own process group, so that the limit reaches whatever the command started.
        setpgid(0, 0);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(devnull, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) signal(s, SIG_DFL);
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        NLOG_ERR(kTag, "Failed to run command: errno=%d", errno);
        return -3;
    }
    setpgid(pid, pid);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    g_Bash->pid = pid;
    g_Bash->fd = fds[0];
    g_Bash->length = 0;
    g_Bash->output[0] = 0;
    g_Bash->killed = 0;
    g_Bash->reaped = 0;
    g_Bash->status = 0;
    g_Bash->deadline = SystemMonotonicMS(nullptr) + Bash_TIME_LIMIT_MS;
    g_Bash->state = Bash_Running;
    if (g_Bash->task) StateMachineWorker_ResumeTask(g_Bash->task);
    return 0;
}

void Bash_Work(StateMachineTask* task, uint64_t now)
{
    if (!g_Bash || g_Bash->state != Bash_Running) {
        if (task) StateMachineWorker_SuspendTask(task, 0);
        return;
    }
    while (g_Bash->fd >= 0) {
        char piece[4096];
        ssize_t n = read(g_Bash->fd, piece, sizeof piece);
        if (n > 0) {
            size_t room = Bash_MAX_OUTPUT - g_Bash->length;
            size_t take = size_t(n) < room ? size_t(n) : room;
            memcpy(g_Bash->output + g_Bash->length, piece, take);
            g_Bash->length += take;
            g_Bash->output[g_Bash->length] = 0;
            if (size_t(n) > take && !g_Bash->killed) {
                g_Bash->killed = 2;
                KillGroup();
            }
            continue;
        }
        if (n == 0) CloseOutput();
        else if (errno != EAGAIN && errno != EINTR) CloseOutput();
        break;
    }
    if (now >= g_Bash->deadline && !g_Bash->killed) {
        NLOG_WRN(kTag, "command ran past %u ms, killed", unsigned(Bash_TIME_LIMIT_MS));
        g_Bash->killed = 1;
        KillGroup();
    }
    if (!g_Bash->reaped) {
        int status = 0;
        pid_t r = waitpid(g_Bash->pid, &status, WNOHANG);
        // ECHILD: somebody else reaped it; it has ended all the same.
        if (r == g_Bash->pid || (r < 0 && errno == ECHILD)) {
            g_Bash->reaped = 1;
            g_Bash->status = r == g_Bash->pid ? status : -1;  // reported as no exit status
        }
    }
    // Descendants may hold the output open after the command itself ended: they get until the
    // time limit, and are killed with the group then.
    if (g_Bash->reaped && (g_Bash->fd < 0 || g_Bash->killed)) Finish(g_Bash->status);
}

int Bash_JSONMessageReceived(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now)
{
    (void)user;
    (void)now;
    if (!message) return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
        ComMessage_Print("Bash: Received message not decrypted!", message);
        return -1;
    }
    if (message->method.type != ComValue_Type_STRING) return -1;
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrustScope_Access) != 1) return -403;
    const char* method = message->method.value.STRING;
    if (strcmp(method, "status") == 0) {
        *out = Text("status", "ok");
        return 1;
    }
    if (strcmp(method, "run") == 0) {
        if (OwnerTrust_AuthorizeOwnerCommand(message) != 1) return -403;
        const char* cmd = json_string_value(json_object_get(in, "cmd"));
        if (!cmd) {
            *out = Text("error", "Missing 'cmd' parameter");
            return 1;
        }
        int r = Bash_Run(cmd);
        if (r != 0) {
            *out = Text("error", r == -1 ? "A command is running" : "Failed to run command");
            return 1;
        }
        // The loop goes on meanwhile: the answer follows when the command has ended. A command
        // whose request cannot be kept would run unseen: it is stopped at once.
        if (message->type == ComMessage_Type_Request &&
            vUzuSession_KeepRequest(g_Bash->session, message, &g_Bash->run) != 0) {
            g_Bash->killed = 2;
            KillGroup();
            *out = Text("error", "Failed to run command");
            return 1;
        }
        return 0;
    }
    return 0;
}
