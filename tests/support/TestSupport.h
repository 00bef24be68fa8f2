// tests/support/TestSupport.h
// Fixtures shared by the tests: a temporary folder that is both the working directory and the
// root of the platform paths, and the driven clock.
#pragma once
#include <gtest/gtest.h>

#include <string>

// Creates a fresh folder under $TMPDIR, makes it the working directory and the platform root,
// and removes it again (the previous working directory is restored).
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
    std::string oldCwd_;
};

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
