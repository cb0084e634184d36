// WaitUntil: polls a condition until it holds or a time bound passes.
//
// Test code only. Runs on the calling thread; the condition is called from it alone and
// must do its own locking. The bound only stops a hung test: no test asserts a time.
#ifndef TESTING_WAIT_UNTIL_H_
#define TESTING_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace test_support {

template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace test_support

#endif  // TESTING_WAIT_UNTIL_H_
