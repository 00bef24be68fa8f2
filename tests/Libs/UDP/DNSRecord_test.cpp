// The DNS message writer and reader: compression, the reader's bounds, TXT lookups.
#include "Libs/UDP/DNSRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(DNSBuilder, CompressesRepeatedSuffixesIntoPointers)
{
    uint8_t buf[64];
    DNS_Builder b;
    ASSERT_EQ(0, DNS_Builder_BeginQuery(&b, buf, sizeof buf, 0x1234));
    ASSERT_EQ(0, DNS_Builder_WriteName(&b, "a.local"));
    ASSERT_EQ(0, DNS_Builder_WriteName(&b, "b.LOCAL"));
    ASSERT_EQ(0, DNS_Builder_WriteName(&b, "a.local."));
    Bytes names(buf + 12, buf + b.position);
    EXPECT_EQ((Bytes{1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 1, 'b', 0xC0, 14, 0xC0, 12}), names);
    char text[DNS_NAME_ROOM];
    EXPECT_EQ(4, DNS_ParseName(buf, b.position, 21, text, sizeof text));
    EXPECT_STREQ("b.local", text);
}

TEST(DNSBuilder, RefusesBadNamesAndOverflow)
{
    uint8_t buf[40];
    DNS_Builder b;
    ASSERT_EQ(0, DNS_Builder_BeginResponse(&b, buf, sizeof buf, 0));
    EXPECT_EQ(0x84, buf[2]);
    EXPECT_EQ(DNS_Error_LongLabel, DNS_Builder_WriteName(&b, (std::string(64, 'x') + ".local").c_str()));
    EXPECT_EQ(DNS_Error_EmptyLabel, DNS_Builder_WriteName(&b, "a..local"));
    EXPECT_EQ(DNS_Error_EmptyLabel, DNS_Builder_WriteName(&b, ".local"));
    const std::string t256(256, 't');
    const char* tooLong[] = {t256.c_str()};
    EXPECT_EQ(DNS_Error_Range, DNS_AppendTXT(&b, "x.local", tooLong, 1, 10, 0));
    const uint16_t big[] = {256};
    EXPECT_EQ(DNS_Error_Range, DNS_AppendNSEC(&b, "x.local", big, 1, 10, 0));
    EXPECT_EQ(12u, b.position);  // nothing of a refused name or record was written
    EXPECT_EQ(DNS_Error_Room, DNS_AppendPTR(&b, "_http._tcp.local", "some-long-instance._http._tcp.local", 10, 0));
    EXPECT_EQ(DNS_Error_Room, DNS_AppendQuestion(&b, "a", 1, 1, 0));  // once full, always full
    EXPECT_EQ(DNS_Error_Room, DNS_Builder_Finish(&b));
    EXPECT_EQ(DNS_Error_Null, DNS_Builder_BeginQuery(&b, buf, 11, 0));
}

// A response of every record kind, read back field by field.
TEST(DNSReader, ReadsBackEveryRecordKind)
{
    uint8_t buf[512];
    DNS_Builder b;
    const uint8_t a4[4] = {10, 0, 0, 7};
    uint8_t a6[16] = {0xFE, 0x80};
    a6[15] = 1;
    const char* txt[] = {"gen=2", "app"};
    const uint16_t types[] = {1, 16, 33};
    ASSERT_EQ(0, DNS_Builder_BeginResponse(&b, buf, sizeof buf, 7));
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "_shelly._tcp.local", DNS_Type_PTR, DNS_Class_IN, 1));
    ASSERT_EQ(0, DNS_AppendPTR(&b, "_shelly._tcp.local", "dev1._shelly._tcp.local", 120, 0));
    ASSERT_EQ(0, DNS_AppendSRV(&b, "dev1._shelly._tcp.local", 0, 0, 80, "dev1.local", 120, 1));
    ASSERT_EQ(0, DNS_AppendTXT(&b, "dev1._shelly._tcp.local", txt, 2, 120, 1));
    ASSERT_EQ(0, DNS_AppendA(&b, "dev1.local", a4, 60, 1));
    ASSERT_EQ(0, DNS_AppendAAAA(&b, "dev1.local", a6, 60, 1));
    ASSERT_EQ(0, DNS_AppendNSEC(&b, "dev1.local", types, 3, 60, 1));
    int n = DNS_Builder_Finish(&b);
    ASSERT_GT(n, 0);

    DNS_Reader r;
    ASSERT_EQ(0, DNS_Query_Begin(&r, buf, uint32_t(n)));
    EXPECT_EQ(7, r.id);
    EXPECT_EQ(1, r.answerCount);
    EXPECT_EQ(5, r.additionalCount);
    DNS_Question q;
    ASSERT_EQ(1, DNS_Query_NextQuestion(&r, &q));
    EXPECT_STREQ("_shelly._tcp.local", q.name);
    EXPECT_EQ(1, q.unicast);
    EXPECT_EQ(0, DNS_Query_NextQuestion(&r, &q));
    DNS_Record rec;
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(DNS_Type_PTR, rec.type);
    EXPECT_STREQ("dev1._shelly._tcp.local", rec.target);
    EXPECT_EQ(0, rec.cacheFlush);
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(DNS_Type_SRV, rec.type);
    EXPECT_EQ(80, rec.port);
    EXPECT_STREQ("dev1.local", rec.target);
    EXPECT_EQ(1, rec.cacheFlush);
    EXPECT_EQ(DNS_Class_IN, rec.cls);
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ((Bytes{5, 'g', 'e', 'n', '=', '2', 3, 'a', 'p', 'p'}), Bytes(rec.txt, rec.txt + rec.txtLength));
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ((Bytes{10, 0, 0, 7}), Bytes(rec.address, rec.address + 4));
    EXPECT_EQ(60u, rec.ttl);
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(Bytes(a6, a6 + 16), Bytes(rec.address, rec.address + 16));
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(DNS_Type_NSEC, rec.type);
    // next domain (a pointer to the owner), then window 0 with 5 bitmap bytes: types 1, 16, 33
    EXPECT_EQ((Bytes{0, 5, 0x40, 0, 0x80, 0, 0x40}), Bytes(buf + n - 7, buf + n));
    EXPECT_EQ(0, DNS_Reader_NextRecord(&r, &rec));
}

