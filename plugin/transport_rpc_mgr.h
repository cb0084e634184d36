// The print-redirection channel manager: the RPCManager of the "PrintRedir" channel with
// its control, data and TCP data object names, whose instances are TransportRpcPlugins.
//
// One per loaded copy of the library, owned by PluginState (uncounted: never held by an
// RCPtr into deletion). The host calls it through the KRTService_Plugin* entry points on
// any thread; the instance factory and the clean-up hook run on the host's thread.
#ifndef PLUGIN_TRANSPORT_RPC_MGR_H_
#define PLUGIN_TRANSPORT_RPC_MGR_H_

#include "plugin/rpc/rpc_manager.h"

class RPCPluginInstance;

class TransportRpcMgr : public RPCManager {
 public:
  static constexpr char kTokenName[] = "PrintRedir";
  static constexpr char kControlObjectName[] = "PrintRedirControlObj";
  static constexpr char kDataObjectName[] = "PrintRedirDataObj";
  static constexpr char kTcpDataObjectName[] = "PrintRedirDataObjTcp";

  TransportRpcMgr();
  ~TransportRpcMgr() override;

  // Creates the TransportRpcPlugin, makes it the current plugin and binds it in the bridge
  // role (creating the host's own transport instance when there is none). Null when the
  // plugin cannot be allocated: the host is then told that creation failed.
  RPCPluginInstance* OnCreateInstance() override;
  // Frees the host's transport instance and drops the current-plugin reference, when the
  // instance being destroyed is the current plugin.
  void OnDestroyInstance(RPCPluginInstance* instance) override;
};

#endif  // PLUGIN_TRANSPORT_RPC_MGR_H_
