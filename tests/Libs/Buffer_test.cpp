#include "Libs/Buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/MD5.h"
#include "support/TestSupport.h"

namespace {

// An owned buffer freed at the end of the test.
struct Owned {
    Buffer b{};
    explicit Owned(uint32_t size, uint8_t autoExpand = 1) { EXPECT_EQ(0, Buffer_Allocate(&b, size, autoExpand)); }
    ~Owned() { Buffer_Free(&b); }
};

std::vector<uint8_t> Written(const Buffer& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

void ExpectInvariants(const Buffer& b) {
    EXPECT_EQ(b.data + b.length, b.writePtr);
    EXPECT_EQ(b.writePtr, b.readPtr + b.unread);
    EXPECT_LE(b.length, b.capacity);
}

}  // namespace

TEST(Buffer, WrappedBufferRefusesWhatDoesNotFit) {
    uint8_t mem[4];
    Buffer b;
    EXPECT_EQ(-2, Buffer_Set(&b, nullptr, 4));
    ASSERT_EQ(0, Buffer_Set(&b, mem, 4));
    EXPECT_EQ(0, Buffer_AddUInt32(&b, 0x11223344));
    EXPECT_EQ(-1, Buffer_AddUInt8(&b, 1));
    EXPECT_EQ(-1, Buffer_AddBuffer(&b, "x", 1));
    EXPECT_EQ(-1, Buffer_PushDataForward(&b, 1));
    EXPECT_EQ(-1, Buffer_WriteUInt8(&b, 4, 1));
    EXPECT_EQ(-2, Buffer_Expand(&b, 10));
    EXPECT_EQ(mem, b.data);
    EXPECT_EQ(4u, b.capacity);
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}), Written(b));
    ExpectInvariants(b);
    Buffer_Free(&b);  // forgets the memory, never frees it
    EXPECT_EQ(nullptr, b.data);
    EXPECT_EQ(-1, Buffer_AddUInt8(&b, 1));
}

TEST(Buffer, GrowthStepsTable) {
    // `ones` single-byte appends, then one block of `block` bytes.
    struct Case { uint32_t size; uint8_t autoExpand; uint32_t ones; uint32_t block; int result; uint32_t capacity; };
    const Case cases[] = {
        {4, 1, 5, 0, 0, 68},     // the fifth byte adds one step of 64
        {4, 1, 69, 0, 0, 132},   // and the 69th another
        {4, 1, 4, 10, 0, 68},    // a short block still adds a whole step
        {4, 1, 4, 200, 0, 204},  // a large block adds what it needs at once
        {0, 1, 1, 0, 0, 64},
        {4, 0, 5, 0, -1, 4},     // owned but not growable
        {4, 0, 0, 5, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "+" << c.ones << "+" << c.block);
        Owned o(c.size, c.autoExpand);
        int rc = 0;
        for (uint32_t i = 0; i < c.ones && rc == 0; ++i) rc = Buffer_AddUInt8(&o.b, 0x5A);
        std::vector<uint8_t> block(c.block, 0x5A);
        if (rc == 0 && c.block > 0) rc = Buffer_AddBuffer(&o.b, block.data(), c.block);
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.capacity, o.b.capacity);
        if (rc == 0) {
            EXPECT_EQ(std::vector<uint8_t>(c.ones + c.block, 0x5A), Written(o.b));
        }
        ExpectInvariants(o.b);
    }
    Owned o(4);
    EXPECT_EQ(0, Buffer_ExpandTo(&o.b, 4));
    EXPECT_EQ(4u, o.b.capacity);
    EXPECT_EQ(0, Buffer_ExpandTo(&o.b, 10));
    EXPECT_EQ(68u, o.b.capacity);
    Buffer_SetExandSize(&o.b, 1000);
    EXPECT_EQ(0, Buffer_Expand(&o.b, 1));
    EXPECT_EQ(1068u, o.b.capacity);
    EXPECT_EQ(-1, Buffer_Expand(&o.b, UINT32_MAX));  // would wrap the capacity
    EXPECT_EQ(1068u, o.b.capacity);
}

