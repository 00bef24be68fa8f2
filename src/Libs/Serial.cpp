#include "Libs/Serial.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/Linux/Platform.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

enum { kPathCapacity = 16, kFlushChunk = 8 };

struct LineSpeed {
    int baud;
    speed_t speed;
};

// Every rate of the platform's termios; a rate outside this table is refused rather than run
// at some other speed.
static constexpr LineSpeed kSpeeds[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
    {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

static bool SpeedOf(int baud, speed_t* out)
{
    for (const LineSpeed& s : kSpeeds) {
        if (s.baud == baud) {
            *out = s.speed;
            return true;
        }
    }
    return false;
}

int Serial_Initialize(Serial* s, const char* path, int baud, char parity, uint8_t dataBits, uint8_t stopBits)
{
    s->fd = -1;
    s->open = 0;
    if (wString_Initialize(&s->path, kPathCapacity) != 0) return -1;
    if (path && wString_Put(&s->path, path) != 0) {
        wString_Dispose(&s->path);
        return -1;
    }
    s->baud = baud;
    s->parity = parity;
    s->dataBits = dataBits;
    s->stopBits = stopBits;
    s->fd = -1;
    s->open = 0;
    return 0;
}

int Serial_InitializePtr(const char* path, int baud, char parity, uint8_t dataBits, uint8_t stopBits, Serial** out)
{
    auto* s = (Serial*)WAllocator_Calloc((int32_t)sizeof(Serial));
    if (!s) return -1;
    if (Serial_Initialize(s, path, baud, parity, dataBits, stopBits) != 0) {
        WAllocator_Free(s);
        return -1;
    }
    *out = s;
    return 0;
}

// Absolute device paths lie under the platform root; relative ones are taken as they stand.
static const char* DevicePath(const Serial* s)
{
    const char* path = s->path.text ? s->path.text : "";
    return path[0] == '/' ? Platform_Path(path) : path;
}

// Ports found absent and already said so (a record is made anew at every retry of its opener).
static char s_absent[4][64];

// 1 when the path was said to be absent before, else 0 (and it is remembered now).
static int TellAbsentOnce(const char* path)
{
    for (auto& told : s_absent)
        if (told[0] && strncmp(told, path, sizeof(told) - 1) == 0) return 1;
    for (auto& told : s_absent) {
        if (!told[0]) {
            snprintf(told, sizeof(told), "%s", path);
            return 0;
        }
    }
    return 0;
}

static void ForgetAbsent(const char* path)
{
    for (auto& told : s_absent)
        if (strncmp(told, path, sizeof(told) - 1) == 0) told[0] = 0;
}

int Serial_Open(Serial* s)
{
    if (s->open) Serial_Close(s);
    const char* path = s->path.text ? s->path.text : "";
    int fd = open(DevicePath(s), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            // No such device, as on a development machine without the board: said once a port,
            // not at every retry of its opener.
            if (!TellAbsentOnce(path))
                NLOG_WRN("Serial", "Opening of the serialport \"%s\" failed: no such device (%s); its peer is absent "
                                   "and the port is tried again", path, DevicePath(s));
            return -1;
        }
        NLOG_ERR("Serial", "Opening of the serialport \"%s\" failed!", path);
        return -1;
    }
    ForgetAbsent(path);
    fcntl(fd, F_SETFL, O_NONBLOCK);

    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -2;
    }
    speed_t speed;
    if (!SpeedOf(s->baud, &speed)) {
        NLOG_ERR("Serial", "Serial port \"%s\": %i baud is not a speed of this platform", path, s->baud);
        close(fd);
        return -3;
    }
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        NLOG_ERR("Serial", "Serial port \"%s\": setting %i baud failed", path, s->baud);
        close(fd);
        return -3;
    }

    if (!Serial_LineSupported(s->parity, s->dataBits, s->stopBits)) {
        NLOG_ERR("Serial", "Serial port \"%s\": line settings parity '%c', %u data bits, %u stop bits are not supported",
                 path, s->parity, (unsigned)s->dataBits, (unsigned)s->stopBits);
        close(fd);
        return -4;
    }
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= kSizes[s->dataBits - 5] | CREAD | CLOCAL;
    if (s->parity == 'y') tio.c_cflag |= PARENB;  // even parity
    if (s->stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    if (s->parity == 'y') tio.c_iflag |= INPCK;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 1;
    // tcsetattr succeeds when any part was taken: a device that keeps its own framing (a pty
    // stays 8N) is found by reading the settings back.
    constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;
    struct termios got;
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0 || tcgetattr(fd, &got) != 0 ||
        (got.c_cflag & kFraming) != (tio.c_cflag & kFraming)) {
        NLOG_ERR("Serial", "Serial port \"%s\": the device does not take parity '%c', %u data bits, %u stop bits",
                 path, s->parity, (unsigned)s->dataBits, (unsigned)s->stopBits);
        close(fd);
        return -4;
    }

    s->fd = fd;
    s->open = 1;
    Serial_FlushRX(s);
    return 0;
}

bool Serial_LineSupported(char parity, uint8_t dataBits, uint8_t stopBits)
{
    return (parity == 'n' || parity == 'y') && dataBits >= 5 && dataBits <= 8 && (stopBits == 1 || stopBits == 2);
}

int Serial_Read(Serial* s, void* buffer, int size)
{
    if (!s->open || s->fd < 0) return -1;
    if (size <= 0) return 0;
    ssize_t r = read(s->fd, buffer, (size_t)size);
    if (r >= 0) return (int)r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

int Serial_Write(Serial* s, const void* bytes, int n)
{
    if (!s->open) return -1;
    if (s->fd < 0) return 0;
    if (n <= 0) return 0;

    // A peer that went away must not kill the process with SIGPIPE: block it around the write
    // and swallow the one the write raised, unless one was already pending for someone else.
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet) != 0) return -1;
    if (sigpending(&pending) != 0) {
        pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
        return -1;
    }
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t r = write(s->fd, bytes, (size_t)n);
    int writeErrno = errno;
    if (r < 0 && writeErrno == EPIPE && !wasPending) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = writeErrno;
    return (int)r;
}

int Serial_WriteByte(Serial* s, uint8_t byte) { return Serial_Write(s, &byte, 1); }

int Serial_FlushRX(Serial* s)
{
    if (!s->open || s->fd < 0) return -1;
    tcflush(s->fd, TCIOFLUSH);
    uint8_t drop[kFlushChunk];
    for (int total = 0; total < Serial_FLUSH_MAX; total += kFlushChunk) {
        if (read(s->fd, drop, sizeof(drop)) <= 0) break;
    }
    return 0;
}

int Serial_FlushTX(Serial* s)
{
    if (!s->open || s->fd < 0) return -1;
    tcflush(s->fd, TCIOFLUSH);
    return 0;
}

int Serial_GetBaudRate(Serial* s) { return s->baud; }

int Serial_Close(Serial* s)
{
    // Only a descriptor this port opened is closed: a record that was zeroed and never opened
    // holds fd 0, the process's standard input.
    if (s->open && s->fd >= 0) close(s->fd);
    s->fd = -1;
    s->open = 0;
    return 1;
}

void Serial_Dispose(Serial* s)
{
    Serial_Close(s);
    wString_Dispose(&s->path);
}

void Serial_DisposePtr(Serial** s)
{
    if (!s || !*s) return;
    Serial_Dispose(*s);
    WAllocator_Free(*s);
    *s = nullptr;
}
