// A transport plugin for tests of the client's transport manager: a loadable module with
// the client-role entry points of libprkrtplugin, whose far side is played by the test
// through TestTransportPeer (see test_transport_peer.h).
//
// Built twice: as test_transport_plugin, and with TEST_PLUGIN_WITHOUT_INITIALIZE as a
// module that lacks InitializeTransportPlugin.
//
// Threads: the entry points run on the test's thread; the delivery thread calls the
// record's eventCallback; sendCallback runs on any sending thread. The bound record
// outlives the binding (its owner tears the plugin down before freeing it).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/transport_instance.h"
#include "testing/test_transport_peer.h"

#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct PushedEvent {
  uint32_t event;
  bool has_data;
  std::vector<uint8_t> data;
};

class Peer final : public TestTransportPeer {
 public:
  bool Bind(TransportInstance* instance, int role) {
    std::lock_guard<std::mutex> guard(mutex_);
    role_ = role;
    if (role < 0 || role > 3) {
      return false;
    }
    if (instance_ != nullptr) {  // bound again: keep the one delivery thread
      instance_ = instance;
      instance->sendCallback = &Peer::SendFrame;
      return true;
    }
    instance_ = instance;
    stopping_ = false;
    instance->sendCallback = &Peer::SendFrame;
    thread_ = std::thread([this] { Deliver(); });
    return true;
  }

  void Unbind() {
    std::thread thread;
    TransportInstance* instance;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (instance_ == nullptr) {
        return;
      }
      stopping_ = true;
      thread = std::move(thread_);
      instance = instance_;
    }
    changed_.notify_all();
    thread.join();
    std::lock_guard<std::mutex> guard(mutex_);
    instance->sendCallback = nullptr;
    instance_ = nullptr;
    queue_.clear();
    in_flight_ = false;
    changed_.notify_all();
  }

  void Push(uint32_t event, const void* data, uint32_t length) override {
    PushedEvent pushed{event, data != nullptr, {}};
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      pushed.data.assign(bytes, bytes + length);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(pushed));
    }
    changed_.notify_all();
  }

  bool WaitDelivered(uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] { return queue_.empty() && !in_flight_; });
  }

  int LastResult() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return last_result_;
  }

  pthread_t DeliveryThread() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return delivery_thread_;
  }

  std::vector<std::vector<uint8_t>> SentFrames() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return sent_;
  }

  void SetSendResult(uint32_t result) override {
    std::lock_guard<std::mutex> guard(mutex_);
    send_result_ = result;
  }

  int Role() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return role_;
  }

  bool Bound() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return instance_ != nullptr;
  }

  static uint32_t SendFrame(const void* frame, uint32_t length);

 private:
  void Deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    delivery_thread_ = pthread_self();
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      PushedEvent next = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = true;
      TransportEventCallback callback = instance_->eventCallback;
      lock.unlock();
      // The frame is valid only during the call, as with the real plugin: the buffer is
      // freed right after.
      int result = callback == nullptr
                       ? 6
                       : callback(next.event, next.has_data ? next.data.data() : nullptr,
                                  static_cast<uint32_t>(next.data.size()));
      next.data.clear();
      next.data.shrink_to_fit();
      lock.lock();
      last_result_ = result;
      in_flight_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  TransportInstance* instance_ = nullptr;
  bool stopping_ = false;
  bool in_flight_ = false;
  std::deque<PushedEvent> queue_;
  std::thread thread_;
  pthread_t delivery_thread_{};
  int last_result_ = 0;
  int role_ = -1;
  uint32_t send_result_ = 0;
  std::vector<std::vector<uint8_t>> sent_;
};

Peer& ThePeer() {
  static Peer peer;
  return peer;
}

uint32_t Peer::SendFrame(const void* frame, uint32_t length) {
  Peer& peer = ThePeer();
  const auto* bytes = static_cast<const uint8_t*>(frame);
  std::lock_guard<std::mutex> guard(peer.mutex_);
  peer.sent_.emplace_back(bytes, bytes + length);
  return peer.send_result_;
}

}  // namespace

#ifndef TEST_PLUGIN_WITHOUT_INITIALIZE
TEST_PLUGIN_EXPORT int InitializeTransportPlugin(TransportInstance* instance, int role) {
  return ThePeer().Bind(instance, role) ? 1 : 0;
}
#endif

TEST_PLUGIN_EXPORT int TearDownTransportPlugin() {
  ThePeer().Unbind();
  return 1;
}

TEST_PLUGIN_EXPORT TestTransportPeer* TestPlugin_Peer() { return &ThePeer(); }
