#include "Libs/Logics/Blocks/Market/Logics_Market.h"

#include <cmath>
#include <cstring>

#include <jansson.h>

#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/SystemTime.h"
#include "Libs/Weather/Weather.h"

namespace {

constexpr float kShownMax = 9000000.0f;

// A figure that is a price: the engine's start values and a missing average are not.
bool IsPrice(const float* f) { return f && std::isfinite(*f) && *f > -kShownMax && *f < kShownMax; }

// The local whole hour of an epoch, or false while calendar time is refused.
bool WholeHour(uint64_t ms, DateTimeMS* out)
{
    DateTimeMS dt{};
    return DateTimeMS_SetEpoch(&dt, ms) == 0 && DateTimeMS_SetEpoch(out, Spotprice_LocalWholeHour(&dt)) == 0;
}

bool Midnight(uint64_t ms, int days, uint64_t* out)
{
    DateTimeMS dt{};
    if (DateTimeMS_SetEpoch(&dt, ms) != 0 || DateTimeMS_Set(&dt, -1, -1, -1, 0, 0, 0, 0) != 0) return false;
    if (days) DateTimeMS_AddDays(&dt, days);
    *out = dt.epochMs;
    return true;
}

void SetText(wString* s, const char* text)
{
    if (!s->text || strcmp(s->text, text) != 0) wString_Set(s, text);
}

}  // namespace

// ---- Spotprice ----

static const Logics_Port kSpotOutputs[] = {
    LOGICS_PORT(Logics_Spotprice, DEC, "Price", price),
    LOGICS_PORT(Logics_Spotprice, DEC, "Time", time),
    LOGICS_PORT(Logics_Spotprice, DEC, "TimeToPrice", timeToPrice),
    LOGICS_PORT(Logics_Spotprice, BOOL, "Error", error),
};
static const Logics_Port kSpotInputs[] = {
    LOGICS_PORT(Logics_Spotprice, DEC, "Type", typeIn),
    LOGICS_PORT(Logics_Spotprice, DEC, "StartTime", startIn),
    LOGICS_PORT(Logics_Spotprice, DEC, "EndTime", endIn),
};
LOGICS_PORT_SLOTS(Spotprice, kSpotOutputs, kSpotInputs)

