/*
 * Connects a plugin instance to a channel service and carries its messages. The instance registers
 * a notify sink, asks the service to connect, and creates a control and a data channel object by
 * name. It becomes ready once both objects report connected, which the data object reaches either
 * directly or after a side-channel handshake. State callbacks drive the steps: channel connected,
 * then the control object on the server side or peer objects on the client side, then the data
 * object. Object pointers and names are guarded by objectsMutex_ and borrowed during service
 * calls, while tracked requests and their count are guarded by lock_. Messages follow
 * CreateMessage, then InvokeMessage or DestroyMessage.
 */
#include "plugin/rpc/rpc_plugin_instance.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "plugin/rpc/krt_state_names.h"
#include "plugin/rpc/rpc_manager.h"
#include "plugin/rpc/rpc_registries.h"
#include "plugin/runtime/function_trace.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/trace.h"

namespace {

// Base options of a channel object, and the reduced base a derived class may ask for.
constexpr uint32_t kBaseObjectOptions = KRT_OBJECT_OPTION_1 | KRT_OBJECT_OPTION_4;
constexpr uint32_t kMinimalObjectOptions = KRT_OBJECT_OPTION_1;
// How long destroying an object waits for a service call that is still using it.
constexpr auto kBorrowWait = std::chrono::seconds(10);

// Copies at most size - 1 characters and always terminates, so size must be at least 1 and source
// non-null; for example, size 4 with "abcdef" stores "abc".
void CopyName(char* destination, size_t size, const char* source) {
  const size_t length = strnlen(source, size - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

}  // namespace

// A handle borrowed from the instance for the duration of service calls. Destroying the
// object waits until every borrow by another thread has been returned; a borrow by the
// destroying thread itself (a notification delivered from inside a service call) does not
// hold it up.
class RPCPluginInstance::ObjectBorrow {
 public:
  // Takes the member by reference so that its value is read under objectsMutex_, consistent with
  // ChannelObjDestroy swapping it to null under the same lock. The thread is recorded as a
  // borrower only when the object exists.
  ObjectBorrow(const RPCPluginInstance& instance, void* const& object) : instance_(instance) {
    std::lock_guard<std::mutex> lock(instance_.objectsMutex_);
    object_ = object;
    if (object_ != nullptr) {
      const_cast<RPCPluginInstance&>(instance_).borrowers_.push_back(std::this_thread::get_id());
    }
  }
  // Removes one entry for this thread and then wakes any ChannelObjDestroy waiting in wait_for. A
  // null borrow recorded nothing, so it returns early.
  ~ObjectBorrow() {
    if (object_ == nullptr) return;
    auto& instance = const_cast<RPCPluginInstance&>(instance_);
    {
      std::lock_guard<std::mutex> lock(instance.objectsMutex_);
      // Only the first matching id is erased, so nested borrows on one thread are each counted and
      // each returned once.
      auto it = std::find(instance.borrowers_.begin(), instance.borrowers_.end(),
                          std::this_thread::get_id());
      if (it != instance.borrowers_.end()) instance.borrowers_.erase(it);
    }
    instance.objectsReturned_.notify_all();
  }
  ObjectBorrow(const ObjectBorrow&) = delete;
  ObjectBorrow& operator=(const ObjectBorrow&) = delete;

  void* get() const { return object_; }

 private:
  const RPCPluginInstance& instance_;
  void* object_ = nullptr;
};

// The handle from the registry is what the service gets as the context of every registration,
// object and invoke, and what the traces print.
RPCPluginInstance::RPCPluginInstance(RPCManager* manager, RefCountMode mode)
    : RCObject(mode), manager_(manager) {
  handle_ = RPCPluginInstanceRegistry().Add(this);
}

RPCPluginInstance::~RPCPluginInstance() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (handle_ != nullptr) RPCPluginInstanceRegistry().Remove(handle_);
  // Runs after the registry entry is gone and releases whatever the owner left registered.
  DestroyLeftovers();
}

// An instance that dies with objects or a sink still registered (its owner never
// disconnected it) releases them, so the service keeps nothing that names a dead handle.
void RPCPluginInstance::DestroyLeftovers() {
  void* control;
  void* data;
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    // Exchanging under the lock leaves null behind, so a concurrent ChannelObjDestroy finds
    // nothing and the same object is not destroyed twice.
    control = std::exchange(controlObject_, nullptr);
    data = std::exchange(dataObject_, nullptr);
  }
  // A sink id of -1 means no sink is registered.
  const int32_t sinkId = sinkId_.exchange(-1);
  if (control == nullptr && data == nullptr && sinkId == -1) return;
  RCPtr<RPCManager> manager = manager_.Lock();
  // Without a manager there is no interface to call, so the leftovers are dropped without being
  // released.
  if (!manager) return;
  const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
  // The data object is destroyed before the control object, the same order
  // ChannelDisconnectedSteps uses.
  for (void* object : {data, control}) {
    if (object != nullptr && objects.DestroyChannelObject != nullptr) {
      PR_TRACE(kTraceWarn, "Destroying channel object 0x%p left by rpcPlugin(0x%p)\n", object,
               handle_);
      objects.DestroyChannelObject(object);
    }
  }
  const KRTService_ChannelInterface channel = manager->channel_interface();
  if (sinkId != -1 && channel.UnregisterChannelNotifySink != nullptr) {
    PR_TRACE(kTraceWarn, "Unregistering channel sink %d left by rpcPlugin(0x%p)\n", sinkId,
             handle_);
    channel.UnregisterChannelNotifySink(sinkId);
  }
}