TEST(Buffer, GrowthKeepsTheCursorAndBytesStoredBeyondTheLength) {
    Owned o(4);
    ASSERT_EQ(0, Buffer_AddUInt8(&o.b, 0xA1));
    uint8_t v;
    ASSERT_EQ(0, Buffer_ReadUInt8(&o.b, &v));
    // A header patched in ahead of the counted bytes, then a write far beyond that grows.
    EXPECT_EQ(2, Buffer_WriteUInt16(&o.b, 2, 0xBEEF));
    EXPECT_EQ(1u, o.b.length);
    EXPECT_EQ(1, Buffer_WriteUInt8(&o.b, 40, 0x77));
    EXPECT_EQ(68u, o.b.capacity);
    EXPECT_EQ(0xBE, o.b.data[2]);
    EXPECT_EQ(0xEF, o.b.data[3]);
    EXPECT_EQ(0x77, o.b.data[40]);
    EXPECT_EQ(1u, Buffer_GetReadAddress(&o.b));
    ExpectInvariants(o.b);
    EXPECT_EQ(0, Buffer_ForwardWrite(&o.b, 3));  // count the patched bytes in
    EXPECT_EQ((std::vector<uint8_t>{0xA1, o.b.data[1], 0xBE, 0xEF}), Written(o.b));
    EXPECT_EQ(-1, Buffer_ValidateSize(&o.b, UINT32_MAX, 2));
}

TEST(Buffer, BigEndianValuesRoundTrip) {
    Owned o(8);
    ASSERT_EQ(0, Buffer_AddUInt8(&o.b, 0xFE));
    ASSERT_EQ(0, Buffer_AddInt8(&o.b, -2));
    ASSERT_EQ(0, Buffer_AddUInt16(&o.b, 0xA1B2));
    ASSERT_EQ(0, Buffer_AddInt16(&o.b, -12345));
    ASSERT_EQ(0, Buffer_AddUInt32(&o.b, 0x11223344));
    ASSERT_EQ(0, Buffer_AddInt32(&o.b, -7));
    ASSERT_EQ(0, Buffer_AddUInt64(&o.b, 0x0102030405060708ull));
    ASSERT_EQ(0, Buffer_AddInt64(&o.b, INT64_MIN));
    ASSERT_EQ(0, Buffer_AddFloat(&o.b, -1.5f));
    ASSERT_EQ(0, Buffer_AddDouble(&o.b, 1.0));
    ASSERT_EQ(0, Buffer_AddBool(&o.b, 2));
    ASSERT_EQ(0, Buffer_AddChar(&o.b, 'z'));
    const uint8_t u32[] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(0, memcmp(o.b.data + 6, u32, 4));
    const uint8_t one[] = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(o.b.data + 34, one, 8));
    EXPECT_EQ(0, o.b.data[42]);  // a bool other than 1 is written as 0

    uint8_t u8; int8_t i8; uint16_t u16; int16_t i16; uint32_t ru32; int32_t i32;
    uint64_t u64; int64_t i64; float f; double d; uint8_t flag; uint8_t c;
    EXPECT_EQ(0, Buffer_ReadUInt8(&o.b, &u8));
    EXPECT_EQ(0, Buffer_ReadInt8(&o.b, &i8));
    EXPECT_EQ(0, Buffer_ReadUInt16(&o.b, &u16));
    EXPECT_EQ(0, Buffer_ReadInt16(&o.b, &i16));
    EXPECT_EQ(0, Buffer_ReadUInt32(&o.b, &ru32));
    EXPECT_EQ(0, Buffer_ReadInt32(&o.b, &i32));
    EXPECT_EQ(0, Buffer_ReadUInt64(&o.b, &u64));
    EXPECT_EQ(0, Buffer_ReadInt64(&o.b, &i64));
    EXPECT_EQ(0, Buffer_ReadFloat(&o.b, &f));
    EXPECT_EQ(0, Buffer_ReadDouble(&o.b, &d));
    EXPECT_EQ(0, Buffer_ReadBool(&o.b, &flag));
    EXPECT_EQ(0, Buffer_ReadUInt8(&o.b, &c));
    EXPECT_EQ(0xFE, u8);
    EXPECT_EQ(-2, i8);
    EXPECT_EQ(0xA1B2, u16);
    EXPECT_EQ(-12345, i16);
    EXPECT_EQ(0x11223344u, ru32);
    EXPECT_EQ(-7, i32);
    EXPECT_EQ(0x0102030405060708ull, u64);
    EXPECT_EQ(INT64_MIN, i64);
    EXPECT_EQ(-1.5f, f);
    EXPECT_EQ(1.0, d);
    EXPECT_EQ(0, flag);
    EXPECT_EQ('z', c);
    EXPECT_EQ(0u, o.b.unread);
    Buffer_ResetRead(&o.b);
    EXPECT_EQ(o.b.length, o.b.unread);
    EXPECT_EQ(0, Buffer_ReadUInt8(&o.b, &u8));
    EXPECT_EQ(0xFE, u8);
}

