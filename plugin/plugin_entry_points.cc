/*
 * Implements the library's exported C entry points. The host-facing KRTService_Plugin* calls
 * forward to the process-wide manager in PluginState and turn its bool into KRT_TRUE or KRT_FALSE.
 * InitializeTransportPlugin records the transport instance, role and test mode, then creates or
 * reuses the current TransportRpcPlugin for that role and binds it to the instance.
 * TearDownTransportPlugin reverses this in order: it ends the server session, stops new sends,
 * drops the current plugin, waits out sends in flight, and finally unbinds the instance and frees
 * it when PluginState owns it.
 */
#include "plugin/plugin_entry_points.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/log/log.h"
#include "common/settings/settings.h"
#include "plugin/plugin_state.h"
#include "plugin/runtime/function_trace.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/trace.h"
#include "plugin/transport_rpc_plugin.h"

namespace {

// Waits until no thread is inside SendPdu (the last one out may have destroyed the plugin).
void WaitForSendsInFlight(PluginState& state) {
  // Polls every millisecond with no time limit; after 5 seconds one warning is logged, but waiting
  // continues until the count reaches zero.
  const auto start = std::chrono::steady_clock::now();
  bool warned = false;
  while (state.sends_in_flight.load() > 0) {
    if (!warned && std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
      LogWarning("%s, still waiting for %d send(s) to return.\n", "TearDownTransportPlugin",
                 state.sends_in_flight.load());
      warned = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" {

Bool KRTService_PluginGetTokenName(char* buffer, int size) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  // A copy needs room for at least the terminating zero, so a null buffer or a size of 0 or less
  // fails before anything is written.
  if (buffer == nullptr || size <= 0) {
    LogError("%s, no room for the token name.\n", "KRTService_PluginGetTokenName");
    return KRT_FALSE;
  }
  // At most size-1 characters are copied and the last byte is always zeroed, since strncpy leaves
  // no terminator when it truncates; with size 4, three characters are copied and buffer[3]
  // becomes zero.
  strncpy(buffer, TransportRpcMgr::kTokenName, static_cast<size_t>(size) - 1);
  buffer[size - 1] = '\0';
  LogVerbose("\"%s\"\n", buffer);
  return KRT_TRUE;
}

Bool KRTService_PluginInit(KRT_SERVICE_QUERY_INTERFACE queryInterface) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  return PluginState::Get().manager().KRTPluginInit(queryInterface) ? KRT_TRUE : KRT_FALSE;
}

Bool KRTService_PluginExit() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  return PluginState::Get().manager().KRTPluginExit() ? KRT_TRUE : KRT_FALSE;
}

Bool KRTService_PluginCreateInstance(void* hostContext, void** instanceHandle) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  return PluginState::Get().manager().KRTPluginCreateInstance(hostContext, instanceHandle)
             ? KRT_TRUE
             : KRT_FALSE;
}

Bool KRTService_PluginDestroyInstance(void* instanceHandle) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  return PluginState::Get().manager().KRTPluginDestroyInstance(instanceHandle) ? KRT_TRUE
                                                                               : KRT_FALSE;
}

