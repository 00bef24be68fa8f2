#include "Libs/Logics/Blocks/Global/Logics_Math.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/Logics/LogicBlock.h"

namespace {

// Math and If share their inputs and constants.
template <class T>
void ReadOperands(LogicBlock* block, T* t, uint32_t* type)
{
    LogicBlock_GetConstant_ENUM(block, "Type", type);
    LogicBlock_GetConstant_WLDEC(block, "Input1", &t->operand1);
    LogicBlock_GetConstant_WLDEC(block, "Input2", &t->operand2);
}

}  // namespace

// ---- Math ----

constexpr Logics_Port kOutputs_Math[] = {
    LOGICS_PORT(Logics_Math, DEC, "Output", output),
    LOGICS_PORT(Logics_Math, BOOL, "Error", error),
};
constexpr Logics_Port kInputs_Math[] = {
    LOGICS_PORT(Logics_Math, DEC, "Input1", input1),
    LOGICS_PORT(Logics_Math, DEC, "Input2", input2),
};
LOGICS_PORT_SLOTS(Math, kOutputs_Math, kInputs_Math)

int Logics_Math_Initialize(LogicBlock* block, void** instance)
{
    Logics_Math* m = Logics_NewInstance<Logics_Math>(block);
    if (!m) return -1;
    LOGICS_SET_SLOTS(block, Math);
    ReadOperands(block, m, &m->operation);
    if (instance) *instance = m;
    return 0;
}

void Logics_Math_Work(void* instance, double, int)
{
    Logics_Math* m = (Logics_Math*)instance;
    m->operand1 = Logics_ReadDec(m->input1, m->operand1);
    m->operand2 = Logics_ReadDec(m->input2, m->operand2);
    double a = m->operand1, b = m->operand2;
    switch (m->operation) {
    case Logics_Math_Add: m->output = a + b; break;
    case Logics_Math_Subtract: m->output = a - b; break;
    case Logics_Math_Multiply: m->output = a * b; break;
    case Logics_Math_Divide: m->output = (a != 0 && b != 0) ? a / b : 0; break;
    case Logics_Math_Remainder: m->output = (a != 0 && b != 0) ? std::fmod(a, b) : 0; break;
    case Logics_Math_Abs: m->output = std::fabs(a); break;
    case Logics_Math_Floor: m->output = std::floor(a); break;
    case Logics_Math_Ceil: m->output = std::ceil(a); break;
    case Logics_Math_Sin: m->output = std::sin(a); break;
    case Logics_Math_Cos: m->output = std::cos(a); break;
    default: break;
    }
    m->error = std::isnan(m->output) ? 1 : 0;
}

void Logics_Math_Dispose(void* instance) { delete (Logics_Math*)instance; }

// ---- If ----

constexpr Logics_Port kOutputs_If[] = {
    LOGICS_PORT(Logics_If, BOOL, "Output", output),
};
constexpr Logics_Port kInputs_If[] = {
    LOGICS_PORT(Logics_If, DEC, "Input1", input1),
    LOGICS_PORT(Logics_If, DEC, "Input2", input2),
};
LOGICS_PORT_SLOTS(If, kOutputs_If, kInputs_If)

int Logics_If_Initialize(LogicBlock* block, void** instance)
{
    Logics_If* f = Logics_NewInstance<Logics_If>(block);
    if (!f) return -1;
    LOGICS_SET_SLOTS(block, If);
    ReadOperands(block, f, &f->comparison);
    if (instance) *instance = f;
    return 0;
}

void Logics_If_Work(void* instance, double, int)
{
    Logics_If* f = (Logics_If*)instance;
    f->operand1 = Logics_ReadDec(f->input1, f->operand1);
    f->operand2 = Logics_ReadDec(f->input2, f->operand2);
    double a = f->operand1, b = f->operand2;
    switch (f->comparison) {
    case Logics_If_Equal: f->output = a == b; break;
    case Logics_If_Greater: f->output = a > b; break;
    case Logics_If_Less: f->output = a < b; break;
    case Logics_If_GreaterOrEqual: f->output = a >= b; break;
    case Logics_If_LessOrEqual: f->output = a <= b; break;
    default: break;
    }
}

void Logics_If_Dispose(void* instance) { delete (Logics_If*)instance; }

// ---- Span ----

constexpr Logics_Port kOutputs_Span[] = {
    LOGICS_PORT(Logics_Span, DEC, "Output", output),
};
constexpr Logics_Port kInputs_Span[] = {
    LOGICS_PORT(Logics_Span, DEC, "Input", input), LOGICS_PORT(Logics_Span, DEC, "X1", x1In),
    LOGICS_PORT(Logics_Span, DEC, "X2", x2In),     LOGICS_PORT(Logics_Span, DEC, "Y1", y1In),
    LOGICS_PORT(Logics_Span, DEC, "Y2", y2In),
};
LOGICS_PORT_SLOTS(Span, kOutputs_Span, kInputs_Span)