TEST(Buffer, ReadersReturnOneWhenShortAndMoveNothing) {
    struct Case { const char* name; uint32_t width; std::function<int(Buffer*)> read; };
    uint64_t sink = 0x5555;
    const Case cases[] = {
        {"u8", 1, [&](Buffer* b) { return Buffer_ReadUInt8(b, reinterpret_cast<uint8_t*>(&sink)); }},
        {"bool", 1, [&](Buffer* b) { return Buffer_ReadBool(b, reinterpret_cast<uint8_t*>(&sink)); }},
        {"u16", 2, [&](Buffer* b) { return Buffer_ReadUInt16(b, reinterpret_cast<uint16_t*>(&sink)); }},
        {"i16", 2, [&](Buffer* b) { return Buffer_ReadInt16(b, reinterpret_cast<int16_t*>(&sink)); }},
        {"u32", 4, [&](Buffer* b) { return Buffer_ReadUInt32(b, reinterpret_cast<uint32_t*>(&sink)); }},
        {"float", 4, [&](Buffer* b) { return Buffer_ReadFloat(b, reinterpret_cast<float*>(&sink)); }},
        {"u64", 8, [&](Buffer* b) { return Buffer_ReadUInt64(b, &sink); }},
        {"double", 8, [&](Buffer* b) { return Buffer_ReadDouble(b, reinterpret_cast<double*>(&sink)); }},
        {"skip", 3, [&](Buffer* b) { return Buffer_ForwardRead(b, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t mem[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        Buffer b;
        Buffer_Set(&b, mem, sizeof mem);
        ASSERT_EQ(0, Buffer_ForwardWrite(&b, c.width));
        ASSERT_EQ(0, Buffer_ForwardRead(&b, 1));  // one byte fewer than needed remains
        sink = 0x5555;
        EXPECT_EQ(1, c.read(&b));
        EXPECT_EQ(0x5555u, sink);
        EXPECT_EQ(1u, Buffer_GetReadAddress(&b));
        EXPECT_EQ(c.width - 1, b.unread);
        Buffer_ResetRead(&b);
        EXPECT_EQ(0, c.read(&b));
        EXPECT_EQ(0u, b.unread);
    }
}

TEST(Buffer, CopyingReadersTakeWhatIsThere) {
    uint8_t mem[8];
    Buffer b;
    Buffer_Set(&b, mem, sizeof mem);
    Buffer_AddBuffer(&b, "abcde", 5);
    char out[8] = {};
    EXPECT_EQ(2u, Buffer_ReadBuffer_Peek(&b, out, 2));
    EXPECT_EQ(5u, b.unread);
    EXPECT_EQ(3u, Buffer_ReadBuffer(&b, out, 3));
    EXPECT_EQ(2u, Buffer_ReadBuffer(&b, out, 8));
    EXPECT_EQ(0, memcmp(out, "de", 2));
    EXPECT_EQ(0u, Buffer_ReadBuffer_Peek(&b, out, 8));
}

TEST(Buffer, StringReaders) {
    uint8_t mem[16];
    Buffer b;
    Buffer_Set(&b, mem, sizeof mem);
    Buffer_AddString(&b, "ab");
    Buffer_AddBuffer(&b, "cd", 2);
    const char* text = nullptr;
    EXPECT_EQ(0, Buffer_ReadString(&b, &text));
    EXPECT_STREQ("ab", text);
    EXPECT_EQ(3u, Buffer_GetReadAddress(&b));
    EXPECT_EQ(1, Buffer_ReadString(&b, &text));  // "cd" without a NUL is consumed
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0u, b.unread);

    struct Case { const char* data; uint32_t n; uint32_t size; int result; const char* out; uint32_t consumed; };
    const Case cases[] = {
        {"abcd", 4, 3, 1, "ab", 2},     // full destination, terminated
        {"ab\0x", 4, 10, 0, "ab", 3},   // the NUL ends it
        {"ab\0", 3, 3, 0, "ab", 3},     // the NUL just fits
        {"abc", 3, 10, 1, "abc", 3},    // the data ran out
        {"", 0, 4, 1, "", 0},
        {"abcd", 4, 1, 1, "", 0},
        {"abcd", 4, 0, -1, "?", 0},     // no room even for the terminator: refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data << " size " << c.size);
        Buffer_Reset(&b);
        Buffer_AddBuffer(&b, c.data, c.n);
        char dst[12] = "?";
        EXPECT_EQ(c.result, Buffer_ReadStringBuffer(&b, dst, c.size));
        EXPECT_STREQ(c.out, dst);
        EXPECT_EQ(c.consumed, Buffer_GetReadAddress(&b));
    }
}

TEST(Buffer, FindStringTable) {
    struct Case { const char* data; uint32_t skip; const char* text; int at; };
    const Case cases[] = {
        {"\r\n\r\n", 0, "\r\n\r\n", 0},       // exactly the unread bytes
        {"HTTP/1.1 200\r\n\r\nbody", 0, "\r\n\r\n", 12},
        {"xx\r\n\r\n", 0, "\r\n\r\n", 2},     // ends at the write end
        {"abcabc", 1, "abc", 3},              // only unread bytes are searched
        {"ab", 0, "abc", -1},
        {"abcd", 0, "x", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        Owned o(8);
        Buffer_AddBuffer(&o.b, c.data, static_cast<uint32_t>(strlen(c.data)));
        Buffer_ForwardRead(&o.b, c.skip);
        uint8_t* found = Buffer_FindString(&o.b, c.text);
        if (c.at < 0) {
            EXPECT_EQ(nullptr, found);
            EXPECT_EQ(c.skip, Buffer_GetReadAddress(&o.b));
        } else {
            EXPECT_EQ(o.b.data + c.at, found);
            EXPECT_EQ(static_cast<uint32_t>(c.at), Buffer_GetReadAddress(&o.b));
        }
        ExpectInvariants(o.b);
    }
}

TEST(Buffer, AddsprintfNeedsRoomForTheNul) {
    struct Case { uint32_t room; int result; };
    const Case cases[] = {{10, -2}, {11, 10}, {12, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        uint8_t mem[16];
        memset(mem, 0xEE, sizeof mem);
        Buffer b;
        Buffer_Set(&b, mem, 2 + c.room);
        Buffer_AddUInt16(&b, 0x0102);
        EXPECT_EQ(c.result, Buffer_Addsprintf(&b, "%s-%04d", "abcde", 42));
        if (c.result < 0) {
            EXPECT_EQ(2u, b.length);
            for (uint32_t i = 2; i < sizeof mem; ++i) EXPECT_EQ(0xEE, mem[i]) << i;  // untouched
        } else {
            EXPECT_EQ(12u, b.length);
            EXPECT_EQ(0, memcmp(mem + 2, "abcde-0042", 11));  // NUL follows, not counted
        }
        ExpectInvariants(b);
    }
    Owned o(4);
    EXPECT_EQ(0, Buffer_AddString(&o.b, "key"));
    EXPECT_EQ(200, Buffer_Addsprintf(&o.b, "%200s", "v"));
    EXPECT_EQ(204u, o.b.length);
    EXPECT_EQ(205u, o.b.capacity);
    EXPECT_EQ('\0', static_cast<char>(o.b.data[204]));
    EXPECT_EQ(0, Buffer_Addsprintf(&o.b, "%s", ""));
}

TEST(Buffer, PushDataForwardInsertsZerosAtTheStart) {
    Owned o(2);
    Buffer_AddUInt8(&o.b, 1);
    Buffer_AddUInt8(&o.b, 2);
    uint8_t v;
    Buffer_ReadUInt8(&o.b, &v);
    EXPECT_EQ(0, Buffer_PushDataForward(&o.b, 2));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 2}), Written(o.b));
    EXPECT_EQ(1u, Buffer_GetReadAddress(&o.b));  // the cursor keeps its offset
    EXPECT_EQ(3u, o.b.unread);
    ExpectInvariants(o.b);

    uint8_t mem[4] = {9, 9, 9, 9};
    Buffer w;
    Buffer_Set(&w, mem, 4);
    Buffer_AddUInt16(&w, 0x0102);
    EXPECT_EQ(0, Buffer_PushDataForward(&w, 2));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 1, 2}), Written(w));
    EXPECT_EQ(-1, Buffer_PushDataForward(&w, 1));
    EXPECT_EQ(0, Buffer_PushDataForward(&w, 0));
}

