// tests/Libs/Modbus/ModbusFixture.h
// The point model fixture with the Modbus daemon stand-in: its program, fault scripts given to
// the children it starts, and a pump that runs a supervisor until something holds.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "Libs/Modbus/ModbusDaemon.h"
#include "support/PointModelFixture.h"
#include "support/Processes.h"

inline std::string ModbusStandIn() { return std::string(TULO_SIM_DIR) + "/modbusd"; }

#define REQUIRE_MODBUS_STANDIN()                                                             \
    do {                                                                                     \
        if (access(ModbusStandIn().c_str(), X_OK) != 0) GTEST_SKIP() << "no modbusd (libmodbus) in this build"; \
    } while (0)

// The fault script of every child started while it lives.
struct ModbusFault {
    explicit ModbusFault(const std::string& script) { setenv("MODBUSD_FAULT", script.c_str(), 1); }
    ~ModbusFault() { unsetenv("MODBUSD_FAULT"); }
};

class ModbusTest : public PointModelTest {
protected:
    void SetUp() override
    {
        PointModelTest::SetUp();
        setenv("MODBUSD_LOG", root_.file("modbusd.log").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("MODBUSD_LOG");
        PointModelTest::TearDown();
    }
    // Runs the supervisor's steps (its back-off waits skipped) until done holds; false after ms.
    static bool Pump(ModbusDaemon* d, const std::function<bool()>& done, int ms = 5000)
    {
        return WaitFor([&] {
            for (int i = 0; i < 4 && !done(); i++) ModbusDaemon_Work(d);
            return done();
        }, ms);
    }
    std::string StandInLog() const { return ReadFileText(root_.file("modbusd.log")); }

    ProcessReaper reaper_;
};
