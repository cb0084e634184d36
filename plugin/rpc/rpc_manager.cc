/*
 * Runs the plugin's side of the host channel service. The host drives the client role through
 * KRTPluginInit, KRTPluginExit, KRTPluginCreateInstance and KRTPluginDestroyInstance; in the
 * server role the manager loads the server library itself, gets a query interface from it and runs
 * the same Init. Init fills a fresh set of interface tables and publishes it through an atomic
 * pointer, keeping every earlier set alive in tableSets_. The static sink functions receive the
 * service's C callbacks and route them by userData through the instance or manager registry,
 * dropping calls whose target is gone. WaitMultiple waits in slices and pumps the service on the
 * thread that ran Init.
 */
#include "plugin/rpc/rpc_manager.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "plugin/rpc/krt_state_names.h"
#include "plugin/rpc/rpc_plugin_instance.h"
#include "plugin/rpc/rpc_registries.h"
#include "plugin/runtime/current_thread_id.h"
#include "plugin/runtime/function_trace.h"
#include "plugin/runtime/px_elapsed_timer.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/trace.h"

namespace {

// Longest slice of a wait; on the thread that ran Init the service is pumped between them.
constexpr uint32_t kWaitSliceMs = 100;
// How long a server exit waits for tracked messages to complete.
constexpr uint32_t kServerExitPendingWaitMs = 1000;
// An all-ones session id selects the session-less ServerInit and ServerExit calls instead of
// ServerInit2 and ServerExit2; sessionId_ holds the same value as the signed -1.
constexpr DWORD kNoSession = static_cast<DWORD>(-1);

// Logs from an explicitly named function when the level passes.
#define RPC_TRACE(level, function, ...)               \
  do {                                                \
    if (TraceLevelPasses(level)) {                    \
      LogFormatted((function), (level), __VA_ARGS__); \
    }                                                 \
  } while (0)

// Copies at most size - 1 bytes and always terminates the result, so an overlong name is cut short
// and a null name becomes empty; size must be at least 1.
void CopyName(char* destination, size_t size, const char* source) {
  if (source == nullptr) source = "";
  const size_t length = strnlen(source, size - 1);
  std::memcpy(destination, source, length);
  destination[length] = '\0';
}

// The service hands the instance handle back as userData. Looking it up in the registry, rather
// than casting it, means a notification that arrives after the instance left the registry is only
// logged and dropped, and the returned reference keeps a found instance alive for the whole call.
RCPtr<RPCPluginInstance> FindInstance(void* userData, const char* function) {
  RCPtr<RPCPluginInstance> instance = RPCPluginInstanceRegistry().Find(userData);
  if (!instance) RPC_TRACE(kTraceWarn, function, "RPCPlugin 0x%p not found", userData);
  return instance;
}

// dlsym yields null for a missing export; every function looked up this way is checked against
// null before it is called.
template <class Fn>
Fn LookUp(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

// The sinks point at static members because the service calls plain C function pointers; which
// instance a call is for comes only from its userData.
RPCManager::RPCManager(const char* tokenName, const char* controlObjectName,
                       const char* dataObjectName, const char* tcpDataObjectName, RefCountMode mode)
    : RCObject(mode),
      channelSink_{KRT_SINK_VERSION_1, &RPCManager::OnConnectionStateChanged,
                   &RPCManager::OnChannelStateChanged, &RPCManager::OnPeerChannelObjectCreated},
      controlObjectSink_{KRT_SINK_VERSION_1, &RPCManager::OnControlMsgInvoke,
                         &RPCManager::OnChannelControlObjectStateChanged},
      dataObjectSink_{KRT_SINK_VERSION_1, &RPCManager::OnDataMsgInvoke,
                      &RPCManager::OnChannelDataObjectStateChanged},
      messageSink_{KRT_SINK_VERSION_1, &RPCManager::OnMsgDone, &RPCManager::OnMsgAbort} {
  CopyName(tokenName_, sizeof(tokenName_), tokenName);
  CopyName(controlObjectName_, sizeof(controlObjectName_), controlObjectName);
  CopyName(dataObjectName_, sizeof(dataObjectName_), dataObjectName);
  CopyName(tcpDataObjectName_, sizeof(tcpDataObjectName_), tcpDataObjectName);
  RPCManagerRegistry();  // the registry of managers exists from the first manager on
}

// Leaving the registry first means the server sink can no longer find this manager, and the
// exchange makes the removal happen once. The server instance's reference is moved out under the
// lock but released only when the function returns, after the lock is no longer held.
RPCManager::~RPCManager() {
  if (void* handle = handle_.exchange(nullptr)) RPCManagerRegistry().Remove(handle);
  CloseServerLibrary();
  RCPtr<RPCPluginInstance> instance;
  {
    PxMutexGuard guard(lock_);
    instance = std::move(serverInstance_);
  }
}

// ------------------------------------------------------------------ host-facing

bool RPCManager::KRTPluginInit(KRT_SERVICE_QUERY_INTERFACE queryInterface) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  OnPluginInit();
  // The registry handle is the key that OnServerSinkConnected and OnServerSinkDisconnected use to
  // find this manager; compare_exchange keeps the first handle if two threads race here.
  if (handle_.load() == nullptr) {
    void* handle = RPCManagerRegistry().Add(this);
    void* expected = nullptr;
    if (!handle_.compare_exchange_strong(expected, handle) && handle != nullptr) {
      RPCManagerRegistry().Remove(handle);  // another thread registered first
    }
  }
  // Returns true whatever ClientInit returns. A failed client init leaves initialized_ false, so
  // KRTPluginCreateInstance refuses afterwards.
  ClientInit(&queryInterface);
  return true;
}

bool RPCManager::KRTPluginExit() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  ClientExit();
  OnPluginExit();
  return true;
}