TEST(Buffer, CursorMovesAreChecked) {
    // The buffer wraps storage + 1, so that a place before it is still a valid pointer.
    uint8_t storage[9];
    uint8_t* mem = storage + 1;
    Buffer b;
    Buffer_Set(&b, mem, 8);
    EXPECT_EQ(-3, Buffer_SetReadPtr(&b, mem + 1));  // empty buffer
    EXPECT_EQ(0, Buffer_SetReadPtr(&b, mem));
    Buffer_AddUInt32(&b, 0xAABBCCDD);
    EXPECT_EQ(-1, Buffer_SetReadPtr(&b, mem - 1));
    EXPECT_EQ(-2, Buffer_SetReadPtr(&b, mem + 5));
    EXPECT_EQ(0, Buffer_SetReadPtr(&b, mem + 4));
    EXPECT_EQ(0u, b.unread);
    EXPECT_EQ(0, Buffer_SetReadPtr(&b, mem + 1));
    EXPECT_EQ(3u, b.unread);
    // Past the written data the cursor would read stale bytes and unread would wrap.
    EXPECT_EQ(-2, Buffer_SetReadAddress(&b, 5));
    EXPECT_EQ(1u, Buffer_GetReadAddress(&b));
    EXPECT_EQ(0, Buffer_SetReadAddress(&b, 4));
    EXPECT_EQ(0u, b.unread);
    EXPECT_EQ(0, Buffer_SetReadAddress(&b, 2));
    EXPECT_EQ(0, Buffer_ReverseRead(&b, 10));  // stops at the start
    EXPECT_EQ(0u, Buffer_GetReadAddress(&b));
    EXPECT_EQ(4u, b.unread);
    EXPECT_EQ(1, Buffer_ForwardRead(&b, 5));
    EXPECT_EQ(0, Buffer_ForwardRead(&b, 4));
    ExpectInvariants(b);
}

