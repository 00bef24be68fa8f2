#include "Libs/Linux/SysfsGpio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"

static const char* kTag = "SysfsGpio";

namespace {
bool s_readFailureLogged;
bool s_writeFailureLogged;

int WriteAttribute(const char* path, const char* text)
{
    int fd = open(Platform_Path(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    size_t n = strlen(text);
    ssize_t w = write(fd, text, n);
    int err = w < 0 ? -errno : ((size_t)w != n ? -5 : 0);
    close(fd);
    return err;
}
}  // namespace

int SysfsGpio_Present()
{
    struct stat st;
    return stat(Platform_Path("/sys/class/gpio"), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int SysfsGpio_Export(int gpio, int output, int activeLow)
{
    if (gpio < 0) return -22;
    char text[16];
    char path[96];
    snprintf(text, sizeof(text), "%d", gpio);
    int r = WriteAttribute("/sys/class/gpio/export", text);
    if (r == -ENOENT && !SysfsGpio_Present()) {
        static bool s_toldAbsent;
        if (!s_toldAbsent)
            NLOG_WRN(kTag, "No GPIO lines here (%s is absent): no status LEDs and no push button, so the button "
                           "cannot open the enrollment window", Platform_Path("/sys/class/gpio"));
        s_toldAbsent = true;
        return r;
    }
    if (r != 0 && r != -EBUSY) {
        NLOG_ERR(kTag, "gpio%d: export failed errno=%d", gpio, r);
        return r;
    }
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/direction", gpio);
    // The kernel creates the line's folder a moment after the export; this waits at most
    // 200 ms, once, when the controller starts.
    for (int attempt = 1;; attempt++) {
        r = WriteAttribute(path, output ? "out" : "in");
        if (r != -ENOENT || attempt == 20) break;
        struct timespec ten = {0, 10 * 1000 * 1000};
        nanosleep(&ten, nullptr);
    }
    if (r != 0) {
        NLOG_ERR(kTag, "gpio%d: direction write failed errno=%d", gpio, r);
        return r;
    }
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/active_low", gpio);
    r = WriteAttribute(path, activeLow ? "1" : "0");
    if (r != 0) {
        NLOG_ERR(kTag, "gpio%d: active_low write failed errno=%d", gpio, r);
        return r;
    }
    return 0;
}

int SysfsGpio_Open(int gpio)
{
    if (gpio < 0) return -22;
    char path[96];
    snprintf(path, sizeof(path), "/sys/class/gpio/gpio%d/value", gpio);
    int fd = open(Platform_Path(path), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = -errno;
        NLOG_ERR(kTag, "gpio%d: open value failed errno=%d", gpio, err);
        return err;
    }
    return fd;
}

int SysfsGpio_Read(int fd)
{
    if (fd < 0) return -9;
    char c = 0;
    ssize_t n = pread(fd, &c, 1, 0);
    int r = n < 0 ? -errno : (n != 1 ? -5 : (c != '0' ? 1 : 0));
    if (r < 0 && !s_readFailureLogged) {
        s_readFailureLogged = true;
        NLOG_ERR(kTag, "fd %d: value read failed errno=%d (further read failures silenced)", fd, r);
    }
    return r;
}

int SysfsGpio_Write(int fd, int level)
{
    if (fd < 0) return -9;
    const char c = level ? '1' : '0';
    ssize_t n = pwrite(fd, &c, 1, 0);
    int r = n < 0 ? -errno : (n != 1 ? -5 : 0);
    if (r < 0 && !s_writeFailureLogged) {
        s_writeFailureLogged = true;
        NLOG_ERR(kTag, "fd %d: value write failed errno=%d (further write failures silenced)", fd, r);
    }
    return r;
}

void SysfsGpio_Close(int fd)
{
    if (fd >= 0) close(fd);
}
