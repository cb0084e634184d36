// The plugin's single point of contact with the host's channel service.
//
// RPCManager obtains the service's function tables, registers the plugin as a channel
// client (or, in the Server role, as the server of one session through the server-side
// library "libkrtservice.so"), creates and destroys channel plugin instances on the host's
// request, and turns the service's notifications, which carry only a handle, back into
// calls on the right instance. Applications derive from it and override the hooks they
// need; print redirection uses one static manager with reference counting disabled.
//
// Threads: the host may call the entry points and the service its sinks on different
// threads. The function tables are published whole by Init and read as copies without a
// lock (a message needs them several times); no service call is ever made while lock_ is
// held. The flags are atomics.
//
// Lifetime: the manager outlives its instances' use of it: instances hold only a weak
// pointer and resolve it for every operation, so an instance whose manager has gone does
// nothing. Notifications find instances only through the process-wide registries, so a
// notification for an instance that is already gone finds nothing and is dropped.
#ifndef PLUGIN_RPC_RPC_MANAGER_H_
#define PLUGIN_RPC_RPC_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/rpc/krt_interfaces.h"
#include "plugin/runtime/px_event.h"
#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/rc_object.h"
#include "plugin/runtime/rc_ptr.h"

class RPCPluginInstance;

class RPCManager : public RCObject {
 public:
  // Where the server-side channel service library is installed by the host.
  static constexpr const char kDefaultKrtServiceDirectory[] = "/usr/lib/kelvora/krtservice";
  static constexpr size_t kTokenNameSize = 60;
  static constexpr size_t kObjectNameSize = 64;

  RPCManager(const char* tokenName, const char* controlObjectName, const char* dataObjectName,
             const char* tcpDataObjectName, RefCountMode mode);
  ~RPCManager() override;

  // ---- Host-facing operations (slots 4-7).
  virtual bool KRTPluginInit(KRT_SERVICE_QUERY_INTERFACE queryInterface);
  virtual bool KRTPluginExit();
  virtual bool KRTPluginCreateInstance(void* hostContext, void** handle);
  virtual bool KRTPluginDestroyInstance(void* handle);

  // ---- Instance factory and hooks (slots 8-23).
  // A new instance for this manager; the caller takes the first reference.
  virtual RPCPluginInstance* OnCreateInstance();
  virtual void OnDestroyInstance(RPCPluginInstance* instance);
  // Factory of the multi-server variant, which this system does not use.
  virtual RPCPluginInstance* OnCreateServerInstance();
  virtual void OnServerInit();                                // end of a successful ServerInitImp
  virtual void OnPluginInit();                                // start of KRTPluginInit
  virtual void OnPluginExit();                                // end of KRTPluginExit
  virtual void OnInstanceReady(RPCPluginInstance* instance);  // a readiness wait ended ready
  virtual void OnServerExit();                                // end of ServerExitImp
  virtual void OnClientInit();                                // end of a successful ClientInit
  virtual void OnClientExit();  // end of ClientExit on an initialised manager
  virtual bool OnServerConnected(KRTService_SessionType sessionType, KrtServerID server);
  virtual bool OnServerDisconnected(KrtServerID server);
  // Configure the side channels; set tcpRequested / virtualSideChannelRequested here.
  virtual bool ConfigureTcpSideChannel();
  virtual bool ConfigureVirtualSideChannel();
  virtual void OnSessionTypeKnown(int32_t sessionType);
  virtual bool IsServerAllowed();
  // Whether a server may fall back to the raw virtual channel for its data object.
  virtual bool IsRawVirtualChannelAllowed();

  // ---- Server role.
  bool ServerInitForSession(DWORD sessionId, RPCPluginInstance* instance, uint32_t msTimeoutReady);
  bool ServerExitForSession(DWORD sessionId, RPCPluginInstance* instance,
                            bool exitOnDifferentThread);

  // ---- Waiting. Returns the index of the signalled event (0 for one event, or for all
  // in all-mode), -1 on timeout, -2 on failure or when a thread other than the one that
  // ran Init waits for no event. On that thread the service is pumped every slice.
  int WaitMultiple(const std::vector<PxEvent*>& events, bool waitAll, uint32_t timeoutMs,
                   bool pumpService = true);
  bool Wait(PxEvent* event, uint32_t timeoutMs);

  // ---- What instances and derived classes read. Tables are copies.
  KRTService_ChannelInterface channel_interface() const;
  KRTRPC_ChannelObjectInterface channel_object_interface() const;
  KRTRPC_ChannelContextInterface context_interface() const;
  KRTRPC_VariantInterface variant_interface() const;
  bool has_stream_data_interface() const { return streamDataAvailable_.load(); }

  bool is_server() const { return isServer_.load(); }
  bool initialized() const { return initialized_.load(); }
  bool overlay_supported() const { return overlaySupported_.load(); }
  bool tcp_requested() const { return tcpRequested_.load(); }
  bool virtual_side_channel_requested() const { return virtualSideChannelRequested_.load(); }
  int32_t session_id() const { return sessionId_.load(); }
  void* handle() const { return handle_.load(); }
  const char* token_name() const { return tokenName_; }
  const char* control_object_name() const { return controlObjectName_; }
  const char* data_object_name() const { return dataObjectName_; }
  const char* tcp_data_object_name() const { return tcpDataObjectName_; }

  const KRTService_ChannelNotifySink* channel_sink() const { return &channelSink_; }
  const KRTRPC_ObjectNotifySink* control_object_sink() const { return &controlObjectSink_; }
  const KRTRPC_ObjectNotifySink* data_object_sink() const { return &dataObjectSink_; }
  const KRTRPC_MessageNotifySink* message_sink() const { return &messageSink_; }

