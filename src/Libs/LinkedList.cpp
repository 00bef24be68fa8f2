#include "Libs/LinkedList.h"

#include "Libs/WAllocator.h"

int LinkedList_Initialize(LinkedList* list)
{
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    list->changed = 0;
    return 0;
}

LinkedListNode* LinkedList_Create(void* item)
{
    auto* node = (LinkedListNode*)WAllocator_Alloc(sizeof(LinkedListNode));
    if (!node) return nullptr;
    node->item = item;
    node->prev = nullptr;
    node->next = nullptr;
    return node;
}

// The real tail, whichever field holds it.
static LinkedListNode* Tail(LinkedList* list) { return list->last ? list->last : list->first; }

// Keeps the "last is null below two items" rule after any change of count.
static void FixLast(LinkedList* list)
{
    if (list->count < 2) {
        list->last = nullptr;
        return;
    }
    if (!list->last) {
        LinkedListNode* n = list->first;
        while (n->next) n = n->next;
        list->last = n;
    }
}

static void LinkLast(LinkedList* list, LinkedListNode* node)
{
    LinkedListNode* tail = Tail(list);
    if (!tail) {
        list->first = node;
    } else {
        tail->next = node;
        node->prev = tail;
        list->last = node;
    }
    list->count++;
    list->changed = 1;
}

int LinkedList_AddLast(LinkedList* list, void* item)
{
    LinkedListNode* node = LinkedList_Create(item);
    if (!node) return -1;
    LinkLast(list, node);
    return 0;
}

static void LinkFirst(LinkedList* list, LinkedListNode* node)
{
    LinkedListNode* old = list->first;
    if (old) {
        node->next = old;
        old->prev = node;
        if (list->count == 1) list->last = old;
    }
    list->first = node;
    list->count++;
    list->changed = 1;
}

int LinkedList_AddFirst(LinkedList* list, void* item)
{
    LinkedListNode* node = LinkedList_Create(item);
    if (!node) return -1;
    LinkFirst(list, node);
    return 0;
}

int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item)
{
    LinkedListNode* added = LinkedList_Create(item);
    if (!added) return -1;
    added->next = node;
    added->prev = node->prev;
    if (node->prev) node->prev->next = added;
    node->prev = added;
    if (list->first == node) {
        list->first = added;
        if (list->count == 1) list->last = node;
    }
    list->count++;
    list->changed = 1;
    return 0;
}

int LinkedList_Add(LinkedList* list, void* item, int32_t index)
{
    if (index < 0 || index > list->count) return -2;
    if (index == 0) return LinkedList_AddFirst(list, item);
    if (index == list->count) return LinkedList_AddLast(list, item);
    LinkedListNode* n = list->first;
    for (int32_t i = 0; i < index; i++) n = n->next;
    return LinkedList_InsertBefore(list, n, item);
}

int32_t LinkedList_IndexOf(LinkedList* list, void* item)
{
    int32_t i = 0;
    for (LinkedListNode* n = list->first; n; n = n->next, i++)
        if (n->item == item) return i;
    return -1;
}

void* LinkedList_Get(LinkedList* list, int32_t index)
{
    if (index < 0 || index >= list->count) return nullptr;
    LinkedListNode* n = list->first;
    for (int32_t i = 0; i < index && n; i++) n = n->next;
    return n ? n->item : nullptr;
}

void* LinkedList_GetFirst(LinkedList* list) { return list->first ? list->first->item : nullptr; }

void* LinkedList_GetLast(LinkedList* list)
{
    LinkedListNode* t = Tail(list);
    return t ? t->item : nullptr;
}

LinkedListNode* LinkedList_GetFirstNode(LinkedList* list) { return list->first; }
LinkedListNode* LinkedList_GetLastNode(LinkedList* list) { return Tail(list); }

static void* Unlink(LinkedList* list, LinkedListNode* node)
{
    if (node->prev) node->prev->next = node->next;
    else list->first = node->next;
    if (node->next) node->next->prev = node->prev;
    if (list->last == node) list->last = node->prev;
    void* item = node->item;
    WAllocator_Free(node);
    list->count--;
    list->changed = 1;
    FixLast(list);
    return item;
}

void* LinkedList_RemoveFirst(LinkedList* list)
{
    if (!list->first) return nullptr;
    return Unlink(list, list->first);
}

void* LinkedList_RemoveLast(LinkedList* list)
{
    if (!list->first) return nullptr;
    if (list->count == 1) return LinkedList_RemoveFirst(list);
    return Unlink(list, Tail(list));
}

void* LinkedList_RemoveAt(LinkedList* list, int32_t index)
{
    if (!list->first || index < 0 || index >= list->count) return nullptr;
    if (index == 0) return LinkedList_RemoveFirst(list);
    if (index == list->count - 1) return LinkedList_RemoveLast(list);
    LinkedListNode* n = list->first;
    for (int32_t i = 0; i < index; i++) n = n->next;
    return Unlink(list, n);
}

void* LinkedList_Remove(LinkedList* list, void* item)
{
    int32_t index = LinkedList_IndexOf(list, item);
    if (index < 0) return nullptr;
    return LinkedList_RemoveAt(list, index);
}

int LinkedList_MoveToEnd(LinkedList* list, void* item)
{
    int32_t index = LinkedList_IndexOf(list, item);
    if (index < 0) return 1;
    if (index == list->count - 1) return 0;
    // Allocate first so that running out of memory leaves the list as it was.
    LinkedListNode* node = LinkedList_Create(item);
    if (!node) return -1;
    LinkedList_RemoveAt(list, index);
    LinkLast(list, node);
    return 0;
}

int LinkedList_MoveToStart(LinkedList* list, void* item)
{
    int32_t index = LinkedList_IndexOf(list, item);
    if (index < 0) return 1;
    if (index == 0) return 0;
    // Allocate first so that running out of memory leaves the list as it was.
    LinkedListNode* node = LinkedList_Create(item);
    if (!node) return -1;
    LinkedList_RemoveAt(list, index);
    LinkFirst(list, node);
    return 0;
}

void LinkedList_Clear(LinkedList* list)
{
    while (list->count > 0 && list->first) LinkedList_RemoveFirst(list);
}

void LinkedList_Dispose(LinkedList* list)
{
    LinkedList_Clear(list);
    LinkedList_Initialize(list);
}
