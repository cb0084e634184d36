/*
 * Checks the pauses PipePacer derives: the first pause, one observation of each kind after it, and
 * a stalled reader that backs off to the cap and then takes its pause from the rate alone.
 */
#include "client/jobs/pipe_pacer.h"

#include <gtest/gtest.h>

namespace {

using us = std::chrono::microseconds;
constexpr size_t kCapacity = 1024 * 1024;

TEST(PipePacerTest, FirstPauseBeforeAnythingIsKnown) {
  EXPECT_EQ(PipePacer(kCapacity).pause(), PipePacer::kFirstPause);
}

// Each row: one observation after the first pause, and the pause that follows.
TEST(PipePacerTest, PauseIsTheTimeForHalfThePipeAtTheObservedRate) {
  // For example, 8192 bytes in 1000 us gives 524288 * 1000 / 8192 = 64000 us, capped at 20000.
  // When emptied, 4000 us becomes 500 / 2 = 250.
  struct Row {
    const char* what;
    size_t drained;
    us slept;
    bool emptied;
    us pause;
  } rows[] = {
      {"a quarter pipe in 1 ms: half takes 2 ms", kCapacity / 4, us(1000), false, us(2000)},
      {"half the pipe in 1 ms", kCapacity / 2, us(1000), false, us(1000)},
      {"8 KiB in 1 ms: a slow reader, capped", 8192, us(1000), false, PipePacer::kMaxPause},
      {"a fast reader, floored", kCapacity / 2, us(100), false, PipePacer::kMinPause},
      {"emptied: at most half the last pause", kCapacity, us(500), true, us(250)},
      {"emptied by a slow reader: still half", 64 * 1024, us(500), true, us(250)},
      {"nothing read: doubled", 0, us(500), false, us(1000)},
  };
  for (const Row& row : rows) {
    PipePacer pacer(kCapacity);
    pacer.Observe(row.drained, row.slept, row.emptied);
    EXPECT_EQ(pacer.pause(), row.pause) << row.what;
  }
}

TEST(PipePacerTest, StalledReaderBacksOffUpToTheCapAndRecovers) {
  PipePacer pacer(kCapacity);
  // Doubling from 500 us passes 20000 within six steps, so the pause sits at the cap. Then 524288
  // bytes in 3000 us gives 3000, whatever the pause before it.
  for (int i = 0; i < 20; ++i) pacer.Observe(0, pacer.pause(), false);
  EXPECT_EQ(pacer.pause(), PipePacer::kMaxPause);
  pacer.Observe(kCapacity / 2, us(3000), false);
  EXPECT_EQ(pacer.pause(), us(3000));
}

}  // namespace