  // ---- Entry points given to the service in the sinks.
  static void OnConnectionStateChanged(void* userData, int32_t currentState, int32_t newState,
                                       void* reserved);
  static void OnChannelStateChanged(void* userData, int32_t currentState, int32_t newState,
                                    void* reserved);
  static void OnPeerChannelObjectCreated(void* userData, const char* name, void* reserved);
  static void OnControlMsgInvoke(void* userData, void* context, void* reserved);
  static void OnDataMsgInvoke(void* userData, void* context, void* reserved);
  static void OnChannelControlObjectStateChanged(void* userData, void* reserved);
  static void OnChannelDataObjectStateChanged(void* userData, void* reserved);
  static void OnMsgDone(void* userData, uint32_t id, void* reserved);
  static void OnMsgAbort(void* userData, uint32_t id, Bool discardedByPeer, uint32_t reason);
  // The server sink's entry points. Only the multi-server variant hands a server sink to
  // the server library, and ServerInitImp refuses that variant, so the manager keeps no
  // sink record and no server interface table; a call still reaches the manager's
  // OnServerConnected/OnServerDisconnected.
  static Bool OnServerSinkConnected(void* userData, int32_t sessionType, KrtServerID server);
  static Bool OnServerSinkDisconnected(void* userData, KrtServerID server);

 protected:
  bool Init(bool isServer, const KRT_SERVICE_QUERY_INTERFACE* queryInterface);
  bool ClientInit(const KRT_SERVICE_QUERY_INTERFACE* queryInterface);
  bool ClientExit();
  bool LoadKrtService();
  bool ServerInitImp(DWORD sessionId, RPCPluginInstance* instance, uint32_t msTimeoutReady,
                     bool multiServer, bool lowPrivilege);
  bool ServerExitImp(DWORD sessionId, RPCPluginInstance* instance, bool exitOnDifferentThread);
  bool InstanceExitImp(RPCPluginInstance* instance, bool exitOnDifferentThread);
  bool KRTServiceServerExit(DWORD sessionId, void* serverHandle);

  // The directory "libkrtservice.so" is opened from; tests point it elsewhere.
  virtual std::string KrtServiceDirectory() const;

  void set_tcp_requested(bool on) { tcpRequested_.store(on); }
  void set_virtual_side_channel_requested(bool on) { virtualSideChannelRequested_.store(on); }

 private:
  // The server-side channel service library and its functions; guarded by lock_.
  struct ServerLibrary {
    void* library = nullptr;
    KRTService_ServerInitFn serverInit = nullptr;
    KRTService_ServerInitLPFn serverInitLP = nullptr;
    KRTService_ServerExitFn serverExit = nullptr;
    KRTService_ServerInit2Fn serverInit2 = nullptr;
    KRTService_ServerExit2Fn serverExit2 = nullptr;
    KRTService_MultiServerInitFn multiServerInit = nullptr;
    KRTService_MultiServerExitFn multiServerExit = nullptr;
  };

  // The instance a host handle names, while the host still holds it.
  RCPtr<RPCPluginInstance> FindHostInstance(void* handle);
  void CloseServerLibrary();

  std::atomic<int32_t> sessionId_{-1};
  std::atomic<bool> isServer_{false};
  std::atomic<bool> serverInitDone_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<uint64_t> initThreadId_{0};
  char tokenName_[kTokenNameSize];
  char controlObjectName_[kObjectNameSize];
  char dataObjectName_[kObjectNameSize];
  char tcpDataObjectName_[kObjectNameSize];
  RCPtr<RPCPluginInstance> serverInstance_;       // guarded by lock_
  KRT_SERVICE_QUERY_INTERFACE queryInterface_{};  // guarded by lock_

  // Function tables of the service. Init publishes a complete set at once and never
  // changes a published one, so every message reads them without a lock; the sets stay
  // (in tableSets_, guarded by lock_) as long as the manager, so a reader is never left
  // with a freed set. tables_ points to an empty set before Init.
  struct ServiceTables {
    KRTService_ChannelInterface channel{};
    KRTRPC_ChannelObjectInterface channelObject{};
    KRTRPC_ChannelContextInterface context{};
    KRTRPC_VariantInterface variant{};
    KRTRPC_StreamDataInterface streamData{};
    KRTOverlay_ClientInterface overlayClient{};
  };
  static const ServiceTables kNoTables;
  std::atomic<const ServiceTables*> tables_{&kNoTables};
  std::vector<std::unique_ptr<const ServiceTables>> tableSets_;
  std::atomic<bool> streamDataAvailable_{false};

  // Sinks handed to the service; constant after construction.
  KRTService_ChannelNotifySink channelSink_;
  KRTRPC_ObjectNotifySink controlObjectSink_;
  KRTRPC_ObjectNotifySink dataObjectSink_;
  KRTRPC_MessageNotifySink messageSink_;

  ServerLibrary serverLibrary_;  // guarded by lock_
  std::atomic<void*> handle_{nullptr};
  // Guards the tables, the server library, serverInstance_ and hostHandles_. Never held
  // while the service, the server library or an instance is called.
  mutable PxMutex lock_;
  std::atomic<bool> tcpRequested_{false};
  std::atomic<bool> overlaySupported_{false};
  std::atomic<bool> virtualSideChannelRequested_{false};

  // Handles given to the host by KRTPluginCreateInstance and not yet destroyed; each stands
  // for one reference the host owns.
  std::set<void*> hostHandles_;
};

#endif  // PLUGIN_RPC_RPC_MANAGER_H_
