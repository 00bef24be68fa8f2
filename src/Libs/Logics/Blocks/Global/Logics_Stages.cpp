#include "Libs/Logics/Blocks/Global/Logics_Stages.h"

#include <cmath>
#include <cstdio>

#include "Libs/JSON/JSONConvert.h"
#include "Libs/Logics/Blocks/Global/Logics_Ports.h"

// A time constant: a negative or NaN value is refused and the default applies.
static double ReadTime(LogicBlock* block, const char* name, double fallback)
{
    double v = fallback;
    LogicBlock_GetConstant_WLDEC(block, name, &v);
    return v >= 0 ? v : fallback;
}

// ---- Sequencer ----

static const Logics_Port kSequencerOutputs[] = {
    LOGICS_PORT(Logics_Sequencer, BOOL, "Enabled", enabled),
    LOGICS_PORT(Logics_Sequencer, BOOL, "Stage1", stage[0]),
    LOGICS_PORT(Logics_Sequencer, BOOL, "Stage2", stage[1]),
    LOGICS_PORT(Logics_Sequencer, BOOL, "Stage3", stage[2]),
    LOGICS_PORT(Logics_Sequencer, BOOL, "Stage4", stage[3]),
    LOGICS_PORT(Logics_Sequencer, BOOL, "Stage5", stage[4]),
    LOGICS_PORT(Logics_Sequencer, BOOL, "Stage6", stage[5]),
    LOGICS_PORT(Logics_Sequencer, DEC, "StageCount", stageCount),
};
static const Logics_Port kSequencerInputs[] = {
    LOGICS_PORT(Logics_Sequencer, BOOL, "Enable", enable),
    LOGICS_PORT(Logics_Sequencer, DEC, "Input", input),
};
LOGICS_PORT_SLOTS(Sequencer, kSequencerOutputs, kSequencerInputs)

uint8_t Logics_Sequencer_GetMode(double on, double off) { return on > off ? 1 : (on < off ? 2 : 0); }

int Logics_Sequencer_Initialize(LogicBlock* block, void** instance)
{
    Logics_Sequencer* s = Logics_NewInstance<Logics_Sequencer>(block);
    if (!s) return -1;
    LOGICS_SET_SLOTS(block, Sequencer);
    s->minOn = ReadTime(block, "MinOn", 1.0);
    s->minOff = ReadTime(block, "MinOff", 1.0);
    s->delayOn = ReadTime(block, "StageDelayOn", 2.0);
    s->delayOff = ReadTime(block, "StageDelayOff", 1.0);
    for (int i = 0; i < Logics_Sequencer_STAGES; i++) {
        char name[16];
        snprintf(name, sizeof name, "Stage%i_ON", i + 1);
        LogicBlock_GetConstant_WLDEC(block, name, &s->on[i]);
        snprintf(name, sizeof name, "Stage%i_OFF", i + 1);
        LogicBlock_GetConstant_WLDEC(block, name, &s->off[i]);
        s->mode[i] = Logics_Sequencer_GetMode(s->on[i], s->off[i]);
    }
    if (instance) *instance = s;
    return 0;
}

void Logics_Sequencer_SetState(Logics_Sequencer* s, int i, double x, uint8_t hasValue, double now)
{
    if (s->minEnd[i] != 0) {
        if (s->minEnd[i] <= now) s->minEnd[i] = 0;
        return;
    }
    bool wantOn;
    if (!hasValue) wantOn = false;
    else if (s->mode[i] == 1) wantOn = s->stage[i] ? !(x < s->off[i]) : x >= s->on[i];
    else wantOn = s->stage[i] ? !(x >= s->off[i]) : x < s->on[i];
    if (wantOn && !s->stage[i]) {
        if (s->nextOn > now) return;
        s->stage[i] = 1;
        s->minEnd[i] = now + s->minOn;
        s->nextOn = now + s->delayOn;
    } else if (!wantOn && s->stage[i]) {
        if (s->nextOff > now) return;
        s->stage[i] = 0;
        s->minEnd[i] = now + s->minOff;
        s->nextOff = now + s->delayOff;
    }
}

