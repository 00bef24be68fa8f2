// The GPIO stand-in as the controller meets it (a value file kept open and read at offset 0) and
// as a person does (pressing the button, looking at the LEDs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace {

// The stand-in's output for one command.
std::string Gpio(const std::string& arguments)
{
    std::string out;
    FILE* p = popen((std::string(TULO_SIM_DIR) + "/gpio " + arguments).c_str(), "r");
    if (!p) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

class GpioStandIn : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ("", Gpio("init " + root_.path())); }
    std::string Value(int line) const { return root_.file("sys/class/gpio/gpio" + std::to_string(line) + "/value"); }
    TempRoot root_;
};

// A press rewrites the byte at offset 0 in place: what follows it stays, so the file was never
// truncated, and a reader at offset 0 never finds it empty.
TEST_F(GpioStandIn, PressRewritesTheValueInPlace)
{
    ASSERT_TRUE(WriteFileText(Value(24), "0 kept"));
    EXPECT_EQ("pressed 2 time(s)\n", Gpio("press " + root_.path() + " 2"));
    EXPECT_EQ("0 kept", ReadFileText(Value(24)));
}

TEST_F(GpioStandIn, ShowTellsOnOffAndBlinking)
{
    ASSERT_TRUE(WriteFileText(Value(22), "1"));
    std::atomic<bool> done{false};
    std::thread blinker([&] {
        int fd = open(Value(18).c_str(), O_WRONLY | O_CLOEXEC);
        for (int i = 0; fd >= 0 && !done; i++) {
            char c = i % 2 ? '1' : '0';
            if (pwrite(fd, &c, 1, 0) != 1) break;
            usleep(50000);
        }
        if (fd >= 0) close(fd);
    });
    std::string shown = Gpio("show " + root_.path());
    done = true;
    blinker.join();
    EXPECT_NE(std::string::npos, shown.find("led0 (gpio22, red) on\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("led1 (gpio18)      blinking")) << shown;
    EXPECT_NE(std::string::npos, shown.find("led2 (gpio23)      off\n")) << shown;
    EXPECT_NE(std::string::npos, shown.find("button (gpio24)    released\n")) << shown;
}

}  // namespace
