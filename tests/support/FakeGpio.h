// tests/support/FakeGpio.h
// A sysfs GPIO tree of plain files under the platform root, so the button and the LEDs can be
// driven and read back by a test.
#pragma once
#include <string>

#include "support/TestSupport.h"

class FakeGpio {
public:
    explicit FakeGpio(const TempRoot& root);
    void AddLine(int number);                 // an exportable line
    void SetValue(int number, int level);     // what the line reads
    int Value(int number) const;              // what was written, -1 unreadable
    std::string Read(int number, const char* file) const;

private:
    std::string base_;
};
