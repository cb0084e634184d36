/*
 * Drives ThrottleState through scripted sequences of offers. Each offer gives the bytes, the clock
 * reading, and the throttled and changed results expected after Configure and Start.
 */
#include "common/log/throttle_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000;

// One Check call: the bytes offered at at_us microseconds, and the two results expected from it.
struct Offer {
  uint64_t bytes;
  uint64_t at_us;
  bool throttled;
  bool changed;
};

struct Case {
  const char* name;
  int64_t threshold;
  int32_t bytes_per_sec;
  // The file's size at Start, which counts towards the threshold but not towards the first rate.
  uint64_t start_size;
  std::vector<Offer> offers;
};

TEST(ThrottleStateTest, FollowsThresholdRateAndWindows) {
  // In the rate-zero case the threshold trips at exactly 1000 bytes, since only a total below it
  // keeps writing. In the last case, 500 bytes in 5 s equals the 100 B/s limit, so nothing is
  // throttled.
  const Case cases[] = {
      {"never throttles at -1",
       10,
       -1,
       0,
       {{1000000, 0, false, false}, {1000000, 1, false, false}}},
      {"below the threshold nothing is throttled",
       1000,
       1,
       0,
       {{400, kSecond, false, false}, {599, 20 * kSecond, false, false}}},
      {"rate zero stops for good once the threshold is reached",
       1000,
       0,
       0,
       {{999, 0, false, false},
        {1, 0, true, true},
        {1, 100 * kSecond, true, false},
        {1, 1000 * kSecond, true, false}}},
      {"the file's size counts towards the threshold",
       1000,
       0,
       990,
       {{9, 0, false, false}, {1, 0, true, true}}},
      {"no rate check before the 5 s window has passed",
       100,
       10,
       0,
       {{100000, kSecond, false, false}, {100000, 4 * kSecond, false, false}}},
      {"a fast window throttles, a slow 60 s window lifts it",
       100,
       1000,
       0,
       {{30000, kSecond, false, false},
        {1, 5 * kSecond, true, true},      // 30001 bytes in 5 s: 6000 B/s
        {100, 20 * kSecond, true, false},  // throttled: next check after 60 s
        {100, 64 * kSecond, true, false},
        {100, 65 * kSecond, false, true}}},  // 300 bytes in 60 s
      {"a rate equal to the limit is not throttled", 0, 100, 0, {{500, 5 * kSecond, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrottleState throttle;
    throttle.Configure(c.threshold, c.bytes_per_sec);
    // Every case starts its clock at 0, so offer times are also the time since the first window
    // began.
    throttle.Start(c.start_size, 0);
    int i = 0;
    for (const Offer& offer : c.offers) {
      bool changed = false;
      EXPECT_EQ(throttle.Check(offer.bytes, offer.at_us, &changed), offer.throttled)
          << "offer " << i;
      EXPECT_EQ(changed, offer.changed) << "offer " << i;
      ++i;
    }
  }
}

}  // namespace
