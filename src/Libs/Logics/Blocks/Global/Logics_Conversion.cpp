#include "Libs/Logics/Blocks/Global/Logics_Conversion.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Libs/JSON/JSONConvert.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/SystemTime.h"

static inline const char* Text(const wString* s) { return s && s->text ? s->text : ""; }

// Sets the text only when it changes, so that a consumer comparing texts sees no churn.
static inline void SetText(wString* s, const char* text)
{
    if (wString_Compare(s, text) != 0) wString_Set(s, text);
}

// ---- SecondsToString ----

void Logics_SecondsToString_Format(double seconds, char* out, uint32_t size)
{
    uint64_t s = JSONConvert::FromReal<uint64_t>(seconds);
    uint64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60;
    s %= 60;
    if (days > 0)
        snprintf(out, size, "%" PRIu64 "d %" PRIu64 "h %" PRIu64 "m %" PRIu64 "s", days, hours, minutes, s);
    else if (hours > 0)
        snprintf(out, size, "%" PRIu64 "h %" PRIu64 "m %" PRIu64 "s", hours, minutes, s);
    else if (minutes > 0)
        snprintf(out, size, "%" PRIu64 "m %" PRIu64 "s", minutes, s);
    else
        snprintf(out, size, "%" PRIu64 "s", s);
}

static const Logics_Port kSecondsOutputs[] = {LOGICS_PORT(Logics_SecondsToString, STRING, "Output", output)};
static const Logics_Port kSecondsInputs[] = {LOGICS_PORT(Logics_SecondsToString, DEC, "Input", input)};
LOGICS_PORT_SLOTS(SecondsToString, kSecondsOutputs, kSecondsInputs)

void Logics_SecondsToString_Dispose(void* instance)
{
    Logics_SecondsToString* b = (Logics_SecondsToString*)instance;
    wString_Dispose(&b->output);
    delete b;
}

