// tests/support/TestSupport.h
// Fixtures shared by the tests: a temporary folder that is both the working directory and the
// root of the platform paths, and the driven clock.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

// Creates a fresh folder under $TMPDIR, makes it the working directory and the platform root,
// and removes it again; the working directory and the platform root it found are restored, so
// that an inner one hands back to the outer one. Its name never starts with "tulo": the guard
// below watches "/tmp/tulo*" for files the controller would write there on the unit.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
    std::string oldCwd_;
    std::string oldRoot_;
};

// Every test program fails a test after which a file appeared under the machine's "/etc/tulo",
// "/mnt/Tulo" or "/tmp/tulo*". Run as root, the program first moves into a mount namespace of its
// own, where what it writes under "/etc", "/mnt" and "/tmp" lands in private layers over them:
// nothing reaches the machine, and only this program's own files are looked at. Otherwise the
// real folders are compared before and after each test.

// Runs body in a forked child that, when this process is root, first becomes the user nobody, so
// that permission checks apply as on the unit: the value body returns (0..254), or -1 when the
// child could not drop its privileges or ended by a signal.
int RunUnprivileged(const std::function<int()>& body);

// A test whose clocks stand still at a known time and move only when the test says so.
class DrivenClockTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static constexpr uint64_t kWallStart = 1700000000000ull;  // 2023-11-14 22:13:20 UTC
    static constexpr uint64_t kMonoStart = 1000000ull;
};

// Reads a whole file into a string; "" when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes a whole file; true on success.
bool WriteFileText(const std::string& path, const std::string& text);
