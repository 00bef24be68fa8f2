#include "NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

bool WriteProc(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

std::string Enter()
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNET | (uid != 0 ? CLONE_NEWUSER : 0);
    if (unshare(flags) != 0) return std::string("unshare: ") + strerror(errno);
    if (uid != 0) {
        // Root inside the new user namespace, the same user outside: files stay the user's.
        if (!WriteProc("/proc/self/setgroups", "deny") || !WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "user namespace maps could not be written";
    }
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", "tulo0", "type", "veth", "peer", "name", "tulo1"},
        {"addr", "add", std::string(NetNamespace_ADDRESS) + "/24", "dev", "tulo0"},
        {"link", "set", "tulo0", "up"},
        {"link", "set", "tulo1", "up"},
        {"route", "add", "default", "dev", "tulo0"},
    };
    for (const auto& s : steps)
        if (!RunIp(s)) return "ip " + s[0] + " " + s[1] + " failed";
    return "";
}

}  // namespace

bool RunIp(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::string ip = "ip";
    argv.push_back(ip.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string EnterPrivateNetwork()
{
    static const std::string why = Enter();
    return why;
}
