/*
 * Checks named thread creation, joining, name truncation, naming of the calling thread, and the
 * per-thread signal flag. Record runs on the new thread and stores what that thread sees of
 * itself; the test compares those values after the join.
 */
#include "base/vthread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct Seen {
  std::string name;
  bool had_name = false;
  uint32_t tid = 0;
  std::atomic<bool> finished{false};
};

void Record(void* data) {
  auto* seen = static_cast<Seen*>(data);
  const char* name = VThreadBase_CurName();
  seen->had_name = name != nullptr;
  seen->name = name != nullptr ? name : "";
  // The thread's own kernel id, to compare with what VThread_GetId returned for it.
  seen->tid = static_cast<uint32_t>(syscall(SYS_gettid));
  // Finish late so that DestroyThread has something to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  seen->finished = true;
}

TEST(VThreadTest, CreatedThreadRunsNamedAndDestroyJoinsIt) {
  Seen seen;
  VThread thread = nullptr;
  ASSERT_TRUE(VThread_CreateThread(Record, &seen, "printerMonitor", &thread));
  ASSERT_NE(thread, nullptr);
  const uint32_t id = VThread_GetId(thread);  // known before the thread ends
  VThread_DestroyThread(thread);
  // finished is set only after the 50 ms sleep, so it is true here only if DestroyThread joined
  // the thread.
  EXPECT_TRUE(seen.finished) << "DestroyThread returned before the thread ended";
  EXPECT_TRUE(seen.had_name);
  EXPECT_EQ(seen.name, "printerMonitor");
  EXPECT_EQ(id, seen.tid);
  // The new thread's id differs from the test thread's id.
  EXPECT_NE(id, static_cast<uint32_t>(syscall(SYS_gettid)));
}

TEST(VThreadTest, NamesAreTruncatedToThirtyOneAndNullMeansNoName) {
  const std::string long_name(40, 'x');
  Seen named;
  VThread thread = nullptr;
  ASSERT_TRUE(VThread_CreateThread(Record, &named, long_name.c_str(), &thread));
  VThread_DestroyThread(thread);
  // The 40 characters are cut to the 31 that are kept.
  EXPECT_EQ(named.name, std::string(31, 'x'));

  Seen unnamed;
  ASSERT_TRUE(VThread_CreateThread(Record, &unnamed, nullptr, &thread));
  VThread_DestroyThread(thread);
  EXPECT_FALSE(unnamed.had_name);
}

TEST(VThreadTest, InitNamesTheCallingThreadOnly) {
  std::thread plain([] {
    EXPECT_EQ(VThreadBase_CurName(), nullptr);
    VThread_Init("redirClient");
    EXPECT_STREQ(VThreadBase_CurName(), "redirClient");
    // The name is per thread, so a thread started from a named one has no name.
    std::thread other([] { EXPECT_EQ(VThreadBase_CurName(), nullptr); });
    other.join();
  });
  plain.join();
  VThread_DestroyThread(nullptr);
}

TEST(VThreadTest, InSignalFlagIsPerThread) {
  EXPECT_FALSE(VThreadBase_IsInSignal());
  VThreadBase_SetIsInSignal(true);
  EXPECT_TRUE(VThreadBase_IsInSignal());
  // The flag is set on this thread only, so another thread still reads false.
  std::thread other([] { EXPECT_FALSE(VThreadBase_IsInSignal()); });
  other.join();
  VThreadBase_SetIsInSignal(false);
  EXPECT_FALSE(VThreadBase_IsInSignal());
}

}  // namespace
