// Libs/LinkedList.h
// Doubly linked list of untyped item pointers kept by value in its owner. It allocates and
// frees its nodes, never the items. Walk it from first along next until null.
#pragma once
#include <cstdint>

struct LinkedListNode {
    void* item;
    LinkedListNode* prev;
    LinkedListNode* next;
};

struct LinkedList {
    LinkedListNode* first;  // null when empty
    LinkedListNode* last;   // null while the list holds fewer than two items
    int32_t count;
    uint8_t changed;        // set by every insertion, move and removal
};

int  LinkedList_Initialize(LinkedList* list);  // 0
void LinkedList_Dispose(LinkedList* list);     // Clear, then every field zero
void LinkedList_Clear(LinkedList* list);

LinkedListNode* LinkedList_Create(void* item);  // null when out of memory

// 0, -1 out of memory (list unchanged)
int LinkedList_AddLast(LinkedList* list, void* item);
int LinkedList_AddFirst(LinkedList* list, void* item);
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);
int LinkedList_Add(LinkedList* list, void* item, int32_t index);  // also -2 index > count

int32_t LinkedList_IndexOf(LinkedList* list, void* item);  // -1 absent
void*   LinkedList_Get(LinkedList* list, int32_t index);    // null when out of range
void*   LinkedList_GetFirst(LinkedList* list);
void*   LinkedList_GetLast(LinkedList* list);               // the first when one item
LinkedListNode* LinkedList_GetFirstNode(LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(LinkedList* list);   // the first when one item

// Removals return the item, null when empty or absent.
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, int32_t index);
void* LinkedList_Remove(LinkedList* list, void* item);  // first matching node only

int LinkedList_MoveToEnd(LinkedList* list, void* item);    // 0 moved or already last, 1 absent, -1 no memory
int LinkedList_MoveToStart(LinkedList* list, void* item);  // 0, 1 absent, -1 no memory
