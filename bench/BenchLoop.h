// The controller's main loop in the benchmark's process: the task worker with the unit's
// throttle, the point model with devices of logged or idle points, a UDP echo served by a task
// of the loop, and the anchors it is measured against (an echo thread, a poll(20 ms) sleeper).
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <jansson.h>

#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"

namespace benchloop {
using Clock = std::chrono::steady_clock;

constexpr int kPointsPerDevice = 100;

// Points of every device the model creates: half outputs, half inputs, DOUBLE, each logged
// every logInterval ms when that is not 0.
struct Shape {
    int points = kPointsPerDevice;
    uint64_t logInterval = 0;
};
inline Shape s_shape;

inline int CreatePoints(VirtualModel*, void*, json_t*, VirtualDevice* device)
{
    for (int i = 0; i < s_shape.points; i++) {
        char name[16];
        snprintf(name, sizeof name, "P%d", i);
        json_t* d = json_pack("{s:s, s:i, s:i, s:s}", "name", name, "direction", i % 2,
                              "type", 11, "value", "DOUBLE(1.0)");
        if (s_shape.logInterval) json_object_set_new(d, "logInterval", json_integer((json_int_t)s_shape.logInterval));
        VirtualDevice_CreatePoint(device, d, nullptr);
    }
    return 0;
}

// The point model with n points (in devices of 100) on the real clocks, the loop throttled as
// the controller throttles it.
inline void Start(int n, uint64_t logInterval)
{
    SystemClock_UseReal();
    g_SystemTimeMS_IsSet = 1;
    StateMachineWorker_Initialize();
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    Scheduler_Initialize();
    TimeSeriesRegistry_Initialize();
    VirtualManager_Initialize();
    VirtualModel* model = VirtualManager_RegisterModel(nullptr, VirtualModelType_device, "BENCH", "Bench device");
    model->create = CreatePoints;
    for (int made = 0, k = 0; made < n; made += kPointsPerDevice, k++) {
        s_shape.points = std::min(kPointsPerDevice, n - made);
        s_shape.logInterval = logInterval;
        uuid id;
        uuid_GenerateHash(&id, ("bench-loop-device-" + std::to_string(k)).c_str());
        json_t* doc = json_pack("{s:s, s:s, s:s, s:{}}", "id", id.text, "name", "Bench", "model", "BENCH", "data");
        VirtualManager_CreateDevice("BENCH", doc, nullptr);
        json_decref(doc);
    }
}

// An application of n point blocks on one device (as a bundle's application publishes its
// points): decimal inputs, each feeding a decimal output, every block a point of the device.
struct App {
    Logics logics {};
    Logic* logic = nullptr;
};
inline App s_app;

inline json_t* PointBlocks(int n)
{
    json_t* blocks = json_array();
    for (int i = 1; i <= n; i++) {
        const bool output = i % 2 == 0;
        char id[40], name[16];
        snprintf(id, sizeof id, "7b2c3d4e-0000-4000-8000-%012d", i);
        snprintf(name, sizeof name, "%s%d", output ? "O" : "I", i);
        json_t* input = json_array();
        if (output)
            json_array_append_new(input, json_pack("{s:s, s:s, s:s, s:i}", "type", LogicValueType_DEC, "name", "Input",
                                                   "output", "Output", "block", i - 1));
        json_array_append_new(blocks, json_pack("{s:i, s:i, s:s, s:o, s:{s:s, s:i}}", "id", i, "type",
                                                output ? LogicBlockType_DecimalOutput : LogicBlockType_DecimalInput,
                                                "uuid", id, "input", input, "constant", "Name", name, "Scope", 3));
    }
    return json_pack("{s:i, s:s, s:s, s:o}", "version", 3, "id", "7b2c3d4e-0000-4000-8000-000000000000", "name", "Idle",
                     "block", blocks);
}

// The point model and an application of n point blocks on the loop; Stop ends both.
inline bool StartApplication(int n)
{
    Start(0, 0);
    s_shape.points = 0;
    json_t* doc = json_pack("{s:s, s:s, s:s, s:{}}", "id", "7b2c3d4e-0000-4000-8000-000000000000", "name", "Idle",
                            "model", "BENCH", "data");
    VirtualDevice* device = nullptr;
    VirtualManager_CreateDevice("BENCH", doc, &device);
    json_decref(doc);
    wString_Initialize(&s_app.logics.storageFolder, 64);
    wString_Set(&s_app.logics.storageFolder, "storage");
    LinkedList_Initialize(&s_app.logics.applications);
    json_t* app = PointBlocks(n);
    int r = device ? Logic_Initialize(&s_app.logics, device, app, nullptr, nullptr, &s_app.logic) : -1;
    json_decref(app);
    return r == 0 && device->points.count == n;
}

inline void Stop()
{
    if (s_app.logic) {
        Logic_Dispose(s_app.logic);
        s_app.logic = nullptr;
        wString_Dispose(&s_app.logics.storageFolder);
    }
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    Scheduler_Dispose();
    StateMachineWorker_Dispose();
    g_SystemTimeMS_IsSet = 0;
}

// Passes of the loop for the given time; until() may end them earlier.
template <class Until>
inline void Run(double seconds, Until until)
{
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end && !until()) StateMachineWorker_Work(nullptr);
}

