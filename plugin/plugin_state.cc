#include "plugin/plugin_state.h"

#include <utility>

PluginState& PluginState::Get() {
  // Destroyed when the library is unloaded, after the host or the client has ended its
  // use of the plugin (no instance is current then and no listener runs).
  static PluginState state;
  return state;
}

PluginState::~PluginState() {
  RCPtr<TransportRpcPlugin> last = ExchangeCurrentPlugin(nullptr);
  last = nullptr;
  PxMutexGuard guard(instanceLock_);
  delete owned_instance;
  owned_instance = nullptr;
  transportInstance_.store(nullptr);
}

RCPtr<TransportRpcPlugin> PluginState::current_plugin() const {
  std::lock_guard<std::mutex> lock(pluginMutex_);
  return currentPlugin_;
}

RCPtr<TransportRpcPlugin> PluginState::ExchangeCurrentPlugin(RCPtr<TransportRpcPlugin> plugin) {
  std::lock_guard<std::mutex> lock(pluginMutex_);
  RCPtr<TransportRpcPlugin> previous = std::move(currentPlugin_);
  currentPlugin_ = std::move(plugin);
  return previous;
}

bool PluginState::IsCurrentPlugin(const TransportRpcPlugin* plugin) const {
  std::lock_guard<std::mutex> lock(pluginMutex_);
  return currentPlugin_.get() == plugin;
}

RCPtr<TransportRpcPlugin> PluginState::ClearCurrentPluginIf(const TransportRpcPlugin* plugin) {
  std::lock_guard<std::mutex> lock(pluginMutex_);
  if (currentPlugin_.get() != plugin) {
    return nullptr;
  }
  return std::move(currentPlugin_);
}
