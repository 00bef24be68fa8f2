// Download throughput of the web client from nginx on loopback, over http and https, against
// curl fetching the same file from the same server in the same iteration; the controller's
// processor time per MB. The benchmark makes its own folder, test CA and nginx configuration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Linux/Platform.h"
#include "Libs/StateMachineWorker.h"

namespace {

using benchproc::FreePort;

constexpr size_t kFileSize = 32u * 1024u * 1024u;

bool Listening(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool Write(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

double CpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Setup {
    std::string dir, error;
    uint16_t http = 0, https = 0;
    pid_t nginx = -1;

    Setup()
    {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/tulo-bench-http-XXXXXX";
        char* made = mkdtemp(t.data());
        if (!made) {
            error = "no temporary folder";
            return;
        }
        dir = made;
        http = FreePort();
        https = FreePort();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string at = "cd " + dir + " && ";
        std::string file(kFileSize, 0);
        uint32_t x = 1;
        for (char& ch : file) {
            x = x * 1103515245u + 12345u;
            ch = char(x >> 16);
        }
        bool ok = Shell("mkdir -p " + dir + "/www " + dir + "/tmp " + dir + "/etc/ssl/certs") &&
                  Shell(at + "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -subj /CN=BenchCA -days 2") &&
                  Shell(at + "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost") &&
                  Write(dir + "/san.ext", "subjectAltName=DNS:localhost\n") &&
                  Shell(at + "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                             "-out server.crt -days 2 -extfile san.ext") &&
                  Shell("cp " + dir + "/ca.crt " + dir + "/etc/ssl/certs/ca-certificates.crt") &&
                  Write(dir + "/www/file.bin", file) &&
                  Write(dir + "/nginx.conf",
                        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n"
                        "error_log " + dir + "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                        " access_log off;\n sendfile on;\n client_body_temp_path " + dir + "/tmp/body;\n"
                        " proxy_temp_path " + dir + "/tmp/proxy;\n fastcgi_temp_path " + dir + "/tmp/fastcgi;\n"
                        " uwsgi_temp_path " + dir + "/tmp/uwsgi;\n scgi_temp_path " + dir + "/tmp/scgi;\n"
                        " server {\n  listen 127.0.0.1:" + std::to_string(http) + ";\n  listen 127.0.0.1:" +
                        std::to_string(https) + " ssl;\n  ssl_certificate " + dir + "/server.crt;\n"
                        "  ssl_certificate_key " + dir + "/server.key;\n  root " + dir + "/www;\n }\n}\n");
        if (!ok) {
            error = "could not prepare the certificates and nginx configuration";
            return;
        }
        nginx = fork();
        if (nginx == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // no server left behind by a benchmark that dies
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), "-e",
                  (dir + "/error.log").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !(Listening(http) && Listening(https)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!Listening(http) || !Listening(https)) error = "nginx did not start (is /usr/sbin/nginx installed?)";
        Platform_SetRoot(dir.c_str());
        StateMachineWorker_Initialize();
    }
    ~Setup()
    {
        StateMachineWorker_Dispose();
        Platform_SetRoot(nullptr);
        if (nginx > 0) {
            kill(nginx, SIGTERM);
            waitpid(nginx, nullptr, 0);
        }
        if (!dir.empty()) nftw(dir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
};

Setup& World()
{
    static Setup setup;
    return setup;
}

struct Finished {
    bool done = false;
    int result = 0;
};

void OnDone(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* x)
{
    if (event == SimpleHTTPClient_Event_Progress) return;
    auto* f = static_cast<Finished*>(user);
    f->done = true;
    f->result = x->result;
}

bool Curl(const std::string& url, const std::string& out, const std::string& ca)
{
    pid_t p = fork();
    if (p == 0) {
        execlp("curl", "curl", "-s", "-f", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_HTTPClient_Download(benchmark::State& state)
{
    Setup& w = World();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const bool tls = state.range(0) == 1;
    const std::string url = std::string(tls ? "https" : "http") + "://localhost:" +
                            std::to_string(tls ? w.https : w.http) + "/file.bin";
    double clientSeconds = 0, curlSeconds = 0, clientCpu = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        SimpleHTTPClient_Config c{};
        snprintf(c.url, sizeof c.url, "%s", url.c_str());
        snprintf(c.filePath, sizeof c.filePath, "/tmp/client.bin");  // a platform path, under the folder
        Finished f;
        c.callback = OnDone;
        c.user = &f;
        c.timeout = 60000;
        auto start = std::chrono::steady_clock::now();
        double cpu = CpuSeconds(RUSAGE_SELF);
        if (SimpleHTTPClient_DOWNLOAD(&c) != 0) {
            state.SkipWithError("the download did not start");
            break;
        }
        while (!f.done) StateMachineWorker_Work(nullptr);
        StateMachineWorker_Work(nullptr);  // frees the exchange
        clientCpu += CpuSeconds(RUSAGE_SELF) - cpu;
        auto mid = std::chrono::steady_clock::now();
        if (f.result != 200) {
            state.SkipWithError(("the download failed: " + std::to_string(f.result)).c_str());
            break;
        }
        if (!Curl(url, w.dir + "/tmp/curl.bin", w.dir + "/ca.crt")) {
            state.SkipWithError("curl failed");
            break;
        }
        auto end = std::chrono::steady_clock::now();
        clientSeconds += std::chrono::duration<double>(mid - start).count();
        curlSeconds += std::chrono::duration<double>(end - mid).count();
        runs++;
    }
    if (runs == 0) return;
    const double mb = double(kFileSize) * double(runs) / (1024.0 * 1024.0);
    state.SetBytesProcessed(int64_t(kFileSize) * runs);
    state.counters["client_MB/s"] = mb / clientSeconds;
    state.counters["curl_MB/s"] = mb / curlSeconds;
    state.counters["client/curl"] = curlSeconds / clientSeconds;
    state.counters["client_cpu_ms/MB"] = clientCpu * 1000.0 / mb;
}
BENCHMARK(BM_HTTPClient_Download)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
