#include "Libs/Logics/Blocks/Global/Logics_Page.h"

#include <cmath>
#include <cstring>
#include <new>

#include <jansson.h>

#include "Libs/Communication/ComValue.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/NLog/NLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

// What differs between the three pairs of input and output blocks.
struct BoolPair {
    using T = uint8_t;
    using In = Logics_BooleanInput;
    using Out = Logics_BooleanOutput;
    static constexpr const char* valueType = LogicValueType_BOOL;
    static constexpr uint8_t pointType = ComValue_Type_BOOL;
    static constexpr uint32_t outputType = LogicBlockType_BooleanOutput;
    static constexpr const char* inputTag = "BooleanInput";
    static int Init(T& v) { v = 0; return 0; }
    static void Free(T&) {}
    static void Copy(T& dst, const T& src) { dst = src == 1 ? 1 : 0; }
    static void ToCom(const T& v, ComValue* c)
    {
        ComValue_Clear(c);
        c->type = ComValue_Type_BOOL;
        c->size = 1;
        c->value.BOOL = v ? 1 : 0;
    }
    static bool Differs(const ComValue* c, const T& held) { return c->value.BOOL != held; }
    static void Adopt(const ComValue* c, T& held) { held = ComValue_ToBool(c) ? 1 : 0; }
    static void SetFromConstant(LogicBlock* b, ComValue* c)
    {
        uint8_t v = 0;
        LogicBlock_GetConstant_BOOL(b, "Value", &v);
        ToCom(v, c);
    }
};

struct DecPair {
    using T = double;
    using In = Logics_DecimalInput;
    using Out = Logics_DecimalOutput;
    static constexpr const char* valueType = LogicValueType_DEC;
    static constexpr uint8_t pointType = ComValue_Type_DOUBLE;
    static constexpr uint32_t outputType = LogicBlockType_DecimalOutput;
    static constexpr const char* inputTag = "DecimalInput";
    static int Init(T& v) { v = 0; return 0; }
    static void Free(T&) {}
    static void Copy(T& dst, const T& src) { dst = src; }
    static void ToCom(const T& v, ComValue* c)
    {
        ComValue_Clear(c);
        ComValue_SetDouble(c, v, 1);
    }
    static bool Differs(const ComValue* c, const T& held) { return c->value.DOUBLE != held; }
    static void Adopt(const ComValue* c, T& held) { held = ComValue_ToDouble(c); }
    static void SetFromConstant(LogicBlock* b, ComValue* c)
    {
        double v = 0;
        LogicBlock_GetConstant_WLDEC(b, "Value", &v);
        ToCom(v, c);
    }
};

struct StringPair {
    using T = wString;
    using In = Logics_StringInput;
    using Out = Logics_StringOutput;
    static constexpr const char* valueType = LogicValueType_STRING;
    static constexpr uint8_t pointType = ComValue_Type_STRING;
    static constexpr uint32_t outputType = LogicBlockType_StringOutput;
    static constexpr const char* inputTag = "StringInput";
    static int Init(T& v) { return wString_Initialize(&v, 8); }
    static void Free(T& v) { wString_Dispose(&v); }
    static void Copy(T& dst, const T& src)
    {
        const char* text = src.text ? src.text : "";
        if (wString_Compare(&dst, text) != 0) wString_Set(&dst, text);
    }
    static void ToCom(const T& v, ComValue* c) { ComValue_SetString(c, v.text ? v.text : "", 1); }
    static bool Differs(const ComValue* c, const T& held)
    {
        return strcmp(ComValue_ToString_ex(c), held.text ? held.text : "") != 0;
    }
    static void Adopt(const ComValue* c, T& held) { wString_Set(&held, ComValue_ToString_ex(c)); }
    static void SetFromConstant(LogicBlock* b, ComValue* c)
    {
        const char* v = "";
        LogicBlock_GetConstant_STRING(b, "Value", &v);
        ComValue_SetString(c, v, 1);
    }
};

uint32_t ReadScope(LogicBlock* block)
{
    uint32_t scope = LogicsScope_Port;
    LogicBlock_GetConstant_ENUM(block, "Scope", &scope);
    return scope > LogicsScope_MAX ? LogicsScope_Port : scope;
}

bool PublishesPoint(LogicBlock* block, uint32_t scope)
{
    return scope >= LogicsScope_Point && scope <= LogicsScope_MAX && block->owner && block->owner->device;
}

