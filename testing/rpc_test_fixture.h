// Shared pieces of the channel framework's tests: an instance and a manager that record
// their hooks, and a fixture that runs them against the simulated channel service with
// the trace facade captured.
//
// Hooks run on the simulated service's thread; the records are guarded by a mutex and
// waited for with a condition variable and generous timeouts. A TestInstance's records
// live in a shared block, so a test can still read them after the instance has died.
#ifndef TESTING_RPC_TEST_FIXTURE_H_
#define TESTING_RPC_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/rpc/rpc_manager.h"
#include "plugin/rpc/rpc_plugin_instance.h"
#include "plugin/rpc/rpc_registries.h"
#include "testing/scoped_trace_capture.h"
#include "testing/sim_channel_service.h"

inline constexpr char kToken[] = "PrintRedir";
inline constexpr char kControlName[] = "PrintRedirControlObj";
inline constexpr char kDataName[] = "PrintRedirDataObj";
inline constexpr char kTcpDataName[] = "PrintRedirDataObjTcp";
inline constexpr auto kWait = std::chrono::seconds(20);

// A message as a TestInstance read it in OnInvoke through the context interface.
struct ReceivedMessage {
  bool command_ok = false;
  std::string command;
  int32_t param_count = -1;
  uint16_t first_type = 0;
  std::vector<uint8_t> first_blob;
};

// What a TestInstance's hooks saw; outlives the instance.
struct InstanceRecord {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  int ready = 0;
  int not_ready = 0;
  int rejected = 0;
  std::vector<uint32_t> done;
  std::vector<uint32_t> aborted;
  std::vector<ReceivedMessage> received;
  bool destroyed = false;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, kWait, pred);
  }
  template <class Fn>
  auto Read(Fn fn) {
    std::lock_guard<std::mutex> lock(mu);
    return fn();
  }
};

inline std::atomic<int> g_live_test_instances{0};

class TestInstance : public RPCPluginInstance {
 public:
  TestInstance(RPCManager* manager, RefCountMode mode = RefCountMode::kCounted)
      : RPCPluginInstance(manager, mode), record_(std::make_shared<InstanceRecord>()) {
    ++g_live_test_instances;
  }
  ~TestInstance() override {
    Note([&] { record_->destroyed = true; });
    --g_live_test_instances;
  }

  std::shared_ptr<InstanceRecord> record() const { return record_; }

  // Like the print-redirection instance: once ready, a new connection is not followed.
  bool discard_on_ready = false;
  bool omit_option8 = false;
  bool minimal_options = false;

  bool OmitObjectOption8() override { return omit_option8; }
  bool UseMinimalObjectOptions() override { return minimal_options; }
  void OnConnectRejected() override {
    Note([&] { ++record_->rejected; });
  }
  void OnReady() override {
    if (discard_on_ready) set_discard_new_connections(true);
    Note([&] { ++record_->ready; });
  }
  void OnNotReady() override {
    Note([&] { ++record_->not_ready; });
  }
  void OnDone(uint32_t id, void*) override {
    Note([&] { record_->done.push_back(id); });
  }
  void OnAbort(uint32_t id, Bool, uint32_t) override {
    Note([&] { record_->aborted.push_back(id); });
  }
  void OnInvoke(void* context) override {
    ReceivedMessage message;
    RCPtr<RPCManager> owner = manager();
    if (owner) {
      const KRTRPC_ChannelContextInterface contexts = owner->context_interface();
      const KRTRPC_VariantInterface variants = owner->variant_interface();
      char command[32] = {};
      message.command_ok = contexts.GetCommand(context, command, sizeof(command)) != KRT_FALSE;
      message.command = command;
      message.param_count = contexts.GetParamCount(context);
      KRT_VARIANT value;
      variants.VariantInit(&value);
      if (message.param_count > 0 && contexts.GetParam(context, 0, &value) != KRT_FALSE) {
        message.first_type = value.type;
        if (value.type == KRT_VT_BLOB && value.value.blob.data != nullptr) {
          const auto* data = static_cast<const uint8_t*>(value.value.blob.data);
          message.first_blob.assign(data, data + value.value.blob.size);
        }
      }
      variants.VariantClear(&value);
    }
    Note([&] { record_->received.push_back(std::move(message)); });
  }