int Logics_SecondsToString_Initialize(LogicBlock* block, void** instance)
{
    Logics_SecondsToString* b = Logics_NewInstance<Logics_SecondsToString>(block);
    if (!b) return -1;
    LOGICS_SET_SLOTS(block, SecondsToString);
    if (wString_Initialize(&b->output, 8) != 0) {
        Logics_SecondsToString_Dispose(b);
        return -1;
    }
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

void Logics_SecondsToString_Work(void* instance, double, int)
{
    Logics_SecondsToString* b = (Logics_SecondsToString*)instance;
    if (!b->input) return;
    char text[64];
    Logics_SecondsToString_Format(*b->input, text, sizeof text);
    SetText(&b->output, text);
}

// ---- TimeToString ----

static const Logics_Port kTimeOutputs[] = {LOGICS_PORT(Logics_TimeToString, STRING, "String", output)};
static const Logics_Port kTimeInputs[] = {
    LOGICS_PORT(Logics_TimeToString, DEC, "Time", time),
    LOGICS_PORT(Logics_TimeToString, STRING, "Format", format),
    LOGICS_PORT(Logics_TimeToString, BOOL, "UTC", utc),
};
LOGICS_PORT_SLOTS(TimeToString, kTimeOutputs, kTimeInputs)

void Logics_TimeToString_Dispose(void* instance)
{
    Logics_TimeToString* b = (Logics_TimeToString*)instance;
    wString_Dispose(&b->heldFormat);
    wString_Dispose(&b->output);
    delete b;
}

int Logics_TimeToString_Initialize(LogicBlock* block, void** instance)
{
    Logics_TimeToString* b = Logics_NewInstance<Logics_TimeToString>(block);
    if (!b) return -1;
    LOGICS_SET_SLOTS(block, TimeToString);
    const char* format = "";
    LogicBlock_GetConstant_STRING(block, "Format", &format);
    LogicBlock_GetConstant_BOOL(block, "UTC", &b->heldUtc);
    if (wString_Initialize(&b->heldFormat, 8) != 0 || wString_Initialize(&b->output, 8) != 0 ||
        wString_Set(&b->heldFormat, format) != 0) {
        Logics_TimeToString_Dispose(b);
        return -1;
    }
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

void Logics_TimeToString_Work(void* instance, double, int)
{
    Logics_TimeToString* b = (Logics_TimeToString*)instance;
    // 64-bit seconds where the platform's time_t has them; saturated where it does not.
    time_t t = b->time ? JSONConvert::FromReal<time_t>(*b->time)
                       : JSONConvert::FromReal<time_t>((double)(SystemTimeMS(nullptr) / 1000));
    if (b->format) SetText(&b->heldFormat, Text(b->format));
    if (b->utc) b->heldUtc = *b->utc != 0;
    struct tm tm;
    char text[1024];
    text[0] = 0;
    if ((b->heldUtc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) && *Text(&b->heldFormat)) {
        if (strftime(text, sizeof text, Text(&b->heldFormat), &tm) == 0) text[0] = 0;
    }
    SetText(&b->output, text);
}

// ---- Converter ----

static const Logics_Port kConverterOutputs[] = {
    LOGICS_PORT(Logics_Converter, BOOL, "Boolean", boolOut),
    LOGICS_PORT(Logics_Converter, DEC, "Decimal", decOut),
    LOGICS_PORT(Logics_Converter, STRING, "String", stringOut),
};
static const Logics_Port kConverterInputs[] = {
    LOGICS_PORT(Logics_Converter, BOOL, "Boolean", boolIn),
    LOGICS_PORT(Logics_Converter, DEC, "Decimal", decIn),
    LOGICS_PORT(Logics_Converter, STRING, "String", stringIn),
};
LOGICS_PORT_SLOTS(Converter, kConverterOutputs, kConverterInputs)

void Logics_Converter_Dispose(void* instance)
{
    Logics_Converter* b = (Logics_Converter*)instance;
    wString_Dispose(&b->stringOut);
    delete b;
}

int Logics_Converter_Initialize(LogicBlock* block, void** instance)
{
    Logics_Converter* b = Logics_NewInstance<Logics_Converter>(block);
    if (!b) return -1;
    LOGICS_SET_SLOTS(block, Converter);
    if (wString_Initialize(&b->stringOut, 8) != 0) {
        Logics_Converter_Dispose(b);
        return -1;
    }
    if (instance) *instance = b;
    return 0;
}

static bool IsTrueText(const char* s) { return !strcmp(s, "True") || !strcmp(s, "true") || !strcmp(s, "TRUE"); }

void Logics_Converter_Work(void* instance, double, int)
{
    Logics_Converter* b = (Logics_Converter*)instance;
    if (b->boolIn) {
        uint8_t v = *b->boolIn == 1;
        if (b->set && v == b->boolOut) return;
        b->boolOut = v;
        b->decOut = v ? 1.0 : 0.0;
        SetText(&b->stringOut, v ? "true" : "false");
    } else if (b->decIn) {
        double d = *b->decIn;
        if (b->set && d == b->decOut) return;
        char text[64];
        snprintf(text, sizeof text, "%2.4lf", d);
        b->boolOut = d >= 1.0;
        b->decOut = d;
        SetText(&b->stringOut, text);
    } else if (b->stringIn) {
        const char* s = Text(b->stringIn);
        if (b->set && wString_Compare(&b->stringOut, s) == 0) return;
        uint8_t yes = IsTrueText(s);
        char* end = nullptr;
        double d = strtod(s, &end);
        b->boolOut = yes;
        b->decOut = end != s ? d : (yes ? 1.0 : 0.0);
        SetText(&b->stringOut, s);
    } else {
        return;
    }
    b->set = 1;
}

// ---- StringConcat ----

static const Logics_Port kConcatOutputs[] = {LOGICS_PORT(Logics_StringConcat, STRING, "Output", output)};
static const Logics_Port kConcatInputs[] = {
    LOGICS_PORT(Logics_StringConcat, STRING, "Input1", input1),
    LOGICS_PORT(Logics_StringConcat, STRING, "Input2", input2),
};
LOGICS_PORT_SLOTS(StringConcat, kConcatOutputs, kConcatInputs)

void Logics_StringConcat_Dispose(void* instance)
{
    Logics_StringConcat* b = (Logics_StringConcat*)instance;
    wString_Dispose(&b->held1);
    wString_Dispose(&b->held2);
    wString_Dispose(&b->output);
    delete b;
}

int Logics_StringConcat_Initialize(LogicBlock* block, void** instance)
{
    Logics_StringConcat* b = Logics_NewInstance<Logics_StringConcat>(block);
    if (!b) return -1;
    LOGICS_SET_SLOTS(block, StringConcat);
    const char* t1 = "";
    const char* t2 = "";
    LogicBlock_GetConstant_STRING(block, "Input1", &t1);
    LogicBlock_GetConstant_STRING(block, "Input2", &t2);
    if (wString_Initialize(&b->held1, 8) != 0 || wString_Initialize(&b->held2, 8) != 0 ||
        wString_Initialize(&b->output, 8) != 0 || wString_Set(&b->held1, t1) != 0 || wString_Set(&b->held2, t2) != 0) {
        Logics_StringConcat_Dispose(b);
        return -1;
    }
    block->divisor = 1;
    if (instance) *instance = b;
    return 0;
}

void Logics_StringConcat_Work(void* instance, double, int)
{
    Logics_StringConcat* b = (Logics_StringConcat*)instance;
    wString_Clear(&b->output);
    wString_Set(&b->output, Text(b->input1 ? b->input1 : &b->held1));
    wString_Append(&b->output, Text(b->input2 ? b->input2 : &b->held2), 0);
}

// ---- Memory ----

static const Logics_Port kMemoryOutputs[] = {LOGICS_PORT(Logics_Memory, DEC, "Value", held)};
static const Logics_Port kMemoryInputs[] = {
    LOGICS_PORT(Logics_Memory, DEC, "Value", value),
    LOGICS_PORT(Logics_Memory, BOOL, "Store", store),
};
LOGICS_PORT_SLOTS(Memory, kMemoryOutputs, kMemoryInputs)

int Logics_Memory_Initialize(LogicBlock* block, void** instance)
{
    Logics_Memory* b = Logics_NewInstance<Logics_Memory>(block);
    if (!b) return -1;
    LOGICS_SET_SLOTS(block, Memory);
    LogicBlock_GetStorage_WLDEC(block, "value", &b->held);
    if (instance) *instance = b;
    return 0;
}

void Logics_Memory_Work(void* instance, double, int)
{
    Logics_Memory* b = (Logics_Memory*)instance;
    if (!b->value || (b->store && *b->store == 0)) return;
    if (*b->value == b->held) return;
    b->held = *b->value;
    // JSON holds no NaN: the stored value stays the last number held.
    if (!std::isnan(b->held)) LogicBlock_SetStorage_WLDEC(b->block, "value", b->held, 0);
}

void Logics_Memory_Dispose(void* instance) { delete (Logics_Memory*)instance; }