inline double ThreadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

inline int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;
}

// A UDP socket on a free loopback port (*port), non-blocking when asked; -1 on failure.
inline int EchoSocket(uint16_t* port, bool nonBlocking)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Answers every datagram waiting on the socket (the user) with itself.
inline void EchoTask(StateMachineTask* task, uint64_t)
{
    int fd = (int)(intptr_t)task->user;
    char b[64];
    sockaddr_in from {};
    socklen_t len = sizeof from;
    for (ssize_t n; (n = recvfrom(fd, b, sizeof b, 0, (sockaddr*)&from, &len)) > 0; len = sizeof from)
        sendto(fd, b, (size_t)n, 0, (sockaddr*)&from, len);
}

// Round trips of one request every 50 ms to 127.0.0.1:port for the given time, in ms (a lost
// answer counts as 2000 ms).
inline std::vector<double> Requests(uint16_t port, double seconds, std::atomic<bool>* done)
{
    std::vector<double> rtt;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point next = Clock::now();
    while (Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(50);
        Clock::time_point a = Clock::now();
        char b[8] = "ping";
        sendto(fd, b, 4, 0, (sockaddr*)&to, sizeof to);
        bool answered = recv(fd, b, sizeof b, 0) > 0;
        rtt.push_back(answered ? std::chrono::duration<double, std::milli>(Clock::now() - a).count() : 2000.0);
    }
    close(fd);
    if (done) *done = true;
    return rtt;
}

// The echo anchor: a thread blocking in recvfrom on its own socket.
inline std::vector<double> AnchorRequests(double seconds)
{
    uint16_t port = 0;
    int fd = EchoSocket(&port, false);
    std::atomic<bool> stop {false};
    std::thread server([&] {
        char b[64];
        sockaddr_in from {};
        socklen_t len = sizeof from;
        timeval tv {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!stop) {
            len = sizeof from;
            ssize_t n = recvfrom(fd, b, sizeof b, 0, (sockaddr*)&from, &len);
            if (n > 0) sendto(fd, b, (size_t)n, 0, (sockaddr*)&from, len);
        }
    });
    std::vector<double> rtt = Requests(port, seconds, nullptr);
    stop = true;
    server.join();
    close(fd);
    return rtt;
}

// The worst and the 99th percentile of round trips.
inline double Worst(std::vector<double> v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
inline double P99(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(size_t)((double)(v.size() - 1) * 0.99)];
}

// CPU of a thread that sleeps in poll(20 ms) for the given time, as a share of one core.
inline double PollSleeperShare(double seconds)
{
    double cpu = 0;
    std::thread t([&] {
        const double c0 = ThreadCpuSeconds();
        const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) poll(nullptr, 0, 20);
        cpu = ThreadCpuSeconds() - c0;
    });
    t.join();
    return cpu / seconds;
}
}  // namespace benchloop
