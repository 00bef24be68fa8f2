// Requests per second that the controller answers on its "Core" session through the router
// stand-in on loopback, and the controller's processor time per request. The benchmark starts
// build-bench/sim/router and build-bench/TuloController itself, in a temporary folder.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One answer line from a control connection ("" on time-out).
std::string ReadLine(int fd, std::string* pending)
{
    char buf[4096];
    while (pending->find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return "";
        pending->append(buf, size_t(n));
    }
    size_t nl = pending->find('\n');
    std::string line = pending->substr(0, nl);
    pending->erase(0, nl + 1);
    return line;
}

// root: the child's working directory and platform root, when given.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& root = "")
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (!root.empty()) {
        setenv("TULO_ROOT", root.c_str(), 1);
        setenv("TULO_IFACE", "lo", 1);
        if (chdir(root.c_str()) != 0) _exit(126);
    }
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream rest(stat.substr(p + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// The router and one controller, started once for every benchmark of this file.
struct Setup {
    std::string dir, error;
    pid_t router = -1, controller = -1;
    uint16_t control = 0;
    Setup()
    {
        char exe[4096] = {};
        if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) {
            error = "no /proc/self/exe";
            return;
        }
        std::string build = std::string(exe).substr(0, std::string(exe).rfind('/'));
        std::string routerPath = build + "/sim/router", controllerPath = build + "/TuloController";
        if (access(routerPath.c_str(), X_OK) != 0 || access(controllerPath.c_str(), X_OK) != 0) {
            error = "build the router stand-in and the controller first";
            return;
        }
        char tmpl[] = "/tmp/tulo-bench-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        uint16_t port = FreePort();
        control = FreePort();
        router = Spawn({routerPath, "--quiet", "--port", std::to_string(port), "--control", std::to_string(control)},
                       dir + "/router.log");
        controller = Spawn({controllerPath, "rp-router=127.0.0.1", "rp-router-port=" + std::to_string(port),
                            "dns-server=127.0.0.1", "dns-port=" + std::to_string(FreePort())},
                           dir + "/controller.log", dir);
        for (int i = 0; i < 200; i++) {
            int fd = Connect(control);
            if (fd >= 0) {
                std::string pending;
                send(fd, "list\n", 5, 0);
                std::string line = ReadLine(fd, &pending);
                close(fd);
                if (line.find("\"id\"") != std::string::npos) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error = "the controller did not come online";
    }
    ~Setup()
    {
        for (pid_t p : {controller, router}) {
            if (p <= 0) continue;
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        if (!dir.empty()) nftw(dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
};

Setup& World()
{
    static Setup setup;
    return setup;
}

// inFlight control connections each keep one "Discover" outstanding.
void BM_Cloud_CoreDiscover(benchmark::State& state)
{
    Setup& w = World();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const int inFlight = int(state.range(0));
    std::vector<int> fds;
    std::vector<std::string> pending(static_cast<size_t>(inFlight));
    for (int i = 0; i < inFlight; i++) fds.push_back(Connect(w.control));
    const std::string request = "request * STRING(Core) - Discover {}\n";
    double cpuStart = CpuSeconds(w.controller);
    int64_t answered = 0;
    for (auto _ : state) {
        for (int fd : fds) send(fd, request.data(), request.size(), 0);
        for (size_t i = 0; i < fds.size(); i++) {
            std::string line = ReadLine(fds[i], &pending[i]);
            if (line.rfind("{\"code\":0", 0) != 0) {
                state.SkipWithError(("unexpected answer: " + line).c_str());
                break;
            }
            answered++;
        }
    }
    double cpu = CpuSeconds(w.controller) - cpuStart;
    for (int fd : fds) close(fd);
    state.SetItemsProcessed(answered);
    state.counters["requests/s"] = benchmark::Counter(double(answered), benchmark::Counter::kIsRate);
    state.counters["controller_cpu_us/request"] = answered ? cpu * 1e6 / double(answered) : 0;
}
BENCHMARK(BM_Cloud_CoreDiscover)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