TEST(Buffer, WriteEndCounting) {
    uint8_t mem[8];
    Buffer b;
    Buffer_Set(&b, mem, sizeof mem);
    memcpy(b.writePtr, "abc", 3);
    EXPECT_EQ(0, Buffer_ForwardWrite(&b, 3));
    EXPECT_EQ(3u, Buffer_GetWriteAddress(&b));
    EXPECT_EQ(-1, Buffer_ForwardWrite(&b, 6));
    EXPECT_EQ(-1, Buffer_ForwardWrite(&b, UINT32_MAX));  // length + n wraps
    EXPECT_EQ(3u, b.length);
    EXPECT_EQ(1, Buffer_EndsWith(&b, "bc", 2));
    EXPECT_EQ(0, Buffer_EndsWith(&b, "ab", 2));
    EXPECT_EQ(0, Buffer_EndsWith(&b, "xabc", 4));

    uint8_t digest[16], expected[16];
    EXPECT_EQ(0, Buffer_GetHash(&b, digest));
    MD5_Context ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, "abc", 3);
    MD5_Final(expected, &ctx);
    EXPECT_EQ(0, memcmp(expected, digest, 16));

    uint8_t x;
    Buffer_ReadUInt8(&b, &x);
    Buffer_ReadUInt8(&b, &x);
    EXPECT_EQ(-1, Buffer_ReverseWrite(&b, 4));
    EXPECT_EQ(0, Buffer_ReverseWrite(&b, 2));  // drops a byte already read
    EXPECT_EQ(1u, b.length);
    EXPECT_EQ(0u, b.unread);
    ExpectInvariants(b);

    EXPECT_EQ(7u, Buffer_AddBufferFill(&b, "0123456789", 10));
    EXPECT_EQ(8u, b.length);
    EXPECT_EQ(0u, Buffer_AddBufferFill(&b, "z", 1));
    EXPECT_EQ(-1, Buffer_WriteString(&b, 6, "ab"));
    EXPECT_EQ(3, Buffer_WriteString(&b, 5, "ab"));
    EXPECT_EQ(0, memcmp(mem + 5, "ab", 3));
}

