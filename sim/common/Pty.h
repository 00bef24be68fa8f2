// sim/common/Pty.h
// What a stand-in on a serial port needs around its wire format: a raw pseudo-terminal linked
// where the controller looks for its port, and a control FIFO through which the same program,
// run again by a person or a test, hands it command lines.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace wire {

// The pty's master side, raw and non-blocking, with `link` pointing at its slave; *keep holds
// the slave open so that the pty outlives the controller closing and reopening it. -1 when the
// pty or the link cannot be made (errno says why).
inline int OpenLinkedPty(const std::string& link, int* keep)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    termios tio;
    if (grantpt(master) != 0 || unlockpt(master) != 0) return close(master), -1;
    if (tcgetattr(master, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master, TCSANOW, &tio);
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    unlink(link.c_str());
    if (symlink(ptsname(master), link.c_str()) != 0) return close(master), -1;
    *keep = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return master;
}

// The FIFO at path, made afresh and opened for reading without blocking; -1 on failure.
inline int OpenControlFifo(const std::string& path)
{
    unlink(path.c_str());
    mkfifo(path.c_str(), 0600);
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// Every whole line waiting in the FIFO, to handle(line); a partial line waits in *pending.
template <typename Handle>
void ReadControlLines(int fd, std::string* pending, Handle handle)
{
    char buf[512];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) {
        pending->append(buf, (size_t)n);
        size_t nl;
        while ((nl = pending->find('\n')) != std::string::npos) {
            const std::string line = pending->substr(0, nl);
            pending->erase(0, nl + 1);
            handle(line);
        }
    }
}

// One line to a running stand-in's FIFO; false when none listens there.
inline bool SendControlLine(const std::string& path, const std::string& line)
{
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string l = line + "\n";
    const bool ok = write(fd, l.data(), l.size()) == (ssize_t)l.size();
    close(fd);
    return ok;
}

}  // namespace wire
