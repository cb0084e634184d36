// PxEvent: auto and manual reset, any/all waits, timeouts and closing while waiting.
#include "plugin/runtime/px_event.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait_until.h"

namespace {

constexpr uint32_t kLong = 60000;  // generous: only a hang would reach it

using test_support::WaitUntil;

TEST(PxEventTest, SetReleasesOneWaiterOfAnAutoEventAndAllOfAManualOne) {
  struct Case {
    bool manual;
    int released_by_first_set;
    int still_signalled;  // Wait(0) afterwards
  };
  // Auto reset: one waiter is released and the signal is consumed, so Wait(0) then times out.
  // Manual reset: both waiters are released and the signal stays.
  for (const Case& c : {Case{false, 1, kPxWaitTimeout}, Case{true, 2, kPxWaitSignaled}}) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    PxEvent event(c.manual, false);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        EXPECT_EQ(event.Wait(kLong), kPxWaitSignaled);
        ++released;
      });
    }
    // Setting only once both waits are registered makes Set release waiting threads instead of
    // leaving a signal for a late arrival.
    ASSERT_TRUE(WaitUntil([&] { return event.WaiterCount() == 2; }));
    EXPECT_TRUE(event.Set());
    ASSERT_TRUE(WaitUntil([&] { return released >= c.released_by_first_set; }));
    // Give a wrongly released second waiter time to show up; correct code never does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(released, c.released_by_first_set);
    // Auto reset leaves 2 − 1 = 1 wait registered; manual reset leaves 0.
    EXPECT_EQ(event.WaiterCount(), 2u - c.released_by_first_set);
    // Wait(0) does not clear a manual event, so the manual case stays signalled for the later
    // checks.
    EXPECT_EQ(event.Wait(0), c.still_signalled);
    // Without this second Set the remaining auto waiter would block until kLong and the join would
    // wait for it.
    if (!c.manual) event.Set();  // the second waiter
    for (auto& t : waiters) t.join();
    EXPECT_EQ(released, 2);
  }
}

TEST(PxEventTest, ImmediateStatesAndTimeouts) {
  PxEvent manual_set(true, true);
  EXPECT_EQ(manual_set.Wait(0), kPxWaitSignaled);
  EXPECT_EQ(manual_set.Wait(0), kPxWaitSignaled);  // stays signalled
  EXPECT_TRUE(manual_set.Reset());
  EXPECT_EQ(manual_set.Wait(10), kPxWaitTimeout);

  PxEvent auto_set(false, true);
  EXPECT_EQ(auto_set.Wait(0), kPxWaitSignaled);
  // The second wait finds the signal gone, and WaiterCount 0 shows that a timed-out wait
  // unregisters itself.
  EXPECT_EQ(auto_set.Wait(10), kPxWaitTimeout);  // consumed
  EXPECT_EQ(auto_set.WaiterCount(), 0u);
}

// Signals before the wait; checks the result and which signals are left.
TEST(PxEventTest, WaitForEventsOnAlreadySignalledEvents) {
  struct Case {
    const char* name;
    bool manual[2];
    bool set[2];
    bool wait_all;
    int result;
    bool left[2];  // still signalled afterwards
  };
  // For example, in the first case both auto events are set: the any-wait returns index 0,
  // consumes e0 only, and e1 is left signalled.
  const Case cases[] = {
      {"any: both set, lower index wins, only it consumed", {false, false}, {true, true}, false, 0,
       {false, true}},
      {"any: only the second set", {false, false}, {false, true}, false, 1, {false, false}},
      {"any: manual event is not consumed", {true, false}, {true, true}, false, 0, {true, true}},
      {"any: none set times out", {false, false}, {false, false}, false, kPxWaitTimeout,
       {false, false}},
      {"all: both set, auto ones consumed", {true, false}, {true, true}, true, 0, {true, false}},
      {"all: one set times out and consumes nothing", {false, false}, {true, false}, true,
       kPxWaitTimeout, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PxEvent e0(c.manual[0], c.set[0]);
    PxEvent e1(c.manual[1], c.set[1]);
    // The 10 ms limit only affects the cases that end in kPxWaitTimeout.
    EXPECT_EQ(PxEvent::WaitForEvents({&e0, &e1}, c.wait_all, 10), c.result);
    // Wait(0) consumes an auto signal while checking it; each case builds fresh events, so that
    // does not matter.
    EXPECT_EQ(e0.Wait(0) == kPxWaitSignaled, c.left[0]);
    EXPECT_EQ(e1.Wait(0) == kPxWaitSignaled, c.left[1]);
    // Whatever the result, the group wait leaves no registration behind.
    EXPECT_EQ(e0.WaiterCount() + e1.WaiterCount(), 0u);
  }
}

TEST(PxEventTest, WaitForEventsIsWokenByLaterSets) {
  struct Case {
    bool wait_all;
    int result;
  };
  // Any-wait: setting e1 alone returns index 1. All-wait: e1 alone ends nothing, and the result is
  // 0 once e0 is set too.
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    SCOPED_TRACE(c.wait_all ? "all" : "any");
    PxEvent e0(false, false);
    PxEvent e1(false, false);
    auto waiter = std::async(std::launch::async,
                             [&] { return PxEvent::WaitForEvents({&e0, &e1}, c.wait_all, kLong); });
    // Both registrations must exist before any Set, so the group is woken rather than finding
    // signals already there.
    ASSERT_TRUE(WaitUntil([&] { return e0.WaiterCount() == 1 && e1.WaiterCount() == 1; }));
    e1.Set();
    if (c.wait_all) {
      // Half of an all-wait: nothing ends and the signal stays for the group.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The group is still registered on e1, so the half-signalled all-wait neither ended nor
      // consumed e1's signal.
      EXPECT_EQ(e1.WaiterCount(), 1u);
      e0.Set();
    }
    EXPECT_EQ(waiter.get(), c.result);
    // Both events are auto reset, so each signal was consumed by the group wait.
    EXPECT_EQ(e0.Wait(0), kPxWaitTimeout);  // auto-reset signals were consumed
    EXPECT_EQ(e1.Wait(0), kPxWaitTimeout);
  }
}

