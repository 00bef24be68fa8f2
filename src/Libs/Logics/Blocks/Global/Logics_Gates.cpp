#include "Libs/Logics/Blocks/Global/Logics_Gates.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Libs/BitHelper.h"
#include "Libs/Logics/LogicBlock.h"

static inline uint8_t Read(const uint8_t* input) { return input && *input == 1 ? 1 : 0; }
static inline uint8_t Invert(uint8_t v, uint8_t invert) { return invert ? (v == 0 ? 1 : 0) : v; }

// ---- AND, OR, XOR ----

static int Gate_Initialize(LogicBlock* block, void** instance)
{
    Logics_Gate* g = new (std::nothrow) Logics_Gate();
    if (!g) return -1;
    g->block = block;
    LogicBlock_GetConstant_BOOL(block, "InvertInput1", &g->invertInput1);
    LogicBlock_GetConstant_BOOL(block, "InvertInput2", &g->invertInput2);
    LogicBlock_GetConstant_BOOL(block, "InvertOutput", &g->invertOutput);
    if (instance) *instance = g;
    return 0;
}

static int Gate_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    Logics_Gate* g = (Logics_Gate*)instance;
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Output")) return 0;
    *out = &g->output;
    return 1;
}

static int Gate_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    Logics_Gate* g = (Logics_Gate*)instance;
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Input1")) *out = (void**)&g->input1;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Input2")) *out = (void**)&g->input2;
    else return 0;
    return 1;
}

template <uint8_t (*F)(uint8_t, uint8_t)>
static void Gate_Work(void* instance)
{
    Logics_Gate* g = (Logics_Gate*)instance;
    uint8_t a = Invert(Read(g->input1), g->invertInput1);
    uint8_t b = Invert(Read(g->input2), g->invertInput2);
    g->output = Invert(F(a, b), g->invertOutput);
}

static uint8_t FnAnd(uint8_t a, uint8_t b) { return a && b; }
static uint8_t FnOr(uint8_t a, uint8_t b) { return a || b; }
static uint8_t FnXor(uint8_t a, uint8_t b) { return a != b; }

#define LOGICS_GATE(T, F)                                                                                   \
    int Logics_##T##_Initialize(LogicBlock* block, void** instance)                                         \
    {                                                                                                       \
        LOGICS_SET_SLOTS(block, T);                                                                         \
        return Gate_Initialize(block, instance);                                                            \
    }                                                                                                       \
    int Logics_##T##_GetOutputPtr(void* i, const char* t, const char* p, void** o) { return Gate_GetOutputPtr(i, t, p, o); } \
    int Logics_##T##_GetInputPtr(void* i, const char* t, const char* p, void*** o) { return Gate_GetInputPtr(i, t, p, o); } \
    void Logics_##T##_Work(void* i, double, int) { Gate_Work<F>(i); }                                       \
    void Logics_##T##_Dispose(void* i) { delete (Logics_Gate*)i; }

LOGICS_GATE(AND, FnAnd)
LOGICS_GATE(OR, FnOr)
LOGICS_GATE(XOR, FnXor)

// ---- NOT and Inverter: the same record; they differ only while unconnected ----

static int Not_Initialize(LogicBlock* block, void** instance)
{
    Logics_NOT* g = new (std::nothrow) Logics_NOT();
    if (!g) return -1;
    g->block = block;
    if (instance) *instance = g;
    return 0;
}

static int Not_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Output")) return 0;
    *out = &((Logics_NOT*)instance)->output;
    return 1;
}

static int Not_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Input")) return 0;
    *out = (void**)&((Logics_NOT*)instance)->input;
    return 1;
}

int Logics_NOT_Initialize(LogicBlock* block, void** instance)
{
    LOGICS_SET_SLOTS(block, NOT);
    return Not_Initialize(block, instance);
}
int Logics_NOT_GetOutputPtr(void* i, const char* t, const char* p, void** o) { return Not_GetOutputPtr(i, t, p, o); }
int Logics_NOT_GetInputPtr(void* i, const char* t, const char* p, void*** o) { return Not_GetInputPtr(i, t, p, o); }
void Logics_NOT_Work(void* instance, double, int)
{
    Logics_NOT* g = (Logics_NOT*)instance;
    g->output = (g->input && *g->input != 1) ? 1 : 0;
}
void Logics_NOT_Dispose(void* i) { delete (Logics_NOT*)i; }

int Logics_Inverter_Initialize(LogicBlock* block, void** instance)
{
    LOGICS_SET_SLOTS(block, Inverter);
    return Not_Initialize(block, instance);
}
int Logics_Inverter_GetOutputPtr(void* i, const char* t, const char* p, void** o) { return Not_GetOutputPtr(i, t, p, o); }
int Logics_Inverter_GetInputPtr(void* i, const char* t, const char* p, void*** o) { return Not_GetInputPtr(i, t, p, o); }
void Logics_Inverter_Work(void* instance, double, int)
{
    Logics_Inverter* g = (Logics_Inverter*)instance;
    if (g->input) g->output = *g->input != 1 ? 1 : 0;
}
void Logics_Inverter_Dispose(void* i) { delete (Logics_Inverter*)i; }