void Logics_Sequencer_Work(void* instance, double now, int)
{
    Logics_Sequencer* s = (Logics_Sequencer*)instance;
    bool enabled = s->enable ? *s->enable != 0 : s->input != nullptr;
    if (enabled) {
        // Without a demand, or with one that is not a number, the stages switch off in turn.
        double x = s->input ? *s->input : 0;
        uint8_t hasValue = s->input && !std::isnan(x);
        s->enabled = 1;
        s->stageCount = 0;
        for (int i = 0; i < Logics_Sequencer_STAGES; i++) {
            if (s->mode[i] != 0) Logics_Sequencer_SetState(s, i, x, hasValue, now);
            if (s->stage[i]) s->stageCount += 1;
        }
    } else if (s->enabled) {
        for (int i = 0; i < Logics_Sequencer_STAGES; i++) {
            s->stage[i] = 0;
            s->minEnd[i] = 0;
        }
        s->enabled = 0;
        s->stageCount = 0;
    }
}

void Logics_Sequencer_Dispose(void* instance) { delete (Logics_Sequencer*)instance; }

// ---- BinarySequencer ----

static const Logics_Port kBinaryOutputs[] = {
    LOGICS_PORT(Logics_BinarySequencer, BOOL, "Stage1", stage[0]),
    LOGICS_PORT(Logics_BinarySequencer, BOOL, "Stage2", stage[1]),
    LOGICS_PORT(Logics_BinarySequencer, BOOL, "Stage3", stage[2]),
    LOGICS_PORT(Logics_BinarySequencer, BOOL, "Stage4", stage[3]),
    LOGICS_PORT(Logics_BinarySequencer, DEC, "Effective", effective),
    LOGICS_PORT(Logics_BinarySequencer, DEC, "Remaining", remaining),
};
static const Logics_Port kBinaryInputs[] = {
    LOGICS_PORT(Logics_BinarySequencer, DEC, "Input", input),
    LOGICS_PORT(Logics_BinarySequencer, DEC, "StageNumber", stageNumberIn),
    LOGICS_PORT(Logics_BinarySequencer, BOOL, "Disable", disable),
};
LOGICS_PORT_SLOTS(BinarySequencer, kBinaryOutputs, kBinaryInputs)

int Logics_BinarySequencer_Initialize(LogicBlock* block, void** instance)
{
    Logics_BinarySequencer* b = Logics_NewInstance<Logics_BinarySequencer>(block);
    if (!b) return -1;
    LOGICS_SET_SLOTS(block, BinarySequencer);
    LogicBlock_GetConstant_WLDEC(block, "StageNumber", &b->stageNumber);
    LogicBlock_GetConstant_ENUM(block, "Type", &b->type);
    if (instance) *instance = b;
    return 0;
}

void Logics_BinarySequencer_Work(void* instance, double, int)
{
    Logics_BinarySequencer* b = (Logics_BinarySequencer*)instance;
    if (!b->input) return;
    double n = Logics_ReadDec(b->stageNumberIn, b->stageNumber);
    double x = *b->input;
    // No stages, and a demand below zero or not a number, light nothing.
    if (!(n > 1) || !(x >= 0)) {
        for (uint8_t& s : b->stage) s = 0;
        b->effective = 0;
        b->remaining = 0;
        return;
    }
    if (n > 4) n = 4;
    if (x >= 100) {
        b->stage[0] = b->stage[1] = 1;
        if (n > 2) b->stage[2] = 1;
        if (n > 3) b->stage[3] = 1;
        b->effective = 100;
        b->remaining = 0;
        return;
    }
    double combinations = std::pow(2.0, n);
    uint8_t c = 0;
    if (b->type == 1) {
        double step = 100.0 / (combinations - 1);
        c = (uint8_t)(combinations - 1);
        for (int i = 0; i < combinations - 1; i++)
            if (i * step <= x && x < (i + 1) * step) {
                c = (uint8_t)(1 + i);
                break;
            }
    } else {
        double step = 100.0 / combinations;
        c = (uint8_t)combinations;
        for (int i = 0; i < combinations + 1; i++)
            if (i * step <= x && x < (i + 1) * step) {
                c = (uint8_t)i;
                break;
            }
    }
    for (int k = 0; k < Logics_BinarySequencer_STAGES; k++) b->stage[k] = (c >> k) & 1;
    b->effective = c * 100.0 / (combinations - 1);
    b->remaining = b->type == 1 ? b->effective - x : x - b->effective;
}

