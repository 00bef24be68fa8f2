// Libs/Logics/Blocks/Market/Logics_Market.h
// Blocks that bring the spot price and the weather forecast into an application: a price figure
// or span statistic (Spotprice), where the price lies between the day's extremes
// (SpotpriceDisplacement), the N cheapest quarter-hours of each day (SpotpriceSelector) and one
// forecast figure (Weather). Each subscribes to the shared engine while it lives; all run on
// 1-second ticks. The engine's start values of a span without prices never show as a price.
#pragma once
#include <cstdint>

#include "Libs/DateTimeMS.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/wString.h"

enum {
    Logics_Spotprice_MAX_TYPE = 16,
    Logics_SpotpriceSelector_MAX_QUARTERS = 100,  // the autumn day of the clock change
    Logics_Spotprice_MAX_SPAN_DAYS = 92,          // a longer custom span is refused
};

struct Logics_Spotprice {
    LogicBlock* block;
    double* typeIn;        // "Type": replaces the constant while connected; outside 0..16 counts as 0
    double* startIn;       // "StartTime", epoch seconds; with "EndTime" a custom span
    double* endIn;
    double price;          // "Price"
    double time;           // "Time", epoch seconds of the figure's slot (min and max figures)
    double timeToPrice;    // "TimeToPrice"
    uint8_t error;         // "Error"
    uint32_t typeConstant; // "Type" constant, 0
    uint32_t type;         // the type of the chosen figure
    uint8_t custom;        // the chosen figure is of the custom span
    DateTimeMS spanStart;  // the stored custom span (whole local hours); epoch 0 at start
    DateTimeMS spanEnd;
    SpotpriceSpanStats span;
    float startPrice;      // custom type 0: the price of the start's slot (or the span's mid)
    const float* value;    // the chosen figure, null when none is chosen
    const DateTimeMS* valueTime;  // its slot, null when it has none
    const SpotpriceSpanStats* valueSpan;  // its span: a mid of a span without prices is none
};

struct Logics_SpotpriceDisplacement {
    LogicBlock* block;
    double value;   // "Value", -100 (at the highest price) to 100 (at the lowest)
    double lower;   // "Lower"
    double higher;  // "Higher"
    uint8_t error;  // "Error"
};

// One local day of quarter-hours from its midnight: 92, 96 or 100 of them.
struct Logics_SpotpriceDay {
    SpotpriceValue slots[Logics_SpotpriceSelector_MAX_QUARTERS];
    int count;        // quarters of the day; 0 until fetched
    uint64_t start;   // epoch ms of its midnight
};

struct Logics_SpotpriceSelector {
    LogicBlock* block;
    double* quartersIn;   // "Quarters": replaces the constant while connected
    double* timeIn;       // "Time", epoch seconds; the wall clock while unconnected
    uint8_t output;       // "Output"
    double nextOn;        // "NextOn", epoch seconds, -1 none
    double nextOff;       // "NextOff"
    double timeToNextOn;  // "TimeToNextOn", seconds; 0 while in one; -1 none
    double timeToNextOff;
    wString mapToday;     // "MapToday": 1 selected, 0 priced, ? no price, one per quarter
    wString mapTomorrow;  // "MapTomorrow"
    uint8_t error;        // "Error"
    double quarters;      // "Quarters" constant, 5.0
    uint8_t defaultState; // "DefaultState" constant, false
    Logics_SpotpriceDay today;
    Logics_SpotpriceDay tomorrow;
};

struct Logics_Weather {
    LogicBlock* block;
    void* timeIn;              // "Time" and "TimeDisplacement": matched by name, never read
    void* timeDisplacementIn;
    double output;             // "Output": the figure
    double time;               // "Time": epoch seconds of the forecast
    double interval;           // "Interval": seconds between forecast updates
    double probability;        // "Probability": precipitation probability, percent
    uint8_t valid;             // "Valid": the figure is fresh
    uint8_t error;             // "Error"
    uint32_t type;             // "Type" constant: WeatherVariable, 0
    uint32_t mode;             // "Mode" constant: WeatherStatistic, 0
    double timeDisplacement;   // "TimeDisplacement" constant, without effect
};

LOGICS_BLOCK_TYPE(Spotprice)
LOGICS_BLOCK_TYPE(SpotpriceDisplacement)
LOGICS_BLOCK_TYPE(SpotpriceSelector)
LOGICS_BLOCK_TYPE(Weather)

void Logics_Spotprice_ClearOutputs(Logics_Spotprice* b);
void Logics_SpotpriceSelector_ClearOutputs(Logics_SpotpriceSelector* b);
// Fetches the day from midnight (keeps it once every quarter has a price). 0; -1 no price series.
int  Logics_SpotpriceSelector_GetOutput(Logics_SpotpriceDay* day, uint64_t midnightMs, int quarters);
// Selects the n cheapest priced quarters of the day and writes its map.
void Logics_SpotpriceSelector_SortSetOutput(Logics_SpotpriceDay* day, int n, wString* map);
// From quarter index `from` of today on through tomorrow: the first slot whose selection is
// `selected` (unpriced counts as unselected); null when none.
const SpotpriceValue* Logics_SpotpriceSelector_GetNext(const Logics_SpotpriceSelector* b, int from, uint8_t selected);
