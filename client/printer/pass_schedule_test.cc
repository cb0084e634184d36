/*
 * Table-driven tests of PassSchedule. Each case builds a schedule with the same periods, replays
 * timed steps through Fetched, PassDone, LocalChange and set_poll_period, then checks NextPass,
 * NextFetch, NextWake and answering. Every time is an offset in milliseconds from one captured
 * start, so the expected moments are exact and do not depend on how long the test takes. A second
 * test checks that PassDue and FetchDue turn true at the due moment itself.
 */
#include "client/printer/pass_schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Clock = PassSchedule::Clock;
using Ms = PassSchedule::Ms;
using Outcome = CupsSubscription::Outcome;

// Expected NextFetch for cases where no read is ever due; the loop compares it with
// Clock::time_point::max().
constexpr int kNone = -1;

// kPoll changes the poll period without a time, so the loop ignores `at` for it.
enum class Act { kFetch, kPass, kLocal, kPoll };

// outcome and holding are read only for kFetch and poll only for kPoll; the defaults let the
// helpers below leave out fields that do not apply.
struct Step {
  int at;  // ms after the start
  Act act;
  Outcome outcome = Outcome::kQuiet;  // kFetch
  bool holding = true;                // kFetch
  int poll = 0;                       // kPoll: the new poll period
};

// holding defaults to true; the refused and lost cases pass false, and one lost case pairs
// kUnavailable with true to show that a subscription that does not answer is lost too.
Step Fetch(int at, Outcome outcome, bool holding = true) {
  return {at, Act::kFetch, outcome, holding};
}
Step Pass(int at) { return {at, Act::kPass}; }
Step Local(int at) { return {at, Act::kLocal}; }
// Outcome and holding are spelled out only because poll is the last field of the aggregate.
Step Poll(int at, int poll) { return {at, Act::kPoll, Outcome::kQuiet, true, poll}; }

