#include "Libs/Serial.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/Processes.h"
#include "support/StandardInput.h"
#include "support/TestSupport.h"

namespace {

int OpenFdCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

bool Readable(int fd, int timeoutMs = 2000)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// A pty pair stands in for the serial line: the controller opens "/dev/ttyUSB9" under the
// platform root, which links to the pty's terminal side; the test talks on the master side.
class SerialPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(0, grantpt(master_));
        ASSERT_EQ(0, unlockpt(master_));
        const char* name = ptsname(master_);
        ASSERT_NE(nullptr, name);
        ASSERT_EQ(0, mkdir(root_.file("dev").c_str(), 0755));
        ASSERT_EQ(0, symlink(name, root_.file("dev/ttyUSB9").c_str()));
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override
    {
        if (master_ >= 0) close(master_);
    }
    TempRoot root_;
    int master_ = -1;
};

TEST_F(SerialPty, OpensRawAtTheRequestedSpeed)
{
    struct Case { int baud; int result; speed_t speed; };
    const Case cases[] = {
        {115200, 0, B115200}, {57600, 0, B57600}, {38400, 0, B38400}, {4800, 0, B4800},
        {921600, 0, B921600}, {1200, 0, B1200},
        {12345, -3, 0}, {0, -3, 0}, {-9600, -3, 0},   // refused, never run at another rate
    };
    const int fdsBefore = OpenFdCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        if (Emulator() && c.baud > 460800) continue;  // qemu-user translates no faster terminal speed
        Serial s;
        ASSERT_EQ(0, Serial_Initialize(&s, "/dev/ttyUSB9", c.baud, 'n', 8, 1));
        ASSERT_EQ(c.result, Serial_Open(&s));
        EXPECT_EQ(c.baud, Serial_GetBaudRate(&s));
        if (c.result == 0) {
            EXPECT_EQ(1, s.open);
            struct termios tio;
            ASSERT_EQ(0, tcgetattr(s.fd, &tio));
            EXPECT_EQ(c.speed, cfgetospeed(&tio));
            EXPECT_EQ(c.speed, cfgetispeed(&tio));
            EXPECT_EQ((tcflag_t)CS8, tio.c_cflag & CSIZE);
            EXPECT_EQ(0u, tio.c_cflag & (PARENB | CSTOPB | CRTSCTS));
            EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ISIG));
            EXPECT_EQ(0u, tio.c_iflag & (ICRNL | IXON | ISTRIP));
            EXPECT_EQ(0u, tio.c_oflag & OPOST);
            EXPECT_NE(0, fcntl(s.fd, F_GETFL) & O_NONBLOCK);
            EXPECT_NE(0, fcntl(s.fd, F_GETFD) & FD_CLOEXEC);  // not inherited by the restart
        } else {
            EXPECT_EQ(-1, s.fd);
            EXPECT_EQ(0, s.open);
        }
        Serial_Dispose(&s);
    }
    EXPECT_EQ(fdsBefore, OpenFdCount());
}

TEST_F(SerialPty, ReadsAndWritesBothWaysUntranslated)
{
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, "/dev/ttyUSB9", 115200, 'n', 8, 1));
    ASSERT_EQ(0, Serial_Open(&s));
    char buf[64];
    EXPECT_EQ(0, Serial_Read(&s, buf, sizeof(buf)));  // nothing waiting

    const char toController[] = "ab\r\n\x11\x13\xff\x00z";  // CR, LF, XON, XOFF, 0xFF, NUL pass as they are
    ASSERT_EQ((ssize_t)sizeof(toController), write(master_, toController, sizeof(toController)));
    std::string got;
    while (got.size() < sizeof(toController) && Readable(s.fd)) {
        int n = Serial_Read(&s, buf, sizeof(buf));
        ASSERT_GE(n, 0);
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(std::string(toController, sizeof(toController)), got);

    const char toLine[] = "cmd\n\r\x00\x7f";
    EXPECT_EQ((int)sizeof(toLine), Serial_Write(&s, toLine, sizeof(toLine)));
    EXPECT_EQ(1, Serial_WriteByte(&s, 0x42));
    std::string line;
    while (line.size() < sizeof(toLine) + 1 && Readable(master_)) {
        ssize_t n = read(master_, buf, sizeof(buf));
        if (n <= 0) break;
        line.append(buf, (size_t)n);
    }
    EXPECT_EQ(std::string(toLine, sizeof(toLine)) + "B", line);

    EXPECT_EQ(0, Serial_FlushTX(&s));
    EXPECT_EQ(1, Serial_Close(&s));
    EXPECT_EQ(-1, Serial_Read(&s, buf, sizeof(buf)));
    EXPECT_EQ(-1, Serial_Write(&s, "x", 1));
    EXPECT_EQ(-1, Serial_FlushRX(&s));
    EXPECT_EQ(-1, Serial_FlushTX(&s));
    Serial_Dispose(&s);
}