 private:
  template <class Fn>
  void Note(Fn fn) {
    {
      std::lock_guard<std::mutex> lock(record_->mu);
      fn();
    }
    record_->changed.notify_all();
  }

  std::shared_ptr<InstanceRecord> record_;
};

class TestManager : public RPCManager {
 public:
  explicit TestManager(RefCountMode mode = RefCountMode::kCounted)
      : RPCManager(kToken, kControlName, kDataName, kTcpDataName, mode) {}

  using RPCManager::ClientExit;
  using RPCManager::ClientInit;
  using RPCManager::Init;
  using RPCManager::LoadKrtService;

  bool want_tcp = false;
  bool want_virtual = false;
  bool server_allowed = true;
  std::string krt_service_directory = kDefaultKrtServiceDirectory;
  std::function<void(TestInstance*)> configure_instance;
  std::atomic<int> session_type_reports{0};
  std::atomic<int> last_session_type{-100};
  std::atomic<int> instances_destroyed{0};
  std::atomic<int> instance_ready_waits{0};

  RPCPluginInstance* OnCreateInstance() override {
    auto* instance = new TestInstance(this);
    if (configure_instance) configure_instance(instance);
    return instance;
  }
  void OnDestroyInstance(RPCPluginInstance*) override { ++instances_destroyed; }
  void OnInstanceReady(RPCPluginInstance*) override { ++instance_ready_waits; }
  bool ConfigureTcpSideChannel() override {
    set_tcp_requested(want_tcp);
    return true;
  }
  bool ConfigureVirtualSideChannel() override {
    set_virtual_side_channel_requested(want_virtual);
    return true;
  }
  void OnSessionTypeKnown(int32_t session_type) override {
    last_session_type = session_type;
    ++session_type_reports;
  }
  bool IsServerAllowed() override { return server_allowed; }

 protected:
  std::string KrtServiceDirectory() const override { return krt_service_directory; }
};

// Runs a manager against a fresh simulated service with the facade captured.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live_test_instances = 0; }

  void TearDown() override {
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(sim_.WaitIdle());
    EXPECT_EQ(sim_.Misuses(), std::vector<std::string>());
    EXPECT_EQ(sim_.live_context_count(), 0u);
    EXPECT_EQ(sim_.live_blob_count(), 0u);
  }

  // True when the facade received exactly this message (format applied).
  bool Logged(const std::string& message) {
    for (const auto& record : capture_.logger().records()) {
      if (record.message == message) return true;
    }
    return false;
  }
  int CountLogged(const std::string& message) {
    int count = 0;
    for (const auto& record : capture_.logger().records()) count += record.message == message;
    return count;
  }

  // Once the service has delivered everything (a notification in progress may hold the
  // last reference for a moment), no TestInstance is alive.
  void ExpectNoLiveInstances() {
    EXPECT_TRUE(sim_.WaitIdle());
    EXPECT_EQ(g_live_test_instances.load(), 0);
  }

  // Initialises the manager against the simulator; asserts it worked.
  void InitManager() {
    ASSERT_TRUE(manager_->KRTPluginInit(sim_.query_interface()));
    ASSERT_TRUE(manager_->initialized());
  }

  // Creates an instance as the host does; returns it with a test reference.
  RCPtr<TestInstance> CreateInstance(void** handle_out = nullptr) {
    void* handle = nullptr;
    EXPECT_TRUE(manager_->KRTPluginCreateInstance(&host_context_, &handle));
    if (handle_out != nullptr) *handle_out = handle;
    RCPtr<RPCPluginInstance> found = RPCPluginInstanceRegistry().Find(handle);
    return RCPtr<TestInstance>(dynamic_cast<TestInstance*>(found.get()));
  }

  // The remote agent connects the channel and creates both objects.
  void ConnectPeer(const char* data_name = kDataName) {
    sim_.ConnectChannel();
    sim_.CreatePeerObject(kControlName);
    sim_.CreatePeerObject(data_name);
  }

  bool WaitReady(const RCPtr<TestInstance>& instance) {
    auto record = instance->record();
    return record->WaitFor([&] { return record->ready > 0; }) && instance->is_ready();
  }

  ScopedTraceCapture capture_;
  SimChannelService sim_;
  RCPtr<TestManager> manager_{new TestManager()};
  int host_context_ = 0;
};

#endif  // TESTING_RPC_TEST_FIXTURE_H_
