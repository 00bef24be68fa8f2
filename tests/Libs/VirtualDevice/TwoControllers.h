// tests/Libs/VirtualDevice/TwoControllers.h
// Two controllers' point models in one process, each with its own working folder, scheduler,
// virtual manager, remote-point record and cloud network device, joined by an in-memory message
// stack (transport, network header, link framing, byte pipes). The module globals point at one
// controller at a time (Use); every step runs both in turn on the driven clock. Needs no test
// framework, so the benchmarks use it too.
#pragma once
#include <unistd.h>

#include <climits>
#include <string>

#include <sys/stat.h>

#include "Libs/Args.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/vUzu/Client/CloudClientNetwork.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "../../support/vUzuPipeStack.h"

struct TestController {
    std::string folder;  // absolute working folder: its "virtual" folder lives here
    PipeStack stack;
    vUzuDevice* device = nullptr;
    CloudClientNetwork network{};
    Scheduler* scheduler = nullptr;
    VirtualManager* manager = nullptr;
    RemotePoints points{};
    ComValue id{};
    Args args{};         // its own command line, for the "rp-" switches
    bool running = false;
};

struct TwoControllers {
    static constexpr const char* kNetwork = "c3c3c3c3-0000-4000-8000-00000000000c";
    static constexpr const char* kIdA = "a1a1a1a1-0000-4000-8000-00000000000a";
    static constexpr const char* kIdB = "b2b2b2b2-0000-4000-8000-00000000000b";

    Pipe ab, ba;
    TestController a, b;
    RemotePoints* ownRecord = g_RemotePoints;
    TestController* current = nullptr;
    std::string home;

    static ComValue Uuid(const char* text)
    {
        ComValue v;
        ComValue_Clear(&v);
        char wrapped[64];
        snprintf(wrapped, sizeof wrapped, "UUID(%s)", text);
        ComValue_Parse(wrapped, &v);
        return v;
    }
    static int Ignore(void*, ComMessage*, uint64_t) { return 0; }

    void Use(TestController& c)
    {
        if (current) current->args = g_Args;
        g_Args = c.args;
        current = &c;
        g_VirtualManager = c.manager;
        g_RemotePoints = &c.points;
        g_CloudNetwork = &c.network;
        g_Scheduler = c.scheduler;
        if (chdir(c.folder.c_str()) != 0) perror("chdir");
    }

    // Both controllers in subfolders of the working folder. The worker must be running.
    // 0, or the step that failed.
    int Start()
    {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        home = cwd;
        a.stack.Join(&ba, &ab, &a, Ignore);
        b.stack.Join(&ab, &ba, &b, Ignore);
        int r = StartOne(a, "A", kIdA);
        return r ? r : StartOne(b, "B", kIdB);
    }
    int StartOne(TestController& c, const char* name, const char* id)
    {
        c.folder = home + "/" + name;
        mkdir(c.folder.c_str(), 0755);
        c.id = Uuid(id);
        ComValue net = Uuid(kNetwork);
        if (vUzuTransport_CreateDevice(&c.stack.transport, &c.id, &net, &c.device) != 0) return -2;
        c.network.initialized = 1;
        c.network.networkId = net;
        c.network.device = c.device;
        c.manager = nullptr;
        c.scheduler = nullptr;
        Use(c);
        if (Scheduler_Initialize() != 0) return -3;
        c.scheduler = g_Scheduler;
        if (VirtualManager_Initialize() != 0) return -4;
        c.manager = g_VirtualManager;
        c.running = true;
        return 0;
    }
    void StopOne(TestController& c)
    {
        if (!c.running) return;
        Use(c);
        VirtualManager_Dispose();
        Scheduler_Dispose();
        vUzuTransport_Dispose(&c.stack.transport);
        c.manager = nullptr;
        c.scheduler = nullptr;
        c.running = false;
    }
    void Stop()
    {
        StopOne(a);
        StopOne(b);
        for (TestController* c : {&a, &b}) {
            Use(*c);
            Args_Dispose();
        }
        current->args = g_Args;
        current = nullptr;
        LinkedList_Initialize(&g_Args.list);
        g_VirtualManager = nullptr;
        g_RemotePoints = ownRecord;
        g_CloudNetwork = nullptr;
        g_Scheduler = nullptr;
        if (!home.empty() && chdir(home.c_str()) != 0) perror("chdir");
    }

    // Moves what both stacks have to send across until the pipes stay empty.
    void Pump(uint64_t now)
    {
        for (int round = 0; round < 64; round++) {
            for (TestController* c : {&a, &b}) {
                if (!c->running) continue;
                Use(*c);
                c->stack.Work(now);
            }
            if (ab.bytes.empty() && ba.bytes.empty() && round > 1) break;
        }
    }
    // The clocks move on by ms, then one turn of each controller: timers, the manager, the wire.
    void Step(uint64_t ms = 0)
    {
        SystemClock_Advance(ms);
        uint64_t now = SystemMonotonicMS(nullptr);
        for (TestController* c : {&a, &b}) {
            if (!c->running) continue;
            Use(*c);
            Scheduler_Work(g_Scheduler->task, now);
            VirtualManager_Work(now);
        }
        Pump(now);
    }
    // Steps of step ms until ms have passed.
    void Run(uint64_t ms, uint64_t step = 10)
    {
        for (uint64_t t = 0; t < ms; t += step) Step(step);
    }
};