bool RPCManager::KRTPluginCreateInstance(void* hostContext, void** handle) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (!initialized_.load()) {
    PR_TRACE(kTraceError, "Plugin is not initialized yet.\n");
    trace.SetExitMessage(kTraceError, "not initialized");
    return false;
  }
  if (handle == nullptr) {
    PR_TRACE(kTraceError, "No place for the instance handle\n");
    return false;
  }
  // The instance must have a registry handle, because that handle is the sink's userData and the
  // value given back to the host.
  RCPtr<RPCPluginInstance> instance(OnCreateInstance());
  if (!instance) {
    PR_TRACE(kTraceError, "OnCreateInstance() failed\n");
    return false;
  }
  if (instance->handle() == nullptr) {
    PR_TRACE(kTraceError, "rpcPlugin(0x%p) has no handle\n", static_cast<void*>(instance.get()));
    return false;
  }
  instance->RegisterChannelSink(hostContext);
  instance->AddRef();  // the host's, until KRTPluginDestroyInstance
  {
    PxMutexGuard guard(lock_);
    // Only handles listed here are accepted by KRTPluginDestroyInstance, and each one only once.
    hostHandles_.insert(instance->handle());
  }
  *handle = instance->handle();
  PR_TRACE(kTraceInfo, "rpcPlugin(0x%p) created", instance->handle());
  return true;
}

bool RPCManager::KRTPluginDestroyInstance(void* handle) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  // FindHostInstance also takes the handle off the list, so a second destroy call for the same
  // handle returns false.
  RCPtr<RPCPluginInstance> instance = FindHostInstance(handle);
  if (!instance) {
    PR_TRACE(kTraceWarn, "RPCPlugin 0x%p not found", handle);
    return false;
  }
  // The channel is disconnected before the sink is unregistered. The host's reference is released
  // last, so the instance outlives OnDestroyInstance.
  instance->ChannelDisconnect();
  instance->UnregisterChannelSink();
  OnDestroyInstance(instance.get());
  instance->Release();  // the host's
  return true;
}

RCPtr<RPCPluginInstance> RPCManager::FindHostInstance(void* handle) {
  PxMutexGuard guard(lock_);
  // Rejects handles that the host was never given or has already destroyed before the registry is
  // asked.
  if (hostHandles_.count(handle) == 0) return nullptr;
  RCPtr<RPCPluginInstance> instance = RPCPluginInstanceRegistry().Find(handle);
  // The host's reference keeps a listed instance alive, so it is always found here.
  if (instance) hostHandles_.erase(handle);
  return instance;
}

// ------------------------------------------------------------------ hooks

