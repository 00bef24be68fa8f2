// Libs/Button.h
// The unit's push button on a GPIO input: presses are counted into a series, and once the
// button has been released and quiet for the quiet time every listener hears the count.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/Linux/Gpio.h"

// Called once a series of presses has ended: presses, and how long the first press was held.
typedef void (*Button_Listener)(void* ctx, int32_t presses, uint64_t firstPressMs);

struct Button {
    Gpio gpio;              // closed when the line could not be opened: the button never fires
    uint64_t quietMs;       // quiet time that ends a series
    uint8_t level;          // debounced level (1 pressed)
    uint8_t raw;            // last sampled level
    uint64_t rawSince;      // monotonic ms since which raw has held
    int32_t presses;        // presses of the running series
    uint64_t pressedAt;     // monotonic ms of the current press
    uint64_t firstPressMs;  // duration of the series' first press
    uint64_t releasedAt;    // monotonic ms of the last release, 0 = no series running
    LinkedList listeners;   // ButtonListenerEntry*
};

// 0, -1 the GPIO cannot be exported or opened (logged); the record stays valid either way.
int32_t Button_InitiateLinux(Button* button, int32_t gpio, uint64_t quietMs, uint8_t activeLow);
int32_t Button_Attach(Button* button, Button_Listener listener, void* ctx);  // 0, -1 null listener, -2 no memory
void    Button_Detach(Button* button, Button_Listener listener, void* ctx);
void    Button_Work(Button* button, uint64_t now);
void    Button_Dispose(Button* button);
