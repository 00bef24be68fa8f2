#include "Libs/Button.h"

#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"

static const char* kTag = "Button";
static constexpr uint64_t kStableMs = 50;

struct ButtonListenerEntry {
    Button_Listener fn;
    void* ctx;
};

int32_t Button_InitiateLinux(Button* button, int32_t gpio, uint64_t quietMs, uint8_t activeLow)
{
    *button = Button{};
    LinkedList_Initialize(&button->listeners);
    button->quietMs = quietMs;
    int32_t r = Gpio_Open(&button->gpio, gpio, 0, activeLow);
    if (r == -1) {
        NLOG_ERR(kTag, "Button_InitiateLinux: gpio%d export failed (%i); the button will never fire", gpio, r);
        return -1;
    }
    if (r != 0) {
        NLOG_ERR(kTag, "Button_InitiateLinux: gpio%d open failed (%i); the button will never fire", gpio, r);
        return -1;
    }
    return 0;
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

void Button_Work(Button* button, uint64_t now)
{
    int32_t sample = Gpio_Read(&button->gpio);
    if (sample < 0) return;
    if ((uint8_t)sample != button->raw) {
        button->raw = (uint8_t)sample;
        button->rawSince = now;
    }
    if (button->raw != button->level && now - button->rawSince > kStableMs) {
        button->level = button->raw;
        if (button->level) {
            button->pressedAt = now;
            button->presses++;
        } else {
            if (button->presses == 1) button->firstPressMs = now - button->pressedAt;
            button->releasedAt = now;
        }
    }
    if (!button->level && button->presses > 0 && now - button->releasedAt >= button->quietMs) {
        int32_t presses = button->presses;
        uint64_t first = button->firstPressMs;
        button->presses = 0;
        button->firstPressMs = 0;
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
    Gpio_Close(&button->gpio);
    while (button->listeners.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&button->listeners));
    LinkedList_Dispose(&button->listeners);
    button->presses = 0;
    button->firstPressMs = 0;
    button->releasedAt = 0;
    button->pressedAt = 0;
}
