// SPDX-License-Identifier: GPL-2.0-only
// dataqueue: zero bytes are an empty queue; order survives wrapping and growth.
#include <cstring>

#include "platform/app.h"

#include <gtest/gtest.h>

namespace {

void *item(std::size_t i) { return reinterpret_cast<void *>(i + 1); }

TEST(DataQueueTest, ZeroFilledQueueIsEmpty)
{
    dataqueue q;
    std::memset(&q, 0, sizeof q);
    EXPECT_TRUE(dataqueue_is_empty(&q));
    EXPECT_EQ(dataqueue_getnext(&q), nullptr);
    dataqueue_empty(&q);
    EXPECT_EQ(q.slots, nullptr);
}

TEST(DataQueueTest, KeepsOrderAcrossWrapAndGrowthAndReleasesStorage)
{
    dataqueue q{};
    std::size_t added = 0, taken = 0;
    // Take some out first so that the ring wraps before it has to grow.
    for (; added < 6; ++added)
        ASSERT_EQ(dataqueue_add(&q, item(added)), 0);
    for (; taken < 4; ++taken)
        ASSERT_EQ(dataqueue_getnext(&q), item(taken));
    for (; added < 100; ++added)
        ASSERT_EQ(dataqueue_add(&q, item(added)), 0);
    EXPECT_GE(q.capacity, 96u);
    for (; taken < added; ++taken)
        ASSERT_EQ(dataqueue_getnext(&q), item(taken));
    EXPECT_TRUE(dataqueue_is_empty(&q));
    dataqueue_empty(&q);
    EXPECT_EQ(q.slots, nullptr);
    EXPECT_EQ(q.capacity, 0u);
    // Usable again after release.
    EXPECT_EQ(dataqueue_add(&q, item(7)), 0);
    EXPECT_EQ(dataqueue_getnext(&q), item(7));
    dataqueue_empty(&q);
}

TEST(DataQueueTest, EmptyKeepsAQueueThatStillHoldsElements)
{
    dataqueue q{};
    dataqueue_add(&q, item(1));
    dataqueue_empty(&q);
    EXPECT_EQ(dataqueue_getnext(&q), item(1));
    dataqueue_empty(&q);
    EXPECT_EQ(q.slots, nullptr);
}

}  // namespace
