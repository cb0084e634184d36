/*
 * Tests the RPC manager against a simulated channel service from the fixture and, for the server
 * role, against variants of a test server library opened with dlopen. The client tests cover the
 * order in which fallback interface identifiers are tried, required and optional interfaces,
 * repeated init and exit, host handle bookkeeping, a manager without reference counting,
 * WaitMultiple's return rules and pumping, hook order and side channel configuration. The server
 * tests point the test manager's krt_service_directory at a library variant, configure that
 * library to hand out the simulator's query interface and a chosen result, then drive
 * ServerInitForSession and ServerExitForSession and read back the library's call counts. Outcomes
 * are checked through the fixture's log capture with Logged.
 */
#include "plugin/rpc/rpc_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugin/runtime/current_thread_id.h"
#include "testing/rpc_test_fixture.h"

namespace {

using ManagerTest = RpcTest;

// The identifiers asked for when the interface of `answered` answers only `nn` and all
// others answer their first identifier.
std::vector<int> ExpectedQueries(KrtInterfaceKind answered, uint8_t nn, bool server) {
  // Walks kKrtInterfaces in table order. For each interface it pushes identifiers until one
  // answers: a kind other than `answered` stops after its first identifier, and `answered` stops
  // at `nn`. Example: if a kind lists ids {a, b, c} and nn is b, then a and b are expected, and c
  // is never asked for.
  std::vector<int> ids;
  for (const KrtInterfaceIds& info : kKrtInterfaces) {
    // Client-only interfaces are left out for the server role, because server init never queries
    // them.
    if (info.client_side_only && server) continue;
    for (int i = 0; i < info.id_count; ++i) {
      ids.push_back(info.ids[i]);
      // The identifier that answers is still pushed before the break, since the query for it was
      // made.
      if (info.kind != answered || info.ids[i] == nn) break;
    }
  }
  return ids;
}

// Each pass uses a fresh simulator that answers only one identifier, so init must reach that
// identifier by trying every earlier one of its kind in order.
TEST_F(ManagerTest, EveryFallbackIdentifierIsTriedInOrder) {
  for (const KrtInterfaceIds& info : kKrtInterfaces) {
    for (int i = 0; i < info.id_count; ++i) {
      SCOPED_TRACE(std::string(info.name) + " answering only " + std::to_string(info.ids[i]));
      SimChannelService sim;
      sim.AnswerOnly(info.kind, info.ids[i]);
      RCPtr<TestManager> manager(new TestManager());
      EXPECT_TRUE(manager->KRTPluginInit(sim.query_interface()));
      EXPECT_TRUE(manager->initialized());
      EXPECT_EQ(sim.QueriedIds(), ExpectedQueries(info.kind, info.ids[i], false));
      EXPECT_TRUE(manager->KRTPluginExit());
    }
  }
}

// Stream data is optional: init still completes, overlay support is unaffected, and instances can
// still be created and destroyed.
TEST_F(ManagerTest, MissingStreamDataInterfaceIsTolerated) {
  sim_.RemoveInterface(KrtInterfaceKind::kStreamData);
  InitManager();
  EXPECT_FALSE(manager_->has_stream_data_interface());
  EXPECT_TRUE(manager_->overlay_supported());
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  EXPECT_TRUE(instance);
  // Dropping the test's reference first leaves only the host's reference, which
  // KRTPluginDestroyInstance then releases.
  instance.reset();
  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
}

// Each required interface is removed on its own. The failure must name that interface in the log,
// leave the manager uninitialised, make instance creation fail with a null handle, and still let
// exit succeed.
TEST_F(ManagerTest, EachMissingRequiredInterfaceFailsInitWithItsName) {
  for (const KrtInterfaceIds& info : kKrtInterfaces) {
    if (!info.required) continue;
    SCOPED_TRACE(info.name);
    SimChannelService sim;
    sim.RemoveInterface(info.kind);
    RCPtr<TestManager> manager(new TestManager());
    // The host is told all is well; the failure shows when it asks for an instance.
    EXPECT_TRUE(manager->KRTPluginInit(sim.query_interface()));
    EXPECT_FALSE(manager->initialized());
    EXPECT_TRUE(Logged(std::string("Failed to get ") + info.name + "\n"));
    EXPECT_TRUE(Logged("Init() failed\n"));
    void* handle = nullptr;
    EXPECT_FALSE(manager->KRTPluginCreateInstance(nullptr, &handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(Logged("Plugin is not initialized yet.\n"));
    EXPECT_TRUE(manager->KRTPluginExit());
    EXPECT_TRUE(Logged("Not initialized\n"));
  }
}

// Init is called directly in the server role with the overlay client removed. The expected query
// list is the server one, with the channel kind answered at identifier 0x0B.
TEST_F(ManagerTest, ServerInitDoesNotAskForTheOverlayClient) {
  sim_.RemoveInterface(KrtInterfaceKind::kOverlayClient);
  const KRT_SERVICE_QUERY_INTERFACE query_interface = sim_.query_interface();
  EXPECT_TRUE(manager_->Init(true, &query_interface));
  EXPECT_EQ(sim_.QueriedIds(), ExpectedQueries(KrtInterfaceKind::kChannel, 0x0B, true));
  EXPECT_TRUE(manager_->is_server());
  EXPECT_FALSE(manager_->overlay_supported());
  // A further Init with no query interface is refused.
  EXPECT_FALSE(manager_->Init(false, nullptr));
}

TEST_F(ManagerTest, InitTwiceAndExitTwice) {
  InitManager();
  // Function traces are named by the full signature (as the compiler spells it: Clang
  // writes "TYPE *", GCC "TYPE*").
  bool traced = false;
  for (const auto& record : capture_.logger().records()) {
    std::string function = record.function;
    // Each pass erases the space of the first " *" until none is left, so "(const
    // KRT_SERVICE_QUERY_INTERFACE *)" becomes "(const KRT_SERVICE_QUERY_INTERFACE*)".
    for (size_t at; (at = function.find(" *")) != std::string::npos;) function.erase(at, 1);
    traced |= function == "bool RPCManager::ClientInit(const KRT_SERVICE_QUERY_INTERFACE*)" &&
              record.message == "Enter\n";
  }
  EXPECT_TRUE(traced);
  // A repeated KRTPluginInit on an initialised manager still returns true and only logs.
  EXPECT_TRUE(manager_->KRTPluginInit(sim_.query_interface()));
  EXPECT_TRUE(Logged("Already initialized\n"));
  EXPECT_TRUE(manager_->KRTPluginExit());
  EXPECT_FALSE(manager_->initialized());
  // Exit on a manager that is not initialised also returns true.
  EXPECT_TRUE(manager_->KRTPluginExit());
  EXPECT_TRUE(Logged("Not initialized\n"));
  // And once more from the start.
  InitManager();
  // After a full exit, a fresh init publishes a registry handle again.
  EXPECT_TRUE(manager_->handle() != nullptr);
}

TEST_F(ManagerTest, HostHandlesAreCheckedAndReleasedOnce) {
  InitManager();
  void* handle = nullptr;
  RCPtr<TestInstance> instance = CreateInstance(&handle);
  ASSERT_TRUE(instance);
  // The registry handle, never the address, goes to the host.
  EXPECT_NE(handle, static_cast<void*>(instance.get()));
  // Masking off the low 12 bits and comparing the rest with 0xABCD0000 confines handles to
  // 0xABCD0000 through 0xABCD0FFF.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(handle) & ~uintptr_t{0xFFF}, 0xABCD0000u);
  EXPECT_EQ(instance->ref_count(), 2);  // the test's and the host's

  EXPECT_TRUE(manager_->KRTPluginDestroyInstance(handle));
  EXPECT_EQ(manager_->instances_destroyed.load(), 1);
  EXPECT_EQ(instance->ref_count(), 1);
  // A second destroy with the same handle must not take the test's reference as well.
  EXPECT_FALSE(manager_->KRTPluginDestroyInstance(handle));
  EXPECT_EQ(instance->ref_count(), 1);
  EXPECT_FALSE(manager_->KRTPluginDestroyInstance(reinterpret_cast<void*>(0x1234)));
  // The log line writes "0x" in front of a %p value that already carries its own prefix, which
  // gives "0x0x1234".
  EXPECT_TRUE(Logged("RPCPlugin 0x0x1234 not found"));
  // Creation with no place to store the handle is refused.
  EXPECT_FALSE(manager_->KRTPluginCreateInstance(nullptr, nullptr));

  // The record is shared and outlives the instance, so the destructor's mark can still be read
  // once the last reference is gone. After that the registry no longer resolves the handle.
  auto record = instance->record();
  instance.reset();
  EXPECT_TRUE(record->Read([&] { return record->destroyed; }));
  EXPECT_EQ(RPCPluginInstanceRegistry().Find(handle), nullptr);
}

TEST_F(ManagerTest, UncountedManagerServesInstancesAndTheirWeakLinksDie) {
  void* handle = nullptr;
  std::shared_ptr<InstanceRecord> record;
  RCPtr<RPCPluginInstance> survivor;
  {
    // An uncounted manager lives on the stack. While it exists, its handle resolves to it in
    // RPCManagerRegistry, and the instance's weak link resolves to it too.
    TestManager manager(RefCountMode::kUncounted);
    ASSERT_TRUE(manager.KRTPluginInit(sim_.query_interface()));
    ASSERT_TRUE(manager.KRTPluginCreateInstance(nullptr, &handle));
    // The test's own reference from the registry keeps the instance alive after the host's handle
    // is destroyed and the manager goes out of scope.
    survivor = RPCPluginInstanceRegistry().Find(handle);
    record = dynamic_cast<TestInstance*>(survivor.get())->record();
    EXPECT_EQ(RPCManagerRegistry().Find(manager.handle()).get(), &manager);
    EXPECT_EQ(survivor->manager().get(), &manager);
    EXPECT_TRUE(manager.KRTPluginDestroyInstance(handle));
    ASSERT_TRUE(manager.KRTPluginExit());
  }
  // The manager is gone: the instance's operations do nothing.
  EXPECT_FALSE(survivor->manager());
  // Every operation first resolves the weak manager pointer. That pointer is now null, so each
  // call fails without reaching a service.
  EXPECT_FALSE(survivor->ChannelConnect());
  void* context = nullptr;
  EXPECT_FALSE(survivor->CreateMessage(&context, RPC_CHANNEL_TYPE_DATA));
  EXPECT_FALSE(survivor->RegisterChannelSink(nullptr));
  survivor.reset();
  EXPECT_TRUE(record->Read([&] { return record->destroyed; }));
}

TEST_F(ManagerTest, WaitMultipleRulesAndPumping) {
  InitManager();
  PxEvent a(true, false);
  PxEvent b(true, false);
  // No events on the initialising thread: waits the time, pumping the service.
  const int pumps = sim_.pump_count();
  // With no events on the initialising thread, the manager waits out the full 250 ms and pumps the
  // service on each slice, at least twice here.
  EXPECT_EQ(manager_->WaitMultiple({}, false, 250), kPxWaitTimeout);
  EXPECT_GE(sim_.pump_count() - pumps, 2);
  // A zero timeout with nothing signalled returns the timeout code at once.
  EXPECT_EQ(manager_->WaitMultiple({&a, &b}, false, 0), kPxWaitTimeout);
  b.Set();
  // In any-mode the result is the index of the signalled event: b sits at index 1.
  EXPECT_EQ(manager_->WaitMultiple({&a, &b}, false, 1000), 1);
  // All-mode with only b set times out; once a is set too, it returns 0.
  EXPECT_EQ(manager_->WaitMultiple({&a, &b}, true, 50), kPxWaitTimeout);
  a.Set();
  EXPECT_EQ(manager_->WaitMultiple({&a, &b}, true, 1000), 0);
  // Event a is still signalled after the all-mode wait returned, so Wait reports it at once.
  EXPECT_TRUE(manager_->Wait(&a, 0));
  // A null entry in the list makes the wait fail rather than time out.
  EXPECT_EQ(manager_->WaitMultiple({&a, nullptr}, false, 0), kPxWaitFailed);

  // Another thread: no events is a failure, and the service is not pumped there.
  std::thread other([&] {
    const int before = sim_.pump_count();
    EXPECT_EQ(manager_->WaitMultiple({}, false, 10), kPxWaitFailed);
    PxEvent c(true, false);
    EXPECT_EQ(manager_->WaitMultiple({&c}, false, 150), kPxWaitTimeout);
    EXPECT_EQ(sim_.pump_count(), before);
  });
  other.join();
}

// The four hooks must fire in nesting order: the plugin hooks wrap the client hooks on both init
// and exit.
TEST_F(ManagerTest, HooksRunWhereTheyBelong) {
  struct HookManager : TestManager {
    std::vector<std::string> calls;
    void OnPluginInit() override { calls.push_back("init"); }
    void OnClientInit() override { calls.push_back("client-init"); }
    void OnClientExit() override { calls.push_back("client-exit"); }
    void OnPluginExit() override { calls.push_back("exit"); }
  };
  RCPtr<HookManager> manager(new HookManager());
  ASSERT_TRUE(manager->KRTPluginInit(sim_.query_interface()));
  ASSERT_TRUE(manager->KRTPluginExit());
  EXPECT_EQ(manager->calls,
            (std::vector<std::string>{"init", "client-init", "client-exit", "exit"}));
}

TEST_F(ManagerTest, SideChannelConfigurationFailuresStopInit) {
  struct NoTcp : TestManager {
    bool ConfigureTcpSideChannel() override { return false; }
  };
  struct NoVirtual : TestManager {
    bool ConfigureVirtualSideChannel() override { return false; }
  };
  // A failing side channel hook stops Init, yet KRTPluginInit still returns true. The failure
  // shows only in initialized() and the log.
  RCPtr<NoTcp> no_tcp(new NoTcp());
  EXPECT_TRUE(no_tcp->KRTPluginInit(sim_.query_interface()));
  EXPECT_FALSE(no_tcp->initialized());
  EXPECT_TRUE(Logged("Error in configuring TcpSide Channel.\n"));
  RCPtr<NoVirtual> no_virtual(new NoVirtual());
  EXPECT_TRUE(no_virtual->KRTPluginInit(sim_.query_interface()));
  EXPECT_FALSE(no_virtual->initialized());
  EXPECT_TRUE(Logged("Error in configuring Virtual Side Channel.\n"));
  // With TCP requested the virtual side channel is not configured at all.
  struct TcpOnly : NoVirtual {
    // want_tcp on the test manager makes TCP requested. The failing virtual hook of NoVirtual is
    // then never reached, so init completes.
    TcpOnly() { want_tcp = true; }
  };
  RCPtr<TcpOnly> tcp_only(new TcpOnly());
  EXPECT_TRUE(tcp_only->KRTPluginInit(sim_.query_interface()));
  EXPECT_TRUE(tcp_only->initialized());
  EXPECT_TRUE(tcp_only->tcp_requested());
}

TEST_F(ManagerTest, DefaultServerHooksLogTheirLines) {
  // The default server hooks return true and log the session type and the server pointer.
  EXPECT_TRUE(manager_->OnServerConnected(KRT_SESSION_TYPE_SURGE, reinterpret_cast<void*>(0x10)));
  EXPECT_TRUE(Logged("SURGE server [0x0x10] connected."));
  EXPECT_TRUE(manager_->OnServerDisconnected(reinterpret_cast<void*>(0x10)));
  EXPECT_TRUE(Logged("Server [0x0x10] disconnected."));
  // With an arbitrary userData and a null server, the static sink entry returns KRT_FALSE.
  EXPECT_EQ(RPCManager::OnServerSinkConnected(reinterpret_cast<void*>(0x99), 0, nullptr),
            KRT_FALSE);
}

// ------------------------------------------------------------------ server library

// Opens one variant of the test server library and configures it to hand out the
// simulator's query interface.
class ServerLibrary {
 public:
  // directory_ is declared before library_, so it is built first and can form the path that dlopen
  // uses. RTLD_NOW resolves every symbol at open, so a variant with unresolved symbols fails here
  // instead of at first use.
  explicit ServerLibrary(const std::string& variant)
      : directory_(std::string(TEST_KRT_SERVICE_DIR) + "/" + variant),
        library_(dlopen((directory_ + "/libkrtservice.so").c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~ServerLibrary() {
    // A failed dlopen leaves library_ null, and dlclose is skipped in that case.
    if (library_ != nullptr) dlclose(library_);
  }
  bool loaded() const { return library_ != nullptr; }
  const std::string& directory() const { return directory_; }
  // The library's test hook stores the query interface it will hand to the manager and the Bool
  // its init functions will return.
  void Configure(const KRT_SERVICE_QUERY_INTERFACE& query_interface, Bool result) {
    auto configure = reinterpret_cast<void (*)(const KRT_SERVICE_QUERY_INTERFACE*, Bool)>(
        dlsym(library_, "TestKrtService_Configure"));
    configure(&query_interface, result);
  }
  // Reads how many times the library's init and exit ran and the last session it was given.
  void Calls(int* init, int* exit, int64_t* session) {
    auto calls =
        reinterpret_cast<void (*)(int*, int*, int64_t*)>(dlsym(library_, "TestKrtService_Calls"));
    calls(init, exit, session);
  }

 private:
  std::string directory_;
  void* library_;
};

TEST_F(ManagerTest, LoadingTheServerLibrary) {
  manager_->krt_service_directory = "/nonexistent/krtservice";
  // A missing directory fails the load. The log line quotes the full path and then a "0x"-prefixed
  // value.
  EXPECT_FALSE(manager_->LoadKrtService());
  bool failed_line = false;
  for (const auto& record : capture_.logger().records()) {
    failed_line |= record.message.rfind(
                       "Failed to load \"/nonexistent/krtservice/libkrtservice.so\": 0x", 0) == 0;
  }
  EXPECT_TRUE(failed_line);

  struct Case {
    const char* variant;
    const char* message;  // null: loads
  };
  // Each variant lacking an exit function fails the load with that function's message. A library
  // without ServerInit2 still loads, and its absence only shows when a session is served.
  const Case cases[] = {
      {"full", nullptr},
      {"no_server_exit", "krtService does not contain matching ServerExit function\n"},
      {"no_server_exit2", "krtService does not contain matching ServerExit2 function\n"},
      {"no_multi_server_exit", "krtService does not contain matching MultiServerExit function\n"},
      {"no_server_init2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    RCPtr<TestManager> manager(new TestManager());
    manager->krt_service_directory = std::string(TEST_KRT_SERVICE_DIR) + "/" + c.variant;
    EXPECT_EQ(manager->LoadKrtService(), c.message == nullptr);
    if (c.message != nullptr) {
      EXPECT_TRUE(Logged(c.message));
    } else {
      // A second load after a successful one keeps the open library and succeeds.
      EXPECT_TRUE(manager->LoadKrtService());  // loaded once, then kept
    }
  }
}

class ServerRoleTest : public RpcTest {
 protected:
  RCPtr<TestInstance> NewInstance() {
    return RCPtr<TestInstance>(new TestInstance(manager_.get()));
  }
};

TEST_F(ServerRoleTest, ServesOneSessionUntilExit) {
  ServerLibrary library("full");
  ASSERT_TRUE(library.loaded());
  library.Configure(sim_.query_interface(), KRT_TRUE);
  manager_->krt_service_directory = library.directory();
  sim_.RemoveInterface(KrtInterfaceKind::kOverlayClient);  // a server never asks for it

  RCPtr<TestInstance> instance = NewInstance();
  // A zero readiness timeout returns without waiting. The manager becomes a server for session 7
  // with one registered sink.
  ASSERT_TRUE(manager_->ServerInitForSession(7, instance.get(), 0));
  EXPECT_TRUE(manager_->initialized());
  EXPECT_TRUE(manager_->is_server());
  EXPECT_EQ(manager_->session_id(), 7);
  EXPECT_EQ(sim_.registered_sink_count(), 1u);
  // A second init for the same session is refused.
  EXPECT_FALSE(manager_->ServerInitForSession(7, instance.get(), 0));
  EXPECT_TRUE(Logged("Already initialized\n"));

  // The server creates its objects itself, control first, and only once the peer has them.
  sim_.CreatePeerObject(kControlName);
  sim_.CreatePeerObject(kDataName);
  sim_.ConnectChannel();
  ASSERT_TRUE(WaitReady(instance));
  EXPECT_TRUE(Logged("Channel connect, creating channel objects.\n"));
  // Both objects are created with the same flags.
  EXPECT_EQ(sim_.ObjectFlags(kControlName), 0x35u);
  EXPECT_EQ(sim_.ObjectFlags(kDataName), 0x35u);

  RCPtr<TestInstance> other = NewInstance();
  // Exit is refused for an instance other than the one given at init. The lambdas format both
  // addresses with %p, so they match the log line.
  EXPECT_FALSE(manager_->ServerExitForSession(7, other.get(), false));
  EXPECT_TRUE(Logged(
      "RPCPlugin mismatch - Init(0x" +
      [&] {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", static_cast<void*>(instance.get()));
        return std::string(text);
      }() +
      ")  Exit(0x" +
      [&] {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", static_cast<void*>(other.get()));
        return std::string(text);
      }() +
      ")"));
  EXPECT_FALSE(manager_->ServerExitForSession(7, nullptr, false));
  EXPECT_TRUE(Logged("rpcPlugin == NULL\n"));

  // A matching exit calls the library's exit once with session 7. It also resets the session to
  // -1, unregisters the sink, removes the objects and gives up the manager's reference to the
  // instance.
  ASSERT_TRUE(manager_->ServerExitForSession(7, instance.get(), false));
  int init = 0;
  int exit = 0;
  int64_t session = 0;
  library.Calls(&init, &exit, &session);
  EXPECT_EQ(init, 1);
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(session, 7);
  EXPECT_FALSE(manager_->initialized());
  EXPECT_EQ(manager_->session_id(), -1);
  EXPECT_EQ(sim_.registered_sink_count(), 0u);
  EXPECT_TRUE(sim_.ObjectNames().empty());
  EXPECT_FALSE(manager_->ServerExitForSession(7, instance.get(), false));
  EXPECT_TRUE(Logged("Not initialized\n"));
  EXPECT_EQ(instance->ref_count(), 1);
}

// The channel and the peer objects exist before init, so readiness is reached during the 20000 ms
// wait while the service is pumped. A session of -1 as a DWORD selects the plain server init and
// exit.
TEST_F(ServerRoleTest, WaitsForReadinessPumpingTheService) {
  ServerLibrary library("full");
  ASSERT_TRUE(library.loaded());
  library.Configure(sim_.query_interface(), KRT_TRUE);
  manager_->krt_service_directory = library.directory();
  sim_.ConnectChannel();
  sim_.CreatePeerObject(kControlName);
  sim_.CreatePeerObject(kDataName);

  RCPtr<TestInstance> instance = NewInstance();
  ASSERT_TRUE(manager_->ServerInitForSession(static_cast<DWORD>(-1), instance.get(), 20000));
  EXPECT_TRUE(instance->is_ready());
  EXPECT_EQ(manager_->instance_ready_waits.load(), 1);
  EXPECT_GE(sim_.pump_count(), 1);
  ASSERT_TRUE(manager_->ServerExitForSession(static_cast<DWORD>(-1), instance.get(), false));
  int init = 0;
  int exit = 0;
  int64_t session = 0;
  library.Calls(&init, &exit, &session);
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(session, -1);  // KRTService_ServerExit
}

// Every failure path must leave no reference to the instance behind, which the final ref_count
// check confirms.
TEST_F(ServerRoleTest, FailuresUndoTheSession) {
  ServerLibrary library("full");
  ASSERT_TRUE(library.loaded());
  manager_->krt_service_directory = library.directory();
  RCPtr<TestInstance> instance = NewInstance();
  int init = 0;
  int exit = 0;
  int64_t session = 0;

  // The library refuses the session.
  library.Configure(sim_.query_interface(), KRT_FALSE);
  EXPECT_FALSE(manager_->ServerInitForSession(3, instance.get(), 0));
  EXPECT_TRUE(Logged("KRTService_ServerInit2() failed\n"));
  library.Calls(&init, &exit, &session);
  EXPECT_EQ(exit, 0);

  // The peer rejects the connect while the server waits.
  library.Configure(sim_.query_interface(), KRT_TRUE);
  sim_.SetAcceptConnect(false);
  sim_.ConnectChannel();
  EXPECT_FALSE(manager_->ServerInitForSession(3, instance.get(), 20000));
  EXPECT_TRUE(Logged("WaitUntilReadyOrRejected failed [1]\n"));
  library.Calls(&init, &exit, &session);
  EXPECT_EQ(exit, 1);
  EXPECT_EQ(session, 3);
  EXPECT_FALSE(manager_->initialized());
  EXPECT_EQ(manager_->session_id(), -1);
  EXPECT_EQ(sim_.registered_sink_count(), 0u);

  // A requested side channel the service does not offer.
  manager_->want_tcp = true;
  sim_.SetSideChannelAvailable(KRT_SIDE_CHANNEL_TCP, false);
  EXPECT_FALSE(manager_->ServerInitForSession(3, instance.get(), 0));
  EXPECT_TRUE(Logged("TCP requested but unavailable\n"));
  manager_->want_tcp = false;
  manager_->want_virtual = true;
  sim_.SetSideChannelAvailable(KRT_SIDE_CHANNEL_VIRTUAL, false);
  EXPECT_FALSE(manager_->ServerInitForSession(3, instance.get(), 0));
  EXPECT_TRUE(Logged("Virtual side channel requested but unavailable\n"));

  // Not allowed to serve at all.
  manager_->server_allowed = false;
  EXPECT_FALSE(manager_->ServerInitForSession(3, instance.get(), 0));
  EXPECT_TRUE(Logged("Running as server not allowed.\n"));
  EXPECT_EQ(instance->ref_count(), 1);
}

TEST_F(ServerRoleTest, MissingLibraryOrFunction) {
  RCPtr<TestInstance> instance = NewInstance();
  // A directory with no library fails at loading.
  manager_->krt_service_directory = "/nonexistent";
  EXPECT_FALSE(manager_->ServerInitForSession(3, instance.get(), 0));
  EXPECT_TRUE(Logged("LoadKrtService() failed.\n"));

  ServerLibrary library("no_server_init2");
  ASSERT_TRUE(library.loaded());
  library.Configure(sim_.query_interface(), KRT_TRUE);
  RCPtr<TestManager> manager(new TestManager());
  manager->krt_service_directory = library.directory();
  instance = new TestInstance(manager.get());
  // Without ServerInit2, a real session cannot be served, but session -1 uses the plain init and
  // works.
  EXPECT_FALSE(manager->ServerInitForSession(3, instance.get(), 0));
  EXPECT_TRUE(Logged("KRTService_ServerInit2() not available\n"));
  // Without a session the plain init is there.
  EXPECT_TRUE(manager->ServerInitForSession(static_cast<DWORD>(-1), instance.get(), 0));
  // With exitOnDifferentThread set, exit leaves the channel sink registered, so the instance can
  // still unregister it itself.
  EXPECT_TRUE(manager->ServerExitForSession(static_cast<DWORD>(-1), instance.get(), true));
  EXPECT_EQ(instance->ref_count(), 1);
  // exitOnDifferentThread left the sink to its owner.
  EXPECT_TRUE(instance->UnregisterChannelSink());
}

}  // namespace