int Logics_Span_Initialize(LogicBlock* block, void** instance)
{
    Logics_Span* s = Logics_NewInstance<Logics_Span>(block);
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, Span);
    LogicBlock_GetConstant_WLDEC(block, "X1", &s->x1);
    LogicBlock_GetConstant_WLDEC(block, "X2", &s->x2);
    LogicBlock_GetConstant_WLDEC(block, "Y1", &s->y1);
    LogicBlock_GetConstant_WLDEC(block, "Y2", &s->y2);
    s->y1Clamp = 1;
    s->y2Clamp = 1;
    LogicBlock_GetConstant_BOOL(block, "Y1Clamp", &s->y1Clamp);
    LogicBlock_GetConstant_BOOL(block, "Y2Clamp", &s->y2Clamp);
    if (instance) *instance = s;
    return 0;
}

void Logics_Span_Work(void* instance, double, int)
{
    Logics_Span* s = (Logics_Span*)instance;
    if (!s->input) return;
    s->x1 = Logics_ReadDec(s->x1In, s->x1);
    s->x2 = Logics_ReadDec(s->x2In, s->x2);
    s->y1 = Logics_ReadDec(s->y1In, s->y1);
    s->y2 = Logics_ReadDec(s->y2In, s->y2);
    double v = *s->input;
    if (v >= s->x1) {
        if (v > s->x2) {
            s->output = s->y2Clamp ? s->y2 : v;
            return;
        }
        if (s->x2 != s->x1) {
            s->output = (s->y2 - s->y1) * (v - s->x1) / (s->x2 - s->x1) + s->y1;
            return;
        }
    }
    s->output = s->y1Clamp ? s->y1 : v;
}

void Logics_Span_Dispose(void* instance) { delete (Logics_Span*)instance; }

// ---- Min and Max ----

constexpr Logics_Port kOutputs_MinMax[] = {
    LOGICS_PORT(Logics_MinMax, DEC, "Output", output),
    LOGICS_PORT(Logics_MinMax, BOOL, "Selected", selected),
};
constexpr Logics_Port kInputs_MinMax[] = {
    LOGICS_PORT(Logics_MinMax, DEC, "Input1", input1),
    LOGICS_PORT(Logics_MinMax, DEC, "Input2", input2),
};
LOGICS_PORT_SLOTS(Min, kOutputs_MinMax, kInputs_MinMax)
LOGICS_PORT_SLOTS(Max, kOutputs_MinMax, kInputs_MinMax)

static Logics_MinMax* MinMax_New(LogicBlock* block)
{
    Logics_MinMax* m = Logics_NewInstance<Logics_MinMax>(block);
    if (!m) return nullptr;
    m->held1 = m->held2 = m->factor1 = m->factor2 = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "Input1", &m->held1);
    LogicBlock_GetConstant_WLDEC(block, "Input2", &m->held2);
    LogicBlock_GetConstant_WLDEC(block, "Factor1", &m->factor1);
    LogicBlock_GetConstant_WLDEC(block, "Factor2", &m->factor2);
    return m;
}

// takeFirst(a, b): whether a wins; otherwise b is taken (ties and NaN included).
template <bool (*takeFirst)(double, double)>
static void MinMax_Work(void* instance)
{
    Logics_MinMax* m = (Logics_MinMax*)instance;
    m->held1 = Logics_ReadDec(m->input1, m->held1);
    m->held2 = Logics_ReadDec(m->input2, m->held2);
    double a = m->factor1 * m->held1, b = m->factor2 * m->held2;
    bool first = takeFirst(a, b);
    m->output = first ? a : b;
    m->selected = first ? 0 : 1;
}

static bool Smaller(double a, double b) { return a < b; }
static bool Larger(double a, double b) { return a > b; }

int Logics_Min_Initialize(LogicBlock* block, void** instance)
{
    Logics_MinMax* m = MinMax_New(block);
    if (!m) return -1;
    LOGICS_SET_SLOTS(block, Min);
    if (instance) *instance = m;
    return 0;
}
void Logics_Min_Work(void* instance, double, int) { MinMax_Work<Smaller>(instance); }
void Logics_Min_Dispose(void* instance) { delete (Logics_MinMax*)instance; }

int Logics_Max_Initialize(LogicBlock* block, void** instance)
{
    Logics_MinMax* m = MinMax_New(block);
    if (!m) return -1;
    LOGICS_SET_SLOTS(block, Max);
    if (instance) *instance = m;
    return 0;
}
void Logics_Max_Work(void* instance, double, int) { MinMax_Work<Larger>(instance); }
void Logics_Max_Dispose(void* instance) { delete (Logics_MinMax*)instance; }

// ---- Dewpoint ----