// ---- DecimalSelector ----

int Logics_DecimalSelector_Initialize(LogicBlock* block, void** instance)
{
    Logics_DecimalSelector* s = new (std::nothrow) Logics_DecimalSelector();
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, DecimalSelector);
    s->block = block;
    LogicBlock_GetConstant_WLDEC(block, "Input1", &s->held1);
    LogicBlock_GetConstant_WLDEC(block, "Input2", &s->held2);
    if (instance) *instance = s;
    return 0;
}

int Logics_DecimalSelector_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_DEC, "Output")) return 0;
    *out = &((Logics_DecimalSelector*)instance)->output;
    return 1;
}

int Logics_DecimalSelector_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    Logics_DecimalSelector* s = (Logics_DecimalSelector*)instance;
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Select")) *out = (void**)&s->select;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_DEC, "Input1")) *out = (void**)&s->input1;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_DEC, "Input2")) *out = (void**)&s->input2;
    else return 0;
    return 1;
}

void Logics_DecimalSelector_Work(void* instance, double, int)
{
    Logics_DecimalSelector* s = (Logics_DecimalSelector*)instance;
    if (!s->select) return;
    if (s->input1) s->held1 = *s->input1;
    if (s->input2) s->held2 = *s->input2;
    s->output = *s->select != 0 ? s->held2 : s->held1;
}

void Logics_DecimalSelector_Dispose(void* i) { delete (Logics_DecimalSelector*)i; }

// ---- StringSelector ----

void Logics_StringSelector_Dispose(void* instance)
{
    Logics_StringSelector* s = (Logics_StringSelector*)instance;
    wString_Dispose(&s->held1);
    wString_Dispose(&s->held2);
    wString_Dispose(&s->output);
    delete s;
}

int Logics_StringSelector_Initialize(LogicBlock* block, void** instance)
{
    Logics_StringSelector* s = new (std::nothrow) Logics_StringSelector();
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, StringSelector);
    s->block = block;
    const char* t1 = "";
    const char* t2 = "";
    LogicBlock_GetConstant_STRING(block, "Input1", &t1);
    LogicBlock_GetConstant_STRING(block, "Input2", &t2);
    if (wString_Initialize(&s->held1, 8) != 0 || wString_Initialize(&s->held2, 8) != 0 ||
        wString_Initialize(&s->output, 8) != 0 || wString_Set(&s->held1, t1) != 0 || wString_Set(&s->held2, t2) != 0) {
        Logics_StringSelector_Dispose(s);
        return -1;
    }
    if (instance) *instance = s;
    return 0;
}

int Logics_StringSelector_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_STRING, "Output")) return 0;
    *out = &((Logics_StringSelector*)instance)->output;
    return 1;
}

int Logics_StringSelector_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    Logics_StringSelector* s = (Logics_StringSelector*)instance;
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Select")) *out = (void**)&s->select;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_STRING, "Input1")) *out = (void**)&s->input1;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_STRING, "Input2")) *out = (void**)&s->input2;
    else return 0;
    return 1;
}

void Logics_StringSelector_Work(void* instance, double, int)
{
    Logics_StringSelector* s = (Logics_StringSelector*)instance;
    if (!s->select) return;
    const wString* chosen = *s->select == 1 ? (s->input2 ? s->input2 : &s->held2) : (s->input1 ? s->input1 : &s->held1);
    const char* text = chosen->text ? chosen->text : "";
    if (wString_Compare(&s->output, text) != 0) wString_Set(&s->output, text);
}

// ---- ToggleSwitch ----

int Logics_ToggleSwitch_Initialize(LogicBlock* block, void** instance)
{
    Logics_ToggleSwitch* t = new (std::nothrow) Logics_ToggleSwitch();
    if (!t) return -1;
    LOGICS_SET_SLOTS(block, ToggleSwitch);
    t->block = block;
    t->minTime = 0.1;
    LogicBlock_GetConstant_WLDEC(block, "MinTime", &t->minTime);
    LogicBlock_GetConstant_BOOL(block, "InvertInput", &t->invertInput);
    LogicBlock_GetConstant_BOOL(block, "InvertOutput", &t->invertOutput);
    LogicBlock_GetStorage_Bool(block, "output", &t->output);
    if (instance) *instance = t;
    return 0;
}

int Logics_ToggleSwitch_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Output")) return 0;
    *out = &((Logics_ToggleSwitch*)instance)->output;
    return 1;
}

int Logics_ToggleSwitch_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Input")) return 0;
    *out = (void**)&((Logics_ToggleSwitch*)instance)->input;
    return 1;
}

