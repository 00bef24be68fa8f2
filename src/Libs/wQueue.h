// Libs/wQueue.h
// First-in first-out list of untyped item pointers; the owner drains and frees the items.
#pragma once
#include <cstdint>

struct QueueNode {
    void* item;
    QueueNode* next;
};

struct Queue {
    QueueNode* head;  // oldest node, null when empty (only head tells emptiness)
    QueueNode* tail;  // newest node; stale once the queue ran empty
    int32_t count;
};

void       Queue_Init(Queue* q);
QueueNode* Queue_Enqueue(Queue* q, void* item);  // the node, null when out of memory
void*      Queue_Pop(Queue* q);                  // null when empty
void*      Queue_Peek(Queue* q);                 // null when empty
void       Queue_Clear(Queue* q);                // pops every item without freeing them
void       Queue_Dispose(Queue* q);              // releases nothing: drain first