// ------------------------------------------------------------------ hooks

bool RPCPluginInstance::OmitObjectOption8() { return false; }
bool RPCPluginInstance::UseMinimalObjectOptions() { return false; }
void RPCPluginInstance::OnConnectRejected() {}
void RPCPluginInstance::OnReservedHook7() {}
void RPCPluginInstance::OnReservedHook8() {}
void RPCPluginInstance::OnReady() {}
void RPCPluginInstance::OnNotReady() {}
void RPCPluginInstance::OnDone(uint32_t requestId, void* reserved) {}
void RPCPluginInstance::OnAbort(uint32_t requestId, Bool discardedByPeer, uint32_t reason) {}
void RPCPluginInstance::OnInvoke(void* context) {}

// ------------------------------------------------------------------ channel

bool RPCPluginInstance::RegisterChannelSink(void* hostContext) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) {
    PR_TRACE(kTraceError, "rpcPlugin(0x%p) has no manager\n", handle_);
    return false;
  }
  if (sinkId_.load() != -1) {
    PR_TRACE(kTraceInfo, "Channel sink already registered\n");
    return true;
  }
  const KRTService_ChannelInterface channel = manager->channel_interface();
  int32_t sinkId = -1;
  if (channel.RegisterChannelNotifySink == nullptr ||
      channel.RegisterChannelNotifySink(manager->channel_sink(), handle_, &sinkId) == KRT_FALSE) {
    PR_TRACE(kTraceError, "Channel.v1.RegisterChannelNotifySink() failed\n");
    trace.SetExitMessage(kTraceError, "RegisterChannelNotifySink failed");
    return false;
  }
  // The sink id and host context are stored only after the service accepted the registration.
  sinkId_.store(sinkId);
  hostContext_.store(hostContext);
  PR_TRACE(kTraceInfo, "Channel.v1.RegisterChannelNotifySink() [OK]\n");
  if (channel.GetChannelState != nullptr &&
      channel.GetChannelState() == KRT_CHANNEL_STATE_CONNECTED) {
    PR_TRACE(kTraceInfo, "Simulating connect callback\n");
    OnConnectionStateChanged(KRT_CHANNEL_STATE_CONNECTED, KRT_CHANNEL_STATE_CONNECTED);
  }
  return true;
}

// Returns true when no sink is registered. While the channel is still connected, a disconnect
// callback is simulated first, which runs ChannelDisconnect and tears the objects down before the
// sink goes away.
bool RPCPluginInstance::UnregisterChannelSink() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (sinkId_.load() == -1) {
    PR_TRACE(kTraceInfo, "Channel sink not registered\n");
    return true;
  }
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) {
    PR_TRACE(kTraceError, "rpcPlugin(0x%p) has no manager\n", handle_);
    return false;
  }
  const KRTService_ChannelInterface channel = manager->channel_interface();
  if (channel.GetChannelState != nullptr &&
      channel.GetChannelState() == KRT_CHANNEL_STATE_CONNECTED) {
    PR_TRACE(kTraceInfo, "Simulating disconnect callback\n");
    OnConnectionStateChanged(KRT_CHANNEL_STATE_DISCONNECTED, KRT_CHANNEL_STATE_DISCONNECTED);
  }
  // The exchange lets only one caller, this one or DestroyLeftovers, unregister a given sink id.
  const int32_t sinkId = sinkId_.exchange(-1);
  bool result = true;
  if (sinkId != -1) {
    if (channel.UnregisterChannelNotifySink != nullptr &&
        channel.UnregisterChannelNotifySink(sinkId) != KRT_FALSE) {
      PR_TRACE(kTraceInfo, "Channel.v1.UnregisterChannelNotifySink() [OK]\n");
    } else {
      PR_TRACE(kTraceError, "Channel.v1.UnregisterChannelNotifySink() failed\n");
      result = false;
    }
  }
  // The host context is cleared even when the service refused to unregister.
  hostContext_.store(nullptr);
  return result;
}

// Acts on currentState, not newState; newState is used only in the trace. A connected report
// starts ChannelConnect unless discardNewConnections_ is set, and a disconnected report runs
// ChannelDisconnect.
void RPCPluginInstance::OnConnectionStateChanged(int32_t currentState, int32_t newState) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (TraceLevelPasses(kTraceInfo)) {
    PR_TRACE(kTraceInfo, "%s(0x%p) - rpcPlugin(0x%p) Connection is now %s",
             "OnConnectionStateChanged", handle_, static_cast<void*>(this),
             KrtChannelStateName(newState).c_str());
    if (currentState != newState) {
      PR_TRACE(kTraceInfo, "   but the current state is %s\n",
               KrtChannelStateName(currentState).c_str());
    }
  }
  switch (currentState) {
    case KRT_CHANNEL_STATE_DISCONNECTED:
      ChannelDisconnect();
      break;
    case KRT_CHANNEL_STATE_CONNECTED:
      if (discardNewConnections_.load()) {
        PR_TRACE(kTraceInfo, "New connection discarded by request.\n");
      } else {
        ChannelConnect();
      }
      break;
    default:
      PR_TRACE(kTraceWarn, "State %s is not handled\n", KrtChannelStateName(currentState).c_str());
      break;
  }
}

