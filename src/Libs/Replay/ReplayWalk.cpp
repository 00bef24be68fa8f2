// Libs/Replay/ReplayWalk.cpp
#include "Libs/Replay/Replay.h"

namespace {

// The first level's step: the least power of two at or above N - 1 (1 for N of 1 or 2).
uint32_t TopStep(uint32_t slots)
{
    uint32_t last = slots > 0 && slots <= ReplayWalk_MAX_SLOTS ? slots - 1 : 0;
    uint32_t p = 1;
    while (p < last) p <<= 1;
    return p;
}

// Moves down the levels until the current multiple lies below N - 1.
void Settle(ReplayWalk* w)
{
    uint64_t last = w->slots - 1;
    while (w->step > 0 && uint64_t(w->multiplier) * w->step >= last) {
        w->step /= 2;
        w->multiplier = 1;
    }
    if (w->step == 0) w->done = 1;
}

}  // namespace

void ReplayWalk_Start(ReplayWalk* walk, uint32_t slots)
{
    walk->slots = slots;
    walk->multiplier = 0;
    walk->step = TopStep(slots);
    walk->done = slots == 0 || slots > ReplayWalk_MAX_SLOTS ? 1 : 0;
}

int ReplayWalk_Peek(const ReplayWalk* walk, uint32_t* slot)
{
    if (walk->done) return 1;
    if (walk->step == TopStep(walk->slots))
        *slot = walk->multiplier == 0 ? 0 : walk->slots - 1;
    else
        *slot = walk->multiplier * walk->step;
    return 0;
}

void ReplayWalk_Advance(ReplayWalk* walk)
{
    if (walk->done) return;
    if (walk->step == TopStep(walk->slots)) {
        if (walk->multiplier == 0 && walk->slots > 1) {
            walk->multiplier = 1;
            return;
        }
        if (walk->slots == 1) {
            walk->done = 1;
            return;
        }
        walk->step /= 2;
        walk->multiplier = 1;
    } else {
        walk->multiplier += 2;
    }
    Settle(walk);
}
