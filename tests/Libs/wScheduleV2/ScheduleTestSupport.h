// tests/Libs/wScheduleV2/ScheduleTestSupport.h
// Stockholm time (the rules written out, so that the tests do not depend on the machine's zone
// files) and items made from JSON texts.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/SystemTime.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

namespace schedtest {

constexpr const char* kStockholm = "CET-1CEST,M3.5.0,M10.5.0/3";

inline void UseStockholm()
{
    setenv("TZ", kStockholm, 1);
    tzset();
    DateTimeMS_SetTimeZoneApplied(1);
}

// Epoch seconds of a local "YYYY-MM-DD HH:MM:SS" text.
inline uint64_t Local(const char* text)
{
    DateTime dt;
    EXPECT_EQ(0, DateTime_Parse(&dt, text)) << text;
    return (uint64_t)dt.epoch;
}

struct JsonFree {
    void operator()(json_t* v) const { json_decref(v); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

inline Json Parse(const std::string& text)
{
    json_error_t err;
    Json j(json_loads(text.c_str(), 0, &err));
    EXPECT_TRUE(j) << err.text << " in " << text;
    return j;
}

struct ItemFree {
    void operator()(wScheduleV2Item* i) const { wScheduleV2Item_Dispose(i); }
};
using Item = std::unique_ptr<wScheduleV2Item, ItemFree>;

inline Item MakeItem(const std::string& text, int* result = nullptr)
{
    Json j = Parse(text);
    wScheduleV2Item* item = nullptr;
    int r = wScheduleV2Item_Initialize(nullptr, j.get(), &item);
    if (result) *result = r;
    return Item(item);
}

// A full item document with the given "startDate", optional "endDate" and "repeat" and "excludes".
inline std::string ItemText(const std::string& start, const std::string& repeat,
                            const std::string& end = "", const std::string& excludes = R"({"range":[],"event":[]})")
{
    return R"({"uuid":"11111111-2222-4333-8444-555555555555","title":"T","description":"",)"
           R"("startDate":")" + start + "\"," + (end.empty() ? "" : "\"endDate\":\"" + end + "\",") +
           R"("holidays":"ignore","priority":0,"outputs":["Pump"],"value":{"enabled":false,"value":0},)"
           R"("excludes":)" + excludes + R"(,"repeat":)" + repeat + "}";
}

inline std::string Week(const std::string& days, const std::string& times, const std::string& ranges = "[]")
{
    return R"({"type":"week","every":1,"days":)" + days + R"(,"time":)" + times + R"(,"range":)" + ranges + "}";
}

}  // namespace schedtest
