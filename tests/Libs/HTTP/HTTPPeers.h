// tests/Libs/HTTP/HTTPPeers.h
// Real peers for the web client's tests: nginx on loopback (plain and TLS with a test CA made by
// openssl, Basic auth, chunked answers, PUT), and a scripted server for what nginx will not do.
// The scripted server runs in the test's own thread: the test polls it between passes of the
// task loop, so nothing depends on which of two threads runs first.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Libs/StateMachineWorker.h"
#include "support/Network.h"

namespace httppeers {

inline bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline constexpr const char* kNginx = "/usr/sbin/nginx";
inline bool HaveNginx() { return access(kNginx, X_OK) == 0; }

// What the scripted server does with one connection once it has read the whole request.
struct Reply {
    std::string bytes;   // sent as they stand
    bool close = true;   // close after sending; false keeps the connection open and silent
};
using Script = std::function<Reply(const std::string& request, int connection)>;

class ScriptedServer {
public:
    explicit ScriptedServer(Script script) : script_(std::move(script))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~ScriptedServer()
    {
        for (Conn& c : conns_)
            if (c.fd >= 0) close(c.fd);
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return accepted_; }
    const std::vector<std::string>& requests() const { return requests_; }

    // Accepts, reads, answers: whatever can move without waiting.
    void Poll()
    {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            conns_.push_back({c, accepted_++, "", "", false});
        }
        for (Conn& c : conns_) {
            if (c.fd < 0) continue;
            char buf[65536];
            ssize_t n;
            while ((n = read(c.fd, buf, sizeof buf)) > 0) c.in.append(buf, size_t(n));
            if (!c.answered && Complete(c.in)) {
                requests_.push_back(c.in);
                Reply r = script_(c.in, c.index);
                c.out = r.bytes;
                c.closeAfter = r.close;
                c.answered = true;
            }
            while (!c.out.empty()) {
                // A client that hangs up mid-answer (a capped download) is no signal to the test.
                ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w <= 0) break;
                c.out.erase(0, size_t(w));
            }
            if (c.answered && c.out.empty() && c.closeAfter) {
                close(c.fd);
                c.fd = -1;
            }
        }
    }

private:
    struct Conn {
        int fd;
        int index;
        std::string in, out;
        bool answered;
        bool closeAfter = true;
    };
    // The head and as many body bytes as its Content-Length names.
    static bool Complete(const std::string& in)
    {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        size_t at = in.find("Content-Length: ");
        size_t length = at != std::string::npos && at < end ? size_t(atol(in.c_str() + at + 16)) : 0;
        return in.size() >= end + 4 + length;
    }
    Script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    int accepted_ = 0;
    std::vector<Conn> conns_;
    std::vector<std::string> requests_;
};

// Runs passes of the task loop (and polls the server) until done, or until ms of real time
// passed: the limit only keeps a broken test from hanging, it decides nothing.
inline bool Pump(const std::function<bool()>& done, ScriptedServer* server = nullptr, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        StateMachineWorker_Work(nullptr);
        if (server) server->Poll();
        usleep(50);
    }
    return true;
}

// A site for nginx in dir: a test CA, a server certificate for "localhost" signed by it, a
// second unrelated CA, a user file for Basic auth ("tulo" / "s3cret"), and the configuration
// for a plain and a TLS port. Files to serve go to dir/www.
struct NginxSite {
    std::string dir;
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;

    // Prepare on two free loopback ports.
    bool Prepare(const std::string& folder)
    {
        uint16_t plain = FreeLoopbackPort(SOCK_STREAM), tls = FreeLoopbackPort(SOCK_STREAM);
        while (tls == plain) tls = FreeLoopbackPort(SOCK_STREAM);
        return Prepare(folder, plain, tls);
    }
    // Starts nginx on the prepared site and waits until both ports answer.
    bool Launch(ChildProcess& nginx) const
    {
        return nginx.Start(Argv(), dir + "/stdout.log") && WaitForTcpPort(httpPort, 10000) &&
               WaitForTcpPort(httpsPort, 10000);
    }
    bool Prepare(const std::string& folder, uint16_t plain, uint16_t tls)
    {
        dir = folder;
        httpPort = plain;
        httpsPort = tls;
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string at = "cd " + dir + " && ";
        bool ok = Shell("mkdir -p " + dir + "/www/private " + dir + "/www/chunked " + dir + "/www/put " + dir + "/tmp") &&
                  Shell(at + "openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -subj /CN=TuloTestCA -days 2") &&
                  Shell(at + "openssl req -x509 " + ec + " -keyout other.key -out other.crt -subj /CN=OtherCA -days 2") &&
                  Shell(at + "openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost") &&
                  Write(dir + "/san.ext", "subjectAltName=DNS:localhost\n") &&
                  Shell(at + "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                             "-out server.crt -days 2 -extfile san.ext") &&
                  Write(dir + "/htpasswd", "tulo:{PLAIN}s3cret\n");
        if (!ok) return false;
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
            "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n default_type "
            "application/octet-stream;\n client_body_temp_path " + dir + "/tmp/body;\n proxy_temp_path " + dir +
            "/tmp/proxy;\n fastcgi_temp_path " + dir + "/tmp/fastcgi;\n uwsgi_temp_path " + dir +
            "/tmp/uwsgi;\n scgi_temp_path " + dir + "/tmp/scgi;\n server {\n  listen 127.0.0.1:" +
            std::to_string(plain) + ";\n  listen 127.0.0.1:" + std::to_string(tls) + " ssl;\n  server_name localhost;\n"
            "  ssl_certificate " + dir + "/server.crt;\n  ssl_certificate_key " + dir + "/server.key;\n  root " + dir +
            "/www;\n  location /private/ { auth_basic \"tulo\"; auth_basic_user_file " + dir + "/htpasswd; }\n"
            "  location /chunked/ { ssi on; ssi_types *; }\n"
            "  location /put/ { dav_methods PUT; client_max_body_size 64m; }\n"
            "  location = /moved { return 302 /index.html; }\n }\n}\n";
        return Write(dir + "/nginx.conf", conf);
    }
    static bool Write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return false;
        bool ok = fputs(text.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    }
    // Under timeout, which passes the test's stop signal on: a test that dies before it stops
    // the server leaves no nginx behind for longer than that.
    std::vector<std::string> Argv() const
    {
        return {"timeout", "300", kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"};
    }
};

}  // namespace httppeers
