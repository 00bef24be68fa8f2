#include "Libs/LinkedList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
int a, b, c, d;

std::vector<void*> Items(LinkedList* l)
{
    std::vector<void*> out;
    for (LinkedListNode* n = l->first; n; n = n->next) out.push_back(n->item);
    return out;
}

// Walks backwards from the real tail and checks the links agree with the forward walk.
void ExpectConsistent(LinkedList* l)
{
    std::vector<void*> fwd = Items(l);
    ASSERT_EQ((size_t)l->count, fwd.size());
    if (l->count < 2) {
        EXPECT_EQ(nullptr, l->last);
    } else {
        ASSERT_NE(nullptr, l->last);
        EXPECT_EQ(nullptr, l->last->next);
        std::vector<void*> back;
        for (LinkedListNode* n = l->last; n; n = n->prev) back.insert(back.begin(), n->item);
        EXPECT_EQ(fwd, back);
    }
    if (l->first) {
        EXPECT_EQ(nullptr, l->first->prev);
    }
}
}  // namespace

TEST(LinkedList, LastIsNullBelowTwoItems)
{
    LinkedList l;
    LinkedList_Initialize(&l);
    EXPECT_EQ(0, LinkedList_AddLast(&l, &a));
    EXPECT_EQ(nullptr, l.last);
    EXPECT_EQ(&a, LinkedList_GetLast(&l));
    EXPECT_EQ(0, LinkedList_AddFirst(&l, &b));
    ASSERT_NE(nullptr, l.last);
    EXPECT_EQ(&a, l.last->item);
    EXPECT_EQ(&b, LinkedList_RemoveFirst(&l));
    EXPECT_EQ(nullptr, l.last);
    ExpectConsistent(&l);
    EXPECT_EQ(&a, LinkedList_RemoveLast(&l));
    EXPECT_EQ(nullptr, LinkedList_RemoveLast(&l));
    EXPECT_EQ(nullptr, LinkedList_RemoveFirst(&l));
    EXPECT_EQ(0, l.count);
    LinkedList_Dispose(&l);
}

TEST(LinkedList, InsertBeforeFirstNode)
{
    struct Case { int items; std::vector<void*> expect; void* last; };
    const Case cases[] = {
        {1, {&d, &a}, &a},
        {3, {&d, &a, &b, &c}, &c},
    };
    void* all[] = {&a, &b, &c};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.items);
        LinkedList l;
        LinkedList_Initialize(&l);
        for (int i = 0; i < k.items; i++) LinkedList_AddLast(&l, all[i]);
        EXPECT_EQ(0, LinkedList_InsertBefore(&l, l.first, &d));
        EXPECT_EQ(k.expect, Items(&l));
        ASSERT_NE(nullptr, l.last);
        EXPECT_EQ(k.last, l.last->item);
        ExpectConsistent(&l);
        LinkedList_Dispose(&l);
    }
}

TEST(LinkedList, MoveToEndAndChangedFlag)
{
    LinkedList l;
    LinkedList_Initialize(&l);
    LinkedList_AddLast(&l, &a);
    LinkedList_AddLast(&l, &b);
    LinkedList_AddLast(&l, &c);
    l.changed = 0;
    EXPECT_EQ(0, LinkedList_MoveToEnd(&l, &c));
    EXPECT_EQ(0, l.changed);
    EXPECT_EQ(1, LinkedList_MoveToEnd(&l, &d));
    EXPECT_EQ(0, l.changed);
    EXPECT_EQ(0, LinkedList_MoveToEnd(&l, &a));
    EXPECT_EQ(1, l.changed);
    EXPECT_EQ((std::vector<void*>{&b, &c, &a}), Items(&l));
    ExpectConsistent(&l);
    EXPECT_EQ(0, LinkedList_MoveToStart(&l, &a));
    EXPECT_EQ((std::vector<void*>{&a, &b, &c}), Items(&l));
    ExpectConsistent(&l);
    LinkedList_Dispose(&l);
    EXPECT_EQ(0, l.changed);
    EXPECT_EQ(nullptr, l.first);
}

TEST(LinkedList, RemoveTakesOnlyFirstOccurrence)
{
    LinkedList l;
    LinkedList_Initialize(&l);
    LinkedList_AddLast(&l, &a);
    LinkedList_AddLast(&l, &b);
    LinkedList_AddLast(&l, &a);
    EXPECT_EQ(&a, LinkedList_Remove(&l, &a));
    EXPECT_EQ((std::vector<void*>{&b, &a}), Items(&l));
    EXPECT_EQ(nullptr, LinkedList_Remove(&l, &c));
    ExpectConsistent(&l);
    LinkedList_Dispose(&l);
}

TEST(LinkedList, PositionalOperations)
{
    LinkedList l;
    LinkedList_Initialize(&l);
    EXPECT_EQ(-2, LinkedList_Add(&l, &a, 1));
    EXPECT_EQ(0, LinkedList_Add(&l, &a, 0));
    EXPECT_EQ(0, LinkedList_Add(&l, &c, 1));
    EXPECT_EQ(0, LinkedList_Add(&l, &b, 1));
    EXPECT_EQ((std::vector<void*>{&a, &b, &c}), Items(&l));
    EXPECT_EQ(&b, LinkedList_Get(&l, 1));
    EXPECT_EQ(nullptr, LinkedList_Get(&l, 3));
    EXPECT_EQ(2, LinkedList_IndexOf(&l, &c));
    EXPECT_EQ(-1, LinkedList_IndexOf(&l, &d));
    EXPECT_EQ(nullptr, LinkedList_RemoveAt(&l, 3));
    EXPECT_EQ(&b, LinkedList_RemoveAt(&l, 1));
    EXPECT_EQ(&c, LinkedList_RemoveAt(&l, 1));
    ExpectConsistent(&l);
    LinkedList_Dispose(&l);
}
