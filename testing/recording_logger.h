// Logger for tests: records every message handed to it by the trace facade.
//
// Written from any thread by the facade, read by the test thread; its own mutex guards the
// records. Heap-allocated and held by RCPtr (the facade keeps a reference while writing).
#ifndef TESTING_RECORDING_LOGGER_H_
#define TESTING_RECORDING_LOGGER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/runtime/logger.h"

class RecordingLogger : public Logger {
 public:
  struct Record {
    std::string function;
    int level;
    std::string message;
  };

  explicit RecordingLogger(int level = 7, bool enabled = true) : level_(level), enabled_(enabled) {}

  bool IsEnabled() const override { return enabled_; }
  int GetLevel() const override { return level_; }
  void Write(const char* function_name, int level, const char* message) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back({function_name, level, message});
    }
    changed_.notify_all();
  }

  std::vector<Record> records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

  // Waits (generously) until at least count records arrived; false on timeout.
  bool WaitForRecords(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

 private:
  const int level_;
  const bool enabled_;
  std::mutex mu_;  // guards records_
  std::condition_variable changed_;
  std::vector<Record> records_;
};

#endif  // TESTING_RECORDING_LOGGER_H_