// The point description of an input (direction 0) or output (1) block, in the order the
// point model documents; null when out of memory.
template <class P>
json_t* PointDescription(LogicBlock* block, int direction)
{
    const char* name = "NoName";
    const char* description = "";
    const char* unit = "";
    double logInterval = 0;
    LogicBlock_GetConstant_STRING(block, "Name", &name);
    LogicBlock_GetConstant_STRING(block, "Description", &description);
    LogicBlock_GetConstant_STRING(block, "Unit", &unit);
    LogicBlock_GetConstant_WLDEC(block, "LogInterval", &logInterval);

    json_t* d = json_object();
    if (!d) return nullptr;
    json_object_set_new(d, "name", json_string(name));
    json_object_set_new(d, "direction", json_integer(direction));
    json_object_set_new(d, "type", json_integer(P::pointType));
    if (direction == 0 && P::pointType == ComValue_Type_BOOL) {
        uint8_t pulse = 0;
        LogicBlock_GetConstant_BOOL(block, "Pulse", &pulse);
        json_object_set_new(d, "pulse", json_string(pulse ? "BOOL(True)" : "NONE()"));
        json_object_set_new(d, "default", json_string(pulse ? "BOOL(False)" : "NONE()"));
    }
    if (direction == 0) {
        ComValue initial;
        P::SetFromConstant(block, &initial);
        json_object_set_new(d, "value", json_string(ComValue_ToString(&initial)));
    }
    if (P::pointType == ComValue_Type_DOUBLE) json_object_set_new(d, "unit", json_string(unit));
    json_object_set_new(d, "description", json_string(description));
    // Seconds to milliseconds; a value whose milliseconds do not fit the integer is not a
    // usable interval, so such points are not logged.
    json_int_t ms = 0;
    if (logInterval > 0 && logInterval * 1000.0 < 9.2e18) ms = (json_int_t)(logInterval * 1000.0);
    else if (logInterval > 0) NLOG_WRN("Logics", "Block #%u: \"LogInterval\" %g is out of range; not logged", block->id, logInterval);
    json_object_set_new(d, "logInterval", json_integer(ms));
    return d;
}

template <class P>
VirtualPoint* CreatePoint(LogicBlock* block, uint32_t scope, int direction)
{
    if (!PublishesPoint(block, scope)) return nullptr;
    json_t* d = PointDescription<P>(block, direction);
    if (!d) return nullptr;
    VirtualPoint* point = nullptr;
    int r = VirtualDevice_CreatePoint(block->owner->device, d, &point);
    if (r != 0) {
        NLOG_WRN("Logics", "Block #%u: its point could not be created (%i); it works without one", block->id, r);
        return nullptr;
    }
    return point;
}

void DestroyPoint(LogicBlock* block, VirtualPoint** point)
{
    if (*point && block->owner && block->owner->device) VirtualDevice_DestroyPoint(block->owner->device, point);
    *point = nullptr;
}

// ---- input blocks ----

template <class P>
void InputDispose(void* instance)
{
    typename P::In* in = (typename P::In*)instance;
    DestroyPoint(in->block, &in->point);
    P::Free(in->value);
    delete in;
}

template <class P>
int InputInitialize(LogicBlock* block, void** instance)
{
    typename P::In* in = new (std::nothrow) typename P::In();
    if (!in) return -1;
    in->block = block;
    if (P::Init(in->value) != 0) {
        delete in;
        return -1;
    }
    in->scope = ReadScope(block);
    in->point = CreatePoint<P>(block, in->scope, 0);
    if (instance) *instance = in;
    return 0;
}

template <class P>
int InputGetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    typename P::In* in = (typename P::In*)instance;
    if (!LogicBlock_IsPort(valueType, port, P::valueType, "Output")) return 0;
    if (in->scope == LogicsScope_Link && in->block->owner) {
        if (!in->linked) {
            const char* link = "";
            jansson_extend_getStringValueByName(in->block->json, "link", &link);
            in->linked = Logic_GetBlockByUUID(in->block->owner, link);
        }
        if (!in->linked) {
            in->error = 1;
            NLOG_ERR(P::inputTag, "Logics_%s: Failed to find linked block!", P::inputTag);
        } else if (in->linked->type == P::outputType) {
            void* field = nullptr;
            if (LogicBlock_GetOutput(in->linked, P::valueType, "Value", &field) == 1) {
                in->input = (typename P::T*)field;
                *out = field;
                return 1;
            }
            in->error = 1;
            NLOG_ERR(P::inputTag, "Logics_%s: Failed to get output from linked block!", P::inputTag);
        } else {
            in->error = 1;
        }
    }
    *out = &in->value;
    return 1;
}