int InitializeTransportPlugin(TransportInstance* instance, int role) {
  static constexpr char kName[] = "InitializeTransportPlugin";
  PluginState& state = PluginState::Get();
  LogInfo("%s, Setting TransportInstance as %p and role as %d.\n", kName,
          static_cast<void*>(instance), role);
  {
    // The instance pointer changes only under the instance lock, the same lock
    // TearDownTransportPlugin holds when it clears the pointer and checks ownership.
    PxMutexGuard guard(state.instance_lock());
    state.set_transport_instance(instance);
  }
  state.role.store(role);
  // Test mode is read once here and stored, so teardown skips the session exit exactly when this
  // call skipped the session init.
  state.test_mode.store(IsPrintRedirectionInCIMode());

  switch (role) {
    case Server: {
      LogInfo("%s, Setting TransportInstance role as server.\n", kName);
      // The server role always builds a fresh plugin and makes it current; the previous plugin
      // returned by the exchange is a temporary and is released right after, outside the state's
      // lock.
      auto* created = new (std::nothrow) TransportRpcPlugin(&state.manager());
      if (created == nullptr) {
        LogError("%s, failed to allocate TransportRpcPlugin.\n", kName);
        return 0;
      }
      RCPtr<TransportRpcPlugin> plugin(created);
      state.ExchangeCurrentPlugin(plugin);
      int result = 1;
      // In test mode no session is registered and the result stays 1.
      if (!state.test_mode.load()) {
        // With no instance, the session falls back to kNoSession.
        const uint32_t session = instance != nullptr ? instance->sessionId : kNoSession;
        LogInfo("%s, Calling ServerInitForSession for session %d.\n", kName, session);
        bool ok = state.manager().ServerInitForSession(session, plugin.get(), 0);
        LogInfo("%s, Calling ServerInitForSession for session %d %s.\n", kName, session,
                ok ? "succeeded" : "failed");
        result = ok ? 1 : 0;
      }
      // The transport is bound even when session init failed; the returned value reflects only the
      // session init.
      plugin->InitTransport(instance, Server);
      return result;
    }
    case MobileClient: {
      LogInfo("%s, Setting TransportInstance role as mobile client.\n", kName);
      // The mobile client role never creates a plugin and reports success even when none is
      // current.
      RCPtr<TransportRpcPlugin> plugin = state.current_plugin();
      if (plugin) {
        plugin->InitTransport(instance, MobileClient);
      } else {
        LogInfo("Transport RPC Plugin hasn't been initialized.\n");
      }
      return 1;
    }
    case Client: {
      LogInfo("%s, Setting TransportInstance role as client.\n", kName);
      RCPtr<TransportRpcPlugin> plugin = state.current_plugin();
      // The first client call creates the plugin; later calls reuse the current one.
      if (!plugin) {
        // No host in the client process: the instance is made here, with the manager.
        auto* created = new (std::nothrow) TransportRpcPlugin(&state.manager());
        if (created == nullptr) {
          LogError("%s, failed to allocate TransportRpcPlugin.\n", kName);
          return 0;
        }
        plugin = RCPtr<TransportRpcPlugin>(created);
        state.ExchangeCurrentPlugin(plugin);
      }
      if (!plugin->InitTransport(instance, Client)) {
        // Without its listener the client would wait forever for the end of the channel:
        // unbind again and report the failure, so the client process ends instead.
        plugin = nullptr;
        TearDownTransportPlugin();
        return 0;
      }
      return 1;
    }
    default:
      LogError("%s, unknown role %d.\n", kName, role);
      return 0;
  }
}

int TearDownTransportPlugin() {
  static constexpr char kName[] = "TearDownTransportPlugin";
  PluginState& state = PluginState::Get();
  TransportInstance* instance = state.transport_instance();
  // Nothing is bound, so teardown is a no-op that still reports 1; repeated calls are harmless.
  if (instance == nullptr) {
    return 1;
  }
  if (state.role.load() == Server && !state.test_mode.load()) {
    RCPtr<TransportRpcPlugin> plugin = state.current_plugin();
    const uint32_t session = instance->sessionId;
    LogInfo("%s, Calling ServerExitForSession for session %d.\n", kName, session);
    bool ok = state.manager().ServerExitForSession(session, plugin.get(), false);
    LogInfo("%s, Calling ServerExitForSession for session %d %s.\n", kName, session,
            ok ? "succeeded" : "failed");
  }
  // No new sends from here on. Senders already inside SendPdu find no current plugin or
  // drop theirs; once they are out, ours is the last reference, so the plugin is destroyed
  // here, its pipe listener or socket thread joined, and no event reaches the instance
  // after this returns.
  instance->sendCallback.store(nullptr);
  {
    // The dropped reference lives until this block ends, after the wait, so the plugin is
    // destroyed only once no sender can still use it.
    RCPtr<TransportRpcPlugin> dropped = state.ExchangeCurrentPlugin(nullptr);
    WaitForSendsInFlight(state);
  }
  {
    PxMutexGuard guard(state.instance_lock());
    state.set_transport_instance(nullptr);
    // Only the record the state owns is deleted here; a caller's instance is left to the caller,
    // with its send callback cleared.
    if (state.owned_instance == instance) {
      state.owned_instance = nullptr;
      instance->sendCallback.store(nullptr);
      delete instance;
      return 1;
    }
  }
  instance->sendCallback.store(nullptr);
  return 1;
}

}  // extern "C"
