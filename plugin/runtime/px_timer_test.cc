// PxTimer modes on explicit tick values, and PxElapsedTimer on the real monotonic clock.
#include "plugin/runtime/px_timer.h"

#include <gtest/gtest.h>

#include "plugin/runtime/px_elapsed_timer.h"

namespace {

// Ticks are whatever the test says; one tick per nanosecond. Starts at tick 0, so the
// first step of a sequence reports its own tick.
class ManualTimer : public PxTimer {
 public:
  // Tests that pass an explicit now never reach this; only the now == 0 path reads it.
  int64_t GetTimerNow() override { return now; }
  int64_t GetTimerFrequency() override { return 1000000000; }
  // start_ begins at 0, so a first restart reports its own tick as elapsed. Every explicit tick in
  // the steps is non-zero, because 0 would read this field instead.
  int64_t now = 1;
};

constexpr int64_t kSecond = 1000000000;

TEST(PxTimerTest, ModesFollowTheirSequence) {
  struct Step {
    PxTimerMode mode;
    int64_t now;
    int64_t elapsed;  // returned: as it was before the mode applied
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using M = PxTimerMode;
  // In the restart case, the pause at 20 and the restart at 30 set both start and paused-at to 30,
  // so the read at 90 gives 0. Resume at 100 moves start to 100, so 105 gives 5.
  const Case cases[] = {
      {"read while running", {{M::kRestartRunning, 100, 100}, {M::kRead, 150, 50}, {M::kRead, 175, 75}}},
      {"pause a second then resume skips that second",
       {{M::kRestartRunning, 1000, 1000},
        {M::kPause, 2000, 1000},
        {M::kRead, 2000 + kSecond, 1000},
        {M::kResume, 2000 + kSecond, 1000},
        {M::kRead, 3000 + kSecond, 2000}}},
      {"pause and resume twice are harmless",
       {{M::kRestartRunning, 10, 10},
        {M::kPause, 20, 10},
        {M::kPause, 40, 10},
        {M::kResume, 50, 10},
        {M::kResume, 60, 20}}},
      {"restart keeps a paused timer paused at zero",
       {{M::kRestartRunning, 10, 10}, {M::kPause, 20, 10}, {M::kRestart, 30, 10}, {M::kRead, 90, 0},
        {M::kResume, 100, 0}, {M::kRead, 105, 5}}},
      {"restart running and restart paused",
       {{M::kRestartPaused, 10, 10}, {M::kRead, 50, 0}, {M::kRestartRunning, 60, 0},
        {M::kRead, 70, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTimer timer;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(timer.GetTimerCount(c.steps[i].mode, c.steps[i].now), c.steps[i].elapsed)
          << "step " << i;
    }
  }
}

TEST(PxTimerTest, ElapsedUnitsFollowTheFrequency) {
  ManualTimer timer;
  // Starts at tick 5; GetElapsedMs then reads `now` through the clock path, 3.25e9 ticks later,
  // giving 3250.
  timer.GetTimerCount(PxTimerMode::kRestartRunning, 5);
  timer.now = 5 + 3 * kSecond + 250000000;
  EXPECT_EQ(timer.GetElapsedMs(), 3250);
  EXPECT_DOUBLE_EQ(timer.GetElapsedSeconds(), 3.25);
}

TEST(PxElapsedTimerTest, RunsOnTheMonotonicClock) {
  PxElapsedTimer timer;
  // A real clock allows only sign and order checks, because the values depend on timing.
  EXPECT_GT(timer.GetTimerFrequency(), 0);
  const int64_t a = timer.GetTimerNow();
  const int64_t b = timer.GetTimerNow();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
  EXPECT_GE(timer.GetTimerCount(PxTimerMode::kRead), 0);
  EXPECT_GE(timer.GetElapsedMs(), 0);
  // A new timer has paused_at_ 0, so it counts as running.
  EXPECT_FALSE(timer.IsPaused());
}

}  // namespace
