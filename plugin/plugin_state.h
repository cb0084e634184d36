// The process-wide state of the channel plugin: its channel manager, the one plugin
// instance the process works with, the transport instance events go to, and the last
// role and test-mode flag.
//
// One per process (per loaded copy of the library), created on first use and destroyed
// when the library is unloaded; the channel manager is a member and so lives exactly as
// long. Thread safety: the current plugin is read and replaced under its own mutex (an
// RCPtr may not be read while another thread assigns it); the transport instance pointer
// is atomic and is set under the instance lock, which also guards the plugin's cached
// state event and the record the plugin owns in the bridge role.
#ifndef PLUGIN_PLUGIN_STATE_H_
#define PLUGIN_PLUGIN_STATE_H_

#include <atomic>
#include <mutex>

#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/rc_ptr.h"
#include "plugin/transport_rpc_mgr.h"
#include "plugin/transport_rpc_plugin.h"
#include "protocol/transport_instance.h"

class PluginState {
 public:
  static PluginState& Get();

  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;

  TransportRpcMgr& manager() { return manager_; }

  // The current plugin with a reference for the caller, or null.
  RCPtr<TransportRpcPlugin> current_plugin() const;
  // Makes `plugin` current and returns the previous one, whose reference the caller drops
  // (outside any lock of ours: dropping it may destroy the plugin).
  RCPtr<TransportRpcPlugin> ExchangeCurrentPlugin(RCPtr<TransportRpcPlugin> plugin);
  // Whether `plugin` is the current plugin (no reference is taken).
  bool IsCurrentPlugin(const TransportRpcPlugin* plugin) const;
  // Clears the current plugin only while it is `plugin`; returns the dropped reference.
  RCPtr<TransportRpcPlugin> ClearCurrentPluginIf(const TransportRpcPlugin* plugin);

  // Where events go; null when no transport instance is bound.
  TransportInstance* transport_instance() const { return transportInstance_.load(); }
  // Callers hold instance_lock().
  void set_transport_instance(TransportInstance* instance) { transportInstance_.store(instance); }
  PxMutex& instance_lock() { return instanceLock_; }

  // The record created for the bridge role, which the plugin owns and frees; guarded by
  // instance_lock().
  TransportInstance* owned_instance = nullptr;

  // Last role given to InitializeTransportPlugin (Bridge until then) and whether the
  // configuration asked for test mode at that time.
  std::atomic<int> role{Bridge};
  std::atomic<bool> test_mode{false};

  // Calls of the installed send function that have not returned yet. TearDownTransportPlugin
  // waits for them: the client unloads the library right after it, and a sender still
  // inside (or the plugin destroyed by its last reference) would run unmapped code.
  std::atomic<int> sends_in_flight{0};

 private:
  PluginState() = default;
  ~PluginState();

  TransportRpcMgr manager_;
  mutable std::mutex pluginMutex_;  // guards currentPlugin_
  RCPtr<TransportRpcPlugin> currentPlugin_;
  std::atomic<TransportInstance*> transportInstance_{nullptr};
  PxMutex instanceLock_;
};

#endif  // PLUGIN_PLUGIN_STATE_H_