TEST(DNSReader, RefusesWhatLiesOutsideTheMessage)
{
    char out[DNS_NAME_ROOM];
    struct Case {
        const char* what;
        Bytes message;  // a name at offset 0
        int result;
    };
    Bytes loop{3, 'a', 'b', 'c', 0xC0, 0};  // points back at itself for ever
    Bytes longName;
    for (int i = 0; i < 5; i++) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'x');
    }
    longName.push_back(0);
    const Case cases[] = {
        {"plain", {1, 'a', 0}, 3},
        {"root", {0}, 1},
        {"pointer loop", loop, DNS_Error_Malformed},
        {"pointer past the end", {0xC0, 9}, DNS_Error_Malformed},
        {"half a pointer", {0xC0}, DNS_Error_Malformed},
        {"label past the end", {5, 'a', 'b'}, DNS_Error_Malformed},
        {"no end", {1, 'a'}, DNS_Error_Malformed},
        {"reserved label kind", {0x40, 'a', 0}, DNS_Error_Malformed},
        {"longer than the room", longName, DNS_Error_Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, DNS_ParseName(c.message.data(), uint32_t(c.message.size()), 0, out, sizeof out));
    }
    EXPECT_EQ(DNS_Error_Null, DNS_ParseName(loop.data(), uint32_t(loop.size()), 6, out, sizeof out));

    // A record whose data runs past the message, and records cut short.
    uint8_t buf[128];
    DNS_Builder b;
    const uint8_t a4[4] = {1, 2, 3, 4};
    DNS_Builder_BeginResponse(&b, buf, sizeof buf, 0);
    DNS_AppendA(&b, "h.local", a4, 10, 0);
    int n = DNS_Builder_Finish(&b);
    DNS_Reader r;
    DNS_Record rec;
    for (int cut = 12; cut < n; cut++) {
        ASSERT_EQ(0, DNS_Query_Begin(&r, buf, uint32_t(cut)));
        EXPECT_EQ(DNS_Error_Malformed, DNS_Reader_NextRecord(&r, &rec)) << cut;
    }
    buf[n - 5] = 3;  // an A record of 3 data bytes
    ASSERT_EQ(0, DNS_Query_Begin(&r, buf, uint32_t(n - 1)));
    EXPECT_EQ(DNS_Error_Malformed, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(DNS_Error_Malformed, DNS_Query_Begin(&r, buf, 11));
}

TEST(DNSTXT, FindsKeysCaseInsensitively)
{
    const Bytes txt{5, 'g', 'e', 'n', '=', '2', 3, 'a', 'p', 'p', 4, 'A', 'P', 'P', '='};
    struct Case {
        const char* key;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"gen", 0, "2"}, {"GEN", 0, "2"}, {"app", 0, ""}, {"ge", DNS_Error_NotFound, ""}, {"x", DNS_Error_NotFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const uint8_t* v = nullptr;
        uint32_t n = 99;
        EXPECT_EQ(c.result, DNS_TXT_Find(txt.data(), uint32_t(txt.size()), c.key, &v, &n));
        if (c.result == 0) {
            EXPECT_EQ(std::string(c.value), std::string((const char*)v, n));
        }
    }
    const Bytes cut{9, 'g', 'e', 'n'};
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(DNS_Error_NotFound, DNS_TXT_Find(cut.data(), uint32_t(cut.size()), "gen", &v, &n));
    EXPECT_EQ(DNS_Error_Null, DNS_TXT_Find(nullptr, 0, "gen", &v, &n));
}

}  // namespace