RPCPluginInstance* RPCManager::OnCreateInstance() {
  // With nothrow, a failed allocation yields null, which KRTPluginCreateInstance reports as
  // "OnCreateInstance() failed".
  return new (std::nothrow) RPCPluginInstance(this, RefCountMode::kCounted);
}

// The hooks below do nothing here, or report success.
void RPCManager::OnDestroyInstance(RPCPluginInstance* instance) {}

RPCPluginInstance* RPCManager::OnCreateServerInstance() { return OnCreateInstance(); }

void RPCManager::OnServerInit() {}
void RPCManager::OnPluginInit() {}
void RPCManager::OnPluginExit() {}
void RPCManager::OnInstanceReady(RPCPluginInstance* instance) {}
void RPCManager::OnServerExit() {}
void RPCManager::OnClientInit() {}
void RPCManager::OnClientExit() {}

bool RPCManager::OnServerConnected(KRTService_SessionType sessionType, KrtServerID server) {
  PR_TRACE(kTraceInfo, "%s server [0x%p] connected.", KrtSessionTypeName(sessionType).c_str(),
           server);
  return true;
}

bool RPCManager::OnServerDisconnected(KrtServerID server) {
  PR_TRACE(kTraceInfo, "Server [0x%p] disconnected.", server);
  return true;
}

// Both side-channel hooks succeed without setting tcpRequested_ or virtualSideChannelRequested_,
// so neither side channel is requested by default.
bool RPCManager::ConfigureTcpSideChannel() { return true; }
bool RPCManager::ConfigureVirtualSideChannel() { return true; }
void RPCManager::OnSessionTypeKnown(int32_t sessionType) {}
bool RPCManager::IsServerAllowed() { return true; }
// A raw virtual channel is refused unless this hook is changed.
bool RPCManager::IsRawVirtualChannelAllowed() { return false; }

// LoadKrtService opens this directory joined by "/" to libkrtservice.so.
std::string RPCManager::KrtServiceDirectory() const { return kDefaultKrtServiceDirectory; }

// ------------------------------------------------------------------ initialisation

bool RPCManager::Init(bool isServer, const KRT_SERVICE_QUERY_INTERFACE* queryInterface) {
  // Builds a complete table set before anything is published. If a required interface is missing,
  // the function returns false, frees the new set and leaves the current tables as they were.
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (queryInterface == nullptr || queryInterface->QueryInterface == nullptr) {
    PR_TRACE(kTraceError, "No query interface\n");
    return false;
  }
  // Filled into a set of its own first: instances may be reading the current tables
  // meanwhile.
  auto filled = std::make_unique<ServiceTables>();
  // Listed in KrtInterfaceKind order, so tables[kind] matches kKrtInterfaces[kind].
  void* tables[kKrtInterfaceKindCount] = {&filled->channel,    &filled->channelObject,
                                          &filled->context,    &filled->variant,
                                          &filled->streamData, &filled->overlayClient};
  bool found[kKrtInterfaceKindCount] = {};

  for (const KrtInterfaceIds& info : kKrtInterfaces) {
    const int kind = static_cast<int>(info.kind);
    // The overlay client interface is not asked for in the server role; its table stays zeroed and
    // overlaySupported_ ends up false.
    if (info.client_side_only && isServer) continue;
    // Tries the identifiers newest first and stops at the first query that succeeds; for the
    // channel interface, the three listed values are tried in order.
    for (int i = 0; i < info.id_count && !found[kind]; ++i) {
      const GUID id = KrtInterfaceGuid(info.ids[i]);
      // Each attempt starts from a zeroed table, so entries left by a failed query never survive.
      // If every attempt fails, the table is cleared again below.
      std::memset(tables[kind], 0, info.table_size);
      found[kind] = queryInterface->QueryInterface(&id, tables[kind]) != KRT_FALSE;
    }
    if (found[kind]) continue;
    std::memset(tables[kind], 0, info.table_size);
    // Only the stream data interface is optional. Its absence leaves a zeroed table and
    // streamDataAvailable_ false.
    if (!info.required) {
      PR_TRACE(kTraceInfo, "%s is not available\n", info.name);
      continue;
    }
    PR_TRACE(kTraceError, "Failed to get %s\n", info.name);
    trace.SetExitMessage(kTraceError, "Failed to get %s", info.name);
    return false;
  }

  {
    PxMutexGuard guard(lock_);
    // The release store pairs with the acquire loads in the table accessors, so a reader sees
    // fully filled tables. Each set stays in tableSets_ for the manager's life, so a pointer that
    // another thread loaded earlier still points at live tables.
    tables_.store(filled.get(), std::memory_order_release);
    tableSets_.push_back(std::move(filled));
    queryInterface_ = *queryInterface;
  }
  streamDataAvailable_.store(found[static_cast<int>(KrtInterfaceKind::kStreamData)]);
  overlaySupported_.store(!isServer && found[static_cast<int>(KrtInterfaceKind::kOverlayClient)]);
  // Recorded so that WaitMultiple pumps the service only on this thread.
  initThreadId_.store(CurrentThreadId());
  isServer_.store(isServer);
  return true;
}

