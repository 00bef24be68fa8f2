// Reads arbitrary JSON as a schedule item (items come from documents on the card and from cloud
// writes), searches its occurrences and lists a few days of them: no search examines more than
// its day budget, every state is one of the four, and the item's written form is read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <jansson.h>

#include "Libs/wScheduleV2/wScheduleV2Item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool zone = [] {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        return true;
    }();
    (void)zone;
    if (size > 4096) return 0;
    json_t* j = json_loadb(reinterpret_cast<const char*>(data), size, 0, nullptr);
    if (!j) return 0;
    wScheduleV2Item* item = nullptr;
    int r = wScheduleV2Item_Initialize(nullptr, j, &item);
    json_decref(j);
    if (r < 0) {
        if (item) abort();
        return 0;
    }
    // Around the spring change, and with excluded occurrences included around the autumn one.
    const uint64_t instants[2] = {1743296400ull, 1761440400ull};
    for (uint8_t include = 0; include < 2; include++) {
        wScheduleV2ItemOccurrence o;
        wScheduleV2Item_Process(item, instants[include], &o, include);
        if (o.state > 3 || o.daysExamined > 365) abort();
    }
    json_t* list = wScheduleV2Item_GetEvents(item, "2025-03-28", "2025-04-02", 0, 0, 0);
    if (list && json_array_size(list) > wScheduleV2Item_LIST_SEARCHES) abort();
    json_decref(list);
    json_t* written = wScheduleV2Item_ToJSON(item);
    if (written) {
        wScheduleV2Item* again = nullptr;
        if (wScheduleV2Item_Initialize(nullptr, written, &again) < 0) abort();
        wScheduleV2Item_Dispose(again);
        json_decref(written);
    }
    wScheduleV2Item_Dispose(item);
    return 0;
}
