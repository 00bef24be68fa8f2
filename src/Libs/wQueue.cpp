#include "Libs/wQueue.h"

#include "Libs/WAllocator.h"

void Queue_Init(Queue* q)
{
    q->head = nullptr;
    q->tail = nullptr;
    q->count = 0;
}

QueueNode* Queue_Enqueue(Queue* q, void* item)
{
    auto* node = (QueueNode*)WAllocator_Alloc(sizeof(QueueNode));
    if (!node) return nullptr;
    node->item = item;
    node->next = nullptr;
    // The tail is stale once the queue was drained, so emptiness is read from head alone.
    if (!q->head) q->head = node;
    else q->tail->next = node;
    q->tail = node;
    q->count++;
    return node;
}

void* Queue_Pop(Queue* q)
{
    QueueNode* node = q->head;
    if (!node) return nullptr;
    q->head = node->next;
    void* item = node->item;
    WAllocator_Free(node);
    q->count--;
    return item;
}

void* Queue_Peek(Queue* q) { return q->head ? q->head->item : nullptr; }

void Queue_Clear(Queue* q)
{
    while (q->head) Queue_Pop(q);
}

void Queue_Dispose(Queue* q) { (void)q; }