bool RPCManager::ClientInit(const KRT_SERVICE_QUERY_INTERFACE* queryInterface) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (initialized_.load()) {
    PR_TRACE(kTraceWarn, "Already initialized\n");
    return false;
  }
  // Init publishes its tables first. If a configuration step below then fails, those tables stay
  // published, but initialized_ stays false.
  if (!Init(false, queryInterface)) {
    PR_TRACE(kTraceError, "Init() failed\n");
    return false;
  }
  if (!ConfigureTcpSideChannel()) {
    PR_TRACE(kTraceError, "Error in configuring TcpSide Channel.\n");
    return false;
  }
  // The virtual side channel is configured only when TCP was not requested.
  if (!tcpRequested_.load() && !ConfigureVirtualSideChannel()) {
    PR_TRACE(kTraceError, "Error in configuring Virtual Side Channel.\n");
    return false;
  }
  initialized_.store(true);
  OnClientInit();
  return true;
}

bool RPCManager::ClientExit() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (!initialized_.load()) {
    PR_TRACE(kTraceWarn, "Not initialized\n");
    return false;
  }
  // Clearing initThreadId_ stops WaitMultiple from pumping. The published tables remain.
  initialized_.store(false);
  initThreadId_.store(0);
  OnClientExit();
  return true;
}

// ------------------------------------------------------------------ server role

bool RPCManager::LoadKrtService() {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  {
    PxMutexGuard guard(lock_);
    // The first check runs under the lock, but the loading runs outside it, so two threads may
    // both open the library. The second check below keeps only one copy.
    if (serverLibrary_.library != nullptr) return true;
  }
  const std::string path = KrtServiceDirectory() + "/" + kKrtServiceServerLibrary;
  // errno is cleared first so that a stale value is not reported as the failure code.
  errno = 0;
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const int error = errno;
    PR_TRACE(kTraceError, "Failed to load \"%s\": 0x%x.\n", path.c_str(), error);
    if (TraceLevelPasses(kTraceDebug)) {
      const char* reason = dlerror();
      PR_TRACE(kTraceDebug, "%s\n", reason != nullptr ? reason : "");
    }
    return false;
  }
  ServerLibrary loaded;
  loaded.library = library;
  loaded.serverInit = LookUp<KRTService_ServerInitFn>(library, kKrtServiceServerInitName);
  loaded.serverInitLP = LookUp<KRTService_ServerInitLPFn>(library, kKrtServiceServerInitLPName);
  loaded.serverExit = LookUp<KRTService_ServerExitFn>(library, kKrtServiceServerExitName);
  loaded.serverInit2 = LookUp<KRTService_ServerInit2Fn>(library, kKrtServiceServerInit2Name);
  loaded.serverExit2 = LookUp<KRTService_ServerExit2Fn>(library, kKrtServiceServerExit2Name);
  loaded.multiServerInit =
      LookUp<KRTService_MultiServerInitFn>(library, kKrtServiceMultiServerInitName);
  loaded.multiServerExit =
      LookUp<KRTService_MultiServerExitFn>(library, kKrtServiceMultiServerExitName);

  // Each init function present must come with its matching exit function, or the whole library is
  // rejected. A library with no init function at all passes here and fails later in ServerInitImp
  // as "not available".
  bool matched = true;
  if ((loaded.serverInit != nullptr || loaded.serverInitLP != nullptr) &&
      loaded.serverExit == nullptr) {
    PR_TRACE(kTraceError, "krtService does not contain matching ServerExit function\n");
    matched = false;
  }
  if (loaded.serverInit2 != nullptr && loaded.serverExit2 == nullptr) {
    PR_TRACE(kTraceError, "krtService does not contain matching ServerExit2 function\n");
    matched = false;
  }
  if (loaded.multiServerInit != nullptr && loaded.multiServerExit == nullptr) {
    PR_TRACE(kTraceError, "krtService does not contain matching MultiServerExit function\n");
    matched = false;
  }
  if (!matched) {
    dlclose(library);
    return false;
  }
  PxMutexGuard guard(lock_);
  if (serverLibrary_.library != nullptr) {
    dlclose(library);  // another thread loaded it meanwhile
  } else {
    serverLibrary_ = loaded;
  }
  return true;
}

