/*
 * Tests the unload table through a fixture whose callback appends each freed object's text to a
 * vector, so the order and count of frees can be compared. One test fills the table past its size;
 * another keeps a VThread running to show that nothing is freed meanwhile.
 */
#include "base/unload_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/mxuser.h"
#include "base/vthread.h"

namespace {

std::vector<std::string>* g_freed = nullptr;

// Writes through g_freed, which SetUp points at the current fixture's vector.
void RecordFree(void* object) { g_freed->push_back(static_cast<const char*>(object)); }

class UnloadHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_freed = &freed_;
    UnloadHooks_FreeAll();  // whatever this process recorded so far is not ours to check
    freed_.clear();
  }
  void TearDown() override { g_freed = nullptr; }

  std::vector<std::string> freed_;
};

TEST_F(UnloadHooksTest, FreesTheLastRecordedFirstAndOnlyOnce) {
  static char a[] = "a", b[] = "b", c[] = "c";
  UnloadHooks_Register(&RecordFree, a);
  UnloadHooks_Register(&RecordFree, b);
  UnloadHooks_Register(nullptr, c);      // ignored
  UnloadHooks_Register(&RecordFree, nullptr);  // ignored
  UnloadHooks_Register(&RecordFree, c);
  EXPECT_EQ(UnloadHooks_FreeAll(), 3);
  EXPECT_EQ(freed_, (std::vector<std::string>{"c", "b", "a"}));
  // The first call forgot the records, so nothing runs twice.
  EXPECT_EQ(UnloadHooks_FreeAll(), 0);
  EXPECT_EQ(freed_.size(), 3u);
}

TEST_F(UnloadHooksTest, AFullTableKeepsTheRestAndFreesWhatItHolds) {
  static char item[] = "x";
  // Makes kMaxUnloadHooks + 5 registrations; the last 5 find the table full and are dropped.
  for (size_t i = 0; i < kMaxUnloadHooks + 5; ++i) UnloadHooks_Register(&RecordFree, item);
  EXPECT_EQ(UnloadHooks_FreeAll(), static_cast<int>(kMaxUnloadHooks));
  EXPECT_EQ(freed_.size(), kMaxUnloadHooks);
}

struct Gate {
  // The semaphore starts at 0, so WaitAtGate blocks until the test ups it.
  MXUserSemaphore* release = MXUser_CreateSemaphore("gate", 0);
  ~Gate() { MXUser_DestroySemaphore(release); }
};

void WaitAtGate(void* data) { MXUser_DownSemaphore(static_cast<Gate*>(data)->release); }

TEST_F(UnloadHooksTest, NothingIsFreedWhileAThreadOfOursRuns) {
  static char item[] = "held";
  UnloadHooks_Register(&RecordFree, item);
  Gate gate;
  VThread thread = nullptr;
  ASSERT_TRUE(VThread_CreateThread(&WaitAtGate, &gate, "gate", &thread));
  EXPECT_EQ(VThread_RunningCount(), 1);
  EXPECT_EQ(UnloadHooks_FreeAll(), -1);
  EXPECT_TRUE(freed_.empty());

  MXUser_UpSemaphore(gate.release);
  // Joining waits until the thread function has returned and the running count has dropped, so
  // FreeAll can then run.
  VThread_DestroyThread(thread);
  EXPECT_EQ(VThread_RunningCount(), 0);
  EXPECT_EQ(UnloadHooks_FreeAll(), 1);
  EXPECT_EQ(freed_, (std::vector<std::string>{"held"}));
}

}  // namespace
