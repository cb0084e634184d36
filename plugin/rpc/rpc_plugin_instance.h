// One use of a plugin's channel for one host context.
//
// An RPCPluginInstance registers for the channel's notifications, connects the channel,
// creates the control and data channel objects (named by its manager) when the peer
// creates its own, follows their states (the data object possibly through a side channel)
// until both are connected - ready - and sends messages on either object. Derived classes
// override the notification hooks (OnReady, OnNotReady, OnDone, OnAbort, OnInvoke).
//
// Threads: notifications arrive on the channel service's threads while owners send from
// theirs. The flags are atomics; the ready transitions are compare-and-swap, so OnReady and
// OnNotReady run once per transition. Object handles are read and cleared under
// objectsMutex_, and a handle in use by a service call (borrowed) is not destroyed until
// that call returns, so no service call ever sees a destroyed object. lock_ guards the
// pending-message bookkeeping. No lock of the instance is held while the service or a hook
// is called.
//
// Lifetime: heap-allocated and counted (or owned by its owner when uncounted). Holds only a
// weak pointer to its manager and resolves it for every operation. It is registered in the
// process-wide instance registry from construction to destruction; that handle, never its
// address, is what the service and the host receive.
#ifndef PLUGIN_RPC_RPC_PLUGIN_INSTANCE_H_
#define PLUGIN_RPC_RPC_PLUGIN_INSTANCE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/rpc/krt_interfaces.h"
#include "plugin/rpc/rpc_channel_type.h"
#include "plugin/runtime/px_elapsed_timer.h"
#include "plugin/runtime/px_event.h"
#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/rc_object.h"
#include "plugin/runtime/rc_ptr.h"
#include "plugin/runtime/wk_ptr.h"

class RPCManager;

class RPCPluginInstance : public RCObject {
 public:
  static constexpr size_t kObjectNameSize = 64;
  // Tracked messages older than this are reported when another one completes.
  static constexpr int64_t kPendingReportMs = 1000;

  RPCPluginInstance(RPCManager* manager, RefCountMode mode);
  ~RPCPluginInstance() override;

  // ---- Hooks (slots 4-13).
  // When false, channel objects get option bit 0x08.
  virtual bool OmitObjectOption8();
  // When true, the base options of channel objects are 1 instead of 5.
  virtual bool UseMinimalObjectOptions();
  // A requested connect ended in a disconnect without the channel ever connecting.
  virtual void OnConnectRejected();
  virtual void OnReservedHook7();
  virtual void OnReservedHook8();
  virtual void OnReady();
  virtual void OnNotReady();
  virtual void OnDone(uint32_t requestId, void* reserved);
  virtual void OnAbort(uint32_t requestId, Bool discardedByPeer, uint32_t reason);
  // A message from the peer; the context belongs to the service and is valid during the
  // call only.
  virtual void OnInvoke(void* context);

  // ---- Channel.
  bool RegisterChannelSink(void* hostContext);
  bool UnregisterChannelSink();
  bool ChannelConnect();
  bool ChannelDisconnect();
  bool ChannelControlObjCreate(const char* name);
  bool ChannelDataObjCreate(const char* name);

  // ---- Messages. A created message is the caller's until InvokeMessage succeeds; then it
  // belongs to the service. A message that was not sent is destroyed with DestroyMessage.
  bool CreateMessage(void** context, RPCChannelType type);
  bool InvokeMessage(void* context, Bool track, RPCChannelType type);
  bool DestroyMessage(void* context);
  // False when tracked messages are still outstanding after ms.
  bool WaitForPendingMessages(uint32_t ms);
  // 0 ready, 1 rejected, -1 timed out, -2 failed.
  int WaitUntilReadyOrRejected(uint32_t ms);

  // ---- Notifications, called by the manager's entry points.
  void OnConnectionStateChanged(int32_t currentState, int32_t newState);
  void OnChannelStateChanged(int32_t currentState, int32_t newState);
  void OnPeerChannelObjectCreated(const char* name);
  void OnChannelControlObjectStateChanged();
  void OnChannelDataObjectStateChanged();
  void OnControlMsgInvoke(void* context);
  void OnDataMsgInvoke(void* context);
  void OnMsgDone(uint32_t id, void* reserved);
  void OnMsgAbort(uint32_t id, Bool discardedByPeer, uint32_t reason);