// Takes the record under the lock and closes the library outside it. Function pointers copied from
// the record before this point must not be called afterwards.
void RPCManager::CloseServerLibrary() {
  ServerLibrary library;
  {
    PxMutexGuard guard(lock_);
    library = serverLibrary_;
    serverLibrary_ = ServerLibrary();
  }
  if (library.library != nullptr) dlclose(library.library);
}

bool RPCManager::ServerInitForSession(DWORD sessionId, RPCPluginInstance* instance,
                                      uint32_t msTimeoutReady) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  // Always takes the single-session, normal-privilege path.
  return ServerInitImp(sessionId, instance, msTimeoutReady, /*multiServer=*/false,
                       /*lowPrivilege=*/false);
}

bool RPCManager::ServerExitForSession(DWORD sessionId, RPCPluginInstance* instance,
                                      bool exitOnDifferentThread) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  return ServerExitImp(sessionId, instance, exitOnDifferentThread);
}

bool RPCManager::ServerInitImp(DWORD sessionId, RPCPluginInstance* instance,
                               uint32_t msTimeoutReady, bool multiServer, bool lowPrivilege) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (!IsServerAllowed()) {
    PR_TRACE(kTraceError, "Running as server not allowed.\n");
    // serverInitDone_ is reset only on this refusal; the other early returns leave it unchanged.
    serverInitDone_.store(false);
    return false;
  }
  if (initialized_.load()) {
    PR_TRACE(kTraceWarn, "Already initialized\n");
    return false;
  }
  if (instance == nullptr) {
    PR_TRACE(kTraceError, "rpcPlugin == NULL\n");
    return false;
  }
  if (multiServer) {
    // Serving several sessions through the server sink is not part of this system.
    PR_TRACE(kTraceError, "Multi-server mode is not supported\n");
    return false;
  }
  if (!LoadKrtService()) {
    PR_TRACE(kTraceError, "LoadKrtService() failed.\n");
    return false;
  }
  ServerLibrary library;
  {
    PxMutexGuard guard(lock_);
    library = serverLibrary_;
  }

  // Stored before the init call; every failure path below sets it back to -1.
  sessionId_.store(static_cast<int32_t>(sessionId));
  KRT_SERVICE_QUERY_INTERFACE queryInterface{};
  void* hostContext = nullptr;
  const char* call;
  Bool result = KRT_FALSE;
  bool available;
  // A real session id calls ServerInit2. kNoSession calls ServerInitLP with flags 0 when
  // lowPrivilege is set, and ServerInit otherwise. A missing function counts as failure, not
  // success.
  if (sessionId != kNoSession) {
    call = "KRTService_ServerInit2()";
    available = library.serverInit2 != nullptr;
    if (available)
      result = library.serverInit2(sessionId, tokenName_, &queryInterface, &hostContext);
  } else if (lowPrivilege) {
    call = "KRTService_ServerInitLP()";
    available = library.serverInitLP != nullptr;
    if (available) result = library.serverInitLP(tokenName_, 0, &queryInterface, &hostContext);
  } else {
    call = "KRTService_ServerInit()";
    available = library.serverInit != nullptr;
    if (available) result = library.serverInit(tokenName_, &queryInterface, &hostContext);
  }
  if (!available) {
    PR_TRACE(kTraceError, "%s not available\n", call);
    sessionId_.store(-1);
    return false;
  }
  serverInitDone_.store(result != KRT_FALSE);
  if (result == KRT_FALSE) {
    PR_TRACE(kTraceError, "%s failed\n", call);
    sessionId_.store(-1);
    return false;
  }

  // Any failure from here on leads to the cleanup at the end, because the library has already
  // begun serving the session.
  bool ok = true;
  bool sinkRegistered = false;
  if (!Init(true, &queryInterface)) {
    PR_TRACE(kTraceError, "Init() failed\n");
    ok = false;
  }
  if (ok && !ConfigureTcpSideChannel()) {
    PR_TRACE(kTraceError, "Error in configuring TcpSide Channel.\n");
    ok = false;
  }
  if (ok && !tcpRequested_.load() && !ConfigureVirtualSideChannel()) {
    PR_TRACE(kTraceError, "Error in configuring Virtual Side Channel.\n");
    ok = false;
  }
  // Availability is checked in the tables that Init has just published.
  if (ok && (tcpRequested_.load() || virtualSideChannelRequested_.load())) {
    const KRTRPC_ChannelObjectInterface objects = channel_object_interface();
    const bool tcp = tcpRequested_.load();
    const int32_t type = tcp ? KRT_SIDE_CHANNEL_TCP : KRT_SIDE_CHANNEL_VIRTUAL;
    if (objects.IsSideChannelAvailable == nullptr ||
        objects.IsSideChannelAvailable(type) == KRT_FALSE) {
      PR_TRACE(kTraceError, tcp ? "TCP requested but unavailable\n"
                                : "Virtual side channel requested but unavailable\n");
      ok = false;
    }
  }
  if (ok) {
    {
      PxMutexGuard guard(lock_);
      // serverInstance_ is set before the sink is registered and cleared again if any later step
      // fails.
      serverInstance_ = instance;
    }
    if (!instance->RegisterChannelSink(hostContext)) {
      PR_TRACE(kTraceError, "RegisterChannelSink() failed\n");
      ok = false;
    } else {
      sinkRegistered = true;
    }
  }
  if (ok && msTimeoutReady > 0) {
    // A nonzero result means the instance was neither ready nor rejected in time. A timeout of 0
    // skips the wait entirely.
    const int waited = instance->WaitUntilReadyOrRejected(msTimeoutReady);
    if (waited != 0) {
      PR_TRACE(kTraceError, "WaitUntilReadyOrRejected failed [%d]\n", waited);
      ok = false;
    }
  }
  if (ok) {
    initialized_.store(true);
    OnServerInit();
    return true;
  }

  // Undo what this call set up, so nothing refers to a service that has been left.
  if (sinkRegistered) {
    instance->ChannelDisconnect();
    instance->UnregisterChannelSink();
  }
  {
    // dropped is declared before the guard, so the reference is released only after the lock is
    // freed.
    RCPtr<RPCPluginInstance> dropped;
    PxMutexGuard guard(lock_);
    dropped = std::move(serverInstance_);
  }
  sessionId_.store(-1);
  // Uses the same sessionId as the init call, so the matching exit is chosen: ServerExit for
  // kNoSession and ServerExit2 otherwise.
  KRTServiceServerExit(sessionId, nullptr);
  serverInitDone_.store(false);
  return false;
}