bool RPCPluginInstance::ChannelConnect() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return false;
  const KRTService_ChannelInterface channel = manager->channel_interface();
  // Marked before the call: the service may report the outcome before Connect returns.
  const bool wasRequested = connectRequested_.exchange(true);
  if (channel.Connect == nullptr || channel.Connect() == KRT_FALSE) {
    connectRequested_.store(wasRequested);
    PR_TRACE(kTraceError, "Channel.v1.Connect() failed\n");
    return false;
  }
  PR_TRACE(kTraceInfo, "Channel.v1.Connect() [OK]\n");
  return true;
}

// Disconnect is called on the service only if a connect was requested, but the local teardown
// always runs.
bool RPCPluginInstance::ChannelDisconnect() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return false;
  bool result = true;
  if (connectRequested_.load()) {
    const KRTService_ChannelInterface channel = manager->channel_interface();
    if (channel.Disconnect != nullptr && channel.Disconnect() != KRT_FALSE) {
      PR_TRACE(kTraceInfo, "Channel.v1.Disconnect() [OK]\n");
    } else {
      PR_TRACE(kTraceError, "Channel.v1.Disconnect() failed\n");
      result = false;
    }
  }
  ChannelDisconnectedSteps();
  // The rejection that ChannelDisconnectedSteps may signal does not stay set after a disconnect
  // requested from this side.
  rejectedEvent_.Reset();
  return result;
}

// A connect that was requested but never answered by a channel-connected report counts as
// rejected. Both flags are cleared, and each existing object is marked disconnected and destroyed,
// data first. The first destroy also ends the ready state.
void RPCPluginInstance::ChannelDisconnectedSteps() {
  if (connectRequested_.load() && !channelConnected_.load()) {
    rejectedEvent_.Set();
    OnConnectRejected();
  }
  connectRequested_.store(false);
  channelConnected_.store(false);
  if (has_data_object()) {
    dataConnected_.store(false);
    ChannelObjDestroy(dataObjectName_, &dataObject_);
  }
  if (has_control_object()) {
    controlConnected_.store(false);
    ChannelObjDestroy(controlObjectName_, &controlObject_);
  }
}

// Acts on newState. On connected, the session type is reported to the manager, the channel is
// marked connected and any rejection is cleared. A server creates the control object only when
// currentState is also connected, while a client waits for the peer to create objects.
void RPCPluginInstance::OnChannelStateChanged(int32_t currentState, int32_t newState) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (TraceLevelPasses(kTraceInfo)) {
    PR_TRACE(kTraceInfo, "%s(0x%p) - rpcPlugin(0x%p) Channel is now %s\n", "OnChannelStateChanged",
             handle_, static_cast<void*>(this), KrtChannelStateName(newState).c_str());
    if (currentState != newState) {
      PR_TRACE(kTraceInfo, "   but the current state is %s\n",
               KrtChannelStateName(currentState).c_str());
    }
  }
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return;
  switch (newState) {
    case KRT_CHANNEL_STATE_DISCONNECTED:
      ChannelDisconnectedSteps();
      break;
    case KRT_CHANNEL_STATE_CONNECTED: {
      const KRTService_ChannelInterface channel = manager->channel_interface();
      const int32_t sessionType =
          channel.GetSessionType != nullptr ? channel.GetSessionType() : KRT_SESSION_TYPE_NONE;
      manager->OnSessionTypeKnown(sessionType);
      channelConnected_.store(true);
      rejectedEvent_.Reset();
      if (manager->is_server() && currentState == KRT_CHANNEL_STATE_CONNECTED) {
        PR_TRACE(kTraceInfo, "Channel connect, creating channel objects.\n");
        ChannelControlObjCreate(manager->control_object_name());
      }
      break;
    }
    default:
      PR_TRACE(kTraceWarn, "State %s is not handled.\n", KrtChannelStateName(newState).c_str());
      break;
  }
}

// Client side only: a server returns at once. The peer's name is matched against the manager's
// control name, then the data and TCP data names, and any other name is ignored.
void RPCPluginInstance::OnPeerChannelObjectCreated(const char* name) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager || manager->is_server()) return;
  if (name == nullptr) {
    PR_TRACE(kTraceWarn, "Peer object without a name\n");
    return;
  }
  if (std::strcmp(name, manager->control_object_name()) == 0) {
    ChannelControlObjCreate(name);
  } else if (std::strcmp(name, manager->data_object_name()) == 0 ||
             std::strcmp(name, manager->tcp_data_object_name()) == 0) {
    ChannelDataObjCreate(name);
  } else {
    // The precision keeps the trace within the name size even if the peer's name is longer or
    // unterminated.
    PR_TRACE(kTraceDebug, "Peer object \"%.*s\" is not one of ours\n",
             static_cast<int>(kObjectNameSize - 1), name);
  }
}

