// Libs/Varnel/Oled/SH1106.cpp
#include "Libs/Varnel/Oled/SH1106.h"

#include <cstring>

#include "Libs/WAllocator.h"

namespace {

void Judge(SH1106* d, int present) {
    d->ackAwaited = 0;
    if (present == d->present) {
        d->disagree = 0;
        return;
    }
    if (++d->disagree < SH1106_PRESENCE_DEBOUNCE) return;
    d->present = (uint8_t)present;
    d->disagree = 0;
    if (d->presence) d->presence(d, present, d->presenceContext);
}

void Probe(SH1106* d, uint64_t now) {
    if (!d->probeEnabled || now < d->nextProbe) return;
    d->nextProbe = now + SH1106_PROBE_INTERVAL_MS;
    if (d->ackSource) {
        if (d->ackAwaited) return;
        if (SH1106_SendCommand(d, 0xE3) == 0) d->ackAwaited = 1;
        return;
    }
    Judge(d, SH1106_SendCommand(d, 0xE3) == 0);
}

void Wait(SH1106* d, uint64_t now, uint64_t ms) { d->waitUntil = now + ms; }

}  // namespace

int SH1106_Initialize(uint8_t address, int wiring, SH1106_ReadyFunction ready, SH1106_WriteFunction write, void* bridge,
                      SH1106** out) {
    if (!out) return -1;
    auto* d = (SH1106*)WAllocator_Calloc((int32_t)sizeof(SH1106));
    if (!d) return -1;
    d->ready = ready;
    d->write = write;
    d->bridge = bridge;
    d->address = address;
    d->wiring = wiring;
    d->state = SH1106State_PowerUpDelay;
    d->displayOn = 1;
    *out = d;
    return 0;
}

void SH1106_Dispose(SH1106* driver) { WAllocator_Free(driver); }

int SH1106_SendCommand(SH1106* d, uint8_t command) {
    const uint8_t bytes[] = {0x80, command};
    return d->write ? d->write(d->bridge, d->address, bytes, 2) : -1;
}

void SH1106_SendInitCommands(SH1106* d) {
    const bool v0 = d->wiring == 0;
    const uint8_t list[] = {
        0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA0, 0xC0,
        0xDA, (uint8_t)(v0 ? 0x12 : 0x02), 0x81, (uint8_t)(v0 ? 0xCF : 0x8F), 0xD9, 0xF1, 0xDB, 0x40,
        0xA4, 0xA6, 0x2E, 0xAF,
    };
    for (uint8_t c : list) SH1106_SendCommand(d, c);
}

void SH1106_ResetOrientation(SH1106* d) {
    SH1106_SendCommand(d, 0xA0);
    SH1106_SendCommand(d, 0xC0);
}

void SH1106_FlipScreenVertically(SH1106* d) {
    d->flipped = 1;
    SH1106_SendCommand(d, 0xA1);
    SH1106_SendCommand(d, 0xC8);
}

void SH1106_MirrorScreen(SH1106* d) {
    SH1106_SendCommand(d, 0xA0);
    SH1106_SendCommand(d, 0xC8);
}

void SH1106_DisplayOn(SH1106* d) {
    if (d && SH1106_SendCommand(d, 0xAF) == 0) d->displayOn = 1;
}

void SH1106_DisplayOff(SH1106* d) {
    if (d && SH1106_SendCommand(d, 0xAE) == 0) d->displayOn = 0;
}

void SH1106_InvertDisplay(SH1106* d) { SH1106_SendCommand(d, 0xA7); }
void SH1106_NormalDisplay(SH1106* d) { SH1106_SendCommand(d, 0xA6); }

void SH1106_SetContrast(SH1106* d, uint8_t contrast, uint8_t precharge, uint8_t comDetect) {
    const uint8_t list[] = {0xD9, precharge, 0x81, contrast, 0xDB, comDetect, 0xA4, 0xA6, 0xAF};
    for (uint8_t c : list) SH1106_SendCommand(d, c);
}

void SH1106_SetBrightness(SH1106* d, uint8_t brightness) {
    int contrast = (int)(brightness * 1.171);
    if (brightness & 0x80) contrast -= 43;
    SH1106_SetContrast(d, (uint8_t)contrast, brightness == 0 ? 0 : 0xF1, (uint8_t)(brightness >> 3));
}