bool RPCManager::ServerExitImp(DWORD sessionId, RPCPluginInstance* instance,
                               bool exitOnDifferentThread) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  if (!initialized_.load()) {
    PR_TRACE(kTraceWarn, "Not initialized\n");
    return false;
  }
  if (instance == nullptr) {
    PR_TRACE(kTraceError, "rpcPlugin == NULL\n");
    return false;
  }
  RCPtr<RPCPluginInstance> server;
  {
    PxMutexGuard guard(lock_);
    server = serverInstance_;
  }
  // Only the instance that ServerInitImp stored is accepted; the pointers are compared.
  if (server.get() != instance) {
    PR_TRACE(kTraceError, "RPCPlugin mismatch - Init(0x%p)  Exit(0x%p)",
             static_cast<void*>(server.get()), static_cast<void*>(instance));
    return false;
  }
  // When the library was served, its exit result replaces InstanceExitImp's result.
  bool result = InstanceExitImp(instance, exitOnDifferentThread);
  if (serverInitDone_.load()) {
    // A stored -1 casts back to kNoSession: -1 becomes 0xFFFFFFFF, which selects
    // KRTService_ServerExit().
    result = KRTServiceServerExit(static_cast<DWORD>(sessionId_.load()), nullptr);
    serverInitDone_.store(false);
  }
  OnServerExit();
  initialized_.store(false);
  initThreadId_.store(0);
  sessionId_.store(-1);
  {
    RCPtr<RPCPluginInstance> dropped;
    PxMutexGuard guard(lock_);
    dropped = std::move(serverInstance_);
  }
  return result;
}

