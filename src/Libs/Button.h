// Libs/Button.h
// The unit's push button on a GPIO input: presses are debounced and counted into a series, and
// once the button has been released and quiet for the quiet time every listener hears how many
// presses there were and how long the first one was held.
#pragma once
#include <cstdint>

#include "Libs/LinkedList.h"

// The value file is read at most this often: the loop runs several passes per sweep, and a
// sysfs read per pass was most of an idle controller's system calls. Well below the 50 ms a
// level must stay stable, so no press that counts is missed.
enum { Button_SAMPLE_MS = 20 };

// Called once a series has ended: presses, and the first press's duration in ms.
typedef void (*Button_Listener)(void* ctx, int32_t presses, uint64_t firstPressMs);

struct Button {
    int gpio;                 // line number; -1 after dispose
    int32_t presses;          // presses counted in the current series
    uint64_t firstPress;      // start of the series' first press; at its release, its duration
    uint64_t lastEdge;        // monotonic ms of the last change of the raw level
    uint64_t releaseTime;     // monotonic ms of the last accepted release
    uint64_t quietTime;       // ms the button must stay released before the series is reported
    uint8_t rawLevel;         // last sample (1 pressed)
    uint8_t level;            // debounced level
    uint8_t reportPending;    // a release was accepted; the series waits for the quiet time
    uint8_t sampled;          // 1 once the line has been read
    uint64_t sampledAt;       // monotonic ms of the last read
    int fd;                   // the open value file, -1 when the line is unusable
    uint8_t activeLow;        // polarity given to the export
    LinkedList listeners;     // ButtonListenerEntry*, in attachment order
};

extern Button* g_Button;

int32_t Button_Initiate(Button* button, int gpio, uint64_t quietTime);  // 0; no GPIO opened
// 0, or -1 when the line cannot be exported or opened (logged; the button then never reports).
int32_t Button_InitiateLinux(Button* button, int gpio, uint64_t quietTime, uint8_t activeLow);
int32_t Button_InitiatePtr(Button** out, int gpio, uint64_t quietTime);  // 0, -1 no memory, -2
int32_t Button_InitiateGlobal(int gpio, uint64_t quietTime);  // 1 already there, else as InitiatePtr
int32_t Button_Attach(Button* button, Button_Listener listener, void* ctx);  // 0, -1 null listener, -2 no memory
void    Button_Detach(Button* button, Button_Listener listener, void* ctx);
void    Button_Work(Button* button, uint64_t now);
void    Button_Dispose(Button* button);
void    Button_DisposePtr(Button** button);
void    Button_DisposeGlobal();
