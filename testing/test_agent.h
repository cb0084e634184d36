// TestAgent: plays the remote agent for tests and benchmarks of the printer side.
//
// Binds the process-wide TransportManager to the test transport plugin (linked as
// "libprkrtplugin.so" in a directory of its own, found through
// LOOM_KRT_SERVICE_PLUGIN_DIR), routes channel status and tasks to the PrinterAssistant,
// hands the assistant's printer monitor the transport-backed task sender (as
// RedirectionClient::Start does; a monitor of the test's own takes TransportSender()),
// pushes the agent's events and tasks through the plugin's delivery thread, and parses
// the frames the client sent. Tasks are handed to the assistant's real task handler; the
// agent only counts the calls so that a test can wait until a task was handled.
//
// Test code, not part of the product. Create, start and stop on the test's thread; the
// agent must outlive the transport manager's binding (Stop tears it down).
#ifndef TESTING_TEST_AGENT_H_
#define TESTING_TEST_AGENT_H_

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/printer/printer_assistant.h"
#include "client/printer/transport_task_sender.h"
#include "client/transport/transport_manager.h"
#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "protocol/transport_instance.h"
#include "testing/test_transport_peer.h"

class TestAgent {
 public:
  // One task the client sent: its type and the bytes after the type.
  struct Task {
    uint32_t type;
    std::string data;

    PrintRedir::PrinterInfo Info() const {
      PrintRedir::PrinterInfo info;
      info.ParseFromString(data);
      return info;
    }
    uint32_t Word() const {
      uint32_t value = 0;
      if (data.size() >= sizeof(value)) std::memcpy(&value, data.data(), sizeof(value));
      return value;
    }
  };

  static constexpr std::chrono::milliseconds kWait{30000};

