#include "Libs/Logics/Blocks/Global/Logics_Dimmer.h"

#include <cmath>

#include "Libs/Logics/Blocks/Global/Logics_Ports.h"

static const Logics_Port kDimmerOutputs[] = {
    LOGICS_PORT(Logics_Dimmer, DEC, "Output", output),
    LOGICS_PORT(Logics_Dimmer, BOOL, "Active", active),
    LOGICS_PORT(Logics_Dimmer, BOOL, "AtMax", atMax),
    LOGICS_PORT(Logics_Dimmer, BOOL, "AtMin", atMin),
    LOGICS_PORT(Logics_Dimmer, DEC, "Delay", delayLeft),
};
static const Logics_Port kDimmerInputs[] = {
    LOGICS_PORT(Logics_Dimmer, BOOL, "Push", push),
    LOGICS_PORT(Logics_Dimmer, BOOL, "Toogle", toogle),
    LOGICS_PORT(Logics_Dimmer, BOOL, "Up", up),
    LOGICS_PORT(Logics_Dimmer, BOOL, "Down", down),
    LOGICS_PORT(Logics_Dimmer, BOOL, "SetMax", setMax),
    LOGICS_PORT(Logics_Dimmer, BOOL, "SetMin", setMin),
    LOGICS_PORT(Logics_Dimmer, BOOL, "SetLast", setLast),
    LOGICS_PORT(Logics_Dimmer, BOOL, "SetOff", setOff),
    LOGICS_PORT(Logics_Dimmer, BOOL, "SetInput", setInput),
    LOGICS_PORT(Logics_Dimmer, BOOL, "HoldInput", holdInput),
    LOGICS_PORT(Logics_Dimmer, BOOL, "TempInput", tempInput),
    LOGICS_PORT(Logics_Dimmer, DEC, "Input", input),
    LOGICS_PORT(Logics_Dimmer, DEC, "MaxValue", maxIn),
    LOGICS_PORT(Logics_Dimmer, DEC, "MinValue", minIn),
    LOGICS_PORT(Logics_Dimmer, DEC, "Speed", speedIn),
};
LOGICS_PORT_SLOTS(Dimmer, kDimmerOutputs, kDimmerInputs)

int Logics_Dimmer_Initialize(LogicBlock* block, void** instance)
{
    Logics_Dimmer* d = Logics_NewInstance<Logics_Dimmer>(block);
    if (!d) return -1;
    LOGICS_SET_SLOTS(block, Dimmer);
    d->maxValue = 100.0;
    d->minValue = 10.0;
    d->speedValue = 5.0;
    d->delayValue = 1.0;
    LogicBlock_GetConstant_WLDEC(block, "MaxValue", &d->maxValue);
    LogicBlock_GetConstant_WLDEC(block, "MinValue", &d->minValue);
    LogicBlock_GetConstant_WLDEC(block, "OffValue", &d->offValue);
    LogicBlock_GetConstant_WLDEC(block, "Speed", &d->speedValue);
    LogicBlock_GetConstant_WLDEC(block, "Delay", &d->delayValue);
    if (!(d->delayValue >= 0)) d->delayValue = 0;
    if (instance) *instance = d;
    return 0;
}

// A rising edge of input, with its memory.
static bool Rising(const uint8_t* input, uint8_t* memory)
{
    uint8_t v = input && *input;
    bool edge = v && !*memory;
    *memory = v;
    return edge;
}

void Logics_Dimmer_Fade(Logics_Dimmer* d, uint8_t up, double now)
{
    if (d->lastFade > 0) {
        if (d->speed > 0) {
            double step = (d->max - d->min) / d->speed * (now - d->lastFade);
            d->output += up ? step : -step;
        } else {
            d->output = up ? d->max : d->min;
        }
    }
    d->lastFade = now;
}

static void ShortPress(Logics_Dimmer* d)
{
    if (d->output > d->off) {
        d->lastLevel = d->output;
        d->output = d->off;
    } else {
        d->output = d->lastLevel;
    }
}

