#include "Libs/Communication/ComMessage.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "Libs/JSON/jansson_extend.h"
#include "Libs/WAllocator.h"
#include "support/JSONBodies.h"

namespace {

struct Message {
    ComMessage m;
    explicit Message(int32_t body = -1) { ComMessage_Initialize(&m, ComMessage_Type_Request, body); }
    ~Message() { ComMessage_Dispose(&m); }
};

std::string TextOfLength(size_t n)
{
    // {"k":"xxx"} is 8 characters plus the x's.
    return "{\"k\":\"" + std::string(n - 8, 'x') + "\"}";
}

TEST(ComMessageJSON, ShortTextsStayPlainFrom500TheyAreCompressed)
{
    for (size_t n : {499u, 500u, 4000u}) {
        SCOPED_TRACE(n);
        json_error_t err;
        json_t* value = json_loads(TextOfLength(n).c_str(), 0, &err);
        ASSERT_NE(nullptr, value);
        Message msg;
        ASSERT_EQ(0, ComMessage_SetJSON(&msg.m, value));
        EXPECT_EQ((uint32_t)ComMessage_Content_JSON, msg.m.content);
        const uint8_t* body = msg.m.body.data;
        if (n < 500) {
            EXPECT_EQ(n + 1, msg.m.body.length);
            EXPECT_EQ(0, body[n]);
        } else {
            EXPECT_EQ(0, body[0]);
            EXPECT_EQ(n, (uint32_t)((body[1] << 24) | (body[2] << 16) | (body[3] << 8) | body[4]));
            EXPECT_EQ(0x78, body[5]);  // a zlib stream header
            EXPECT_LT(msg.m.body.length, n);
        }
        json_t* back = ComMessage_ReadJSON(&msg.m);
        ASSERT_NE(nullptr, back);
        EXPECT_TRUE(json_equal(value, back));
        json_decref(back);
        json_decref(value);
    }
}

TEST(ComMessageJSON, NullValueIsAnEmptyObject)
{
    Message msg;
    ASSERT_EQ(0, ComMessage_SetJSON(&msg.m, nullptr));
    ASSERT_EQ(3u, msg.m.body.length);
    EXPECT_STREQ("{}", (const char*)msg.m.body.data);
    json_t* back = ComMessage_ReadJSON(&msg.m);
    ASSERT_NE(nullptr, back);
    EXPECT_TRUE(json_is_object(back));
    EXPECT_EQ(0u, json_object_size(back));
    json_decref(back);
}

TEST(ComMessageJSON, BodyTooSmallGivesMinus2)
{
    Message msg(4);
    json_t* value = json_pack("{s:s}", "key", "value");
    EXPECT_EQ(-2, ComMessage_SetJSON(&msg.m, value));
    json_decref(value);
}

TEST(ComMessageJSON, MalformedBodiesGiveNull)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
        uint32_t content;
    };
    const Case cases[] = {
        {"not JSON content", {'{', '}', 0}, ComMessage_Content_RAW},
        {"empty body", {}, ComMessage_Content_JSON},
        {"plain text broken", {'{', 'x', 0}, ComMessage_Content_JSON},
        {"length missing", {0, 0, 0}, ComMessage_Content_JSON},
        {"stream broken", {0, 0, 0, 0, 5, 1, 2, 3}, ComMessage_Content_JSON},
        // The announced size is bounded before anything is allocated.
        {"size far too large", {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x9C}, ComMessage_Content_JSON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Message msg;
        if (!c.body.empty()) Buffer_AddBuffer(&msg.m.body, c.body.data(), (uint32_t)c.body.size());
        msg.m.content = c.content;
        EXPECT_EQ(nullptr, ComMessage_ReadJSON(&msg.m));
    }
}

TEST(ComMessageJSON, AnnouncedSizeSmallerThanTheStreamFails)
{
    json_t* value = json_loads(TextOfLength(800).c_str(), 0, nullptr);
    Message msg;
    ASSERT_EQ(0, ComMessage_SetJSON(&msg.m, value));
    msg.m.body.data[4] = 0x10;  // claims 0x310 = 784 characters instead of 800
    EXPECT_EQ(nullptr, ComMessage_ReadJSON(&msg.m));
    json_decref(value);
}