bool RPCManager::InstanceExitImp(RPCPluginInstance* instance, bool exitOnDifferentThread) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  // With exitOnDifferentThread set, nothing is waited for, disconnected or unregistered, and the
  // function returns true.
  if (exitOnDifferentThread) return true;
  bool result = true;
  // Waits up to 1000 ms for tracked messages, but the outcome of that wait does not stop the exit.
  // Disconnect and unregister are both tried even if the first fails.
  instance->WaitForPendingMessages(kServerExitPendingWaitMs);
  if (!instance->ChannelDisconnect()) {
    PR_TRACE(kTraceError, "ChannelDisconnect() failed\n");
    result = false;
  }
  if (!instance->UnregisterChannelSink()) {
    PR_TRACE(kTraceError, "UnregisterChannelSink() failed\n");
    result = false;
  }
  return result;
}

bool RPCManager::KRTServiceServerExit(DWORD sessionId, void* serverHandle) {
  PR_FUNCTION_TRACE(trace, kTraceDebug);
  // The library record is copied under the lock, and the exit function is chosen from the session
  // id the same way ServerInitImp chose the init function.
  ServerLibrary library;
  {
    PxMutexGuard guard(lock_);
    library = serverLibrary_;
  }
  const char* call;
  Bool result = KRT_FALSE;
  bool available;
  if (sessionId == kNoSession) {
    call = "KRTService_ServerExit()";
    available = library.serverExit != nullptr;
    if (available) result = library.serverExit();
  } else {
    call = "KRTService_ServerExit2()";
    available = library.serverExit2 != nullptr;
    if (available) result = library.serverExit2(sessionId);
  }
  if (!available) {
    PR_TRACE(kTraceError, "%s not available\n", call);
    return false;
  }
  if (result == KRT_FALSE) {
    PR_TRACE(kTraceError, "%s failed\n", call);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ waiting

int RPCManager::WaitMultiple(const std::vector<PxEvent*>& events, bool waitAll, uint32_t timeoutMs,
                             bool pumpService) {
  const uint64_t initThread = initThreadId_.load();
  const bool onInitThread = initThread != 0 && CurrentThreadId() == initThread;
  // Off the init thread, an empty list has nothing to wait on and fails. On the init thread, it
  // pumps and sleeps until the timeout.
  if (!onInitThread && events.empty()) return kPxWaitFailed;
  // Any null event fails the whole call before waiting starts.
  if (std::find(events.begin(), events.end(), nullptr) != events.end()) return kPxWaitFailed;

  PxElapsedTimer timer;
  for (;;) {
    const int64_t elapsed = timer.GetElapsedMs();
    // Each slice is at most 100 ms and never longer than the time left. For a 250 ms timeout the
    // slices are 100, 100 and 50 ms, and then the check below returns a timeout.
    uint32_t slice = kWaitSliceMs;
    if (timeoutMs != kPxInfinite) {
      const int64_t left = static_cast<int64_t>(timeoutMs) - std::max<int64_t>(elapsed, 0);
      slice = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
    }
    // The service is pumped before every slice, so its notifications are delivered on the init
    // thread while that thread waits.
    if (onInitThread && pumpService) {
      const KRTService_ChannelInterface channel = channel_interface();
      if (channel.Pump != nullptr) channel.Pump();
    }
    int result;
    if (events.empty()) {
      usleep(slice * 1000);
      result = kPxWaitTimeout;
    } else if (events.size() == 1) {
      result = events[0]->Wait(slice);
    } else {
      result = PxEvent::WaitForEvents(events, waitAll, slice);
    }
    // A signal or failure ends the wait at once; only a timeout of the slice loops again.
    if (result != kPxWaitTimeout) return result;
    const int64_t now = timer.GetElapsedMs();
    // A clock reading lower than the previous one ends the wait as a timeout, not a retry.
    if (now < elapsed || (timeoutMs != kPxInfinite && now >= timeoutMs)) return kPxWaitTimeout;
  }
}

// True only for a signal; a timeout or failure gives false.
bool RPCManager::Wait(PxEvent* event, uint32_t timeoutMs) {
  return WaitMultiple({event}, false, timeoutMs) == kPxWaitSignaled;
}

// ------------------------------------------------------------------ tables

const RPCManager::ServiceTables RPCManager::kNoTables{};

// Returns a copy of the table from the published set, so the copy stays usable if Init later
// publishes another set.
KRTService_ChannelInterface RPCManager::channel_interface() const {
  return tables_.load(std::memory_order_acquire)->channel;
}

KRTRPC_ChannelObjectInterface RPCManager::channel_object_interface() const {
  return tables_.load(std::memory_order_acquire)->channelObject;
}

KRTRPC_ChannelContextInterface RPCManager::context_interface() const {
  return tables_.load(std::memory_order_acquire)->context;
}

KRTRPC_VariantInterface RPCManager::variant_interface() const {
  return tables_.load(std::memory_order_acquire)->variant;
}

// ------------------------------------------------------------------ service entry points

void RPCManager::OnConnectionStateChanged(void* userData, int32_t currentState, int32_t newState,
                                          void* reserved) {
  // Each entry point below forwards one sink call to the instance found by userData, and does
  // nothing when that instance is gone.
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnConnectionStateChanged(currentState, newState);
  }
}

void RPCManager::OnChannelStateChanged(void* userData, int32_t currentState, int32_t newState,
                                       void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnChannelStateChanged(currentState, newState);
  }
}