  explicit TestAgent(std::string plugin_module) : plugin_module_(std::move(plugin_module)) {}
  ~TestAgent() { Stop(); }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  bool Start() {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() /
           ("pr-test-agent." + std::to_string(getpid()) + "." + std::to_string(++serial_));
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_, ec);
    fs::create_symlink(plugin_module_, dir_ / "libprkrtplugin.so", ec);
    if (ec) return false;
    setenv("LOOM_KRT_SERVICE_PLUGIN_DIR", dir_.c_str(), 1);
    PduHandlerTable& table = TransportManager::Instance().HandlerTable();
    table = {};
    PrinterAssistant::Instance().FillHandlerTable(table);
    table.taskHandler = &TestAgent::CountingTaskHandler;
    PrinterAssistant::Instance().monitor().SetTaskSender(&TransportSender());
    {
      std::lock_guard<std::mutex> lock(Counter().mutex);
      Counter().handled = 0;
      Counter().delay = std::chrono::milliseconds(0);
    }
    started_ = TransportManager::Instance().Initialize(0, Client, 8);
    return started_ && peer() != nullptr;
  }

  void Stop() {
    if (started_) {
      TransportManager::Instance().TearDown();
      TransportManager::Instance().HandlerTable() = {};
      started_ = false;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  // Sends through the transport manager, as the client does. Lives until the process
  // ends, so a monitor never outlives it.
  static PrinterTaskSender& TransportSender() {
    static TransportTaskSender sender;
    return sender;
  }

  // The plugin's far side, valid while started.
  TestTransportPeer* peer() const {
    void* handle = dlopen(plugin_module_.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    auto fn = reinterpret_cast<TestPluginPeerFn>(dlsym(handle, kTestPluginPeerSymbol));
    dlclose(handle);  // the transport manager's handle keeps the module loaded
    return fn != nullptr ? fn() : nullptr;
  }

  bool Connect() { return PushEvent(ChannelConnected); }
  bool Disconnect() { return PushEvent(ChannelDisconnected); }

  // Sends one task and waits until the assistant's task handler returned.
  bool SendTask(uint32_t type, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> payload(sizeof(type));
    std::memcpy(payload.data(), &type, sizeof(type));
    payload.insert(payload.end(), data.begin(), data.end());
    return SendPayload(payload);
  }
  bool SendTaskWord(uint32_t type, uint32_t word) {
    std::vector<uint8_t> data(sizeof(word));
    std::memcpy(data.data(), &word, sizeof(word));
    return SendTask(type, data);
  }
  // From now on the task handler sleeps `delay` before it hands a task of `type` to the
  // assistant: a slow handler, as a loaded machine makes one (0 turns it off).
  void DelayTask(uint32_t type, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(Counter().mutex);
    Counter().delayed_type = type;
    Counter().delay = delay;
  }
  // Pushes one task PDU per payload back to back, as fast as the agent's frames can
  // follow each other, and waits until the assistant's task handler returned for all.
  bool SendPayloadsBackToBack(const std::vector<std::vector<uint8_t>>& payloads) {
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(Counter().mutex);
      before = Counter().handled;
    }
    for (const std::vector<uint8_t>& payload : payloads) {
      std::vector<uint8_t> frame(kPduHeaderSize + payload.size());
      PduHeader header{PDU_TYPE_TASK, static_cast<uint32_t>(payload.size())};
      std::memcpy(frame.data(), &header, sizeof(header));
      std::memcpy(frame.data() + kPduHeaderSize, payload.data(), payload.size());
      peer()->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
    }
    std::unique_lock<std::mutex> lock(Counter().mutex);
    return Counter().changed.wait_for(
        lock, kWait, [&] { return Counter().handled >= before + payloads.size(); });
  }
  // Sends a task PDU with exactly these payload bytes (may be shorter than a task type).
  bool SendPayload(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> frame(kPduHeaderSize + payload.size());
    PduHeader header{PDU_TYPE_TASK, static_cast<uint32_t>(payload.size())};
    std::memcpy(frame.data(), &header, sizeof(header));
    if (!payload.empty()) std::memcpy(frame.data() + kPduHeaderSize, payload.data(), payload.size());
    uint64_t before;
    {
      std::lock_guard<std::mutex> lock(Counter().mutex);
      before = Counter().handled;
    }
    peer()->Push(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
    std::unique_lock<std::mutex> lock(Counter().mutex);
    return Counter().changed.wait_for(lock, kWait, [&] { return Counter().handled > before; });
  }

  // Every task the client sent since the last Take (frames of other PDU types are
  // returned with type 0xFFFFFFFF).
  std::vector<Task> Take() {
    std::vector<std::vector<uint8_t>> frames = peer()->SentFrames();
    std::vector<Task> tasks;
    for (size_t i = taken_; i < frames.size(); ++i) tasks.push_back(Parse(frames[i]));
    taken_ = frames.size();
    return tasks;
  }
  // Waits until at least `count` new tasks are there, then takes them all.
  std::vector<Task> TakeAtLeast(size_t count, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (peer()->SentFrames().size() < taken_ + count &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Take();
  }

 private:
  struct HandledCounter {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t handled = 0;
    uint32_t delayed_type = 0;
    std::chrono::milliseconds delay{0};
  };
  static HandledCounter& Counter() {
    static HandledCounter counter;
    return counter;
  }
  static int CountingTaskHandler(void* payload, uint32_t length) {
    std::chrono::milliseconds delay{0};
    if (payload != nullptr && length >= sizeof(uint32_t)) {
      uint32_t type;
      std::memcpy(&type, payload, sizeof(type));
      std::lock_guard<std::mutex> lock(Counter().mutex);
      if (type == Counter().delayed_type) delay = Counter().delay;
    }
    std::this_thread::sleep_for(delay);
    int result = PrinterAssistant::OnTaskReceived(payload, length);
    {
      std::lock_guard<std::mutex> lock(Counter().mutex);
      ++Counter().handled;
    }
    Counter().changed.notify_all();
    return result;
  }

  bool PushEvent(uint32_t event) {
    TestTransportPeer* p = peer();
    if (p == nullptr) return false;
    p->Push(event, nullptr, 0);
    return p->WaitDelivered(static_cast<uint32_t>(kWait.count()));
  }

  static Task Parse(const std::vector<uint8_t>& frame) {
    Task task{0xFFFFFFFFu, {}};
    PduHeader header{};
    if (frame.size() < kPduHeaderSize) return task;
    std::memcpy(&header, frame.data(), sizeof(header));
    if (header.pduType != PDU_TYPE_TASK || frame.size() < kPduHeaderSize + sizeof(uint32_t)) {
      return task;
    }
    std::memcpy(&task.type, frame.data() + kPduHeaderSize, sizeof(task.type));
    task.data.assign(reinterpret_cast<const char*>(frame.data()) + kPduHeaderSize + 4,
                     frame.size() - kPduHeaderSize - 4);
    return task;
  }

  std::string plugin_module_;
  std::filesystem::path dir_;
  bool started_ = false;
  size_t taken_ = 0;
  static inline int serial_ = 0;
};

#endif  // TESTING_TEST_AGENT_H_