void SH1106_Work(SH1106* d, uint64_t now) {
    if (!d) return;
    if (d->waitUntil && now < d->waitUntil) return;
    d->waitUntil = 0;
    if (!d->enabled && d->state != SH1106State_TurnOff && d->state != SH1106State_Off) d->state = SH1106State_TurnOff;
    switch (d->state) {
    case SH1106State_PowerUpDelay:
        Wait(d, now, SH1106_POWERUP_MS);
        d->state = SH1106State_PowerUpNext;
        break;
    case SH1106State_PowerUpNext: d->state = SH1106State_WaitBridge; break;
    case SH1106State_WaitBridge:
        if (d->ready && d->ready(d->bridge) == 1) d->state = SH1106State_Initialise;
        break;
    case SH1106State_Initialise:
        SH1106_SendInitCommands(d);
        if (d->flipWanted) SH1106_FlipScreenVertically(d);
        Wait(d, now, SH1106_INIT_SETTLE_MS);
        d->state = SH1106State_Settle;
        break;
    case SH1106State_Settle:
        Wait(d, now, SH1106_SETTLE_MS);
        d->state = SH1106State_Running;
        break;
    case SH1106State_Running:
        if (d->flipWanted && !d->flipped) SH1106_FlipScreenVertically(d);
        Probe(d, now);
        break;
    case SH1106State_TurnOff:
        SH1106_DisplayOff(d);
        d->state = SH1106State_Off;
        break;
    case SH1106State_Off: Probe(d, now); break;
    default: break;
    }
}

int SH1106_Bringup(SH1106* d) {
    if (d->enabled) return 0;
    d->state = SH1106State_WaitBridge;
    d->enabled = 1;
    d->waitUntil = 0;
    return 1;
}

void SH1106_BringupNow(SH1106* d) {
    SH1106_SendInitCommands(d);
    if (d->flipWanted) SH1106_FlipScreenVertically(d);
    d->displayOn = 1;
    d->enabled = 1;
    d->waitUntil = 0;
    d->state = SH1106State_Running;
}

void SH1106_Bringdown(SH1106* d) {
    if (!d->enabled) return;
    d->enabled = 0;
    d->waitUntil = 0;
}

void SH1106_SetPresenceCallback(SH1106* d, SH1106_PresenceCallback callback, void* context) {
    d->presence = callback;
    d->presenceContext = context;
}

void SH1106_SetAckSource(SH1106* d, SH1106_AckSource source) {
    d->ackSource = source;
    if (source) source(d->bridge, d->address, SH1106_OnBridgeAck, d);
}

void SH1106_OnBridgeAck(void* driver, uint8_t address, int acked) {
    auto* d = (SH1106*)driver;
    if (!d || address != d->address) return;
    Judge(d, acked ? 1 : 0);
}

void SH1106_ResetPresence(SH1106* d) {
    d->present = 0;
    d->disagree = 0;
    d->ackAwaited = 0;
}

int SH1106_Update(SH1106* d, const uint8_t* dirty, const uint8_t* frame) {
    if (!d->ready || d->ready(d->bridge) == 0) return 1;
    if (d->state != SH1106State_Settle && d->state != SH1106State_Running) return 2;
    int failed = 0;
    for (int p = 0; p < 8; p++) {
        bool addressed = false;
        for (int t = 0; t < 8; t++) {
            if (dirty[8 * p + t] != 1) continue;
            if (!addressed) failed |= SH1106_SendCommand(d, (uint8_t)(0xB0 + p));
            addressed = true;
            failed |= SH1106_SendCommand(d, SH1106_COLUMN_OFFSET);
            failed |= SH1106_SendCommand(d, (uint8_t)(0x10 + t));
            uint8_t data[17];
            data[0] = 0x40;
            memcpy(data + 1, frame + 128 * p + 16 * t, 16);
            failed |= d->write(d->bridge, d->address, data, sizeof data);
        }
    }
    // A frame the bridge did not take whole leaves the shadow as it was, so the tiles come again.
    return failed ? 3 : 0;
}

int SH1106_OnUpdate(const uint8_t* frame, const uint8_t* dirty, void* driver) {
    return SH1106_Update((SH1106*)driver, dirty, frame);
}