void RPCManager::OnPeerChannelObjectCreated(void* userData, const char* name, void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnPeerChannelObjectCreated(name);
  }
}

void RPCManager::OnControlMsgInvoke(void* userData, void* context, void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnControlMsgInvoke(context);
  }
}

void RPCManager::OnDataMsgInvoke(void* userData, void* context, void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnDataMsgInvoke(context);
  }
}

void RPCManager::OnChannelControlObjectStateChanged(void* userData, void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnChannelControlObjectStateChanged();
  }
}

void RPCManager::OnChannelDataObjectStateChanged(void* userData, void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnChannelDataObjectStateChanged();
  }
}

void RPCManager::OnMsgDone(void* userData, uint32_t id, void* reserved) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    // The reserved argument is forwarded unchanged.
    instance->OnMsgDone(id, reserved);
  }
}

void RPCManager::OnMsgAbort(void* userData, uint32_t id, Bool discardedByPeer, uint32_t reason) {
  if (RCPtr<RPCPluginInstance> instance = FindInstance(userData, __PRETTY_FUNCTION__)) {
    instance->OnMsgAbort(id, discardedByPeer, reason);
  }
}

// Here userData is the manager's registry handle. An unknown handle is logged and answered with
// false.
Bool RPCManager::OnServerSinkConnected(void* userData, int32_t sessionType, KrtServerID server) {
  RCPtr<RPCManager> manager = RPCManagerRegistry().Find(userData);
  if (!manager) {
    PR_TRACE(kTraceWarn, "RPCManager 0x%p not found", userData);
    return KRT_FALSE;
  }
  // The session type is cast without a range check; KrtSessionTypeName formats values it does not
  // know as "unknownN".
  return manager->OnServerConnected(static_cast<KRTService_SessionType>(sessionType), server)
             ? KRT_TRUE
             : KRT_FALSE;
}

Bool RPCManager::OnServerSinkDisconnected(void* userData, KrtServerID server) {
  RCPtr<RPCManager> manager = RPCManagerRegistry().Find(userData);
  if (!manager) {
    PR_TRACE(kTraceWarn, "RPCManager 0x%p not found", userData);
    return KRT_FALSE;
  }
  return manager->OnServerDisconnected(server) ? KRT_TRUE : KRT_FALSE;
}
