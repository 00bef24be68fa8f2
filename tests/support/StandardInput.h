// tests/support/StandardInput.h
// Puts the read end of a fresh pipe at descriptor 0 for the guard's lifetime, so that a test
// can tell whether code under test closed or replaced the process's standard input; the old
// standard input comes back at the end whatever happened.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class StandardInputGuard {
public:
    StandardInputGuard()
    {
        saved_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
        if (pipe_[0] >= 0) dup2(pipe_[0], STDIN_FILENO);
    }
    ~StandardInputGuard()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDIN_FILENO);
            close(saved_);
        } else {
            close(STDIN_FILENO);
        }
        for (int fd : pipe_)
            if (fd >= 0) close(fd);
    }
    StandardInputGuard(const StandardInputGuard&) = delete;
    StandardInputGuard& operator=(const StandardInputGuard&) = delete;

    bool Ready() const { return pipe_[0] >= 0; }
    // Descriptor 0 is still open and is still the guard's pipe.
    bool Intact() const
    {
        struct stat zero, mine;
        return fstat(STDIN_FILENO, &zero) == 0 && fstat(pipe_[0], &mine) == 0 && zero.st_dev == mine.st_dev &&
               zero.st_ino == mine.st_ino;
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};