TEST(Buffer, ReadFromFileAppendsTheWholeFile) {
    TempRoot root;
    std::string content;
    for (int i = 0; i < 700; ++i) content += static_cast<char>('A' + i % 26);  // several chunks
    ASSERT_TRUE(WriteFileText(root.file("data.bin"), content));
    Owned o(4);
    Buffer_AddUInt8(&o.b, '>');
    EXPECT_EQ(0, Buffer_ReadFromFile(&o.b, "data.bin"));
    EXPECT_EQ(">" + content, std::string(reinterpret_cast<char*>(o.b.data), o.b.length));

    EXPECT_EQ(-1, Buffer_ReadFromFile(&o.b, "missing.bin"));
    uint8_t mem[100];
    Buffer small;
    Buffer_Set(&small, mem, sizeof mem);
    EXPECT_EQ(-3, Buffer_ReadFromFile(&small, "data.bin"));
    ASSERT_TRUE(WriteFileText(root.file("empty.bin"), ""));
    EXPECT_EQ(0, Buffer_ReadFromFile(&small, "empty.bin"));
}

TEST(Buffer, ReadFromFileNeedsOnlyReadAccess) {
    TempRoot root;
    ASSERT_TRUE(WriteFileText(root.file("ro.bin"), "readonly"));
    ASSERT_EQ(0, chmod(root.file("ro.bin").c_str(), 0444));
    ASSERT_EQ(0, chmod(root.path().c_str(), 0755));
    // Root may write anything, so the read runs as an unprivileged user where that is possible.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        Buffer b;
        uint8_t mem[32];
        Buffer_Set(&b, mem, sizeof mem);
        int rc = Buffer_ReadFromFile(&b, root.file("ro.bin").c_str());
        _exit(rc == 0 && b.length == 8 && memcmp(mem, "readonly", 8) == 0 ? 0 : 10 - rc);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}
