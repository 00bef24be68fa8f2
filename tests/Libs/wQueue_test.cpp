#include "Libs/wQueue.h"

#include <gtest/gtest.h>

TEST(Queue, FifoAndEnqueueAfterDrain)
{
    int a, b, c;
    Queue q;
    Queue_Init(&q);
    EXPECT_EQ(nullptr, Queue_Pop(&q));
    ASSERT_NE(nullptr, Queue_Enqueue(&q, &a));
    ASSERT_NE(nullptr, Queue_Enqueue(&q, &b));
    EXPECT_EQ(&a, Queue_Peek(&q));
    EXPECT_EQ(&a, Queue_Pop(&q));
    EXPECT_EQ(&b, Queue_Pop(&q));
    EXPECT_EQ(0, q.count);
    // The tail still names the freed node: a new item must become head and tail by itself.
    QueueNode* n = Queue_Enqueue(&q, &c);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(n, q.head);
    EXPECT_EQ(n, q.tail);
    EXPECT_EQ(&c, Queue_Pop(&q));
    EXPECT_EQ(nullptr, Queue_Pop(&q));
    Queue_Enqueue(&q, &a);
    Queue_Enqueue(&q, &b);
    Queue_Clear(&q);
    EXPECT_EQ(nullptr, q.head);
    EXPECT_EQ(0, q.count);
    Queue_Dispose(&q);
}