  // ---- State.
  void* handle() const { return handle_; }
  RCPtr<RPCManager> manager() const;
  void* host_context() const { return hostContext_.load(); }
  int32_t sink_id() const { return sinkId_.load(); }
  bool is_ready() const { return ready_.load(); }
  bool channel_connected() const { return channelConnected_.load(); }
  bool connect_requested() const { return connectRequested_.load(); }
  bool control_connected() const { return controlConnected_.load(); }
  bool data_connected() const { return dataConnected_.load(); }
  bool side_channel_pending() const { return sideChannelPending_.load(); }
  bool discard_new_connections() const { return discardNewConnections_.load(); }
  void set_discard_new_connections(bool on) { discardNewConnections_.store(on); }
  bool has_control_object() const;
  bool has_data_object() const;
  int32_t pending_count();

 protected:
  bool ChannelObjCreate(char* name, const KRTRPC_ObjectNotifySink* sink, bool tcp, bool virtualSide,
                        void** object);
  bool ChannelObjDestroy(char* name, void** object);

 private:
  // Keeps an object handle from being destroyed while a service call uses it.
  class ObjectBorrow;

  void ChannelDisconnectedSteps();
  void SetDataObjectConnected();
  void BecomeReadyIfBothConnected();
  // Adds delta to the pending count under lock_ and keeps noPendingEvent in step.
  void ChangePendingCount(int32_t delta);
  bool RequestSideChannel(RPCManager& manager, int32_t type, const char* failureMessage);
  void DecideDataObjectByItself(RPCManager& manager, bool overlayAllowed, bool rawAllowed);
  bool CreateObjectWithName(char* nameBuffer, const char* name, const char* what,
                            const KRTRPC_ObjectNotifySink* sink, bool tcp, bool virtualSide,
                            void** object);
  void DestroyLeftovers();
  void ForgetMessage(void* context);
  // A copy of one of the name buffers, taken under objectsMutex_.
  std::string ObjectName(const char* buffer) const;

  WkPtr<RPCManager> manager_;
  std::atomic<void*> hostContext_{nullptr};
  std::atomic<int32_t> sinkId_{-1};
  std::atomic<bool> discardNewConnections_{false};

  // Guards the names, the object handles, messageObjects_ and borrowers_.
  mutable std::mutex objectsMutex_;
  std::condition_variable objectsReturned_;  // a borrowed handle came back
  std::vector<std::thread::id> borrowers_;   // one entry per borrow in progress
  char controlObjectName_[kObjectNameSize] = {};
  void* controlObject_ = nullptr;
  char dataObjectName_[kObjectNameSize] = {};
  void* dataObject_ = nullptr;
  // Messages created and not yet sent or destroyed, with the object each was created on:
  // a message is never sent on an object other than its own (one recreated meanwhile).
  std::map<void*, void*> messageObjects_;

  std::atomic<bool> connectRequested_{false};
  std::atomic<bool> channelConnected_{false};
  std::atomic<bool> objectTcp_{false};
  std::atomic<bool> objectVirtual_{false};
  std::atomic<bool> sideChannelPending_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> controlConnected_{false};
  std::atomic<bool> dataConnected_{false};
  bool streamDataMode_ = false;  // never set in this system

  PxMutex lock_;  // guards pendingCount_ and pendingRequests_
  PxEvent noPendingEvent_{/*manual_reset=*/true, /*initially_signaled=*/true};
  int32_t pendingCount_ = 0;
  PxEvent readyEvent_{/*manual_reset=*/true, /*initially_signaled=*/false};
  PxEvent rejectedEvent_{/*manual_reset=*/true, /*initially_signaled=*/false};
  void* handle_ = nullptr;
  // Tracked messages sent and not yet done or aborted: (request id, time since sending).
  std::list<std::pair<uint32_t, std::unique_ptr<PxElapsedTimer>>> pendingRequests_;
};

#endif  // PLUGIN_RPC_RPC_PLUGIN_INSTANCE_H_