void Logics_ToggleSwitch_Work(void* instance, double now, int)
{
    Logics_ToggleSwitch* t = (Logics_ToggleSwitch*)instance;
    if (!t->input) return;
    uint8_t pressed = *t->input == 1;
    if (t->released) {
        if (*t->input == 0) t->released = 0;
        return;
    }
    if (!pressed) {
        t->deadline = 0;
        return;
    }
    if (t->deadline == 0) t->deadline = now + t->minTime;
    if (t->deadline <= now) {
        t->output = t->output ? 0 : 1;
        LogicBlock_SetStorageValue(t->block, "output", json_boolean(t->output), 0);
        t->deadline = 0;
        t->released = 1;
    }
}

void Logics_ToggleSwitch_Dispose(void* i) { delete (Logics_ToggleSwitch*)i; }

// ---- OnOff ----

int Logics_OnOff_Initialize(LogicBlock* block, void** instance)
{
    Logics_OnOff* o = new (std::nothrow) Logics_OnOff();
    if (!o) return -1;
    LOGICS_SET_SLOTS(block, OnOff);
    o->block = block;
    LogicBlock_GetStorage_Bool(block, "output", &o->output);
    if (instance) *instance = o;
    return 0;
}

int Logics_OnOff_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Output")) return 0;
    *out = &((Logics_OnOff*)instance)->output;
    return 1;
}

int Logics_OnOff_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    Logics_OnOff* o = (Logics_OnOff*)instance;
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "On")) *out = (void**)&o->on;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Off")) *out = (void**)&o->off;
    else if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "Trigger")) *out = (void**)&o->trigger;
    else return 0;
    return 1;
}

// Storage is touched only when the stored value would change, so a held "On" does not mark
// the block dirty on every run.
static void OnOff_Store(Logics_OnOff* o, uint8_t value)
{
    uint8_t stored = 2;
    if (LogicBlock_GetStorage_Bool(o->block, "output", &stored) == 0 && stored == value) return;
    LogicBlock_SetStorageValue(o->block, "output", json_boolean(value), 0);
}

void Logics_OnOff_Work(void* instance, double, int)
{
    Logics_OnOff* o = (Logics_OnOff*)instance;
    if (o->on && *o->on == 1) {
        o->output = 1;
        OnOff_Store(o, 1);
        return;
    }
    if (o->off && *o->off == 1) {
        o->output = 0;
        OnOff_Store(o, 0);
        return;
    }
    if (!o->trigger) return;
    if (*o->trigger != 1) {
        o->triggerLatch = 0;
        return;
    }
    if (!o->triggerLatch) {
        o->triggerLatch = 1;
        o->output = o->output ? 0 : 1;
    }
}

void Logics_OnOff_Dispose(void* i) { delete (Logics_OnOff*)i; }

// ---- 16Bitstate ----

static constexpr const char* k16BitInitial = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";

void Logics_16Bitstate_Dispose(void* instance)
{
    Logics_16Bitstate* s = (Logics_16Bitstate*)instance;
    wString_Dispose(&s->output);
    delete s;
}

int Logics_16Bitstate_Initialize(LogicBlock* block, void** instance)
{
    Logics_16Bitstate* s = new (std::nothrow) Logics_16Bitstate();
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, 16Bitstate);
    s->block = block;
    if (wString_Initialize(&s->output, 32) != 0 || wString_Set(&s->output, k16BitInitial) != 0) {
        Logics_16Bitstate_Dispose(s);
        return -1;
    }
    if (instance) *instance = s;
    return 0;
}

int Logics_16Bitstate_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, LogicValueType_STRING, "Output")) return 0;
    *out = &((Logics_16Bitstate*)instance)->output;
    return 1;
}

int Logics_16Bitstate_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    if (!valueType || !port || strcmp(valueType, LogicValueType_BOOL) != 0) return 0;
    // The number after "Bit" as "%u" reads it (leading zeros and trailing characters allowed),
    // with strtoul so that a number too large for the type is refused rather than undefined.
    if (strncmp(port, "Bit", 3) != 0) return 0;
    char* end = nullptr;
    unsigned long n = strtoul(port + 3, &end, 10);
    if (end == port + 3 || n < 1 || n > Logics_16Bitstate_BITS) return 0;
    *out = (void**)&((Logics_16Bitstate*)instance)->bits[n - 1];
    return 1;
}

void Logics_16Bitstate_Work(void* instance, double, int)
{
    Logics_16Bitstate* s = (Logics_16Bitstate*)instance;
    uint16_t word = 0;
    for (int i = 0; i < Logics_16Bitstate_BITS; i++) BitHelper_SetBit16(&word, i, Read(s->bits[i]));
    if (word == s->last) return;
    s->last = word;
    char text[2 * Logics_16Bitstate_BITS];
    for (int i = 0; i < Logics_16Bitstate_BITS; i++) {
        text[2 * i] = (word >> i) & 1 ? '1' : '0';
        text[2 * i + 1] = i + 1 < Logics_16Bitstate_BITS ? ',' : '\0';
    }
    wString_Set(&s->output, text);
}