TEST(Serial, FlushEndsOnALineThatKeepsSending)
{
    // /dev/zero never runs dry: a read always returns bytes, as a line that keeps sending does.
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, "zero", 9600, 'n', 8, 1));
    s.fd = open("/dev/zero", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(s.fd, 0);
    s.open = 1;
    EXPECT_EQ(0, Serial_FlushRX(&s));
    Serial_Dispose(&s);
}

// The carrier blocks pass a document's line settings: each is applied, or the open is refused.
// A pty keeps 8 data bits without parity whatever it is told, so it stands in for a device
// that does not take the settings asked for: that is refused too, never run as 8N1.
TEST_F(SerialPty, AppliesLineSettingsOrRefusesThem)
{
    struct Case { char parity; uint8_t dataBits; uint8_t stopBits; int result; tcflag_t size; };
    const Case cases[] = {
        {'n', 8, 1, 0, CS8}, {'n', 8, 2, 0, CS8}, {'y', 7, 2, -4, 0}, {'n', 5, 1, -4, 0}, {'y', 8, 1, -4, 0},
        {'n', 9, 1, -4, 0}, {'n', 4, 1, -4, 0}, {'n', 8, 0, -4, 0}, {'n', 8, 3, -4, 0}, {'o', 8, 1, -4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.parity) + std::to_string(c.dataBits) + std::to_string(c.stopBits));
        Serial s;
        ASSERT_EQ(0, Serial_Initialize(&s, "/dev/ttyUSB9", 9600, c.parity, c.dataBits, c.stopBits));
        ASSERT_EQ(c.result, Serial_Open(&s));
        if (c.result == 0) {
            struct termios tio;
            ASSERT_EQ(0, tcgetattr(s.fd, &tio));
            EXPECT_EQ(c.size, tio.c_cflag & CSIZE);
            EXPECT_EQ(c.parity == 'y', (tio.c_cflag & PARENB) != 0);
            EXPECT_EQ(0u, tio.c_cflag & PARODD);
            EXPECT_EQ(c.stopBits == 2, (tio.c_cflag & CSTOPB) != 0);
        } else {
            EXPECT_EQ(-1, s.fd);
        }
        Serial_Dispose(&s);
    }
}

TEST(Serial, OpenFailuresLeaveThePortClosed)
{
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("plain.txt"), "not a terminal"));
    const int fdsBefore = OpenFdCount();
    struct Case { const char* path; int result; };
    const Case cases[] = {{"plain.txt", -2}, {"/dev/ttyUSB_missing", -1}, {nullptr, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        Serial s;
        ASSERT_EQ(0, Serial_Initialize(&s, c.path, 115200, 'n', 8, 1));
        EXPECT_EQ(c.result, Serial_Open(&s));
        EXPECT_EQ(-1, s.fd);
        EXPECT_EQ(0, s.open);
        char b;
        EXPECT_EQ(-1, Serial_Read(&s, &b, 1));
        Serial_Dispose(&s);
    }
    EXPECT_EQ(fdsBefore, OpenFdCount());

    Serial* p = nullptr;
    ASSERT_EQ(0, Serial_InitializePtr("/dev/ttyUSB4", 115200, 'n', 8, 1, &p));
    EXPECT_STREQ("/dev/ttyUSB4", p->path.text);
    Serial_DisposePtr(&p);
    EXPECT_EQ(nullptr, p);
    Serial_DisposePtr(nullptr);
}

// A zeroed record holds descriptor 0: closing or disposing a port that never opened, or one
// already disposed, leaves the process's standard input alone.
TEST(Serial, DisposeClosesOnlyWhatItOpened)
{
    StandardInputGuard input;
    ASSERT_TRUE(input.Ready());
    Serial zeroed{};
    EXPECT_EQ(1, Serial_Close(&zeroed));
    Serial_Dispose(&zeroed);
    EXPECT_EQ(-1, zeroed.fd);
    EXPECT_TRUE(input.Intact());

    Serial s{};
    ASSERT_EQ(0, Serial_Initialize(&s, "/dev/ttyUSB_missing", 115200, 'n', 8, 1));
    EXPECT_EQ(-1, Serial_Open(&s));
    Serial_Dispose(&s);
    Serial_Dispose(&s);
    EXPECT_TRUE(input.Intact());
}

TEST(Serial, WriteToAGonePeerDoesNotRaiseSigpipe)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    Serial s;
    ASSERT_EQ(0, Serial_Initialize(&s, "pipe", 115200, 'n', 8, 1));
    s.fd = fds[1];  // a descriptor whose reader is gone, as a vanished peer would leave it
    s.open = 1;
    EXPECT_EQ(-1, Serial_Write(&s, "x", 1));  // the default SIGPIPE action would end the test program
    EXPECT_EQ(EPIPE, errno);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
    s.fd = -1;
    EXPECT_EQ(0, Serial_Write(&s, "x", 1));  // open without a descriptor
    close(fds[1]);
    Serial_Dispose(&s);
}

}  // namespace
