// Drives the readers of the two public web services' answers: the day-ahead price list (first
// byte even; its "time_start" texts with their offsets) and the weather forecast (first byte
// odd). Whatever comes is stored within the records' own arrays or refused; nothing is written
// to a file (the engine here has no series).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Spotprice/Spotprice.h"
#include "Libs/Weather/Weather.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 256 * 1024) return 0;
    const char* body = (const char*)data + 1;
    uint32_t length = (uint32_t)(size - 1);
    if ((data[0] & 1) == 0) {
        static Spotprice engine;  // zeroed: no series, nothing stored
        Spotprice_StoreAnswer(&engine, body, length);
        // The time reader alone, on the text as it stands (NUL-terminated copy).
        char text[64];
        size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
        memcpy(text, body, n);
        text[n] = 0;
        uint64_t ms = 0;
        Spotprice_ParseTime(text, &ms);
        return 0;
    }
    static Weather w;
    if (Weather_Parse(&w, body, length) == 0 &&
        (w.forecastTime == 0 || w.interval < Weather_MIN_INTERVAL || w.interval > Weather_MAX_INTERVAL))
        abort();
    for (int s = 0; s < Weather_STATISTIC_COUNT; s++)
        if (w.probabilityValid[s] > 1) abort();
    return 0;
}
