// The process-wide handle registries of the channel framework: managers and plugin
// instances. The service and the host receive these handles as opaque user data and every
// notification finds its target through them, so a notification for an object that has
// gone finds nothing.
//
// Both live until the process ends (they are never destroyed, so objects that die during
// static destruction can still remove their handles). Thread safe.
#ifndef PLUGIN_RPC_RPC_REGISTRIES_H_
#define PLUGIN_RPC_RPC_REGISTRIES_H_

#include "plugin/runtime/user_data_map.h"

class RPCManager;
class RPCPluginInstance;

// Created when the first RPCManager is constructed.
UserDataMap<RPCManager>& RPCManagerRegistry();
// Created when the library is loaded.
UserDataMap<RPCPluginInstance>& RPCPluginInstanceRegistry();

#endif  // PLUGIN_RPC_RPC_REGISTRIES_H_
