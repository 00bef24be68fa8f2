// Process entry of the controller: arguments, logging, then the foreground loop or daemon mode.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Libs/Args.h"
#include "Libs/Linux/Daemon.h"
#include "Libs/NLog/NLog.h"
#include "Libs/NLog/NLog_Sink_VUzu.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Varnel/Bootloader/VarnelBootloaderClient.h"
#include "Libs/Weather/Weather.h"
#include "TuloController.h"
#include "TuloCore.h"

// 1 when a key is waiting on standard input (it stays unread), else 0.
int kbhit()
{
    struct termios saved;
    bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    int c = getchar();
    if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    fcntl(STDIN_FILENO, F_SETFL, flags);
    if (c == EOF) {
        // "Nothing to read" leaves the stream's error flag set; the next key must still be seen.
        clearerr(stdin);
        return 0;
    }
    ungetc(c, stdin);
    return 1;
}

// A key typed without Enter shows only while kbhit switches the terminal out of line mode, so
// the console is asked at this pace (each time costs some ten system calls on the terminal),
// and at once when the loop saw it readable.
static constexpr uint64_t kKeyCheckMs = 100;

// 1 when q was pressed. Every key waiting is handled, not only the first.
static int HandleKeys()
{
    while (kbhit()) {
        int c = getchar();
        if (c == 'q') return 1;
        if (c == 'c') {
            if (system("clear") == -1) { /* nothing to clear */ }
        } else if (c == 's') {
            StateMachineWorker_ToggleStats();
        }
    }
    return 0;
}

static int32_t Controller_OnInit(void*) { return TuloController_Init(); }
static DaemonWorkResult Controller_OnWork(void*)
{
    return TuloController_DaemonWork() == 2 ? DaemonWorkResult_Restart : DaemonWorkResult_Continue;
}
static void Controller_OnDispose(void*) { TuloController_Dispose(); }

[[noreturn]] static void Restart(char** argv)
{
    NLog_FlushAll();
    execv(argv[0], argv);
    NLOG_ERR("main", "execv failed, falling back to exit");
    Args_Dispose();
    NLog_FlushAll();
    // A restart that did not happen must not look like a clean stop.
    exit(1);
}

struct KnownArgument {
    const char* name;
    const char* value;  // what follows "=", "" for a switch
    const char* help;
};
// "rp-" switches of the remote-point lab are known by their prefix.
constexpr KnownArgument kArguments[] = {
    {"daemon", "", "run as a daemon: a supervisor TuloCoreHealth and its worker TuloCore"},
    {TuloCore_ARG_ROUTER, "HOST", "the cloud router"},
    {TuloCore_ARG_ROUTER_PORT, "PORT", "its port (8080)"},
    {TuloCore_ARG_DNS_SERVER, "IPV4", "the DNS resolver (9.9.9.9)"},
    {TuloCore_ARG_DNS_PORT, "PORT", "its port (53)"},
    {TuloCore_ARG_NTP_SERVER, "HOST", "the time server (pool.ntp.org)"},
    {TuloCore_ARG_NTP_PORT, "PORT", "its port (123)"},
    {VarnelBootloaderClient_ARG_SERVER, "URL", "the board firmware's download server"},
    {Spotprice_ARG_URL, "URL", "the day-ahead price service"},
    {Weather_ARG_URL, "URL", "the weather forecast service"},
};

static void PrintUsage(const char* program)
{
    printf("Usage: %s [NAME[=VALUE] ...]\n\nArguments (NAME=VALUE or NAME:VALUE):\n", program);
    for (const KnownArgument& a : kArguments) {
        char left[48];
        snprintf(left, sizeof(left), "%s%s%s", a.name, a.value[0] ? "=" : "", a.value);
        printf("  %-22s %s\n", left, a.help);
    }
    printf("  %-22s switches of the remote-point lab and test modes\n", "rp-...");
    printf("\nEnvironment:\n"
           "  TULO_ROOT       folder that stands for the unit's root \"/\" (unset: \"/\")\n"
           "  TULO_IFACE      interface whose MAC is the unit's identity (unset: eth0)\n"
           "  TULO_DISCOVERY  \"loopback\" keeps device discovery to the loopback interface\n"
           "\nIn the foreground the keys are q (quit), c (clear the screen), s (task statistics).\n");
}

static int IsHelp(const char* a)
{
    return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0 || strcmp(a, "help") == 0;
}

// The argument's name: up to its first '=' (else its first ':'), as the argument list splits it.
static size_t NameLength(const char* a)
{
    const char* end = strchr(a, '=');
    if (!end) end = strchr(a, ':');
    return end ? size_t(end - a) : strlen(a);
}

static void WarnUnknownArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        size_t n = NameLength(argv[i]);
        bool known = n >= 3 && strncmp(argv[i], "rp-", 3) == 0;
        for (const KnownArgument& a : kArguments) known = known || (strlen(a.name) == n && strncmp(argv[i], a.name, n) == 0);
        if (!known) NLOG_WRN("main", "Unknown argument \"%.*s\" is ignored (--help lists the arguments)", int(n > 64 ? 64 : n), argv[i]);
    }
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (IsHelp(argv[i])) {
            PrintUsage(argv[0]);
            return 0;
        }
    }
    Args_Init(argc, argv);
    NLog_Initialize();
    NLog_Sink_Stdout_Initialize(0);
    NLog_Sink_RamRing_Initialize(0);
    NLog_Sink_File_Initialize(2);
    NLog_Sink_VUzu_Initialize(0);
    WarnUnknownArguments(argc, argv);

    if (Args_Exist("daemon")) {
        // A worker without its identity could never start: say so here, where a person sees it.
        uint8_t mac[6];
        if (TuloController_ReadMac(mac) != 0) {
            Args_Dispose();
            return 1;
        }
        DaemonConfig config{};
        config.name = "TuloCore";
        config.heartbeatTimeoutMs = 0;
        config.onInit = Controller_OnInit;
        config.onWork = Controller_OnWork;
        config.onDispose = Controller_OnDispose;
        DaemonResult r = Daemon_Init(&config);
        if (r < 0) {
            NLOG_ERR("main", "Daemon_Init: Failed to initialize daemon");
            exit(1);
        }
        Daemon_Dispose();
        if (r == DaemonResult_Restart) Restart(argv);
        if (r == DaemonResult_Stop) {
            NLog_FlushAll();
            exit(0);
        }
        Args_Dispose();
        NLog_FlushAll();
        exit(0);
    }

    TuloController_Init();
    // Standard input that is no terminal (/dev/null, a pipe) has no keys: it is never asked.
    const bool console = isatty(STDIN_FILENO) == 1;
    if (console) StateMachineWorker_WatchFD(STDIN_FILENO);
    uint64_t nextKeyCheck = 0;
    uint8_t restart = 0;
    do {
        uint64_t now = TuloCore_Work();
        restart = g_TuloCore.restartFlag;
        if (console && (StateMachineWorker_TakeInput(STDIN_FILENO) == 1 || now >= nextKeyCheck)) {
            nextKeyCheck = now + kKeyCheckMs;
            if (HandleKeys()) break;
        }
    } while (restart != 1);
    restart = g_TuloCore.restartFlag;
    TuloController_Dispose();
    if (restart) Restart(argv);
    Args_Dispose();
    NLog_FlushAll();
    return 0;
}