// ------------------------------------------------------------------ channel objects

std::string RPCPluginInstance::ObjectName(const char* buffer) const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return std::string(buffer, strnlen(buffer, kObjectNameSize));
}

bool RPCPluginInstance::has_control_object() const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return controlObject_ != nullptr;
}

bool RPCPluginInstance::has_data_object() const {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  return dataObject_ != nullptr;
}

bool RPCPluginInstance::ChannelControlObjCreate(const char* name) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return false;
  // The control object never asks for a TCP or virtual side channel.
  return CreateObjectWithName(controlObjectName_, name, "control", manager->control_object_sink(),
                              false, false, &controlObject_);
}

bool RPCPluginInstance::ChannelDataObjCreate(const char* name) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return false;
  // The data object takes its TCP and virtual-side wishes from the manager at creation time.
  return CreateObjectWithName(dataObjectName_, name, "data", manager->data_object_sink(),
                              manager->tcp_requested(), manager->virtual_side_channel_requested(),
                              &dataObject_);
}

bool RPCPluginInstance::CreateObjectWithName(char* nameBuffer, const char* name, const char* what,
                                             const KRTRPC_ObjectNotifySink* sink, bool tcp,
                                             bool virtualSide, void** object) {
  // A null or empty name fails before the stored name is touched. Otherwise the stored name is
  // overwritten, truncated to kObjectNameSize - 1 characters, even when the object already exists.
  if (name == nullptr || name[0] == '\0') return false;
  char copy[kObjectNameSize];
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    CopyName(nameBuffer, kObjectNameSize, name);
    std::memcpy(copy, nameBuffer, kObjectNameSize);
  }
  PR_TRACE(kTraceInfo, "Creating %s object: %s\n", what, copy);
  return ChannelObjCreate(nameBuffer, sink, tcp, virtualSide, object);
}

// Succeeds without creating anything when the object already exists. The lock is not held during
// CreateChannelObject, so the slot is checked again afterwards.
bool RPCPluginInstance::ChannelObjCreate(char* name, const KRTRPC_ObjectNotifySink* sink, bool tcp,
                                         bool virtualSide, void** object) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager || object == nullptr || name == nullptr) return false;
  char copy[kObjectNameSize];
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    // Works on a local copy, so later steps do not read the member buffer while another thread may
    // be rewriting it.
    CopyName(copy, sizeof(copy), name);
    name = copy;
    if (*object != nullptr) {
      PR_TRACE(kTraceInfo, "Channel object \"%s\" already created\n", name);
      return true;
    }
  }
  // Only the data object's wishes decide how it connects later.
  if (object == &dataObject_) {
    // These stored wishes are what DecideDataObjectByItself reads when the data object connects.
    objectTcp_.store(tcp);
    objectVirtual_.store(virtualSide);
  }
  const KRTService_ChannelInterface channel = manager->channel_interface();
  const int32_t session =
      channel.GetSessionType != nullptr ? channel.GetSessionType() : KRT_SESSION_TYPE_NONE;
  // Overlay applies only to a SURGE session on a manager that supports it.
  const bool overlay = session == KRT_SESSION_TYPE_SURGE && manager->overlay_supported();
  const uint32_t option8 = OmitObjectOption8() ? 0 : KRT_OBJECT_OPTION_8;
  // For example, a server with tcp false and virtualSide true in a SURGE session with overlay
  // supported, and option 8 not omitted, gets base | VIRTUAL_SIDE | OVERLAY | OPTION_8. A server
  // with neither wish gets base | VIRTUAL_SIDE | TCP_SIDE and no option 8. A client gets base,
  // plus OVERLAY if overlay applies, plus option 8.
  uint32_t options = UseMinimalObjectOptions() ? kMinimalObjectOptions : kBaseObjectOptions;
  if (!manager->is_server()) {
    if (overlay) options |= KRT_OBJECT_OPTION_OVERLAY;
    options |= option8;
  } else if (tcp) {
    options |= KRT_OBJECT_OPTION_TCP_SIDE | option8;
  } else if (virtualSide) {
    options |= KRT_OBJECT_OPTION_VIRTUAL_SIDE;
    if (overlay) options |= KRT_OBJECT_OPTION_OVERLAY | option8;
  } else {
    options |= KRT_OBJECT_OPTION_VIRTUAL_SIDE | KRT_OBJECT_OPTION_TCP_SIDE;
  }

  const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
  void* created = nullptr;
  // A call that reports success but returns no object is treated as a failure, and the slot stays
  // null.
  if (objects.CreateChannelObject == nullptr ||
      objects.CreateChannelObject(name, sink, handle_, options, &created) == KRT_FALSE ||
      created == nullptr) {
    PR_TRACE(kTraceError, "Failed to create channel object \"%s\"\n", name);
    return false;
  }
  bool raced;
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    raced = *object != nullptr;
    if (!raced) *object = created;
  }
  if (raced) {
    // Another thread created it meanwhile; keep that one.
    if (objects.DestroyChannelObject != nullptr) objects.DestroyChannelObject(created);
    PR_TRACE(kTraceInfo, "Channel object \"%s\" already created\n", name);
    return true;
  }
  PR_TRACE(kTraceInfo, "Channel object \"%s\" created with flags 0x%x\n", name, options);
  return true;
}