// A subscription made at the start and the first pass after it: events working.
std::vector<Step> Working(std::vector<Step> more) {
  // With the read at 0 and the pass at 50, the following cases expect the safety pass at 50 +
  // 60000 = 60050 and the next read at 50 + 1400 = 1450.
  std::vector<Step> steps = {Fetch(0, Outcome::kResync), Pass(50)};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// where labels the failure through SCOPED_TRACE, fetching is the constructor's events flag, and
// answering is the expected answering().
struct Case {
  const char* where;
  bool fetching;
  std::vector<Step> steps;
  int next_pass;   // ms after the start
  int next_fetch;  // kNone: never
  bool answering;
};

// Periods: poll 5000, safety 60000, fetch 1400, debounce 150 (ms).
const Case kCases[] = {
    // Poll only: change events off.
    {"poll only: the first pass at once", false, {}, 0, kNone, false},
    {"poll only: a poll period after the pass ended", false, {Pass(40)}, 5040, kNone, false},
    {"poll only: a local change brings the pass forward",
     false,
     {Pass(40), Local(100)},
     250,
     kNone,
     false},
    // The subscription is made before the first pass.
    {"events: the first read before the first pass", true, {}, 0, 0, false},
    {"events: the subscription made, the pass at once",
     true,
     {Fetch(0, Outcome::kResync)},
     0,
     1400,
     true},
    // Events working.
    {"events working: the safety pass a minute after the last", true, Working({}), 60050, 1450,
     true},
    {"events working: quiet reads keep their period", true,
     Working({Fetch(1450, Outcome::kQuiet), Fetch(2850, Outcome::kQuiet)}), 60050, 4250, true},
    {"events working: a read right before the safety pass", true,
     Working({Fetch(59000, Outcome::kQuiet)}), 60050, 60050, true},
    {"events working: no second read once the safety pass is due", true,
     Working({Fetch(60050, Outcome::kQuiet)}), 60050, 61450, true},
    {"events working: a poll period longer than the safety net wins",
     true,
     {Poll(0, 3600000), Fetch(0, Outcome::kResync), Pass(50)},
     3600050,
     1450,
     true},
    {"events working: a changed poll period counts from the last pass", true,
     Working({Poll(100, 90000)}), 90050, 1450, true},
    // Event debounce.
    {"debounce: events bring the pass to 150 ms after the read", true,
     Working({Fetch(1450, Outcome::kChanged)}), 1600, 1600, true},
    {"debounce: the read right before that pass", true,
     Working({Fetch(1450, Outcome::kChanged), Fetch(1600, Outcome::kQuiet)}), 1600, 3000, true},
    {"debounce: later events do not push the pass back", true,
     Working({Fetch(1450, Outcome::kChanged), Fetch(1550, Outcome::kChanged)}), 1600, 1600, true},
    {"debounce: after the pass, the safety net again", true,
     Working({Fetch(1450, Outcome::kChanged), Fetch(1600, Outcome::kChanged), Pass(1650)}), 61650,
     3050, true},
    {"local change: a pass 150 ms later", true, Working({Local(3000)}), 3150, 1450, true},
    {"local change: with the poll alone too",
     true,
     {Fetch(0, Outcome::kUnavailable, false), Pass(30), Local(1000)},
     1150,
     1150,
     false},
    {"local change: an earlier pass already due stays", true,
     Working({Fetch(1450, Outcome::kChanged), Local(1500)}), 1600, 1600, true},
    // The subscription refused or lost.
    {"refused: the poll period from the first pass",
     true,
     {Fetch(0, Outcome::kUnavailable, false), Pass(30)},
     5030,
     1430,
     false},
    {"refused: reads go on (to make it later)",
     true,
     {Fetch(0, Outcome::kUnavailable, false), Pass(30), Fetch(1430, Outcome::kUnavailable, false)},
     5030,
     2830,
     false},
    {"lost: the poll period applies at once", true,
     Working({Fetch(1450, Outcome::kUnavailable, false)}), 5050, 2850, false},
    {"lost: an overdue poll pass is due now", true,
     Working({Fetch(8450, Outcome::kQuiet), Fetch(9850, Outcome::kUnavailable, false)}), 5050,
     11250, false},
    {"lost: a subscription that does not answer counts as lost", true,
     Working({Fetch(1450, Outcome::kUnavailable, true)}), 5050, 2850, false},
    {"lost: made again later, events drive the passes again", true,
     Working(
         {Fetch(1450, Outcome::kUnavailable, false), Pass(5050), Fetch(6000, Outcome::kResync)}),
     6000, 6000 + 1400, true},
    {"lost: made again and not answering yet stays on the poll", true,
     Working({Fetch(1450, Outcome::kResync, false), Pass(1500)}), 6500, 2900, false},
    // The scheduler restarted: the subscription made afresh, a full pass now.
    {"restart: a pass at once", true, Working({Fetch(30000, Outcome::kResync)}), 30000, 31400,
     true},
    {"restart: then the safety net from that pass", true,
     Working({Fetch(30000, Outcome::kResync), Pass(30060)}), 90060, 31460, true},
};

TEST(PassScheduleTest, WhenThePassAndTheReadAreDue) {
  const Clock::time_point start = Clock::now();
  auto at = [&](int ms) { return start + Ms(ms); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.where);
    // A new schedule for each case, so no state carries over from one case to the next, all built
    // from the same start.
    PassSchedule schedule({Ms(5000), Ms(60000), Ms(1400), Ms(150)}, c.fetching, start);
    for (const Step& step : c.steps) {
      switch (step.act) {
        case Act::kFetch:
          schedule.Fetched(step.outcome, step.holding, at(step.at));
          break;
        case Act::kPass:
          schedule.PassDone(at(step.at));
          break;
        case Act::kLocal:
          schedule.LocalChange(at(step.at));
          break;
        case Act::kPoll:
          schedule.set_poll_period(Ms(step.poll));
          break;
      }
    }
    // Compared exactly: in "debounce: events bring the pass...", the kChanged read at 1450 must
    // give a pass at 1450 + 150 = 1600, with the read also due at 1600 rather than 2850.
    EXPECT_EQ(schedule.NextPass(), at(c.next_pass));
    if (c.next_fetch == kNone) {
      EXPECT_EQ(schedule.NextFetch(), Clock::time_point::max());
    } else {
      EXPECT_EQ(schedule.NextFetch(), at(c.next_fetch));
    }
    // The wake time must be the earlier of the two. In poll-only cases NextFetch is max(), so it
    // equals NextPass.
    EXPECT_EQ(schedule.NextWake(), std::min(schedule.NextPass(), schedule.NextFetch()));
    EXPECT_EQ(schedule.answering(), c.answering);
  }
}

// Due means "at or after the moment": the monitor's loop runs what is due and waits for
// the rest.
TEST(PassScheduleTest, DueFromTheMomentOn) {
  const Clock::time_point start = Clock::now();
  PassSchedule schedule({Ms(5000), Ms(60000), Ms(1400), Ms(150)}, true, start);
  // Before any read or pass, both are due at the start itself.
  EXPECT_TRUE(schedule.FetchDue(start));
  EXPECT_TRUE(schedule.PassDue(start));
  schedule.Fetched(Outcome::kResync, true, start);
  // A read at start pushes the next one 1400 ms out, so it is no longer due at that same moment.
  EXPECT_FALSE(schedule.FetchDue(start));  // read already, right before the pass
  schedule.PassDone(start + Ms(50));
  EXPECT_FALSE(schedule.PassDue(start + Ms(50)));
  // After the pass at 50, the read is due from 1450 on. 1449 is still early, and 1450 counts as
  // due.
  EXPECT_FALSE(schedule.FetchDue(start + Ms(1449)));
  EXPECT_TRUE(schedule.FetchDue(start + Ms(1450)));
  // The safety pass follows the same inclusive rule at 50 + 60000.
  EXPECT_FALSE(schedule.PassDue(start + Ms(60049)));
  EXPECT_TRUE(schedule.PassDue(start + Ms(60050)));

  PassSchedule poll_only({Ms(5000), Ms(60000), Ms(1400), Ms(150)}, false, start);
  // With events off, no read is ever due, however late the moment.
  EXPECT_FALSE(poll_only.FetchDue(start + Ms(100000)));
}

}  // namespace