constexpr Logics_Port kOutputs_Dewpoint[] = {
    LOGICS_PORT(Logics_Dewpoint, DEC, "Output", output),
};
constexpr Logics_Port kInputs_Dewpoint[] = {
    LOGICS_PORT(Logics_Dewpoint, DEC, "Temperature", temperature),
    LOGICS_PORT(Logics_Dewpoint, DEC, "Humidity", humidity),
};
LOGICS_PORT_SLOTS(Dewpoint, kOutputs_Dewpoint, kInputs_Dewpoint)

int Logics_Dewpoint_Initialize(LogicBlock* block, void** instance)
{
    Logics_Dewpoint* d = Logics_NewInstance<Logics_Dewpoint>(block);
    if (!d) return -1;
    LOGICS_SET_SLOTS(block, Dewpoint);
    if (instance) *instance = d;
    return 0;
}

void Logics_Dewpoint_Work(void* instance, double, int)
{
    Logics_Dewpoint* d = (Logics_Dewpoint*)instance;
    if (!d->temperature || !d->humidity) return;
    double t = *d->temperature, rh = *d->humidity;
    if (!(rh > 0)) {
        d->output = 0;
        return;
    }
    // The Magnus coefficients; c as single precision, which stored dewpoints were computed with.
    constexpr double b = 17.625;
    constexpr double c = (double)243.04f;
    double gamma = std::log(rh / 100.0) + b * t / (t + c);
    d->output = c * gamma / (b - gamma);
}

void Logics_Dewpoint_Dispose(void* instance) { delete (Logics_Dewpoint*)instance; }

// ---- Constant ----

constexpr Logics_Port kOutputs_Constant[] = {
    LOGICS_PORT(Logics_Constant, BOOL, "Boolean", boolean),
    LOGICS_PORT(Logics_Constant, DEC, "Decimal", decimal),
    LOGICS_PORT(Logics_Constant, STRING, "String", string),
};
int Logics_Constant_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_Constant, valueType, port, out);
}
int Logics_Constant_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

void Logics_Constant_Dispose(void* instance)
{
    Logics_Constant* k = (Logics_Constant*)instance;
    wString_Dispose(&k->string);
    delete k;
}

int Logics_Constant_Initialize(LogicBlock* block, void** instance)
{
    Logics_Constant* k = Logics_NewInstance<Logics_Constant>(block);
    if (!k) return -1;
    block->GetOutputPtr = Logics_Constant_GetOutputPtr;
    block->GetInputPtr = Logics_Constant_GetInputPtr;
    block->Work = nullptr;  // the outputs never change
    block->Dispose = Logics_Constant_Dispose;
    const char* text = "";
    LogicBlock_GetConstant_STRING(block, "Value", &text);
    if (wString_Initialize(&k->string, 8) != 0 || wString_Set(&k->string, text) != 0) {
        Logics_Constant_Dispose(k);
        return -1;
    }
    k->boolean = strcmp(text, "true") == 0 || strcmp(text, "True") == 0 || strcmp(text, "TRUE") == 0;
    if (sscanf(text, "%lf", &k->decimal) != 1) k->decimal = 0;
    if (instance) *instance = k;
    return 0;
}

// ---- Average ----

constexpr Logics_Port kOutputs_Average[] = {
    LOGICS_PORT(Logics_Average, DEC, "Output", output),
};
constexpr Logics_Port kInputs_Average[] = {
    LOGICS_PORT(Logics_Average, DEC, "Input1", input1),
    LOGICS_PORT(Logics_Average, DEC, "Input2", input2),
    LOGICS_PORT(Logics_Average, DEC, "Percent", percent),
};
LOGICS_PORT_SLOTS(Average, kOutputs_Average, kInputs_Average)

int Logics_Average_Initialize(LogicBlock* block, void** instance)
{
    Logics_Average* a = Logics_NewInstance<Logics_Average>(block);
    if (!a) return -1;
    LOGICS_SET_SLOTS(block, Average);
    a->held1 = a->held2 = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "Input1", &a->held1);
    LogicBlock_GetConstant_WLDEC(block, "Input2", &a->held2);
    double percent = 0;
    a->weight = LogicBlock_GetConstant_WLDEC(block, "Percent", &percent) ? percent / 100.0 : 0.5;
    if (instance) *instance = a;
    return 0;
}

void Logics_Average_Work(void* instance, double, int)
{
    Logics_Average* a = (Logics_Average*)instance;
    a->held1 = Logics_ReadDec(a->input1, a->held1);
    a->held2 = Logics_ReadDec(a->input2, a->held2);
    if (a->percent) a->weight = *a->percent / 100.0;
    a->output = (1.0 - a->weight) * a->held2 + a->weight * a->held1;
}

void Logics_Average_Dispose(void* instance) { delete (Logics_Average*)instance; }