// The pointer is swapped to null under the lock, so new borrows see no object. The call then waits
// up to kBorrowWait for borrows held by other threads and destroys the object even after a
// timeout. With nothing to destroy it returns true, but it still ends the ready state.
bool RPCPluginInstance::ChannelObjDestroy(char* name, void** object) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (object == nullptr) {
    PR_TRACE(kTraceError, "Null object handle in ChannelObjDestroy\n");
    return false;
  }
  void* victim;
  char copy[kObjectNameSize] = {};
  {
    std::unique_lock<std::mutex> lock(objectsMutex_);
    victim = std::exchange(*object, nullptr);
    if (name != nullptr) CopyName(copy, sizeof(copy), name);
    // Destroying the data object drops any side-channel request still pending on it.
    if (object == &dataObject_) sideChannelPending_.store(false);
    const auto me = std::this_thread::get_id();
    // Borrows held by the calling thread are ignored, so a destroy made from inside a notification
    // on this thread does not wait for itself.
    const bool returned = objectsReturned_.wait_for(lock, kBorrowWait, [&] {
      return std::all_of(borrowers_.begin(), borrowers_.end(),
                         [&](std::thread::id id) { return id == me; });
    });
    if (!returned) {
      PR_TRACE(kTraceWarn, "Channel object \"%s\" is still in use; destroying it anyway\n", copy);
    }
  }
  bool result = true;
  if (victim != nullptr) {
    RCPtr<RPCManager> manager = manager_.Lock();
    // A missing manager leaves an empty interface, and the destroy is reported as failed.
    const KRTRPC_ChannelObjectInterface objects =
        manager ? manager->channel_object_interface() : KRTRPC_ChannelObjectInterface{};
    if (objects.DestroyChannelObject != nullptr &&
        objects.DestroyChannelObject(victim) != KRT_FALSE) {
      PR_TRACE(kTraceInfo, "Channel object \"%s\" destroyed\n", copy);
    } else {
      PR_TRACE(kTraceError, "Failed to destroy channel object \"%s\"\n", copy);
      result = false;
    }
  }
  bool wasReady = true;
  // The exchange makes OnNotReady fire only once per ready period, however many objects are
  // destroyed.
  if (ready_.compare_exchange_strong(wasReady, false)) {
    readyEvent_.Reset();
    OnNotReady();
  }
  return result;
}

// Ready requires both the control and the data object to be connected. The exchange fires OnReady
// only once until a destroy clears ready_ again.
void RPCPluginInstance::BecomeReadyIfBothConnected() {
  if (!controlConnected_.load() || !dataConnected_.load()) return;
  bool wasReady = false;
  if (ready_.compare_exchange_strong(wasReady, true)) {
    readyEvent_.Set();
    OnReady();
  }
}

void RPCPluginInstance::SetDataObjectConnected() {
  dataConnected_.store(true);
  BecomeReadyIfBothConnected();
}

// The state is read while the control object is borrowed, and the borrow ends before acting on it.
// On connected, a server then creates the data object, using the TCP data name when the manager
// requested TCP.
void RPCPluginInstance::OnChannelControlObjectStateChanged() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return;
  int32_t state;
  {
    ObjectBorrow object(*this, controlObject_);
    if (object.get() == nullptr) {
      PR_TRACE(kTraceWarn, "rpcPlugin(0x%p) has no control object\n", handle_);
      return;
    }
    const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
    // A service without GetObjectState yields UNINITIALIZED, which falls to the default case.
    state = objects.GetObjectState != nullptr ? objects.GetObjectState(object.get())
                                              : KRT_OBJECT_STATE_UNINITIALIZED;
  }
  PR_TRACE(kTraceInfo, "%s(0x%p) - rpcPlugin(0x%p) Channel object \"%s\" is now %s\n",
           "OnChannelControlObjectStateChanged", handle_, static_cast<void*>(this),
           ObjectName(controlObjectName_).c_str(), KrtObjectStateName(state).c_str());
  switch (state) {
    case KRT_OBJECT_STATE_DISCONNECTED:
      controlConnected_.store(false);
      ChannelObjDestroy(controlObjectName_, &controlObject_);
      break;
    case KRT_OBJECT_STATE_CONNECTED:
      controlConnected_.store(true);
      BecomeReadyIfBothConnected();
      if (manager->is_server()) {
        ChannelDataObjCreate(manager->tcp_requested() ? manager->tcp_data_object_name()
                                                      : manager->data_object_name());
      }
      break;
    default:
      PR_TRACE(kTraceWarn, "State %s is not handled.\n", KrtObjectStateName(state).c_str());
      break;
  }
}

