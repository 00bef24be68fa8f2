#include "Libs/Button.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

static const char* kTag = "Button";
static constexpr uint64_t kStableMs = 50;

Button* g_Button = nullptr;

struct ButtonListenerEntry {
    Button_Listener fn;
    void* ctx;
};

int32_t Button_Initiate(Button* button, int gpio, uint64_t quietTime)
{
    *button = Button{};
    button->gpio = gpio;
    button->quietTime = quietTime;
    button->fd = -1;
    LinkedList_Initialize(&button->listeners);
    return 0;
}

int32_t Button_InitiateLinux(Button* button, int gpio, uint64_t quietTime, uint8_t activeLow)
{
    Button_Initiate(button, gpio, quietTime);
    button->activeLow = activeLow;
    int r = SysfsGpio_Export(gpio, 0, activeLow);
    if (r != 0) {
        if (SysfsGpio_Present())
            NLOG_ERR(kTag, "Button_InitiateLinux: gpio%d export failed (%i); the button will never fire", gpio, r);
        return -1;
    }
    int fd = SysfsGpio_Open(gpio);
    if (fd < 0) {
        NLOG_ERR(kTag, "Button_InitiateLinux: gpio%d open failed (%i); the button will never fire", gpio, fd);
        return -1;
    }
    button->fd = fd;
    return 0;
}

int32_t Button_InitiatePtr(Button** out, int gpio, uint64_t quietTime)
{
    auto* b = (Button*)WAllocator_Alloc(sizeof(Button));
    if (!b) return -1;
    int32_t r = Button_Initiate(b, gpio, quietTime);
    if (r != 0) {
        NLOG_ERR(kTag, "Button_InitiatePtr: Button_Initiate failed: %i", r);
        WAllocator_Free(b);
        return -2;
    }
    *out = b;
    return 0;
}

int32_t Button_InitiateGlobal(int gpio, uint64_t quietTime)
{
    if (g_Button) return 1;
    return Button_InitiatePtr(&g_Button, gpio, quietTime);
}

int32_t Button_Attach(Button* button, Button_Listener listener, void* ctx)
{
    if (!listener) return -1;
    auto* e = (ButtonListenerEntry*)WAllocator_Alloc(sizeof(ButtonListenerEntry));
    if (!e) return -2;
    e->fn = listener;
    e->ctx = ctx;
    if (LinkedList_AddLast(&button->listeners, e) != 0) {
        WAllocator_Free(e);
        return -2;
    }
    return 0;
}

void Button_Detach(Button* button, Button_Listener listener, void* ctx)
{
    if (!listener) return;
    for (LinkedListNode* n = button->listeners.first; n; n = n->next) {
        auto* e = (ButtonListenerEntry*)n->item;
        if (e->fn == listener && e->ctx == ctx) {
            LinkedList_Remove(&button->listeners, e);
            WAllocator_Free(e);
            return;
        }
    }
}

static void Sample(Button* button, uint64_t now)
{
    if (button->sampled && now - button->sampledAt < Button_SAMPLE_MS) return;
    button->sampled = 1;
    button->sampledAt = now;
    uint8_t sample = button->fd >= 0 && SysfsGpio_Read(button->fd) == 1 ? 1 : 0;
    if (sample != button->rawLevel) button->lastEdge = now;
    if (now - button->lastEdge > kStableMs && sample != button->level) {
        button->level = sample;
        if (sample) {
            button->presses++;
            if (button->presses == 1) button->firstPress = now;
        } else {
            if (button->presses == 1) button->firstPress = now - button->firstPress;
            button->releaseTime = now;
            button->reportPending = 1;
        }
    }
    button->rawLevel = sample;
}

void Button_Work(Button* button, uint64_t now)
{
    Sample(button, now);
    if (button->reportPending && !button->level && now - button->releaseTime >= button->quietTime) {
        button->reportPending = 0;
        int32_t presses = button->presses;
        uint64_t first = button->firstPress;
        button->presses = 0;
        for (LinkedListNode* n = button->listeners.first; n;) {
            LinkedListNode* next = n->next;
            auto* e = (ButtonListenerEntry*)n->item;
            e->fn(e->ctx, presses, first);
            n = next;
        }
    }
}

void Button_Dispose(Button* button)
{
    SysfsGpio_Close(button->fd);
    button->fd = -1;
    button->gpio = -1;
    button->presses = 0;
    button->firstPress = button->lastEdge = button->releaseTime = 0;
    button->rawLevel = button->level = button->reportPending = 0;
    button->sampled = 0;
    button->sampledAt = 0;
    while (button->listeners.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&button->listeners));
    LinkedList_Dispose(&button->listeners);
}

void Button_DisposePtr(Button** button)
{
    if (!button || !*button) return;
    Button_Dispose(*button);
    WAllocator_Free(*button);
    *button = nullptr;
}

void Button_DisposeGlobal() { Button_DisposePtr(&g_Button); }
