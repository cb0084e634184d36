#include "client/transport/serial_task_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "client/transport/log_lines_for_test.h"
#include "client/work_thread_pool.h"
#include "testing/log_capture.h"

namespace {

uintptr_t AsNumber(void* data) { return reinterpret_cast<uintptr_t>(data); }
void* AsData(uintptr_t number) { return reinterpret_cast<void*>(number); }

// A queue in front of a real pool, wired as the transport manager wires its task pool.
// The handler notes the order, and whether it was ever entered while already running.
struct QueuedPool {
  explicit QueuedPool(std::function<void(uintptr_t)> extra = nullptr) : extra(std::move(extra)) {}

  int Handle(void* data, uint32_t length) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();  // invites another worker to step in, were it allowed to
    handled.push_back(AsNumber(data) * 100 + length);  // only one handler at a time
    threads.push_back(pthread_self());
    if (extra) extra(AsNumber(data));
    inside.fetch_sub(1);
    return 0;
  }

  std::function<void(uintptr_t)> extra;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<uintptr_t> handled;
  std::vector<pthread_t> threads;
  WorkThreadPool pool{[this](void*, uint32_t) { return queue.RunTurn(); }};
  SerialTaskQueue queue{[this](void* data, uint32_t length) { return Handle(data, length); },
                        [this] { return pool.Invoke(nullptr, 0); }};
};

TEST(SerialTaskQueueTest, ManyThreadsHandleOneItemAtATimeInPostOrder) {
  QueuedPool q;
  ASSERT_TRUE(q.pool.Start(6));
  std::vector<uintptr_t> expected;
  for (uintptr_t i = 0; i < 5000; ++i) {
    ASSERT_TRUE(q.queue.Post(AsData(i), static_cast<uint32_t>(i % 100)));
    expected.push_back(i * 100 + i % 100);
  }
  EXPECT_TRUE(q.pool.Stop());  // drains the queue before the threads end
  EXPECT_EQ(q.handled, expected);
  EXPECT_FALSE(q.overlapped);
  EXPECT_EQ(q.queue.Pending(), 0u);
  for (pthread_t thread : q.threads) EXPECT_FALSE(pthread_equal(thread, pthread_self()));
}

TEST(SerialTaskQueueTest, PostersOnSeveralThreadsKeepEachOnesOrder) {
  QueuedPool q;
  ASSERT_TRUE(q.pool.Start(4));
  constexpr uintptr_t kPosters = 4;
  constexpr uintptr_t kEach = 1000;
  std::vector<std::thread> posters;
  for (uintptr_t p = 0; p < kPosters; ++p) {
    posters.emplace_back([&q, p] {
      for (uintptr_t i = 0; i < kEach; ++i) {
        EXPECT_TRUE(q.queue.Post(AsData(p * kEach + i), static_cast<uint32_t>(p)));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  EXPECT_TRUE(q.pool.Stop());
  EXPECT_FALSE(q.overlapped);
  ASSERT_EQ(q.handled.size(), kPosters * kEach);
  std::vector<uintptr_t> next(kPosters, 0);
  for (uintptr_t value : q.handled) {
    const uintptr_t poster = value % 100;
    ASSERT_LT(poster, kPosters);
    EXPECT_EQ(value / 100, poster * kEach + next[poster]) << "poster " << poster;
    ++next[poster];
  }
}

TEST(SerialTaskQueueTest, AnItemThatCannotBeScheduledStaysWithTheCaller) {
  LogCapture log;
  QueuedPool q;
  // The pool is not running: no turn can be queued.
  EXPECT_FALSE(q.queue.Post(AsData(1), 1));
  EXPECT_EQ(q.queue.Pending(), 0u);
  EXPECT_TRUE(LoggedPrefix(log, kLogError, "Invoke, Out of memory for new work item"));

  // Later items are not held up behind the refused one.
  ASSERT_TRUE(q.pool.Start(2));
  EXPECT_TRUE(q.queue.Post(AsData(2), 2));
  EXPECT_TRUE(q.queue.Post(AsData(3), 3));
  EXPECT_TRUE(q.pool.Stop());
  EXPECT_EQ(q.handled, (std::vector<uintptr_t>{202, 303}));
}

TEST(SerialTaskQueueTest, ItemsPostedWhileOneIsHandledWaitForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  QueuedPool q([&](uintptr_t value) {
    if (value != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(q.pool.Start(3));
  ASSERT_TRUE(q.queue.Post(AsData(0), 0));
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(q.queue.Post(AsData(i), 0));
  // Two idle workers are there, yet nothing else starts while item 0 is handled.
  EXPECT_EQ(q.queue.Pending(), 3u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_TRUE(q.pool.Stop());
  EXPECT_EQ(q.handled, (std::vector<uintptr_t>{0, 100, 200, 300}));
  EXPECT_FALSE(q.overlapped);
}

}  // namespace