// Returns true without asking again while a side channel is pending. The pending flag itself is
// set only when the service later reports SIDE_CHANNEL_PENDING.
bool RPCPluginInstance::RequestSideChannel(RPCManager& manager, int32_t type,
                                           const char* failureMessage) {
  if (sideChannelPending_.load()) return true;
  ObjectBorrow object(*this, dataObject_);
  const KRTRPC_ChannelObjectInterface objects = manager.channel_object_interface();
  if (object.get() == nullptr || objects.RequestSideChannel == nullptr ||
      objects.RequestSideChannel(object.get(), type, manager.token_name()) == KRT_FALSE) {
    PR_TRACE(kTraceError, "%s", failureMessage);
    return false;
  }
  PR_TRACE(kTraceInfo, "Side channel of type %d requested\n", type);
  return true;
}

// Uses the wishes stored at creation. Neither wish connects the data object at once, and TCP takes
// priority over virtual. For virtual, overlay is chosen before raw virtual, and raw virtual before
// plain virtual.
void RPCPluginInstance::DecideDataObjectByItself(RPCManager& manager, bool overlayAllowed,
                                                 bool rawAllowed) {
  if (!objectTcp_.load() && !objectVirtual_.load()) {
    SetDataObjectConnected();
  } else if (objectTcp_.load()) {
    RequestSideChannel(manager, KRT_SIDE_CHANNEL_TCP, "TCP Side channel request failed.\n");
  } else {
    const int32_t type = overlayAllowed ? KRT_SIDE_CHANNEL_OVERLAY
                         : rawAllowed   ? KRT_SIDE_CHANNEL_RAW_VIRTUAL
                                        : KRT_SIDE_CHANNEL_VIRTUAL;
    RequestSideChannel(manager, type, "Virtual Side channel request failed.\n");
  }
}

void RPCPluginInstance::OnChannelDataObjectStateChanged() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return;
  const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
  int32_t state;
  uint32_t options = 0;
  {
    ObjectBorrow object(*this, dataObject_);
    if (object.get() == nullptr) {
      PR_TRACE(kTraceWarn, "rpcPlugin(0x%p) has no data object\n", handle_);
      return;
    }
    state = objects.GetObjectState != nullptr ? objects.GetObjectState(object.get())
                                              : KRT_OBJECT_STATE_UNINITIALIZED;
    // Options are read only in the connected state, and a failed read counts as no options.
    if (state == KRT_OBJECT_STATE_CONNECTED && objects.GetObjectOptions != nullptr &&
        objects.GetObjectOptions(object.get(), &options) == KRT_FALSE) {
      PR_TRACE(kTraceWarn, "Obtain DataObj options failed \n");
      options = 0;
    }
  }
  PR_TRACE(kTraceInfo, "%s(0x%p) - rpcPlugin(0x%p) Channel object \"%s\" is now %s\n",
           "OnChannelDataObjectStateChanged", handle_, static_cast<void*>(this),
           ObjectName(dataObjectName_).c_str(), KrtObjectStateName(state).c_str());
  switch (state) {
    case KRT_OBJECT_STATE_DISCONNECTED:
      dataConnected_.store(false);
      ChannelObjDestroy(dataObjectName_, &dataObject_);
      break;
    case KRT_OBJECT_STATE_SIDE_CHANNEL_PENDING:
      sideChannelPending_.store(true);
      break;
    case KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED: {
      bool wasPending = true;
      // Only a connect that follows a pending report marks the data object connected; otherwise
      // the report is logged and ignored.
      if (sideChannelPending_.compare_exchange_strong(wasPending, false)) {
        SetDataObjectConnected();
      } else {
        PR_TRACE(kTraceWarn, "Side channel was not pending when connected was received.\n");
      }
      break;
    }
    case KRT_OBJECT_STATE_CONNECTED: {
      const KRTService_ChannelInterface channel = manager->channel_interface();
      bool overlayAllowed = false;
      bool rawAllowed = false;
      // Overlay and raw virtual are considered only when the object carries the OVERLAY option in
      // a SURGE session, and raw virtual only on a server that allows it.
      if ((options & KRT_OBJECT_OPTION_OVERLAY) != 0 && channel.GetSessionType != nullptr &&
          channel.GetSessionType() == KRT_SESSION_TYPE_SURGE) {
        overlayAllowed = manager->overlay_supported();
        rawAllowed = manager->is_server() && manager->IsRawVirtualChannelAllowed();
      }
      // Only the side bits decide the path. Both sides connect at once, and virtual alone lets a
      // server decide from its stored wishes while a client requests overlay or virtual. Any other
      // side bits make a client request TCP. For example, a client given VIRTUAL_SIDE with overlay
      // allowed requests an OVERLAY side channel.
      options &= KRT_OBJECT_OPTION_SIDE_MASK;
      const bool virtualSide = (options & KRT_OBJECT_OPTION_VIRTUAL_SIDE) != 0;
      const bool tcpSide = (options & KRT_OBJECT_OPTION_TCP_SIDE) != 0;
      if (virtualSide && tcpSide) {
        SetDataObjectConnected();
      } else if (virtualSide) {
        if (manager->is_server()) {
          DecideDataObjectByItself(*manager, overlayAllowed, rawAllowed);
        } else {
          RequestSideChannel(*manager,
                             overlayAllowed ? KRT_SIDE_CHANNEL_OVERLAY : KRT_SIDE_CHANNEL_VIRTUAL,
                             "Side channel request failed.\n");
        }
      } else if (options != 0) {
        if (manager->is_server()) {
          DecideDataObjectByItself(*manager, overlayAllowed, rawAllowed);
        } else {
          RequestSideChannel(*manager, KRT_SIDE_CHANNEL_TCP, "Side channel request failed.\n");
        }
      } else {
        DecideDataObjectByItself(*manager, overlayAllowed, rawAllowed);
      }
      break;
    }
    default:
      PR_TRACE(kTraceWarn, "State %s is not handled.\n", KrtObjectStateName(state).c_str());
      break;
  }
}