int Logics_Spotprice_Initialize(LogicBlock* block, void** instance)
{
    Logics_Spotprice* b = Logics_NewInstance<Logics_Spotprice>(block);
    if (!b) return -1;
    if (Spotprice_InitializeGlobal(b) != 0) {
        delete b;
        return -1;
    }
    LogicBlock_GetConstant_ENUM(block, "Type", &b->typeConstant);
    LOGICS_SET_SLOTS(block, Spotprice);
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

void Logics_Spotprice_ClearOutputs(Logics_Spotprice* b)
{
    b->price = b->time = b->timeToPrice = 0;
}

// Points value and valueTime at the engine figure of the type; false for a type outside the table.
static bool ChooseEngineFigure(Logics_Spotprice* b, Spotprice* e)
{
    SpotpriceSpanStats* s = nullptr;
    int which = 0;  // 0 min, 1 mid, 2 avg, 3 max
    uint32_t t = b->type;
    if (t == 0) {
        b->value = &e->now;
        return true;
    }
    if ((t >= 1 && t <= 4) || (t >= 9 && t <= 12)) {
        s = &e->forward;
        which = (int)((t - 1) % 8);
    } else if (t >= 5 && t <= 8) {
        s = &e->today;
        which = (int)(t - 5);
    } else if (t >= 13 && t <= 16) {
        s = &e->month;
        which = (int)(t - 13);
    } else {
        return false;
    }
    const float* fields[] = {&s->min, &s->mid, &s->avg, &s->max};
    b->value = fields[which];
    b->valueSpan = s;
    if (which == 0) b->valueTime = &s->minTime;
    if (which == 3) b->valueTime = &s->maxTime;
    return true;
}

static bool ChooseSpanFigure(Logics_Spotprice* b, Spotprice* e)
{
    int64_t length = (int64_t)b->spanEnd.epochMs - (int64_t)b->spanStart.epochMs;
    if (b->type > 4 || length > (int64_t)Logics_Spotprice_MAX_SPAN_DAYS * 86400000) return false;
    if (SpotpriceServer_GetSpanStats(e, &b->spanStart, &b->spanEnd, &b->span) != 0) return false;
    switch (b->type) {
        case 0: {
            DateTimeMS at = b->spanStart;
            if (SpotpriceServer_GetValue(e, &at, &b->startPrice) != 0) b->startPrice = b->span.mid;
            b->value = &b->startPrice;
            break;
        }
        case 1: b->value = &b->span.min; b->valueTime = &b->span.minTime; break;
        case 2: b->value = &b->span.mid; break;
        case 3: b->value = &b->span.avg; break;
        default: b->value = &b->span.max; b->valueTime = &b->span.maxTime; break;
    }
    return true;
}

void Logics_Spotprice_Work(void* instance, double, int)
{
    Logics_Spotprice* b = (Logics_Spotprice*)instance;
    Spotprice* e = g_Spotprice;
    if (!e) {
        DateTimeMS_Clear(&b->spanStart);
        DateTimeMS_Clear(&b->spanEnd);
        b->value = nullptr;
        b->valueTime = nullptr;
        Logics_Spotprice_ClearOutputs(b);
        b->error = 1;
        return;
    }
    b->error = 0;
    uint32_t type = b->typeConstant;
    if (b->typeIn) {
        double t = *b->typeIn;
        type = t >= 0 && t <= (double)Logics_Spotprice_MAX_TYPE ? (uint32_t)t : 0;
    }
    bool custom = b->startIn && b->endIn;
    DateTimeMS start{}, end{};
    bool calendar = true;
    if (custom) {
        double s = *b->startIn, f = *b->endIn;
        calendar = s >= 0 && f >= 0 && s < 7.2e9 && f < 7.2e9 && WholeHour((uint64_t)(s * 1000), &start) &&
                   WholeHour((uint64_t)(f * 1000), &end);
    }
    if (!calendar) {
        b->value = nullptr;
        b->valueTime = nullptr;
    } else if (!b->value || type != b->type || custom != (b->custom != 0) ||
               (custom && (start.epochMs != b->spanStart.epochMs || end.epochMs != b->spanEnd.epochMs))) {
        b->value = nullptr;
        b->valueTime = nullptr;
        b->valueSpan = nullptr;
        b->type = type;
        b->custom = custom;
        if (custom) {
            b->spanStart = start;
            b->spanEnd = end;
        }
        if (!(custom ? ChooseSpanFigure(b, e) : ChooseEngineFigure(b, e))) {
            b->value = nullptr;
            b->valueTime = nullptr;
        }
    }
    if (!IsPrice(b->value) || (b->valueSpan && !IsPrice(&b->valueSpan->min))) {
        Logics_Spotprice_ClearOutputs(b);
        b->error = 1;
        return;
    }
    b->price = (double)*b->value;
    if (b->valueTime) {
        b->time = (double)(b->valueTime->epochMs / 1000);
        b->timeToPrice = b->time - (double)(SystemTimeMS(nullptr) / 1000);
    } else {
        b->time = b->timeToPrice = 0;
    }
}

void Logics_Spotprice_Dispose(void* instance)
{
    Spotprice_DisposeGlobal(instance);
    delete (Logics_Spotprice*)instance;
}

// ---- SpotpriceDisplacement ----

static const Logics_Port kDisplacementOutputs[] = {
    LOGICS_PORT(Logics_SpotpriceDisplacement, DEC, "Value", value),
    LOGICS_PORT(Logics_SpotpriceDisplacement, DEC, "Lower", lower),
    LOGICS_PORT(Logics_SpotpriceDisplacement, DEC, "Higher", higher),
    LOGICS_PORT(Logics_SpotpriceDisplacement, BOOL, "Error", error),
};
static const Logics_Port kNoInputs[] = {{"", "", 0}};
LOGICS_PORT_SLOTS(SpotpriceDisplacement, kDisplacementOutputs, kNoInputs)

int Logics_SpotpriceDisplacement_Initialize(LogicBlock* block, void** instance)
{
    Logics_SpotpriceDisplacement* b = Logics_NewInstance<Logics_SpotpriceDisplacement>(block);
    if (!b) return -1;
    if (Spotprice_InitializeGlobal(b) != 0) {
        delete b;
        return -1;
    }
    LOGICS_SET_SLOTS(block, SpotpriceDisplacement);
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

void Logics_SpotpriceDisplacement_Work(void* instance, double, int)
{
    Logics_SpotpriceDisplacement* b = (Logics_SpotpriceDisplacement*)instance;
    Spotprice* e = g_Spotprice;
    b->value = b->lower = b->higher = 0;
    b->error = !e;
    if (!e) return;
    // Without today's prices there is nothing to place the price between: the block shows the
    // middle, as on a day of one price; "Error" is kept for a missing engine.
    if (!IsPrice(&e->today.min) || !IsPrice(&e->today.max) || !IsPrice(&e->now)) return;
    if (e->today.min == e->today.max) return;
    float low = e->today.min, high = e->today.max, c = e->now;
    if (IsPrice(&e->forward.min) && e->forward.min < low) low = e->forward.min;
    if (IsPrice(&e->forward.max) && e->forward.max > high) high = e->forward.max;
    float h = (c - low) / (high - low) * -2.0f + 1.0f;
    b->value = (double)(h * 100.0f);
    if (h < 0) b->lower = (double)(std::fabs(h) * 100.0f);
    else b->higher = b->value;
}

void Logics_SpotpriceDisplacement_Dispose(void* instance)
{
    Spotprice_DisposeGlobal(instance);
    delete (Logics_SpotpriceDisplacement*)instance;
}

// ---- SpotpriceSelector ----

static const Logics_Port kSelectorOutputs[] = {
    LOGICS_PORT(Logics_SpotpriceSelector, BOOL, "Output", output),
    LOGICS_PORT(Logics_SpotpriceSelector, DEC, "NextOn", nextOn),
    LOGICS_PORT(Logics_SpotpriceSelector, DEC, "NextOff", nextOff),
    LOGICS_PORT(Logics_SpotpriceSelector, DEC, "TimeToNextOn", timeToNextOn),
    LOGICS_PORT(Logics_SpotpriceSelector, DEC, "TimeToNextOff", timeToNextOff),
    LOGICS_PORT(Logics_SpotpriceSelector, STRING, "MapToday", mapToday),
    LOGICS_PORT(Logics_SpotpriceSelector, STRING, "MapTomorrow", mapTomorrow),
    LOGICS_PORT(Logics_SpotpriceSelector, BOOL, "Error", error),
};
static const Logics_Port kSelectorInputs[] = {
    LOGICS_PORT(Logics_SpotpriceSelector, DEC, "Quarters", quartersIn),
    LOGICS_PORT(Logics_SpotpriceSelector, DEC, "Time", timeIn),
};
LOGICS_PORT_SLOTS(SpotpriceSelector, kSelectorOutputs, kSelectorInputs)

int Logics_SpotpriceSelector_Initialize(LogicBlock* block, void** instance)
{
    Logics_SpotpriceSelector* b = Logics_NewInstance<Logics_SpotpriceSelector>(block);
    if (!b) return -1;
    b->quarters = 5.0;
    if (wString_Initialize(&b->mapToday, 104) != 0 || wString_Initialize(&b->mapTomorrow, 104) != 0 ||
        Spotprice_InitializeGlobal(b) != 0) {
        wString_Dispose(&b->mapToday);
        wString_Dispose(&b->mapTomorrow);
        delete b;
        return -1;
    }
    LogicBlock_GetConstant_WLDEC(block, "Quarters", &b->quarters);
    LogicBlock_GetConstant_BOOL(block, "DefaultState", &b->defaultState);
    LOGICS_SET_SLOTS(block, SpotpriceSelector);
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

void Logics_SpotpriceSelector_ClearOutputs(Logics_SpotpriceSelector* b)
{
    b->output = 0;
    b->nextOn = b->nextOff = b->timeToNextOn = b->timeToNextOff = 0;
    SetText(&b->mapToday, "");
    SetText(&b->mapTomorrow, "");
}

int Logics_SpotpriceSelector_GetOutput(Logics_SpotpriceDay* day, uint64_t midnightMs, int quarters)
{
    if (!g_Spotprice || !g_Spotprice->series) return -1;
    bool complete = day->start == midnightMs && day->count == quarters;
    for (int i = 0; complete && i < day->count; i++) complete = day->slots[i].flags & Spotprice_FLAG_PRICED;
    if (complete) return 0;
    DateTimeMS from{};
    if (DateTimeMS_SetEpoch(&from, midnightMs) != 0) return -1;
    if (SpotpriceServer_Getvalues(g_Spotprice, &from, day->slots, quarters) != 0) return -1;
    day->start = midnightMs;
    day->count = quarters;
    return 0;
}

void Logics_SpotpriceSelector_SortSetOutput(Logics_SpotpriceDay* day, int n, wString* map)
{
    SpotpriceServer_Sortvalues(day->slots, day->count, 0, 0);
    int chosen = 0;
    for (int i = 0; i < day->count; i++) {
        SpotpriceValue& s = day->slots[i];
        bool take = (s.flags & Spotprice_FLAG_PRICED) && chosen < n;
        if (take) {
            s.flags |= Spotprice_FLAG_SELECTED;
            chosen++;
        } else {
            s.flags &= (uint8_t)~Spotprice_FLAG_SELECTED;
        }
    }
    SpotpriceServer_Sortvalues(day->slots, day->count, 1, 0);
    char text[Logics_SpotpriceSelector_MAX_QUARTERS + 1];
    for (int i = 0; i < day->count; i++) {
        uint8_t f = day->slots[i].flags;
        text[i] = !(f & Spotprice_FLAG_PRICED) ? '?' : (f & Spotprice_FLAG_SELECTED) ? '1' : '0';
    }
    text[day->count] = 0;
    SetText(map, text);
}

const SpotpriceValue* Logics_SpotpriceSelector_GetNext(const Logics_SpotpriceSelector* b, int from, uint8_t selected)
{
    const Logics_SpotpriceDay* days[] = {&b->today, &b->tomorrow};
    for (int d = 0; d < 2; d++) {
        for (int i = d == 0 ? from : 0; i < days[d]->count; i++) {
            const SpotpriceValue& s = days[d]->slots[i];
            bool on = (s.flags & Spotprice_FLAG_PRICED) && (s.flags & Spotprice_FLAG_SELECTED);
            if (on == (selected != 0)) return &s;
        }
    }
    return nullptr;
}

void Logics_SpotpriceSelector_Work(void* instance, double, int)
{
    Logics_SpotpriceSelector* b = (Logics_SpotpriceSelector*)instance;
    uint64_t now = b->timeIn && *b->timeIn > 0 && *b->timeIn < 7.2e9 ? (uint64_t)(*b->timeIn * 1000)
                                                                       : SystemTimeMS(nullptr);
    uint64_t midnight = 0, tomorrow = 0, after = 0;
    if (!g_Spotprice || !Midnight(now, 0, &midnight) || !Midnight(now, 1, &tomorrow) || !Midnight(now, 2, &after)) {
        Logics_SpotpriceSelector_ClearOutputs(b);
        b->error = 1;
        return;
    }
    b->error = 0;
    b->output = b->defaultState;
    double q = Logics_ReadDec(b->quartersIn, b->quarters);
    int n = !(q > 0) ? 0 : q >= 96 ? 96 : (int)q;

    // A day of the clock change has 92 or 100 quarters: each is counted, not hour x 4.
    struct {
        Logics_SpotpriceDay* day;
        uint64_t from, to;
        wString* map;
    } days[] = {{&b->today, midnight, tomorrow, &b->mapToday}, {&b->tomorrow, tomorrow, after, &b->mapTomorrow}};
    for (auto& d : days) {
        int quarters = (int)((d.to - d.from) / Spotprice_INTERVAL_MS);
        if (quarters > Logics_SpotpriceSelector_MAX_QUARTERS) quarters = Logics_SpotpriceSelector_MAX_QUARTERS;
        if (Logics_SpotpriceSelector_GetOutput(d.day, d.from, quarters) != 0) {
            d.day->count = 0;
            SetText(d.map, "");
            continue;
        }
        Logics_SpotpriceSelector_SortSetOutput(d.day, n, d.map);
    }

    int current = (int)((now - midnight) / Spotprice_INTERVAL_MS);
    const SpotpriceValue* on = Logics_SpotpriceSelector_GetNext(b, current, 1);
    const SpotpriceValue* off = Logics_SpotpriceSelector_GetNext(b, current, 0);
    if (on) {
        b->nextOn = (double)(on->time.epochMs / 1000);
        if (now < on->time.epochMs) {
            b->output = 0;
            b->timeToNextOn = (double)(on->time.epochMs - now) / 1000.0;
        } else {
            b->output = 1;
            b->timeToNextOn = 0;
        }
    } else {
        b->output = 0;
        b->nextOn = b->timeToNextOn = -1.0;
    }
    if (off) {
        b->nextOff = (double)(off->time.epochMs / 1000);
        if (now < off->time.epochMs) {
            b->output = 1;
            b->timeToNextOff = (double)(off->time.epochMs - now) / 1000.0;
        } else {
            b->output = 0;
            b->timeToNextOff = 0;
        }
    } else {
        b->output = on != nullptr;
        b->nextOff = b->timeToNextOff = -1.0;
    }
}

void Logics_SpotpriceSelector_Dispose(void* instance)
{
    Logics_SpotpriceSelector* b = (Logics_SpotpriceSelector*)instance;
    Spotprice_DisposeGlobal(b);
    wString_Dispose(&b->mapToday);
    wString_Dispose(&b->mapTomorrow);
    delete b;
}

// ---- Weather ----

static const Logics_Port kWeatherOutputs[] = {
    LOGICS_PORT(Logics_Weather, DEC, "Output", output),
    LOGICS_PORT(Logics_Weather, DEC, "Time", time),
    LOGICS_PORT(Logics_Weather, DEC, "Interval", interval),
    LOGICS_PORT(Logics_Weather, DEC, "Probability", probability),
    LOGICS_PORT(Logics_Weather, BOOL, "Valid", valid),
    LOGICS_PORT(Logics_Weather, BOOL, "Error", error),
};

int Logics_Weather_GetOutputPtr(void* i, const char* t, const char* p, void** o)
{
    return Logics_FindPort(i, kWeatherOutputs, t, p, o);
}

int Logics_Weather_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    Logics_Weather* b = (Logics_Weather*)instance;
    if (!valueType || !port) return 0;
    if (strcmp(port, "Time") == 0) *out = &b->timeIn;
    else if (strcmp(port, "TimeDisplacement") == 0) *out = &b->timeDisplacementIn;
    else return 0;
    return 1;
}

int Logics_Weather_Initialize(LogicBlock* block, void** instance)
{
    Logics_Weather* b = Logics_NewInstance<Logics_Weather>(block);
    if (!b) return -1;
    if (Weather_InitializeGlobal(b) != 0) {
        delete b;
        return -1;
    }
    LogicBlock_GetConstant_ENUM(block, "Type", &b->type);
    LogicBlock_GetConstant_ENUM(block, "Mode", &b->mode);
    LogicBlock_GetConstant_WLDEC(block, "TimeDisplacement", &b->timeDisplacement);
    b->interval = Weather_DEFAULT_INTERVAL;
    LogicBlock_GetStorage_WLDEC(block, "Output", &b->output);
    LogicBlock_GetStorage_WLDEC(block, "Time", &b->time);
    LogicBlock_GetStorage_WLDEC(block, "Interval", &b->interval);
    LogicBlock_GetStorage_WLDEC(block, "Probability", &b->probability);
    LogicBlock_GetStorage_Bool(block, "Valid", &b->valid);
    LogicBlock_GetStorage_Bool(block, "Error", &b->error);
    LOGICS_SET_SLOTS(block, Weather);
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

static void StoreBool(LogicBlock* block, const char* name, uint8_t value)
{
    uint8_t stored = 0;
    if (LogicBlock_GetStorage_Bool(block, name, &stored) == 0 && stored == value) return;
    LogicBlock_SetStorageValue(block, name, json_boolean(value), 0);
}

void Logics_Weather_Work(void* instance, double, int)
{
    Logics_Weather* b = (Logics_Weather*)instance;
    if (!g_Weather) {
        b->valid = 0;
        b->error = 1;
    } else {
        float f = 0;
        int r = Weather_GetValue(b->type, b->mode, &f);
        if (r >= 0) {
            b->output = (double)f;
            LogicBlock_SetStorage_WLDEC(b->block, "Output", b->output, 0);
        }
        b->valid = r == WeatherResult_fresh;
        if (Weather_GetProbability(b->mode, &f) >= 0) {
            b->probability = (double)f;
            LogicBlock_SetStorage_WLDEC(b->block, "Probability", b->probability, 0);
        }
        uint64_t t = Weather_GetTime();
        if (t) {
            b->time = (double)t;
            LogicBlock_SetStorage_WLDEC(b->block, "Time", b->time, 0);
            b->error = (uint8_t)Weather_HasError();
        } else if (Weather_HasError() == 1) {
            b->error = 1;
        }
        b->interval = (double)Weather_GetInterval();
        LogicBlock_SetStorage_WLDEC(b->block, "Interval", b->interval, 0);
    }
    StoreBool(b->block, "Valid", b->valid);
    StoreBool(b->block, "Error", b->error);
}

void Logics_Weather_Dispose(void* instance)
{
    Weather_DisposeGlobal(instance);
    delete (Logics_Weather*)instance;
}
