#include "support/SmallCard.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

bool MakeCard(SmallCard kind, uint32_t bytes)
{
    if (mkdir("card", 0755) != 0 && errno != EEXIST) return false;
    if (kind == SmallCard::Tmpfs) {
        char options[32];
        snprintf(options, sizeof(options), "size=%u", (unsigned)bytes);
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", "card", "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    // Past the limit write(2) fails with EFBIG instead of the process being killed.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {bytes, bytes};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace

int SmallCard_Run(SmallCard kind, uint32_t bytes, const std::function<int()>& body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!MakeCard(kind, bytes) || chdir("card") != 0) _exit(SmallCard_SKIP);
        int result = body();
        fflush(nullptr);
        _exit(result & 0xFF);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SmallCard_ExpectBoth(uint32_t limitBytes, uint32_t tmpfsBytes, const std::function<int()>& body)
{
    EXPECT_EQ(0, SmallCard_Run(SmallCard::SizeLimit, limitBytes, body)) << "under a file-size limit";
    int onTmpfs = SmallCard_Run(SmallCard::Tmpfs, tmpfsBytes, body);
    if (onTmpfs == SmallCard_SKIP) return true;
    EXPECT_EQ(0, onTmpfs) << "on a tmpfs";
    return false;
}
