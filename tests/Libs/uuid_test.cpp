#include "Libs/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Libs/MD5.h"

namespace {

constexpr uint8_t kDnsNamespace[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr uint8_t kUrlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

const char* const kKnown = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string ExpectedText(const uint8_t* bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

}  // namespace

TEST(Uuid, V5MatchesPublishedVectors) {
    struct Case { const uint8_t* ns; const char* name; const char* text; };
    const Case cases[] = {
        {kDnsNamespace, "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {kDnsNamespace, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {kUrlNamespace, "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uuid id;
        uuid_Clear(&id);
        ASSERT_EQ(0, uuid_GenerateV5(&id, c.ns, c.name, static_cast<int32_t>(strlen(c.name))));
        EXPECT_STREQ(c.text, id.text);
        EXPECT_EQ(0x50, id.bytes[6] & 0xF0);
        EXPECT_EQ(0x80, id.bytes[8] & 0xC0);
    }
}

TEST(Uuid, V5RefusesBadArguments) {
    uuid id;
    uuid_Clear(&id);
    EXPECT_EQ(-1, uuid_GenerateV5(nullptr, kDnsNamespace, "a", 1));
    EXPECT_EQ(-1, uuid_GenerateV5(&id, nullptr, "a", 1));
    EXPECT_EQ(-1, uuid_GenerateV5(&id, kDnsNamespace, "a", -1));
    EXPECT_EQ(-1, uuid_GenerateV5(&id, kDnsNamespace, nullptr, 1));
    EXPECT_EQ(1, uuid_IsEmpty(&id));
    EXPECT_EQ(0, uuid_GenerateV5(&id, kDnsNamespace, nullptr, 0));  // empty name is a name
    EXPECT_EQ(0, uuid_IsEmpty(&id));
}

TEST(Uuid, ParseAndValidateTable) {
    struct Case { const char* text; int parse; int validate; const char* stored; };
    const Case cases[] = {
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", 0, 1, kKnown},
        {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", 0, 1, kKnown},  // stored lower case
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8.Temperature", 0, 0, kKnown},  // a destination
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", 0, 0, kKnown},
        {"6ba7b8109dad11d180b400c04fd430c8", 1, 0, nullptr},      // too short
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c", 1, 0, nullptr},   // 35 characters
        {"6ba7b8-109dad-11d180b4-00c04fd-430c8", 1, 0, nullptr},  // hyphens elsewhere
        {"6ba7b810-9dad-11d1080b4000c04fd430c8", 1, 0, nullptr},  // only some hyphens
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c-", 1, 0, nullptr},  // hyphen for a digit
        {"6ba7b81g-9dad-11d1-80b4-00c04fd430c8", 1, 0, nullptr},  // not a hex digit
        {"+ba7b810-9dad-11d1-80b4-00c04fd430c8", 1, 0, nullptr},  // scanf would take a sign
        {" ba7b810-9dad-11d1-80b4-00c04fd430c8", 1, 0, nullptr},  // ... and a space
        {"6ba7b810-0x1d-11d1-80b4-00c04fd430c8", 1, 0, nullptr},  // ... and "0x"
        {"6ba7b810-9dad-11d1-80b4-00c04fd4\0000c8", 1, 0, nullptr},
        {"", 1, 0, nullptr},
        {nullptr, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        uuid id;
        uuid_Clear(&id);
        EXPECT_EQ(c.parse, uuid_Parse(&id, c.text));
        EXPECT_EQ(c.parse == 0 ? 1 : 0, uuid_tryParse(&id, c.text));
        EXPECT_EQ(c.validate, uuid_Validate(c.text));
        if (c.stored) EXPECT_STREQ(c.stored, id.text);
        else EXPECT_EQ(1, uuid_IsEmpty(&id)) << "a failed parse must not yield an identity";
    }
}

TEST(Uuid, ParseLReportsTheFailingStep) {
    uuid id;
    uuid_Clear(&id);
    EXPECT_EQ(36, uuid_ParseL(&id, kKnown));
    EXPECT_EQ(-1, uuid_ParseL(&id, "6ba7b810"));
    EXPECT_EQ(-2, uuid_ParseL(&id, "6ba7b810x9dad-11d1-80b4-00c04fd430c8"));
    EXPECT_EQ(-3, uuid_ParseL(&id, "6ba7b810-9dad-11d1-80b4-00c04fd430cZ"));
}

TEST(Uuid, FailedParseKeepsThePreviousIdentity) {
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kKnown));
    EXPECT_EQ(1, uuid_Parse(&id, "6ba7b810-9dad-11d1-80b4-00c04fd430zz"));
    EXPECT_STREQ(kKnown, id.text);
    EXPECT_EQ(kKnown, ExpectedText(id.bytes));
}

TEST(Uuid, EveryChangeOfBytesRefreshesTheText) {
    uuid id;
    uuid_Clear(&id);
    EXPECT_STREQ("00000000-0000-0000-0000-000000000000", id.text);
    EXPECT_EQ(1, uuid_IsEmpty(&id));

    uuid_Set(&id, kDnsNamespace);
    EXPECT_STREQ(kKnown, id.text);
    EXPECT_EQ(0, uuid_Compare(&id, kDnsNamespace));
    EXPECT_NE(0, uuid_Compare(&id, kUrlNamespace));

    const uint8_t head[3] = {0xAA, 0xBB, 0xCC};
    uuid_SetData(&id, head, 3);  // only the start changes
    EXPECT_STREQ("aabbcc10-9dad-11d1-80b4-00c04fd430c8", id.text);
    uint8_t longer[20];
    memset(longer, 0x11, sizeof longer);
    uuid_SetData(&id, longer, sizeof longer);  // at most 16 bytes
    EXPECT_STREQ("11111111-1111-1111-1111-111111111111", id.text);

    uuid_Generate(&id);
    EXPECT_EQ(0x40, id.bytes[6] & 0xF0);
    EXPECT_EQ(ExpectedText(id.bytes), id.text);
    uuid other;
    uuid_Generate(&other);
    EXPECT_NE(0, uuid_Compare(&id, other.bytes));

    uint8_t out[16] = {}, out2[16] = {};
    uuid_Export(&id, out);
    uuid_Export(out2, &id);
    EXPECT_EQ(0, memcmp(out, id.bytes, 16));
    EXPECT_EQ(0, memcmp(out2, id.bytes, 16));
    EXPECT_EQ(id.bytes, uuid_GetData(&id));
}

TEST(Uuid, NameHashIsTheBareMd5OfTheText) {
    uuid a, b;
    uuid_GenerateHash(&a, "abc");
    uuid_GenerateHash(&b, "abc");
    // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72, no version or variant bits set.
    EXPECT_STREQ("90015098-3cd2-4fb0-d696-3f7d28e17f72", a.text);
    EXPECT_EQ(0, uuid_Compare(&a, b.bytes));
    uuid_GenerateHash(&b, "abd");
    EXPECT_NE(0, uuid_Compare(&a, b.bytes));
}

TEST(Uuid, BareByteTextsAndChecks) {
    char text[37], compact[33];
    uuid_ToString(kDnsNamespace, text);
    uuid_ToStringEx(kDnsNamespace, compact);
    EXPECT_STREQ(kKnown, text);
    EXPECT_STREQ("6ba7b8109dad11d180b400c04fd430c8", compact);

    const uint8_t zero[16] = {};
    EXPECT_EQ(1, uuid_ValidateData(kDnsNamespace, 16));
    EXPECT_EQ(0, uuid_ValidateData(kDnsNamespace, 15));
    EXPECT_EQ(0, uuid_ValidateData(zero, 16));
    EXPECT_EQ(0, uuid_ValidateData(nullptr, 16));
}
