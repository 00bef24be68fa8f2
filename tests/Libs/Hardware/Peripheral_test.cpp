// tests/Libs/Hardware/Peripheral_test.cpp
#include "Libs/Hardware/Peripheral.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Libs/Buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes RecordBytes(uint8_t version, uint8_t type, uint8_t flags, const std::string& name, bool logInterval = true) {
    std::string b = {char(version), 0, 0, 0, 0, 0, 0, 0x30, 0x39, char(type), 7, 1, char(flags)};
    b += name;
    b += '\0';
    if (logInterval) b += std::string{0, 0, 0x27, 0x10};
    return Bytes(b.begin(), b.end());
}

TEST(PeripheralRecord, ReadsVersionsTwoAndThreeAndRefusesTheRest) {
    struct Case { const char* what; Bytes bytes; int result; const char* name; uint32_t logInterval; uint8_t flags; };
    const Case cases[] = {
        {"v3", RecordBytes(3, 2, 3, "DI1"), 0, "DI1", 10000, 0xC0},
        {"v3 enabled only", RecordBytes(3, 2, 2, "DI1"), 0, "DI1", 10000, 0x40},
        {"v2 has no log interval", RecordBytes(2, 5, 1, "AI1", false), 0, "AI1", 0, 0x80},
        {"40-character name", RecordBytes(3, 2, 3, std::string(40, 'n')), 0, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 10000, 0xC0},
        {"v1", RecordBytes(1, 2, 3, "x"), -2, "", 0, 0},
        {"v4", RecordBytes(4, 2, 3, "x"), -2, "", 0, 0},
        {"type 11", RecordBytes(3, 11, 3, "x"), -10, "", 0, 0},
        {"no NUL", Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 1, 3, 'a'}, -8, "", 0, 0},
        {"no log interval in v3", RecordBytes(3, 2, 3, "x", false), -9, "", 0, 0},
        {"no flags", Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 1}, -7, "", 0, 0},
        {"empty", Bytes{}, -1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes copy = c.bytes;
        Buffer b{};
        Buffer_Set(&b, copy.data(), (uint32_t)copy.size());
        Buffer_ForwardWrite(&b, (uint32_t)copy.size());
        Peripheral_Record r{};
        ASSERT_EQ(c.result, Peripheral_ReadBuffer(&b, &r));
        if (c.result != 0) continue;
        EXPECT_EQ(12345u, r.saveTime);
        EXPECT_STREQ(c.name, r.name);
        EXPECT_EQ(c.logInterval, r.logInterval);
        EXPECT_EQ(c.flags, r.flags);
    }
}

TEST(PeripheralValues, OwnershipAndRemoteValues) {
    Peripheral p{};
    p.record.direction = Peripheral_Direction_MRSW;
    ComValue none{};
    EXPECT_EQ(1, Peripheral_SetValue(&p, &none));  // equal: nothing becomes due
    p.nextSend = 77;
    ComValue out{};
    EXPECT_EQ(-1, Peripheral_GetValue(&p, ComValue_Type_UI64, &out, 1));
    ComValue t{};
    t.type = ComValue_Type_UI64, t.size = 8, t.value.UI64 = 1700000000000ull;
    Peripheral_SetRemote(&p, &t);
    EXPECT_EQ(0u, p.nextSend);  // an input's local value follows the remote one
    EXPECT_EQ(1, p.remoteSeen);
    EXPECT_EQ(0, Peripheral_GetValue(&p, ComValue_Type_UI64, &out, 1));
    EXPECT_EQ(1700000000000ull, out.value.UI64);
    EXPECT_EQ(-1, Peripheral_GetValue(&p, ComValue_Type_UI64, &out, 1));  // consumed until the board sends again

    int a = 0, b = 0;
    EXPECT_EQ(0, Peripheral_TakeOwnership(&p, nullptr, &a));
    EXPECT_EQ(-1, Peripheral_TakeOwnership(&p, nullptr, &b));
    EXPECT_EQ(-1, Peripheral_ReleaseOwnership(&p, nullptr, &b));
    EXPECT_EQ(&a, p.ownerToken);
    void* settings = &p;
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(&p, &settings, &a));
    EXPECT_EQ(nullptr, settings);
}

TEST(PeripheralNames, TypesAndDirections) {
    EXPECT_EQ(Peripheral_Type_AnalogInput, Peripheral_Type_FromName("AnalogInput"));
    EXPECT_EQ(0, Peripheral_Type_FromName("analoginput"));
    EXPECT_EQ(0, Peripheral_Type_FromName(nullptr));
    EXPECT_STREQ("None", Peripheral_Type_Name(11));
    EXPECT_EQ(Peripheral_Direction_MWSR, Peripheral_Direction_FromName("MWSR"));
    EXPECT_STREQ("MWSW", Peripheral_Direction_Name(3));
}

}  // namespace
