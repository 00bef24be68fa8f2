// Process entry of the controller: arguments, logging, then the foreground loop or daemon mode.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Libs/Args.h"
#include "Libs/Linux/Daemon.h"
#include "Libs/NLog/NLog.h"
#include "Libs/NLog/NLog_Sink_VUzu.h"
#include "Libs/StateMachineWorker.h"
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

int main(int argc, char** argv)
{
    Args_Init(argc, argv);
    NLog_Initialize();
    NLog_Sink_Stdout_Initialize(0);
    NLog_Sink_RamRing_Initialize(0);
    NLog_Sink_File_Initialize(2);
    NLog_Sink_VUzu_Initialize(0);

    if (Args_Exist("daemon")) {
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
