// tests/Libs/Hardware/BoardFixture.h
// The board link on the point model: the in-memory board of BoardLinkFixture started in SetUp
// and stopped in TearDown, for the tests of the board link, the "IO" model and the master.
#pragma once
#include "Libs/Hardware/BoardLinkFixture.h"
#include "support/PointModelFixture.h"

class HardwareTest : public BoardLinkFixture<PointModelTest> {
protected:
    void SetUp() override {
        PointModelTest::SetUp();
        StartBoard();
    }
    void TearDown() override {
        StopBoard();
        PointModelTest::TearDown();
    }
    void Run(uint64_t ms, bool heartbeats = false) { LinkRun(ms, heartbeats); }
};
