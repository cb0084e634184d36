#include "plugin/rpc/rpc_registries.h"

#include "plugin/rpc/rpc_manager.h"
#include "plugin/rpc/rpc_plugin_instance.h"

UserDataMap<RPCManager>& RPCManagerRegistry() {
  static auto* registry = new UserDataMap<RPCManager>(RefCountMode::kUncounted);
  return *registry;
}

UserDataMap<RPCPluginInstance>& RPCPluginInstanceRegistry() {
  static auto* registry = new UserDataMap<RPCPluginInstance>(RefCountMode::kUncounted);
  return *registry;
}

namespace {
// Creates the instance registry while the library loads, before any thread can race for it.
[[maybe_unused]] UserDataMap<RPCPluginInstance>* const kInstanceRegistryAtLoad =
    &RPCPluginInstanceRegistry();
}  // namespace
