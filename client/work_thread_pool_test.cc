/*
 * Tests drive WorkThreadPool through its public calls and its log lines, using work functions that
 * block on a Gate or a condition variable so that the queue state at Stop is known. They check
 * FIFO handoff on one worker, that Stop drains every pending item, that separate workers run items
 * at once, that a zero-thread pool queues without running, and that a failed thread start tears
 * the pool down. Work data is a plain number cast to a pointer, so no test owns item memory.
 */
#include "client/work_thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/log_lines_for_test.h"

namespace {

using namespace std::chrono_literals;

// A gate that work items can wait at until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex and Wait checks it as a predicate, so a worker that reaches
  // Wait after Open passes straight through and no wakeup is lost.
  void Open() {
    std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Small integers travel inside the data pointer itself, so the work function never dereferences or
// frees it.
uintptr_t AsNumber(void* data) { return reinterpret_cast<uintptr_t>(data); }
void* AsData(uintptr_t number) { return reinterpret_cast<void*>(number); }

TEST(WorkThreadPoolTest, OneThreadHandlesItemsInQueueOrder) {
  Gate gate;
  std::vector<uintptr_t> order;  // written by the one worker only
  WorkThreadPool pool([&](void* data, uint32_t length) {
    if (AsNumber(data) == 0) {
      gate.Wait();  // keeps the worker busy until everything is queued
    }
    // Each record packs number and length, e.g. item 9 with length 9 % 7 = 2 gives 9002, so a
    // swapped item or a mixed-up length shows up in the comparison.
    order.push_back(AsNumber(data) * 1000 + length);
    return 0;
  });
  ASSERT_TRUE(pool.Start(1));
  std::vector<uintptr_t> expected;
  for (uintptr_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.Invoke(AsData(i), static_cast<uint32_t>(i % 7)));
    expected.push_back(i * 1000 + i % 7);
  }
  gate.Open();
  // The worker returns only once pending is null, so after Stop has joined it all 200 records are
  // in and order can be read without a lock.
  EXPECT_TRUE(pool.Stop());
  EXPECT_EQ(order, expected);
}

TEST(WorkThreadPoolTest, StopHandlesEveryPendingItemFirst) {
  for (uint32_t threads : {1u, 2u, 6u}) {
    SCOPED_TRACE(threads);
    Gate gate;
    std::atomic<int> handled{0};
    WorkThreadPool pool([&](void*, uint32_t) {
      gate.Wait();
      handled++;
      return 0;
    });
    ASSERT_TRUE(pool.Start(threads));
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(pool.Invoke(nullptr, 0));
    }
    // Every worker is now held at the gate with items still pending; open it only once
    // Stop is under way, so Stop must wait for the whole list.
    std::thread opener([&] {
      std::this_thread::sleep_for(50ms);
      gate.Open();
    });
    // Stop sets stopping while items are still pending; workers leave only on an empty list, so
    // the join waits until all 100 ran.
    EXPECT_TRUE(pool.Stop());
    EXPECT_EQ(handled.load(), 100);
    EXPECT_FALSE(pool.Running());
    EXPECT_EQ(pool.ThreadCount(), 0u);
    opener.join();
  }
}

TEST(WorkThreadPoolTest, ItemsRunConcurrentlyOnSeveralThreads) {
  constexpr int kThreads = 3;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  std::vector<pthread_t> seen;
  WorkThreadPool pool([&](void*, uint32_t) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(pthread_self());
    ++inside;
    all_in.notify_all();
    // Only returns once all three items run at the same time.
    all_in.wait(lock, [&] { return inside == kThreads; });
    return 0;
  });
  ASSERT_TRUE(pool.Start(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Invoke(nullptr, 0));
  }
  EXPECT_TRUE(pool.Stop());
  ASSERT_EQ(seen.size(), 3u);
  for (pthread_t thread : seen) {
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [&](pthread_t other) { return pthread_equal(thread, other); }),
              1);
  }
}

TEST(WorkThreadPoolTest, PoolWithoutThreadsQueuesButNeverRuns) {
  std::atomic<int> handled{0};
  WorkThreadPool pool([&](void*, uint32_t) {
    handled++;
    return 0;
  });
  // Zero workers still makes the slab and lock, so Invoke succeeds; the queued item is dropped by
  // Stop's ReleaseResources and the function never runs.
  ASSERT_TRUE(pool.Start(0));
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_TRUE(pool.Invoke(nullptr, 0));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(pool.Stop());
  EXPECT_EQ(handled.load(), 0);
}

// Fails to create the thread with the given 1-based number.
class FailingPool : public WorkThreadPool {
 public:
  FailingPool(WorkFunction function, int fail_at)
      : WorkThreadPool(std::move(function)), fail_at_(fail_at) {}
  int attempts = 0;

 protected:
  int CreateThread(pthread_t* thread, void* (*entry)(void*), void* arg) override {
    // With fail_at_ 3, attempts 1 and 2 start real workers and attempt 3 reports EAGAIN, so Start
    // must stop and join those two.
    return ++attempts == fail_at_ ? EAGAIN : WorkThreadPool::CreateThread(thread, entry, arg);
  }

 private:
  int fail_at_;
};

TEST(WorkThreadPoolTest, ThreadThatCannotStartStopsThePool) {
  LogCapture log;
  FailingPool pool([](void*, uint32_t) { return 0; }, 3);
  EXPECT_FALSE(pool.Start(6));
  EXPECT_EQ(pool.attempts, 3);
  EXPECT_FALSE(pool.Running());
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_TRUE(Logged(log, kLogError, "Start, failed to create thread, error 11.\n"));
  // The two workers that did start were told to stop and have ended.
  EXPECT_EQ(CountLines(log, kLogVerbose, "Execute, thread("), 2);
  // A stopped pool can be started again, a running one cannot.
  pool.attempts = 100;
  // attempts is raised to 100 so the next calls count 101 and 102 and never hit fail_at_.
  EXPECT_TRUE(pool.Start(2));
  EXPECT_FALSE(pool.Start(2));
  EXPECT_TRUE(Logged(log, kLogError, "Start, thread pool is already running.\n"));
  EXPECT_EQ(pool.ThreadCount(), 2u);
  EXPECT_TRUE(pool.Stop());
}

TEST(WorkThreadPoolTest, LogsTheItemLifecycle) {
  LogCapture log;
  WorkThreadPool pool([](void*, uint32_t) { return 0; });
  ASSERT_TRUE(pool.Start(1));
  ASSERT_TRUE(pool.Invoke(nullptr, 0));
  EXPECT_TRUE(pool.Stop());
  EXPECT_TRUE(Logged(log, kLogVerbose, "Enqueue the new item into the pending list.\n"));
  EXPECT_EQ(CountLines(log, kLogVerbose, "Execute, Dequeue one item from pending list in thread: "),
            1);
  EXPECT_EQ(CountLines(log, kLogVerbose, "Execute, thread("), 1);
  EXPECT_TRUE(Logged(log, kLogVerbose, "Wait for all threads in threadpool to complete.\n"));
}

TEST(WorkThreadPoolTest, InvokeAndStopOutsideARunAreHarmless) {
  LogCapture log;
  WorkThreadPool pool([](void*, uint32_t) { return 0; });
  // Without Start itemSlab is null, so Invoke fails with the out-of-memory message; Stop then
  // finds no lock, no threads and nothing to release.
  EXPECT_FALSE(pool.Invoke(nullptr, 0));
  EXPECT_TRUE(Logged(log, kLogError, "Invoke, Out of memory for new work item in threadpool.\n"));
  EXPECT_TRUE(pool.Stop());
}

}  // namespace
