/*
 * Implements the channel manager's instance hooks. Creation installs a new TransportRpcPlugin as
 * PluginState's current plugin, creates and records a transport instance when none is set, and
 * binds the plugin in the Bridge role. Destruction acts only for the plugin that is still current,
 * and frees only the transport instance this manager created.
 */
#include "plugin/transport_rpc_mgr.h"

#include <new>

#include "common/log/log.h"
#include "plugin/plugin_state.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/transport_rpc_plugin.h"

TransportRpcMgr::TransportRpcMgr()
    : RPCManager(kTokenName, kControlObjectName, kDataObjectName, kTcpDataObjectName,
                 RefCountMode::kUncounted) {}

TransportRpcMgr::~TransportRpcMgr() = default;

RPCPluginInstance* TransportRpcMgr::OnCreateInstance() {
  static constexpr char kName[] = "OnCreateInstance";
  LogInfo("%s, Request for TransportRpcPlugin to be created.\n", kName);
  auto* plugin = new (std::nothrow) TransportRpcPlugin(this);
  if (plugin == nullptr) {
    LogError("%s, failed to allocate TransportRpcPlugin.\n", kName);
    return nullptr;
  }
  PluginState& state = PluginState::Get();
  // The previous current plugin (if any) loses this reference; the host may still hold it.
  RCPtr<TransportRpcPlugin> previous =
      state.ExchangeCurrentPlugin(RCPtr<TransportRpcPlugin>(plugin));

  TransportInstance* instance = nullptr;
  {
    // The check and the creation share one lock, so two creations cannot each make a transport
    // instance; owned_instance marks this one as ours for OnDestroyInstance.
    PxMutexGuard guard(state.instance_lock());
    instance = state.transport_instance();
    if (instance == nullptr) {
      instance = new (std::nothrow) TransportInstance(nullptr);
      if (instance == nullptr) {
        LogError("%s, create TransportInstance instance failed.\n", kName);
        return plugin;
      }
      state.owned_instance = instance;
      state.set_transport_instance(instance);
    } else {
      LogVerbose("%s, call InitializeTransportPlugin, role=%d.\n", kName, state.role.load());
    }
  }
  // Called after the guard ends because InitTransport takes the instance lock itself.
  plugin->InitTransport(instance, Bridge);
  return plugin;
}

void TransportRpcMgr::OnDestroyInstance(RPCPluginInstance* instance) {
  static constexpr char kName[] = "OnDestroyInstance";
  LogInfo("%s, Request for TransportRpcPlugin to be destroyed.\n", kName);
  PluginState& state = PluginState::Get();
  // Another instance created later may be the current one: it keeps its record.
  RCPtr<TransportRpcPlugin> dropped =
      state.ClearCurrentPluginIf(static_cast<TransportRpcPlugin*>(instance));
  // A plugin replaced by a later OnCreateInstance returns here and leaves the transport instance
  // to the current one.
  if (!dropped) {
    return;
  }
  TransportInstance* owned = nullptr;
  {
    PxMutexGuard guard(state.instance_lock());
    owned = state.owned_instance;
    state.owned_instance = nullptr;
    if (owned != nullptr && state.transport_instance() == owned) {
      state.set_transport_instance(nullptr);
    }
  }
  // Its semaphore and merge buffers go with it.
  delete owned;
}
