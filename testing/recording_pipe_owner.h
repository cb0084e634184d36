// A PipeOwner for tests: records what a pipe end reports (frames, events, sends) and lets
// the test wait for it, so a pipe end is driven without a loaded plugin or process-wide
// state. SendData answers with the result the test chose.
//
// Threads: the pipe's threads report, the test thread reads and waits; everything is
// under one mutex. Lifetime: the test's, longer than the pipe end it is handed to.
#ifndef TESTING_RECORDING_PIPE_OWNER_H_
#define TESTING_RECORDING_PIPE_OWNER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "plugin/pipe_owner.h"

class RecordingPipeOwner : public PipeOwner {
 public:
  using Bytes = std::vector<uint8_t>;

  explicit RecordingPipeOwner(uint32_t sendResult = 0) : sendResult_(sendResult) {}

  void OnPipeDataReceived(void* pdu, uint32_t length) override {
    Record(received_, pdu, length);
  }
  void OnPipeEvent(TransportEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  uint32_t SendData(const void* pdu, uint32_t length) override {
    Record(sent_, pdu, length);
    return sendResult_;
  }

  // Waits until `event` has been reported; false after `timeout`.
  bool WaitForEvent(TransportEvent event, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (TransportEvent seen : events_) {
        if (seen == event) return true;
      }
      return false;
    });
  }
  std::vector<TransportEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Bytes> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<Bytes> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  void Record(std::vector<Bytes>& into, const void* data, uint32_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    into.emplace_back(bytes, bytes + length);
    changed_.notify_all();
  }

  const uint32_t sendResult_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TransportEvent> events_;
  std::vector<Bytes> received_;
  std::vector<Bytes> sent_;
};

#endif  // TESTING_RECORDING_PIPE_OWNER_H_
