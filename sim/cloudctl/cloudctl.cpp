// cloudctl: asks a controller something through the router stand-in's control port, as the cloud
// would, and prints the answer line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* kHelp =
    "cloudctl: sends one command to the router stand-in's control port and prints the answer.\n"
    "\n"
    "  cloudctl [--host ADDR] [--port N] discover [TARGET]     the \"Core\" session's Discover\n"
    "  cloudctl [--host ADDR] [--port N] core METHOD [JSON] [TARGET]\n"
    "                                                          any \"Core\" method (Read, Write, ...)\n"
    "  cloudctl [--host ADDR] [--port N] list                  controllers the router knows\n"
    "  cloudctl [--host ADDR] [--port N] raw LINE              a control line as it stands\n"
    "\n"
    "TARGET is a controller's device uuid, or * (default) for the one that connected last. The\n"
    "control port defaults to 8081 (the router's port + 1). Exit status 0 when the answer is not\n"
    "an ERROR line.\n";

}  // namespace

int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    int port = 8081;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--host" && i + 1 < argc) host = argv[++i];
        else if (a == "--port" && i + 1 < argc) port = atoi(argv[++i]);
        else break;
    }
    if (i >= argc) {
        fputs(kHelp, stderr);
        return 2;
    }
    std::string cmd = argv[i];
    std::string line;
    if (cmd == "discover") {
        line = std::string("request ") + (i + 1 < argc ? argv[i + 1] : "*") + " STRING(Core) - Discover {}";
    } else if (cmd == "core" && i + 1 < argc) {
        line = std::string("request ") + (i + 3 < argc ? argv[i + 3] : "*") + " STRING(Core) - " + argv[i + 1] + " " +
               (i + 2 < argc ? argv[i + 2] : "{}");
    } else if (cmd == "list") {
        line = "list";
    } else if (cmd == "raw" && i + 1 < argc) {
        line = argv[i + 1];
    } else {
        fputs(kHelp, stderr);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        fprintf(stderr, "cloudctl: cannot reach the router's control port %s:%d: %s\n", host.c_str(), port,
                strerror(errno));
        return 1;
    }
    line += "\n";
    if (send(fd, line.data(), line.size(), 0) != ssize_t(line.size())) return 1;
    std::string answer;
    char buf[4096];
    while (answer.find('\n') == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    close(fd);
    answer = answer.substr(0, answer.find('\n'));
    puts(answer.c_str());
    return answer.empty() || answer.rfind("ERROR", 0) == 0 ? 1 : 0;
}