template <class P>
void InputWork(void* instance)
{
    typename P::In* in = (typename P::In*)instance;
    if (in->error) return;
    if (in->input) P::Copy(in->value, *in->input);
    VirtualPoint* point = in->point;
    if (!point) return;
    // The current value, once a pending one is taken over, is read where the point holds it.
    int r = VirtualPoint_GetValue(point, nullptr);
    const ComValue* read = &point->value;
    if (r == 0 || (point->connected && read->type == P::pointType && P::Differs(read, in->value)))
        P::Adopt(read, in->value);
}

// ---- output blocks ----

template <class P>
void OutputDispose(void* instance)
{
    typename P::Out* o = (typename P::Out*)instance;
    DestroyPoint(o->block, &o->point);
    P::Free(o->value);
    delete o;
}

template <class P>
int OutputInitialize(LogicBlock* block, void** instance)
{
    typename P::Out* o = new (std::nothrow) typename P::Out();
    if (!o) return -1;
    o->block = block;
    if (P::Init(o->value) != 0) {
        delete o;
        return -1;
    }
    o->scope = ReadScope(block);
    o->point = CreatePoint<P>(block, o->scope, 1);
    if (instance) *instance = o;
    return 0;
}

template <class P>
int OutputGetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    if (!LogicBlock_IsPort(valueType, port, P::valueType, "Value")) return 0;
    *out = &((typename P::Out*)instance)->value;
    return 1;
}

template <class P>
int OutputGetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    if (!LogicBlock_IsPort(valueType, port, P::valueType, "Input")) return 0;
    *out = (void**)&((typename P::Out*)instance)->input;
    return 1;
}

template <class P>
void OutputWork(void* instance)
{
    typename P::Out* o = (typename P::Out*)instance;
    if (!o->input) return;
    P::Copy(o->value, *o->input);
    if (!o->point) return;
    ComValue v;
    P::ToCom(o->value, &v);  // a text is cut to what a point holds
    VirtualPoint_SetValue(o->point, &v);
}

}  // namespace

#define LOGICS_INPUT_BLOCK(T, P)                                                                                  \
    int Logics_##T##_Initialize(LogicBlock* block, void** instance)                                               \
    {                                                                                                             \
        LOGICS_SET_SLOTS(block, T);                                                                               \
        return InputInitialize<P>(block, instance);                                                               \
    }                                                                                                             \
    int Logics_##T##_GetOutputPtr(void* i, const char* t, const char* p, void** o) { return InputGetOutputPtr<P>(i, t, p, o); } \
    int Logics_##T##_GetInputPtr(void*, const char*, const char*, void***) { return 0; }                         \
    void Logics_##T##_Work(void* i, double, int) { InputWork<P>(i); }                                             \
    void Logics_##T##_Dispose(void* i) { InputDispose<P>(i); }

#define LOGICS_OUTPUT_BLOCK(T, P)                                                                                 \
    int Logics_##T##_Initialize(LogicBlock* block, void** instance)                                               \
    {                                                                                                             \
        LOGICS_SET_SLOTS(block, T);                                                                               \
        return OutputInitialize<P>(block, instance);                                                              \
    }                                                                                                             \
    int Logics_##T##_GetOutputPtr(void* i, const char* t, const char* p, void** o) { return OutputGetOutputPtr<P>(i, t, p, o); } \
    int Logics_##T##_GetInputPtr(void* i, const char* t, const char* p, void*** o) { return OutputGetInputPtr<P>(i, t, p, o); } \
    void Logics_##T##_Work(void* i, double, int) { OutputWork<P>(i); }                                            \
    void Logics_##T##_Dispose(void* i) { OutputDispose<P>(i); }

LOGICS_INPUT_BLOCK(BooleanInput, BoolPair)
LOGICS_INPUT_BLOCK(DecimalInput, DecPair)
LOGICS_INPUT_BLOCK(StringInput, StringPair)
LOGICS_OUTPUT_BLOCK(BooleanOutput, BoolPair)
LOGICS_OUTPUT_BLOCK(DecimalOutput, DecPair)
LOGICS_OUTPUT_BLOCK(StringOutput, StringPair)

// ---- InlinePage ----

int Logics_InlinePage_Initialize(LogicBlock* block, void** instance)
{
    Logics_InlinePage* page = new (std::nothrow) Logics_InlinePage();
    if (!page) return -1;
    LOGICS_SET_SLOTS(block, InlinePage);
    page->block = block;
    page->pageEnabled = 1;
    LogicBlock_GetConstant_BOOL(block, "Enabled", &page->pageEnabled);
    if (instance) *instance = page;
    return 0;
}