// ------------------------------------------------------------------ messages

bool RPCPluginInstance::CreateMessage(void** context, RPCChannelType type) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (context == nullptr) return false;
  *context = nullptr;
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return false;
  ObjectBorrow object(*this, type == RPC_CHANNEL_TYPE_DATA ? dataObject_ : controlObject_);
  if (object.get() == nullptr) {
    PR_TRACE(kTraceError, "Failed to create message (hChannel == NULL)\n");
    return false;
  }
  if (!ready_.load()) {
    PR_TRACE(kTraceError, "Failed to create message (not ready)\n");
    return false;
  }
  const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
  if (objects.CreateContext == nullptr ||
      objects.CreateContext(object.get(), context) == KRT_FALSE || *context == nullptr) {
    PR_TRACE(kTraceError, "Failed to create message (CreateContext failed)\n");
    *context = nullptr;
    return false;
  }
  std::lock_guard<std::mutex> lock(objectsMutex_);
  // Recording which object made the context lets InvokeMessage refuse it after that object has
  // been replaced.
  messageObjects_[*context] = object.get();
  return true;
}

// Erasing a context that was never recorded does nothing.
void RPCPluginInstance::ForgetMessage(void* context) {
  std::lock_guard<std::mutex> lock(objectsMutex_);
  messageObjects_.erase(context);
}

// Works on a copy of the manager's message sink. An untracked message drops OnDone and OnAbort and
// sets the post option to 1, and a failure to set that option only logs a warning. A context with
// no record, or one made on the current object, may be sent.
bool RPCPluginInstance::InvokeMessage(void* context, Bool track, RPCChannelType type) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager || context == nullptr) return false;
  KRTRPC_MessageNotifySink sink = *manager->message_sink();
  const bool tracked = track != KRT_FALSE;
  if (!tracked) {
    sink.OnDone = nullptr;
    sink.OnAbort = nullptr;
    const KRTRPC_VariantInterface variants = manager->variant_interface();
    const KRTRPC_ChannelContextInterface contexts = manager->context_interface();
    KRT_VARIANT post{};
    bool set = variants.VariantInit != nullptr && variants.VariantSetInt != nullptr &&
               contexts.SetOption != nullptr;
    if (set) {
      variants.VariantInit(&post);
      set = variants.VariantSetInt(&post, 1) != KRT_FALSE &&
            contexts.SetOption(context, KRT_CONTEXT_OPTION_POST, &post) != KRT_FALSE;
      if (variants.VariantClear != nullptr) variants.VariantClear(&post);
    }
    if (!set) PR_TRACE(kTraceWarn, "Unable to set post mode for krtservice.\n");
  }
  ObjectBorrow object(*this, type == RPC_CHANNEL_TYPE_DATA ? dataObject_ : controlObject_);
  bool ownObject;
  {
    std::lock_guard<std::mutex> lock(objectsMutex_);
    auto it = messageObjects_.find(context);
    ownObject = it == messageObjects_.end() || it->second == object.get();
  }
  if (object.get() == nullptr || !ready_.load() || !ownObject) {
    PR_TRACE(kTraceError, "Failed to send message (not ready)\n");
    return false;
  }
  const KRTRPC_ChannelContextInterface contexts = manager->context_interface();
  // The id is 0 when the service lacks GetContextId, so several pending entries may share an id.
  const uint32_t id = contexts.GetContextId != nullptr ? contexts.GetContextId(context) : 0;
  if (tracked) {
    // Counted before the call: the service may report completion before Invoke returns.
    PxMutexGuard guard(lock_);
    pendingRequests_.emplace_back(id, std::make_unique<PxElapsedTimer>());
    ChangePendingCount(1);
  }
  const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
  if (objects.Invoke == nullptr ||
      objects.Invoke(object.get(), context, &sink, handle_) == KRT_FALSE) {
    PR_TRACE(kTraceError, "Failed to send message (Invoke failed)\n");
    if (tracked) {
      // Nothing will ever complete a message that was not sent.
      PxMutexGuard guard(lock_);
      // Searches from the back, so the entry just added is removed rather than an older one with
      // the same id.
      for (auto it = pendingRequests_.rbegin(); it != pendingRequests_.rend(); ++it) {
        if (it->first == id) {
          // std::next(it).base() turns the reverse iterator into a forward iterator to the same
          // element.
          pendingRequests_.erase(std::next(it).base());
          ChangePendingCount(-1);
          break;
        }
      }
    }
    return false;
  }
  // Only a successful invoke forgets the context; after a failure the record stays until
  // DestroyMessage.
  ForgetMessage(context);
  return true;
}