void Logics_Dimmer_WorkPush(Logics_Dimmer* d, double now)
{
    if (!d->push) return;
    if (*d->push) {
        if (d->releaseEnd > 0) {
            d->releaseEnd = 0;
            d->directionUp = !d->directionUp;
        }
        if (d->pressDeadline == 0) {
            d->pressDeadline = now + d->delay;
            d->travelEnd = 0;
            d->lastFade = 0;
            return;
        }
        if (d->pressDeadline > now) {
            d->delayLeft = d->pressDeadline - now;
            return;
        }
        d->delayLeft = 0;
        if ((d->directionUp && d->output < d->max) || (!d->directionUp && d->output > d->min)) {
            Logics_Dimmer_Fade(d, d->directionUp, now);
            d->travelEnd = 0;
            return;
        }
        if (d->travelEnd == 0) d->travelEnd = now + d->delay;
        if (d->travelEnd > now) {
            d->delayLeft = d->travelEnd - now;
        } else {
            d->directionUp = !d->directionUp;
            d->lastFade = 0;
        }
        return;
    }
    if (d->releaseEnd == 0) {
        if (d->pressDeadline > now) d->releaseEnd = now + d->delay * 0.5;
        d->delayLeft = 0;
    } else if (now >= d->releaseEnd) {
        d->releaseEnd = 0;
        ShortPress(d);
    } else {
        d->delayLeft = d->releaseEnd - now;
    }
    d->pressDeadline = 0;
}

void Logics_Dimmer_WorkToggle(Logics_Dimmer* d)
{
    if (Rising(d->toogle, &d->toogleMemory)) ShortPress(d);
}

void Logics_Dimmer_WorkUp(Logics_Dimmer* d, double now)
{
    if (Rising(d->up, &d->upMemory)) d->lastFade = 0;
    if (d->upMemory) Logics_Dimmer_Fade(d, 1, now);
}

void Logics_Dimmer_WorkDown(Logics_Dimmer* d, double now)
{
    if (Rising(d->down, &d->downMemory)) d->lastFade = 0;
    if (d->downMemory) Logics_Dimmer_Fade(d, 0, now);
}

void Logics_Dimmer_WorkSetMax(Logics_Dimmer* d)
{
    if (Logics_ReadBool(d->setMax)) d->output = d->max;
}
void Logics_Dimmer_WorkSetMin(Logics_Dimmer* d)
{
    if (Logics_ReadBool(d->setMin)) d->output = d->min;
}
void Logics_Dimmer_WorkSetLast(Logics_Dimmer* d)
{
    if (Logics_ReadBool(d->setLast)) d->output = d->lastLevel;
}
void Logics_Dimmer_WorkSetOff(Logics_Dimmer* d)
{
    if (Logics_ReadBool(d->setOff)) d->output = d->off;
}

void Logics_Dimmer_WorkSetInput(Logics_Dimmer* d)
{
    if (!d->input) return;
    if (Rising(d->setInput, &d->setInputMemory)) d->output = *d->input;
}

void Logics_Dimmer_WorkHoldInput(Logics_Dimmer* d)
{
    if (d->input && Logics_ReadBool(d->holdInput)) d->output = *d->input;
}

void Logics_Dimmer_WorkTempInput(Logics_Dimmer* d)
{
    if (!d->input) return;
    uint8_t on = Logics_ReadBool(d->tempInput);
    if (on && !d->temporary) {
        d->lastLevel = d->output;
        d->output = *d->input;
        d->temporary = 1;
    } else if (!on && d->temporary) {
        d->temporary = 0;
        d->output = d->lastLevel;
    }
}

void Logics_Dimmer_Work(void* instance, double now, int)
{
    Logics_Dimmer* d = (Logics_Dimmer*)instance;
    d->max = d->maxValue;
    d->min = d->minValue;
    d->off = d->offValue;
    d->speed = d->speedValue;
    d->delay = d->delayValue;
    if (d->min > d->lastLevel) d->lastLevel = d->min;
    d->max = Logics_ReadDec(d->maxIn, d->max);
    d->min = Logics_ReadDec(d->minIn, d->min);
    d->speed = Logics_ReadDec(d->speedIn, d->speed);
    if (d->off > d->min) d->min = d->off;
    if (d->max < d->min) d->max = d->min;

    Logics_Dimmer_WorkPush(d, now);
    Logics_Dimmer_WorkToggle(d);
    Logics_Dimmer_WorkUp(d, now);
    Logics_Dimmer_WorkDown(d, now);
    Logics_Dimmer_WorkSetMax(d);
    Logics_Dimmer_WorkSetMin(d);
    Logics_Dimmer_WorkSetLast(d);
    Logics_Dimmer_WorkSetOff(d);
    Logics_Dimmer_WorkSetInput(d);
    Logics_Dimmer_WorkHoldInput(d);
    Logics_Dimmer_WorkTempInput(d);

    if (std::isnan(d->output)) d->output = 0;
    if (d->output > d->max) d->output = d->max;
    else if (d->output < d->off) d->output = d->off;
    else if (d->output != d->off && d->output < d->min) d->output = d->min;
    d->atMax = d->output == d->max;
    d->atMin = d->output == d->min;
    d->active = d->output != d->off;
}

void Logics_Dimmer_Dispose(void* instance) { delete (Logics_Dimmer*)instance; }
