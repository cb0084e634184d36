#include "client/jobs/decompression_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

TEST(DecompressionBudgetTest, ABlockWaitsForRoomAndIsNeverRefused) {
  DecompressionBudget budget(100);
  ASSERT_TRUE(budget.Acquire(60));
  std::future<bool> waiting = std::async(std::launch::async, [&] { return budget.Acquire(60); });
  // It cannot have the room while the first block holds it.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(budget.in_use(), 60u);
  budget.Release(60);
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_EQ(budget.peak(), 60u);
  budget.Release(60);

  // A block larger than the whole budget goes once it is alone.
  EXPECT_TRUE(budget.Acquire(500));
  budget.Release(500);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DecompressionBudgetTest, AbortEndsEveryWaitUntilReset) {
  DecompressionBudget budget(100);
  ASSERT_TRUE(budget.Acquire(100));
  std::future<bool> waiting = std::async(std::launch::async, [&] { return budget.Acquire(1); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  budget.Abort();
  EXPECT_FALSE(waiting.get());
  budget.Release(100);
  EXPECT_FALSE(budget.Acquire(1));
  budget.Reset();
  EXPECT_TRUE(budget.Acquire(1));
}

}  // namespace