// The context's record is kept if the service refuses to destroy it.
bool RPCPluginInstance::DestroyMessage(void* context) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager || context == nullptr) return false;
  const KRTRPC_ChannelObjectInterface objects = manager->channel_object_interface();
  if (objects.DestroyContext == nullptr || objects.DestroyContext(context) == KRT_FALSE) {
    PR_TRACE(kTraceError, "Failed to destroy message (DestroyContext failed)\n");
    return false;
  }
  ForgetMessage(context);
  return true;
}

// The count never goes below zero: with a count of 0, a delta of -1 logs a warning and stores 0.
// The no-pending event is set whenever the count is 0 and reset whenever it is positive.
void RPCPluginInstance::ChangePendingCount(int32_t delta) {
  PxMutexGuard guard(lock_);
  const int32_t count = pendingCount_ + delta;
  if (count > 0) {
    pendingCount_ = count;
    noPendingEvent_.Reset();
    return;
  }
  if (count < 0) {
    PR_TRACE(kTraceWarn, "Pending messages: %d (unexpected message. delta: %d)\n", count, delta);
  }
  pendingCount_ = 0;
  noPendingEvent_.Set();
}

int32_t RPCPluginInstance::pending_count() {
  PxMutexGuard guard(lock_);
  return pendingCount_;
}

// Removes the first entry with the id and, in the same pass, warns about every other entry older
// than kPendingReportMs. An unknown id is logged, and OnDone is not called for it.
void RPCPluginInstance::OnMsgDone(uint32_t id, void* reserved) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  bool known = false;
  {
    PxMutexGuard guard(lock_);
    for (auto it = pendingRequests_.begin(); it != pendingRequests_.end();) {
      if (!known && it->first == id) {
        it = pendingRequests_.erase(it);
        known = true;
        continue;
      }
      const int64_t age = it->second->GetElapsedMs();
      if (age > kPendingReportMs) {
        PR_TRACE(kTraceWarn, "%s(0x%p) - rpcPlugin(0x%p) Request %d still pending sfter %dms\n",
                 "OnMsgDone", handle_, static_cast<void*>(this), static_cast<int>(it->first),
                 static_cast<int>(age));
      }
      ++it;
    }
    if (known) ChangePendingCount(-1);
  }
  if (!known) {
    PR_TRACE(kTraceWarn, "Done for request %u that is not pending\n", id);
    return;
  }
  OnDone(id, reserved);
}

// Removes the first entry with the id without reporting ages, and calls OnAbort only for a known
// id.
void RPCPluginInstance::OnMsgAbort(uint32_t id, Bool discardedByPeer, uint32_t reason) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  bool known = false;
  {
    PxMutexGuard guard(lock_);
    for (auto it = pendingRequests_.begin(); it != pendingRequests_.end(); ++it) {
      if (it->first == id) {
        pendingRequests_.erase(it);
        known = true;
        break;
      }
    }
    if (known) ChangePendingCount(-1);
  }
  if (!known) {
    PR_TRACE(kTraceWarn, "Abort for request %u that is not pending\n", id);
    return;
  }
  OnAbort(id, discardedByPeer, reason);
}

// Control and data invokes reach the same OnInvoke hook, so the hook cannot tell the channels
// apart.
void RPCPluginInstance::OnControlMsgInvoke(void* context) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  OnInvoke(context);
}

void RPCPluginInstance::OnDataMsgInvoke(void* context) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  OnInvoke(context);
}

// Returns true once the no-pending event is set within ms. On timeout it logs the count left and
// returns false.
bool RPCPluginInstance::WaitForPendingMessages(uint32_t ms) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return false;
  if (manager->Wait(&noPendingEvent_, ms)) return true;
  const int32_t count = pending_count();
  PR_TRACE(kTraceWarn, "%d message%s still pending\n", count, count == 1 ? "" : "s");
  return false;
}

// Returns 0 for ready, which is also reported to the manager, 1 for rejected, and any other value
// when the wait ended without either. kPxWaitFailed means there is no manager.
int RPCPluginInstance::WaitUntilReadyOrRejected(uint32_t ms) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  RCPtr<RPCManager> manager = manager_.Lock();
  if (!manager) return kPxWaitFailed;
  const int result = manager->WaitMultiple({&readyEvent_, &rejectedEvent_}, false, ms);
  if (result == 0) {
    manager->OnInstanceReady(this);
    PR_TRACE(kTraceInfo, "Ready\n");
  } else if (result == 1) {
    PR_TRACE(kTraceInfo, "Rejected\n");
  } else {
    PR_TRACE(kTraceInfo, "Not ready\n");
  }
  return result;
}

// The returned pointer is null once the manager is gone.
RCPtr<RPCManager> RPCPluginInstance::manager() const { return manager_.Lock(); }
