#include "support/FakeGpio.h"

#include <sys/stat.h>

FakeGpio::FakeGpio(const TempRoot& root) : base_(root.path() + "/sys/class/gpio")
{
    mkdir((root.path() + "/sys").c_str(), 0755);
    mkdir((root.path() + "/sys/class").c_str(), 0755);
    mkdir(base_.c_str(), 0755);
    WriteFileText(base_ + "/export", "");
}

void FakeGpio::AddLine(int number)
{
    std::string dir = base_ + "/gpio" + std::to_string(number);
    mkdir(dir.c_str(), 0755);
    WriteFileText(dir + "/direction", "in");
    WriteFileText(dir + "/active_low", "0");
    WriteFileText(dir + "/value", "0");
}

void FakeGpio::SetValue(int number, int level)
{
    WriteFileText(base_ + "/gpio" + std::to_string(number) + "/value", level ? "1" : "0");
}

int FakeGpio::Value(int number) const
{
    std::string v = Read(number, "value");
    return v.empty() ? -1 : (v[0] == '1' ? 1 : 0);
}

std::string FakeGpio::Read(int number, const char* file) const
{
    return ReadFileText(base_ + "/gpio" + std::to_string(number) + "/" + file);
}