TEST(PxEventTest, ClosingAnEventEndsItsWaitsWithFailure) {
  struct Case {
    const char* name;
    bool group;
  };
  for (const Case& c : {Case{"single wait", false}, Case{"group wait", true}}) {
    SCOPED_TRACE(c.name);
    // Both events are manual reset and never set, so only closing `doomed`, its sole sharer, can
    // end the wait.
    auto doomed = std::make_unique<PxEvent>(true, false);
    PxEvent other(true, false);
    PxEvent* raw = doomed.get();
    // `raw` is captured by value; the wait holds the shared state, so destroying the object at
    // reset is how the waiter is closed out.
    auto waiter = std::async(std::launch::async, [&, raw] {
      // In the group case `other` comes first and is never set, so the failure can only come from
      // closing `raw`.
      return c.group ? PxEvent::WaitForEvents({&other, raw}, false, kLong) : raw->Wait(kLong);
    });
    ASSERT_TRUE(WaitUntil([&] { return raw->WaiterCount() == 1; }));
    doomed.reset();
    EXPECT_EQ(waiter.get(), kPxWaitFailed);
  }
}

TEST(PxEventTest, CopiesShareTheEventWhichClosesWithTheLastOne) {
  auto original = std::make_unique<PxEvent>(false, false);
  PxEvent copy(*original);
  auto waiter = std::async(std::launch::async, [&] { return copy.Wait(kLong); });
  // Read through the original, this counts the wait registered through the copy, because both
  // share one state.
  ASSERT_TRUE(WaitUntil([&] { return original->WaiterCount() == 1; }));
  // The copy still holds the state open, so Set on the copy succeeds and releases the wait.
  original.reset();  // the copy keeps it open
  EXPECT_TRUE(copy.Set());
  EXPECT_EQ(waiter.get(), kPxWaitSignaled);
}

TEST(PxEventTest, InvalidWaitsFail) {
  PxEvent event(true, true);
  EXPECT_EQ(PxEvent::WaitForEvents({}, false, 0), kPxWaitFailed);
  // `event` is signalled, so the failure here comes from the null entry, and no registration is
  // left behind.
  EXPECT_EQ(PxEvent::WaitForEvents({&event, nullptr}, true, 0), kPxWaitFailed);
  EXPECT_EQ(event.WaiterCount(), 0u);
}

// Producers and group waiters hammer two events; run under ThreadSanitizer.
TEST(PxEventTest, ConcurrentSetsAndGroupWaitsStayConsistent) {
  PxEvent work(false, false);
  PxEvent stop(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        // `stop` is listed first, so once it is set it wins index 0 even while `work` is also
        // signalled. It is manual reset, so all three consumers see it.
        int r = PxEvent::WaitForEvents({&stop, &work}, false, kLong);
        // Any result other than 1 ends the loop; the expectation flags a timeout or a failure as
        // an error.
        if (r != 1) {
          EXPECT_EQ(r, 0);
          return;
        }
        ++woken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int i = 0; i < 2; ++i) {
    producers.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        work.Set();
        // Runs for k = 0, 50, … 450, ten times per producer, so some Sets are cleared before any
        // consumer takes them.
        if (k % 50 == 0) work.Reset();
        // Creating and destroying an auto event on each round mixes construction and closing with
        // the group waits.
        PxEvent single(false, true);
        EXPECT_EQ(single.Wait(0), kPxWaitSignaled);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Set only after both producers have joined, so consumers keep taking `work` until all Sets are
  // done.
  stop.Set();
  for (auto& t : consumers) t.join();
  EXPECT_GT(woken, 0);
}

}  // namespace
