#include "plugin/rpc/rpc_registries.h"

#include "base/unload_hooks.h"
#include "plugin/rpc/rpc_manager.h"
#include "plugin/rpc/rpc_plugin_instance.h"

namespace {

// Never destroyed while the process runs; the library frees it at unload
// (base/unload_hooks.h).
template <typename T>
UserDataMap<T>* CreateRegistry() {
  auto* registry = new UserDataMap<T>(RefCountMode::kUncounted);
  UnloadHooks_Register([](void* object) { delete static_cast<UserDataMap<T>*>(object); },
                       registry);
  return registry;
}

}  // namespace

UserDataMap<RPCManager>& RPCManagerRegistry() {
  static auto* registry = CreateRegistry<RPCManager>();
  return *registry;
}

UserDataMap<RPCPluginInstance>& RPCPluginInstanceRegistry() {
  static auto* registry = CreateRegistry<RPCPluginInstance>();
  return *registry;
}

namespace {
// Creates the instance registry while the library loads, before any thread can race for it.
[[maybe_unused]] UserDataMap<RPCPluginInstance>* const kInstanceRegistryAtLoad =
    &RPCPluginInstanceRegistry();
}  // namespace
