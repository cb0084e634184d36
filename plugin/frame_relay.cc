#include "plugin/frame_relay.h"

#include <algorithm>
#include <utility>

#include "plugin/frame_decoder.h"

FrameRelay::FrameRelay(SendFn send) : send_(std::move(send)) {}

FrameRelay::~FrameRelay() {
  if (thread_ == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  VThread_DestroyThread(thread_);  // joins once the last batch was sent
}

bool FrameRelay::Start() {
  if (thread_ == nullptr &&
      !VThread_CreateThread(&FrameRelay::SenderProc, this, "pipeServerSender", &thread_)) {
    thread_ = nullptr;
    return false;
  }
  return true;
}

void FrameRelay::SenderProc(void* self) { static_cast<FrameRelay*>(self)->SendLoop(); }

void FrameRelay::SendLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_set_ || stopping_; });
    if (!busy_set_) {
      return;  // stopping, and everything handed over was sent
    }
    std::vector<FrameRef> batch = std::move(batch_);
    lock.unlock();
    for (const FrameRef& frame : batch) {
      send_(frame.data, frame.length);
    }
    lock.lock();
    // The block goes back as the reader's next spare, unless it grew past what is kept.
    if (busy_.capacity() > FrameDecoder::kKeptCapacity) {
      busy_.Release();
    }
    spare_ = std::move(busy_);
    batch.clear();
    batch_ = std::move(batch);  // keeps the vector's storage for the next batch
    busy_set_ = false;
    changed_.notify_all();
  }
}

bool FrameRelay::PassOnLocked(FrameDecoder& decoder, std::vector<FrameRef>& frames) {
  if (!decoder.SwapBuffer(spare_)) {
    return false;
  }
  busy_ = std::move(spare_);
  std::swap(batch_, frames);
  frames.clear();
  busy_set_ = true;
  changed_.notify_all();
  return true;
}

void FrameRelay::SendHere(std::vector<FrameRef>& frames) {
  // No sender, or no memory for a second block: send before the block is read into again.
  for (const FrameRef& frame : frames) {
    send_(frame.data, frame.length);
  }
  frames.clear();
}

void FrameRelay::Hand(FrameDecoder& decoder, std::vector<FrameRef>& frames) {
  if (frames.empty()) {
    return;
  }
  if (thread_ != nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_set_; });
    if (PassOnLocked(decoder, frames)) {
      return;
    }
  }
  SendHere(frames);
}

bool FrameRelay::TryHand(FrameDecoder& decoder, std::vector<FrameRef>& frames) {
  if (frames.empty()) {
    return true;
  }
  if (thread_ != nullptr) {
    size_t largest = 0;
    for (const FrameRef& frame : frames) {
      largest = std::max<size_t>(largest, frame.length);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_set_) {
      return false;
    }
    // The sender has nothing in flight, so sending here keeps the order.
    if (largest >= kInlineBytes && PassOnLocked(decoder, frames)) {
      return true;
    }
  }
  SendHere(frames);
  return true;
}

void FrameRelay::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_set_; });
}
