#include "Libs/Linux/Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>

#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/SystemTime.h"

namespace {

struct Daemon {
    DaemonConfig config;
    uint8_t workerStop;        // worker: leave the loop
    uint8_t workerRunning;     // a worker was started, or has finished onInit
    uint8_t supervisor;        // 1 in a supervisor that has forked a worker
    uint8_t stopRequested;
    uint8_t restartRequested;
    uint64_t deadline;         // supervisor: monotonic ms by which the next heartbeat must come
    pid_t worker;              // supervisor: the current worker, 0 = none (cleared once reaped)
    pid_t parent;              // worker: the supervisor it was forked by
};

Daemon g_Daemon;

// Set by the handler only.
volatile sig_atomic_t s_heartbeatSeen;
volatile sig_atomic_t s_restart;
volatile sig_atomic_t s_stop;
volatile sig_atomic_t s_stopWorker;
// The process whose heartbeat and control signals count: the worker in the supervisor, the
// supervisor in the worker. Anyone else's are dropped (0 = nobody yet).
volatile sig_atomic_t s_peer;
volatile sig_atomic_t s_inWorker;

constexpr int kLogMessage = 4000;
constexpr int kLogLine = 4096;
constexpr int kGracefulWaits = 5;
constexpr uint64_t kHeartbeatInterval = 1000;

const char* Name() { return g_Daemon.config.name ? g_Daemon.config.name : "Daemon"; }

__attribute__((format(printf, 1, 2))) void Log(const char* format, ...)
{
    const char* path = g_Daemon.config.logPath;
    if (!path || !*path) return;
    char message[kLogMessage + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    time_t seconds = (time_t)(SystemTimeMS(nullptr) / 1000);
    struct tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);
    char line[kLogLine];
    snprintf(line, sizeof(line), "%s - %s\r\n", stamp, message);

    FILE* f = fopen(path[0] == '/' ? Platform_Path(path) : path, "ae");
    if (!f) return;
    fputs(line, f);
    fclose(f);
}

// The start and the stop also reach the program's own log, which a user reads whether or not a
// daemon log is configured; written out at once, so that no fork copies them unwritten.
void Announce(const char* what)
{
    NLOG_INF("Daemon", "%sHealth(%d): %s", Name(), getpid(), what);
    NLog_FlushAll();
}

void OnSignal(int sig, siginfo_t* info, void*)
{
    // si_pid names the sender of a kill() or sigqueue(); anything else is not the peer.
    bool fromPeer = info && info->si_code <= 0 && s_peer > 0 && info->si_pid == (pid_t)s_peer;
    if (sig == SIGUSR1) {
        if (fromPeer) s_heartbeatSeen = 1;
    } else if (sig == SIGRTMIN) {
        if (fromPeer) s_restart = 1;
    } else if (sig == SIGRTMIN + 1) {
        s_stop = 1;  // the operator's stop
    } else if (sig == SIGRTMIN + 2) {
        // In the worker only the supervisor may stop it; the supervisor takes it from the operator.
        if (!s_inWorker || fromPeer) s_stopWorker = 1;
    }
}

void Ignore(int sig)
{
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void Handle(int sig)
{
    struct sigaction sa{};
    sa.sa_sigaction = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(sig, &sa, nullptr);
}

void SetProcessName(const char* suffix)
{
    char name[16];
    snprintf(name, sizeof(name), "%s%s", Name(), suffix);
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

void ReopenStandardStreams()
{
    if (!freopen("/dev/null", "r", stdin)) { /* keep the old one */ }
    if (!freopen("/dev/null", "a", stdout)) { /* keep the old one */ }
    if (!freopen("/dev/null", "a", stderr)) { /* keep the old one */ }
}

// A whole second even when heartbeats interrupt it.
void SleepSecond()
{
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void Reaped(pid_t pid, int status)
{
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    Log("%sHealth(%d): child %d ended (status %d)", Name(), getpid(), pid, code);
    if (pid == g_Daemon.worker) {
        g_Daemon.worker = 0;
        s_peer = 0;
    }
}

// Reaps the worker without waiting; 1 when it is gone.
int ReapWorker(int options)
{
    int status = 0;
    pid_t r = waitpid(g_Daemon.worker, &status, options);
    if (r == g_Daemon.worker) {
        Reaped(r, status);
        return 1;
    }
    if (r < 0 && errno == ECHILD) {
        g_Daemon.worker = 0;
        s_peer = 0;
        return 1;
    }
    return 0;
}

void EndWorker()
{
    Daemon& d = g_Daemon;
    pid_t pid = d.worker;
    if (d.stopRequested || d.restartRequested) {
        Log("%sHealth(%d): shutting down pid %i", Name(), getpid(), pid);
        kill(pid, SIGRTMIN + 2);
        int gone = 0;
        for (int i = 0; i < kGracefulWaits && !gone; i++) {
            SleepSecond();
            gone = ReapWorker(WNOHANG);
        }
        if (!gone) {
            Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL", Name(), getpid(), pid);
            kill(pid, SIGKILL);
            ReapWorker(0);
        }
    } else {
        Log("%sHealth(%d): killing pid %i", Name(), getpid(), pid);
        kill(pid, SIGKILL);
        ReapWorker(0);
    }
}

DaemonResult Returning()
{
    Daemon& d = g_Daemon;
    if (d.restartRequested) {
        d.restartRequested = 0;
        Log("%sHealth(%d): Restarting health process", Name(), getpid());
        Announce("Restarting");
        return DaemonResult_Restart;
    }
    Log("%sHealth(%d): Kill/shutdown detected! Exiting application", Name(), getpid());
    Announce("Stopped");
    return DaemonResult_Stop;
}

[[noreturn]] void RunWorker()
{
    Daemon& d = g_Daemon;
    d.supervisor = 0;
    s_inWorker = 1;
    d.parent = getppid();
    s_peer = d.parent;
    SetProcessName("");
    Log("%s(%d): Started. ppid %d", Name(), getpid(), d.parent);
    ReopenStandardStreams();

    for (int sig : {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) Ignore(sig);
    Ignore(SIGRTMIN);
    Ignore(SIGRTMIN + 1);
    Handle(SIGRTMIN + 2);

    if (d.config.onInit) {
        int32_t r = d.config.onInit(d.config.userdata);
        if (r < 0) {
            Log("%s(%d): onInit failed (%d) — aborting daemon startup", Name(), getpid(), r);
            d.workerStop = 1;
        }
    }
    d.workerRunning = 1;
    uint64_t nextHeartbeat = 0;

    while (!d.workerStop) {
        if (s_stopWorker) {
            s_stopWorker = 0;
            d.workerStop = 1;
            Log("%s(%d): Stop signal received", Name(), getpid());
            break;
        }
        uint64_t now = SystemMonotonicMS(nullptr);
        if (now >= nextHeartbeat) {
            nextHeartbeat = now + kHeartbeatInterval;
            // Once the supervisor is gone its pid may belong to anyone: stop instead of signalling it.
            if (getppid() != d.parent) {
                Log("%s(%d): Supervisor %d is gone, exiting", Name(), getpid(), d.parent);
                d.workerStop = 1;
                break;
            }
            kill(d.parent, SIGUSR1);
        }
        DaemonWorkResult r = d.config.onWork ? d.config.onWork(d.config.userdata) : DaemonWorkResult_Continue;
        if (r == DaemonWorkResult_Stop) {
            Log("%s(%d): Work requested stop", Name(), getpid());
            d.workerStop = 1;
        } else if (r == DaemonWorkResult_Restart) {
            Log("%s(%d): Work requested restart", Name(), getpid());
            if (getppid() == d.parent) kill(d.parent, SIGRTMIN);
            sleep(1);
            d.workerStop = 1;
        }
    }

    d.workerRunning = 0;
    if (d.config.onDispose) d.config.onDispose(d.config.userdata);
    Log("%s(%d): Exiting", Name(), getpid());
    exit(0);
}

// Forks a worker; returns in the supervisor only.
void ForkWorker()
{
    Daemon& d = g_Daemon;
    d.deadline = SystemMonotonicMS(nullptr) + d.config.heartbeatTimeoutMs;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Log("%sHealth(%d): Failed to fork a new daemon!", Name(), getpid());
        return;
    }
    if (pid == 0) RunWorker();
    d.worker = pid;
    s_peer = pid;
    d.workerRunning = 1;
    d.supervisor = 1;
    Log("%sHealth(%d): Started a new child process %d", Name(), getpid(), pid);
}

DaemonResult Supervise()
{
    Daemon& d = g_Daemon;
    for (;;) {
        uint64_t now = SystemMonotonicMS(nullptr);
        if (d.worker > 0) ReapWorker(WNOHANG);
        if (s_heartbeatSeen) {
            s_heartbeatSeen = 0;
            d.deadline = SystemMonotonicMS(nullptr) + d.config.heartbeatTimeoutMs;
        }
        if (s_stop) {
            s_stop = 0;
            d.stopRequested = 1;
            Log("Stop health requested");
        }
        if (s_stopWorker) {
            s_stopWorker = 0;
            d.workerRunning = 0;
            Log("Stop thread requested");
        }
        if (s_restart) {
            s_restart = 0;
            d.restartRequested = 1;
            Log("Restart health requested");
        }

        bool expired = now >= d.deadline;
        if (d.restartRequested || d.stopRequested) {
            if (d.worker > 0) {
                if (expired) Log("%sHealth(%d): Child signal timeout!", Name(), getpid());
                EndWorker();
            }
            return Returning();
        }
        if (expired || !d.workerRunning) {
            if (d.worker > 0) {
                if (expired) Log("%sHealth(%d): Child signal timeout!", Name(), getpid());
                EndWorker();
            }
            ForkWorker();
        }
        SleepSecond();
    }
}

}  // namespace

DaemonResult Daemon_Init(const DaemonConfig* config)
{
    Daemon& d = g_Daemon;
    d = Daemon{};
    if (config) d.config = *config;
    if (d.config.heartbeatTimeoutMs == 0) d.config.heartbeatTimeoutMs = Daemon_DEFAULT_HEARTBEAT_TIMEOUT_MS;

    for (int sig : {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) Ignore(sig);
    s_heartbeatSeen = 0;
    s_restart = 0;
    s_stop = 0;
    s_stopWorker = 0;
    s_peer = 0;
    s_inWorker = 0;
    for (int sig : {SIGUSR1, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2}) Handle(sig);
    Log("Starting %s in daemon mode...", Name());

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        Log("%s starter process: Failed to fork!", Name());
        return DaemonResult_Failed;
    }
    if (pid > 0) {
        Log("%s starter process: A child pid is forked, shutting down", Name());
        exit(0);
    }

    if (setsid() < 0) {
        Log("%sHealth(%d): setsid() failed!", Name(), getpid());
        return DaemonResult_Failed;
    }
    ReopenStandardStreams();
    SetProcessName("Health");
    Log("%sHealth(%d): Started", Name(), getpid());
    Announce("Started (SIGRTMIN+1 to this process stops the daemon)");
    d.worker = 0;
    return Supervise();
}

void Daemon_Dispose()
{
    // The worker disposed its own modules before it exited.
    g_Daemon.worker = 0;
    s_peer = 0;
}

const char* Daemon_Name() { return Name(); }