void Logics_BinarySequencer_Dispose(void* instance) { delete (Logics_BinarySequencer*)instance; }

// ---- MultiStage ----

#define MULTI_STAGE(i)                                                           \
    LOGICS_PORT(Logics_MultiStage, BOOL, "Stage" #i, stage[i - 1])
#define MULTI_TIME(i)                                                            \
    LOGICS_PORT(Logics_MultiStage, DEC, "Stage" #i "Time", stageTimeIn[i - 1])

static const Logics_Port kMultiOutputs[] = {
    LOGICS_PORT(Logics_MultiStage, BOOL, "Active", active),
    LOGICS_PORT(Logics_MultiStage, DEC, "CurrentStage", currentStage),
    LOGICS_PORT(Logics_MultiStage, DEC, "TimeToNext", timeToNext),
    MULTI_STAGE(1), MULTI_STAGE(2), MULTI_STAGE(3), MULTI_STAGE(4),
    MULTI_STAGE(5), MULTI_STAGE(6), MULTI_STAGE(7), MULTI_STAGE(8),
};
static const Logics_Port kMultiInputs[] = {
    LOGICS_PORT(Logics_MultiStage, BOOL, "Enabled", enabledIn),
    LOGICS_PORT(Logics_MultiStage, BOOL, "Pause", pause),
    LOGICS_PORT(Logics_MultiStage, BOOL, "NextStage", nextStage),
    LOGICS_PORT(Logics_MultiStage, BOOL, "Inhibit", inhibit),
    LOGICS_PORT(Logics_MultiStage, DEC, "ForceStage", forceStage),
    MULTI_TIME(1), MULTI_TIME(2), MULTI_TIME(3), MULTI_TIME(4),
    MULTI_TIME(5), MULTI_TIME(6), MULTI_TIME(7), MULTI_TIME(8),
};
LOGICS_PORT_SLOTS(MultiStage, kMultiOutputs, kMultiInputs)

int Logics_MultiStage_Initialize(LogicBlock* block, void** instance)
{
    Logics_MultiStage* m = Logics_NewInstance<Logics_MultiStage>(block);
    if (!m) return -1;
    LOGICS_SET_SLOTS(block, MultiStage);
    m->delay = ReadTime(block, "Delay", 1.0);
    for (int i = 0; i < Logics_MultiStage_STAGES; i++) {
        char name[16];
        snprintf(name, sizeof name, "Stage%iTime", i + 1);
        m->stageTime[i] = ReadTime(block, name, 10.0);
    }
    if (instance) *instance = m;
    return 0;
}

static void Multi_AllOff(Logics_MultiStage* m)
{
    for (uint8_t& s : m->stage) s = 0;
}

void Logics_MultiStage_Work(void* instance, double now, int)
{
    Logics_MultiStage* m = (Logics_MultiStage*)instance;
    if (m->enabledIn && !*m->enabledIn) {
        m->active = 0;
        m->currentStage = 0;
        m->timeToNext = 0;
        Multi_AllOff(m);
        m->index = 0;
        m->nextSwitch = 0;
        return;
    }
    uint8_t inhibit = Logics_ReadBool(m->inhibit);
    if (inhibit || Logics_ReadBool(m->pause)) {
        if (m->pausedLeft == 0) m->pausedLeft = m->nextSwitch - now;
        else m->nextSwitch = now + m->pausedLeft;
    } else {
        m->pausedLeft = 0;
    }
    // A stage time below zero or NaN on its input is refused; the last one stays.
    for (int i = 0; i < Logics_MultiStage_STAGES; i++)
        if (m->stageTimeIn[i] && *m->stageTimeIn[i] >= 0) m->stageTime[i] = *m->stageTimeIn[i];
    if (m->forceStage && *m->forceStage >= 1 && *m->forceStage <= (int)Logics_MultiStage_STAGES) {
        double f = *m->forceStage;
        for (int k = 0; k < Logics_MultiStage_STAGES; k++) m->stage[k] = f == k + 1;
        m->currentStage = f;
        m->timeToNext = 0;
        return;
    }
    uint8_t next = Logics_ReadBool(m->nextStage);
    if (next && !m->nextMemory) m->nextSwitch = now;
    m->nextMemory = next;
    if (now >= m->nextSwitch) {
        if (m->nextSwitch > 0 && m->delay > 0 && m->gapEnd == 0) {
            m->gapEnd = now + m->delay;
            Multi_AllOff(m);
        } else if (m->gapEnd != 0 && now < m->gapEnd) {
            // the gap runs
        } else {
            m->gapEnd = 0;
            int candidate = m->nextSwitch == 0 ? 0 : (m->index + 1) % Logics_MultiStage_STAGES;
            int found = -1;
            for (int tries = 0; tries < Logics_MultiStage_STAGES; tries++) {
                if (m->stageTime[candidate] != 0) {
                    found = candidate;
                    break;
                }
                if (m->nextSwitch == 0) break;  // the start tries stage 1 only
                candidate = (candidate + 1) % Logics_MultiStage_STAGES;
            }
            m->index = found;
            double t = found >= 0 ? m->stageTime[found] : 0;
            m->nextSwitch = now + (t > 0 ? t : 1.0);
        }
    }
    if (m->index < 0) {
        m->currentStage = 0;
        m->timeToNext = 0;
    } else {
        m->currentStage = m->index + 1;
        m->timeToNext = m->nextSwitch - now + m->delay;
    }
    if (inhibit) {
        m->active = 0;
        m->currentStage = 0;
        Multi_AllOff(m);
    } else {
        if (m->gapEnd == 0)
            for (int k = 0; k < Logics_MultiStage_STAGES; k++) m->stage[k] = k == m->index;
        m->active = 1;
    }
}

void Logics_MultiStage_Dispose(void* instance) { delete (Logics_MultiStage*)instance; }

// ---- Hand0Auto ----

static const Logics_Port kHandOutputs[] = {
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "Hand", hand),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "Off", off),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "Auto", autoOut),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "Overriden", overriden),
    LOGICS_PORT(Logics_Hand0Auto, DEC, "Value", value),
};
static const Logics_Port kHandInputs[] = {
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "HandInput", handInput),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "OffInput", offInput),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "AutoInput", autoInput),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "HandOverride", handOverride),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "OffOverride", offOverride),
    LOGICS_PORT(Logics_Hand0Auto, BOOL, "AutoOverride", autoOverride),
    LOGICS_PORT(Logics_Hand0Auto, DEC, "OverrideValue", overrideValue),
};
LOGICS_PORT_SLOTS(Hand0Auto, kHandOutputs, kHandInputs)

