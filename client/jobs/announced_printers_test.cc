#include "client/jobs/announced_printers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using State = AnnouncedPrinters::State;

// Each row: what the sender did for printer 7, in order, and what the job processor then
// makes of a stream for it (the grace period is long, or none).
TEST(AnnouncedPrintersTest, StatesFollowWhatWasSent) {
  enum class Step { kAnnounce, kForget, kRemove };
  struct Case {
    const char* where;
    std::vector<Step> steps;
    bool grace;  // a long grace period, else none
    State expected;
  };
  const std::vector<Case> cases = {
      {"never described", {}, true, State::kUnknown},
      {"described", {Step::kAnnounce}, true, State::kAnnounced},
      {"first description failed", {Step::kAnnounce, Step::kForget}, true, State::kUnknown},
      {"removed, within grace", {Step::kAnnounce, Step::kRemove}, true, State::kRemoved},
      {"removed, grace over", {Step::kAnnounce, Step::kRemove}, false, State::kUnknown},
      {"removed without being described", {Step::kRemove}, true, State::kUnknown},
      {"described again after removal",
       {Step::kAnnounce, Step::kRemove, Step::kAnnounce},
       false,
       State::kAnnounced},
  };
  for (const Case& c : cases) {
    AnnouncedPrinters announced(c.grace ? 60000ms : 0ms);
    for (Step step : c.steps) {
      if (step == Step::kAnnounce) announced.Announce(7);
      if (step == Step::kForget) announced.Forget(7);
      if (step == Step::kRemove) announced.Remove(7);
    }
    EXPECT_EQ(announced.StateOf(7), c.expected) << c.where;
    EXPECT_EQ(announced.Accepts(7), c.expected != State::kUnknown) << c.where;
    EXPECT_EQ(announced.StateOf(8), State::kUnknown) << c.where;
    EXPECT_EQ(announced.AnnouncedCount(), c.expected == State::kAnnounced ? 1u : 0u) << c.where;
  }
}

}  // namespace
