#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComValue.h"
#include "support/ComValueText.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Wire(const ComValue& v)
{
    uint8_t area[300];
    Buffer b;
    Buffer_Set(&b, area, sizeof area);
    EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
    return Bytes(area, area + b.length);
}

struct Reader {
    Bytes bytes;
    Buffer b;
    explicit Reader(Bytes in) : bytes(std::move(in))
    {
        bytes.reserve(1);  // an empty reader still wraps real memory
        Buffer_Set(&b, bytes.data(), (uint32_t)bytes.size());
        Buffer_ForwardWrite(&b, (uint32_t)bytes.size());
    }
};

TEST(ComValueWire, VectorsOfEveryType)
{
    struct Case {
        const char* text;
        Bytes wire;
        const char* readBack;  // the text form read back
    };
    const Case cases[] = {
        {"NONE()", {0x00}, "NONE()"},
        {"UI8(200)", {0x01, 0xC8}, "UI8(200)"},
        {"UI16(4660)", {0x02, 0x12, 0x34}, "UI16(4660)"},
        {"UI32(287454020)", {0x03, 0x11, 0x22, 0x33, 0x44}, "UI32(287454020)"},
        {"UI64(1)", {0x04, 0, 0, 0, 0, 0, 0, 0, 1}, "UI64(1)"},
        {"I8(-1)", {0x05, 0xFF}, "I8(-1)"},
        {"I16(-2)", {0x06, 0xFF, 0xFE}, "I16(-2)"},
        {"I32(-3)", {0x07, 0xFF, 0xFF, 0xFF, 0xFD}, "I32(-3)"},
        {"I64(-1)", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "I64(-1)"},
        {"BOOL(True)", {0x09, 0x01}, "BOOL(True)"},
        {"BOOL(False)", {0x09, 0x00}, "BOOL(False)"},
        {"FLOAT(1.5)", {0x0A, 0x3F, 0xC0, 0x00, 0x00}, "FLOAT(1.50)"},
        {"DOUBLE(1)", {0x0B, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, "DOUBLE(1.0000)"},
        {"STRING(Core)", {0x0C, 0x43, 0x6F, 0x72, 0x65, 0x00}, "STRING(Core)"},
        {"STRING()", {0x0C, 0x00}, "STRING()"},
        {"BUFFER(0102ff)", {0x0D, 0x03, 0x01, 0x02, 0xFF}, "BUFFER(0102ff)"},
        {"BUFFER()", {0x0D, 0x00}, "BUFFER()"},
        {"UUID(00112233-4455-6677-8899-aabbccddeeff)",
         {0x0E, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "UUID(00112233-4455-6677-8899-aabbccddeeff)"},
        {"E48ID(010203040506)", {0x0F, 1, 2, 3, 4, 5, 6}, "E48ID(010203040506)"},
        {"MAC(a0b1c2d3e4f5)", {0x10, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}, "MAC(a0b1c2d3e4f5)"},
        {"IP(192.168.1.1)", {0x11}, "IP(0.0.0.0)"},  // an IP travels as its type byte alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.wire, Wire(ParsedComValue(c.text)));
        Reader r(c.wire);
        ComValue back;
        EXPECT_EQ(0, Buffer_ReadComValue(&r.b, &back));
        EXPECT_STREQ(c.readBack, ComValue_ToString(&back));
        EXPECT_EQ(0u, r.b.unread);
    }
}

TEST(ComValueWire, LongStringsAreCutTo127OnTheWire)
{
    ComValue v;
    std::string text(128, 'a');
    ComValue_SetString(&v, text.c_str(), 0);
    Bytes w = Wire(v);
    ASSERT_EQ(1u + 127 + 1, w.size());
    EXPECT_EQ(0, w.back());

    // 128 characters and a NUL are still read (another peer may send them).
    Bytes in = {0x0C};
    in.insert(in.end(), 128, 'b');
    in.push_back(0);
    in.push_back(0x01);  // the next field
    Reader r(in);
    ComValue back;
    EXPECT_EQ(0, Buffer_ReadComValue(&r.b, &back));
    EXPECT_EQ(std::string(128, 'b'), back.value.STRING);
    EXPECT_EQ(1u, r.b.unread);
}

// After 128 characters the next byte is the terminator whatever it holds, and the reader goes
// on right behind it.
TEST(ComValueWire, StringEndsAfter128CharactersWhateverTheNextByteHolds)
{
    Bytes in = {0x0C};
    in.insert(in.end(), 128, 'c');
    in.push_back('x');
    in.push_back(0x01);  // the next field
    Reader r(in);
    ComValue back;
    EXPECT_EQ(0, Buffer_ReadComValue(&r.b, &back));
    EXPECT_EQ(std::string(128, 'c'), back.value.STRING);
    EXPECT_EQ(129, back.size);
    EXPECT_EQ(1u, r.b.unread);

    // Without the terminator byte the read fails and holds nothing.
    Bytes cut = {0x0C};
    cut.insert(cut.end(), 128, 'c');
    Reader rc(cut);
    EXPECT_EQ(-1, Buffer_ReadComValue(&rc.b, &back));
    EXPECT_EQ(0, back.size);
    EXPECT_EQ(0, back.value.STRING[0]);
}

TEST(ComValueWire, MalformedInputGivesItsCode)
{
    struct Case {
        const char* what;
        Bytes wire;
        int result;
    };
    const Case cases[] = {
        {"empty", {}, -2},
        {"type 18", {0x12}, -3},
        {"UI16 short", {0x02, 0x12}, 1},
        {"DOUBLE short", {0x0B, 0x3F}, 1},
        {"BOOL missing", {0x09}, -1},
        {"STRING without NUL", {0x0C, 'a', 'b'}, -1},
        {"BUFFER count missing", {0x0D}, -1},
        {"BUFFER count 130", {0x0D, 130}, 1},
        {"BUFFER short", {0x0D, 3, 1, 2}, -1},
        {"UUID short", {0x0E, 1, 2, 3}, -1},
        {"MAC short", {0x10, 1, 2, 3, 4, 5}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reader r(c.wire);
        ComValue back;
        ComValue_SetString(&back, "kept", 0);
        EXPECT_EQ(c.result, Buffer_ReadComValue(&r.b, &back));
        if (c.result == -2) {
            EXPECT_STREQ("kept", back.value.STRING);
        }
    }
    Reader r({0x09, 0x05});  // any non-zero byte reads as true
    ComValue back;
    EXPECT_EQ(0, Buffer_ReadComValue(&r.b, &back));
    EXPECT_EQ(1, back.value.BOOL);
}

TEST(ComValueWire, FullBufferLeavesNoHalfValue)
{
    uint8_t area[4];
    Buffer b;
    Buffer_Set(&b, area, sizeof area);
    ComValue v = ParsedComValue("UI32(7)");
    EXPECT_EQ(-1, Buffer_AddComValue(&b, &v));
    EXPECT_EQ(0u, b.length);
    v = ParsedComValue("UI16(7)");
    EXPECT_EQ(0, Buffer_AddComValue(&b, &v));
    EXPECT_EQ(3u, b.length);

    ComValue typed;
    ComValue_Clear(&typed);
    typed.type = ComValue_Type_UI16;
    Reader r({0x12, 0x34});
    EXPECT_EQ(0, Buffer_LoadFromBuffer(&r.b, &typed));
    EXPECT_EQ(0x1234, typed.value.UI16);
}

TEST(ComIDWire, PackedFormAndValidity)
{
    ComID id;
    ComID_Clear(&id);
    const uint8_t prefix[4] = {0xA0, 0xB1, 0xC2, 0xD3};
    const uint8_t hw[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    memcpy(id.prefix, prefix, 4);
    id.productCode = 0xE4F5;
    id.classId = 1;
    id.subtype = 2;
    id.flag0 = 1;
    id.flag2 = 1;
    memcpy(id.hardware, hw, 6);
    EXPECT_STREQ("a0b1c2d3-e4f5-0102-0005-aabbccddeeff", ComID_ToString(&id));
    EXPECT_STREQ("a0b1c2d3-aabbccddeeff", ComID_ToShortString(&id));

    uint8_t area[32];
    Buffer b;
    Buffer_Set(&b, area, sizeof area);
    EXPECT_EQ(0, Buffer_AddComID(&b, &id));
    ComID back;
    EXPECT_EQ(0, Buffer_ReadComID(&b, &back));
    EXPECT_EQ(1, ComID_Compare(&id, &back));
    EXPECT_EQ(-1, Buffer_ReadComID(&b, &back));

    ComValue v;
    EXPECT_GT(ComID_ToComValue(&id, &v), 0);
    ComID fromValue;
    EXPECT_EQ(0, ComID_FromComValue(&fromValue, &v));
    EXPECT_EQ(1, ComID_Compare(&id, &fromValue));
    ComID parsed;
    EXPECT_EQ(1, ComID_Parse("A0B1C2D3-E4F5-0102-0005-AABBCCDDEEFF", &parsed));
    EXPECT_EQ(1, ComID_Compare(&id, &parsed));

    uint8_t packed[16];
    ComID_Pack(&id, packed);
    struct Bad {
        int index;
        uint8_t value;
    };
    const Bad bad[] = {{6, 10}, {7, 18}, {8, 1}, {9, 8}};
    for (const Bad& c : bad) {
        uint8_t p[16];
        memcpy(p, packed, 16);
        p[c.index] = c.value;
        EXPECT_EQ(0, ComID_Unpack(p, &back)) << c.index;
    }
    uint8_t p[16];
    memcpy(p, packed, 16);
    p[6] = 0;  // class 0 with subtype 2
    EXPECT_EQ(0, ComID_Unpack(p, &back));
    p[7] = 0;
    EXPECT_EQ(1, ComID_Unpack(p, &back));

    Reader r(Bytes(p, p + 16));
    r.bytes[9] = 8;
    EXPECT_EQ(-3, Buffer_ReadComID(&r.b, &back));
    EXPECT_EQ(0, ComID_Parse("a0b1c2d3e4f501020005aabbccddeeff", &back));
    ComValue notUuid = ParsedComValue("UI8(1)");
    EXPECT_EQ(-2, ComID_FromComValue(&back, &notUuid));
}

}  // namespace