int Logics_Hand0Auto_Initialize(LogicBlock* block, void** instance)
{
    Logics_Hand0Auto* h = Logics_NewInstance<Logics_Hand0Auto>(block);
    if (!h) return -1;
    LOGICS_SET_SLOTS(block, Hand0Auto);
    if (instance) *instance = h;
    return 0;
}

// Exactly one of the three selections: 0 hand, 1 off, 2 auto.
static void Hand_Select(Logics_Hand0Auto* h, int32_t v, uint8_t overriden)
{
    h->hand = v == 0;
    h->off = v == 1;
    h->autoOut = v >= 2;
    h->overriden = overriden;
    h->value = v;
}

void Logics_Hand0Auto_Work(void* instance, double, int)
{
    Logics_Hand0Auto* h = (Logics_Hand0Auto*)instance;
    if (Logics_ReadBool(h->handOverride)) return Hand_Select(h, 0, 1);
    if (Logics_ReadBool(h->offOverride)) return Hand_Select(h, 1, 1);
    if (Logics_ReadBool(h->autoOverride)) return Hand_Select(h, 2, 1);
    if (h->overrideValue && *h->overrideValue >= 0) {
        return Hand_Select(h, JSONConvert::FromReal<int32_t>(*h->overrideValue), 1);
    }
    if (Logics_ReadBool(h->handInput)) return Hand_Select(h, 0, 0);
    if (Logics_ReadBool(h->offInput)) return Hand_Select(h, 1, 0);
    if (Logics_ReadBool(h->autoInput)) return Hand_Select(h, 2, 0);
    // Nothing selects: each unconnected selector shows itself (an unwired block shows all
    // three), and auto stands in when neither hand nor off is shown.
    h->hand = !h->handInput;
    h->off = !h->offInput;
    h->autoOut = !h->autoInput || (!h->hand && !h->off);
    h->overriden = 0;
    h->value = h->autoOut ? 2 : h->off ? 1 : 0;
}