// What reading one body costs the heap at its peak, and the value it gave.
struct Read {
    json_t* value;
    uint64_t peakRise;
};
Read ReadBody(const std::vector<uint8_t>& body)
{
    jansson_UseAllocator();
    Message msg((int32_t)body.size());
    Buffer_AddBuffer(&msg.m.body, body.data(), (uint32_t)body.size());
    msg.m.content = ComMessage_Content_JSON;
    WAllocator_Stats before, after;
    WAllocator_ResetPeak();
    WAllocator_GetStats(&before);
    json_t* value = ComMessage_ReadJSON(&msg.m);
    WAllocator_GetStats(&after);
    return {value, after.peak - before.inUse};
}

// A body a peer can send in one segmented transfer must not cost the heap more than the
// parse budget plus the text, however it inflates or nests.
TEST(ComMessageJSON, InflationAndNestingBombsFailWithinTheBudget)
{
    const uint64_t bound = ComMessage_JSON_PARSE_BUDGET + ComMessage_JSON_MAX_SIZE + 64 * 1024;
    // 4 MiB of "[[],[],...]" squeezed into 4 KiB.
    std::vector<uint8_t> bomb = JSONBodies_Compressed(JSONBodies_EmptyArrays(4 * 1024 * 1024), 4 * 1024 * 1024);
    EXPECT_LT(bomb.size(), 8000u);
    Read r = ReadBody(bomb);
    EXPECT_EQ(nullptr, r.value);
    EXPECT_LT(r.peakRise, 256u * 1024) << "refused on its announced size, before inflating";

    // The same, lying about its size: inflation stops at the announced length.
    bomb[1] = 0, bomb[2] = 0, bomb[3] = 0xFF, bomb[4] = 0xFF;
    r = ReadBody(bomb);
    EXPECT_EQ(nullptr, r.value);
    EXPECT_LT(r.peakRise, bound);

    // Within the size, the nesting costs about forty times its text (twenty with 32-bit
    // pointers): where that is over the budget the parse fails cleanly; either way the heap
    // stays within it, compressed or plain.
    std::string nested = JSONBodies_EmptyArrays(ComMessage_JSON_MAX_SIZE - 1);
    std::vector<uint8_t> plain(nested.begin(), nested.end());
    plain.push_back(0);
    for (const std::vector<uint8_t>& body : {JSONBodies_Compressed(nested, (uint32_t)nested.size()), plain}) {
        WAllocator_Stats before, after;
        WAllocator_GetStats(&before);
        r = ReadBody(body);
        WAllocator_GetStats(&after);
        EXPECT_LT(r.peakRise, bound);
        if (r.value)
            json_decref(r.value);
        else
            EXPECT_GT(after.refused, before.refused) << "failed for want of memory, not for its text";
    }
}

// Documents of the size the unit exchanges (a configuration, a logic application) parse.
TEST(ComMessageJSON, LargestOrdinaryDocumentParsesWithinTheBudget)
{
    std::string text = "{\"name\":\"Boiler room\",\"blocks\":[";
    for (int i = 0; text.size() < ComMessage_JSON_MAX_SIZE - 200; i++)
        text += (i ? "," : "") + std::string("{\"id\":") + std::to_string(i) +
                ",\"type\":\"AND\",\"in\":[\"a\",\"b\"],\"out\":\"c\",\"on\":true,\"k\":1.5}";
    text += "]}";
    Read r = ReadBody(JSONBodies_Compressed(text, (uint32_t)text.size()));
    ASSERT_NE(nullptr, r.value);
    EXPECT_GT(json_array_size(json_object_get(r.value, "blocks")), 500u);
    EXPECT_LT(r.peakRise, ComMessage_JSON_PARSE_BUDGET / 2) << "room to spare for denser documents";
    json_decref(r.value);
}

struct Recorder {
    std::vector<std::string>* log;
    std::string name;
    int result;
};

int Record(void* user, uint32_t event, ComMessage*, ComMessage*, uint64_t)
{
    Recorder* r = (Recorder*)user;
    r->log->push_back(r->name + ":" + ComMessage_Event_PRI[event]);
    return r->result;
}