int Logics_InlinePage_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    Logics_InlinePage* page = (Logics_InlinePage*)instance;
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "PageEnabled")) {
        *out = &page->pageEnabled;
        return 1;
    }
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "PageError")) {
        *out = &page->pageError;
        return 1;
    }
    if (!page->nested || !valueType || !port) return 0;
    void* found;
    if (strcmp(valueType, LogicValueType_BOOL) == 0) {
        found = Logic_GetBlockByTypeAndName(page->nested, LogicBlockType_BooleanOutput, port);
        if (found) *out = &((Logics_BooleanOutput*)found)->value;
    } else if (strcmp(valueType, LogicValueType_DEC) == 0) {
        found = Logic_GetBlockByTypeAndName(page->nested, LogicBlockType_DecimalOutput, port);
        if (found) *out = &((Logics_DecimalOutput*)found)->value;
    } else if (strcmp(valueType, LogicValueType_STRING) == 0) {
        found = Logic_GetBlockByTypeAndName(page->nested, LogicBlockType_StringOutput, port);
        if (found) *out = &((Logics_StringOutput*)found)->value;
    } else {
        return 0;
    }
    return found ? 1 : 0;
}

int Logics_InlinePage_GetInputPtr(void* instance, const char* valueType, const char* port, void*** out)
{
    Logics_InlinePage* page = (Logics_InlinePage*)instance;
    if (LogicBlock_IsPort(valueType, port, LogicValueType_BOOL, "PageEnable")) {
        *out = (void**)&page->pageEnable;
        return 1;
    }
    if (!page->nested || !valueType || !port) return 0;
    void* found;
    if (strcmp(valueType, LogicValueType_BOOL) == 0) {
        found = Logic_GetBlockByTypeAndName(page->nested, LogicBlockType_BooleanInput, port);
        if (found) *out = (void**)&((Logics_BooleanInput*)found)->input;
    } else if (strcmp(valueType, LogicValueType_DEC) == 0) {
        found = Logic_GetBlockByTypeAndName(page->nested, LogicBlockType_DecimalInput, port);
        if (found) *out = (void**)&((Logics_DecimalInput*)found)->input;
    } else if (strcmp(valueType, LogicValueType_STRING) == 0) {
        found = Logic_GetBlockByTypeAndName(page->nested, LogicBlockType_StringInput, port);
        if (found) *out = (void**)&((Logics_StringInput*)found)->input;
    } else {
        return 0;
    }
    return found ? 1 : 0;
}

// A page that cannot be built is tried again after a growing wait, and reported once, so a
// broken page does not fill the log on every run.
static void InlinePage_BuildFailed(Logics_InlinePage* page, double now, const char* why)
{
    if (page->buildFailures == 0)
        NLOG_ERR("Logics", "InlinePage #%u: %s; trying again later", page->block->id, why);
    if (page->buildFailures < 31) page->buildFailures++;
    double wait = (double)Logics_InlinePage_RETRY_FIRST_S * (double)(1u << (page->buildFailures - 1));
    if (wait > (double)Logics_InlinePage_RETRY_MAX_S) wait = (double)Logics_InlinePage_RETRY_MAX_S;
    page->nextBuild = now + wait;
    page->pageError = 1;
}

void Logics_InlinePage_Work(void* instance, double now, int tick)
{
    Logics_InlinePage* page = (Logics_InlinePage*)instance;
    Logic* owner = page->block->owner;
    if (page->pageEnable) page->pageEnabled = *page->pageEnable == 1 ? 1 : 0;

    if (page->pageEnabled != 1) {
        page->buildFailures = 0;
        page->nextBuild = 0;
        if (page->nested) {
            Logic_Dispose(page->nested);
            page->nested = nullptr;
            if (owner) Logic_ConnectBlocks(owner);
        }
        return;
    }
    if (!page->nested && owner && (page->buildFailures == 0 || page->nextBuild <= now)) {
        json_t* pageData = json_object_get(page->block->json, "pageData");
        const char* name = nullptr;
        LogicBlock_GetConstant_STRING(page->block, "Name", &name);
        Logic* nested = nullptr;
        if (!json_is_object(pageData)) {
            InlinePage_BuildFailed(page, now, "no \"pageData\"");
        } else if (Logic_Initialize(owner->manager, nullptr, pageData, owner, name, &nested) != 0) {
            InlinePage_BuildFailed(page, now, "its \"pageData\" could not be built");
        } else {
            if (page->buildFailures) NLOG_INF("Logics", "InlinePage #%u: built", page->block->id);
            page->buildFailures = 0;
            page->pageError = 0;
            page->nested = nested;
            Logic_ConnectBlocks(owner);
        }
    }
    if (page->nested) Logic_Work(page->nested, now, tick);
}

void Logics_InlinePage_Dispose(void* instance)
{
    Logics_InlinePage* page = (Logics_InlinePage*)instance;
    if (page->nested) Logic_Dispose(page->nested);
    delete page;
}