void Logics_Hand0Auto_Dispose(void* instance) { delete (Logics_Hand0Auto*)instance; }

// ---- IncreaseDecrease ----

static const Logics_Port kDriveOutputs[] = {
    LOGICS_PORT(Logics_IncreaseDecrease, DEC, "Position", position),
    LOGICS_PORT(Logics_IncreaseDecrease, BOOL, "Increase", increase),
    LOGICS_PORT(Logics_IncreaseDecrease, BOOL, "Decrease", decrease),
    LOGICS_PORT(Logics_IncreaseDecrease, DEC, "Startup", startup),
};
static const Logics_Port kDriveInputs[] = {
    LOGICS_PORT(Logics_IncreaseDecrease, DEC, "Input", input),
    LOGICS_PORT(Logics_IncreaseDecrease, BOOL, "Disable", disable),
};
LOGICS_PORT_SLOTS(IncreaseDecrease, kDriveOutputs, kDriveInputs)

int Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** instance)
{
    Logics_IncreaseDecrease* d = Logics_NewInstance<Logics_IncreaseDecrease>(block);
    if (!d) return -1;
    LOGICS_SET_SLOTS(block, IncreaseDecrease);
    d->time = ReadTime(block, "Time", 120.0);
    if (d->time == 0) d->time = 120.0;
    d->max = 100.0;
    d->min = 0.0;
    d->edges = 0.2;
    LogicBlock_GetConstant_WLDEC(block, "Max", &d->max);
    LogicBlock_GetConstant_WLDEC(block, "Min", &d->min);
    LogicBlock_GetConstant_WLDEC(block, "Edges", &d->edges);
    d->deadZone = ReadTime(block, "DeadZone", 0.2);
    if (instance) *instance = d;
    return 0;
}

void Logics_IncreaseDecrease_Work(void* instance, double now, int)
{
    Logics_IncreaseDecrease* d = (Logics_IncreaseDecrease*)instance;
    d->increase = 0;
    d->decrease = 0;
    if (Logics_ReadBool(d->disable)) {
        d->lastRun = now;
        return;
    }
    if (d->startupEnd == 0) {
        d->startupEnd = now + d->time;
        d->startup = d->time;
        return;
    }
    if (d->startupEnd > 0) {
        if (now < d->startupEnd) {
            d->position = 0;
            d->decrease = 1;
            d->startup = d->startupEnd - now;
            return;
        }
        d->startup = 0;
        d->startupEnd = -1.0;
    }
    if (!d->input) return;
    if (d->lastRun == 0) {
        d->lastRun = now;
        return;
    }
    double target = *d->input;
    if (std::isnan(target)) target = d->position;  // no demand: stay where the model is
    if (target < d->min) target = d->min;
    if (target > d->max) target = d->max;
    if (d->moving || std::fabs(d->position - target) > d->deadZone) {
        d->moving = 1;
        double step = (d->max - d->min) / d->time * (now - d->lastRun);
        bool stop;
        if (d->position >= target) {
            d->decrease = 1;
            d->position -= step;
            stop = d->position <= target;
        } else {
            d->increase = 1;
            d->position += step;
            stop = d->position >= target;
        }
        if (stop) {
            d->moving = 0;
            d->position = target;
        }
    }
    if (d->min + d->edges > target) d->decrease = 1;
    else if (d->max - d->edges < target) d->increase = 1;
    d->lastRun = now;
}

void Logics_IncreaseDecrease_Dispose(void* instance) { delete (Logics_IncreaseDecrease*)instance; }