TEST(ComMessageCallbacks, NewestFirstAndTheFirstNonZeroResultWins)
{
    std::vector<std::string> log;
    Recorder a{&log, "A", 0}, b{&log, "B", 5};
    Message msg;
    ASSERT_EQ(0, ComMessage_SetCallback(&msg.m, Record, &a));
    ASSERT_EQ(0, ComMessage_SetCallback(&msg.m, Record, &b));
    EXPECT_EQ(5, ComMessage_EventCallback(&msg.m, ComMessage_Event_SENT, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>({"B:SENT"}), log);
    log.clear();
    b.result = 0;
    EXPECT_EQ(0, ComMessage_EventCallback(&msg.m, ComMessage_Event_TIMEOUT, nullptr, 0));
    EXPECT_EQ(std::vector<std::string>({"B:TIMEOUT", "A:TIMEOUT"}), log);

    Recorder c{&log, "C", 0}, d{&log, "D", 0};
    EXPECT_EQ(0, ComMessage_SetCallback(&msg.m, Record, &c));
    EXPECT_EQ(0, ComMessage_SetCallback(&msg.m, Record, &d));
    EXPECT_EQ(-1, ComMessage_SetCallback(&msg.m, Record, &a));  // all four slots taken
    ComMessage_CallbackSlot* slot = nullptr;
    EXPECT_EQ(0, ComMessage_GetCallback(&msg.m, &c, &slot));
    EXPECT_EQ(&c, slot->user);
    ComMessage_RemoveCallback(&msg.m, &c);
    EXPECT_EQ(1, ComMessage_GetCallback(&msg.m, &c, &slot));
    EXPECT_EQ(0, ComMessage_SetCallback(&msg.m, Record, &c));
}

TEST(ComMessageRecord, CopyTakesTheHeaderAndTheWholeBody)
{
    Message src, dst;
    src.m.type = ComMessage_Type_Response;
    src.m.state = ComMessage_State_WAITING;
    src.m.hops = 3;
    src.m.timeout = 777;
    src.m.cryptography.AES_Encrypted = 1;
    ComValue_SetString(&src.m.method, "Read", 0);
    const uint8_t bytes[] = {1, 2, 3, 4};
    Buffer_AddBuffer(&src.m.body, bytes, 4);
    uint8_t skip[2];
    Buffer_ReadBuffer(&src.m.body, skip, 2);  // half read
    ASSERT_EQ(0, ComMessage_Copy(&dst.m, &src.m));
    EXPECT_EQ((uint32_t)ComMessage_Type_Response, dst.m.type);
    EXPECT_EQ((uint32_t)ComMessage_State_INIT, dst.m.state);  // not copied
    EXPECT_EQ(0u, dst.m.timeout);
    EXPECT_EQ(3, dst.m.hops);
    EXPECT_EQ(1, dst.m.cryptography.AES_Encrypted);
    EXPECT_STREQ("Read", dst.m.method.value.STRING);
    EXPECT_EQ(4u, dst.m.body.length);
    EXPECT_EQ(4u, dst.m.body.unread);

    Message small(2);
    EXPECT_EQ(-1, ComMessage_Copy(&small.m, &src.m));
}

TEST(ComMessageRecord, MethodStringAndLifetimes)
{
    Message msg;
    ComValue_SetString(&msg.m.method, "x", 0);
    EXPECT_EQ(0, ComMessage_SetMethodString(&msg.m, ""));
    EXPECT_EQ(ComValue_Type_NONE, msg.m.method.type);
    std::string long129(129, 'm');
    EXPECT_EQ(0, ComMessage_SetMethodString(&msg.m, "Discover"));
    EXPECT_EQ(-1, ComMessage_SetMethodString(&msg.m, long129.c_str()));
    EXPECT_STREQ("Discover", msg.m.method.value.STRING);

    ComMessage* p = nullptr;
    ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Ack, 16, &p));
    EXPECT_EQ(16u, p->body.capacity);
    ComValue v;
    ComValue_Parse("UI16(4660)", &v);
    EXPECT_EQ(0, ComMessage_WriteValue(p, &v));
    ComValue back;
    EXPECT_EQ(0, ComMessage_ReadValue(p, &back));
    EXPECT_EQ(0, ComValue_Compare(&v, &back));
    ComMessage_DisposePtr(&p);
    EXPECT_EQ(nullptr, p);
    ComMessage_DisposePtr(&p);
}

}  // namespace
