// The plugin's exported entry points: the host's KRTService_Plugin* functions and the
// client process's binding functions. These seven names are the library's whole export
// list (see exports.map); everything else in the library is private to it.
#ifndef PLUGIN_PLUGIN_ENTRY_POINTS_H_
#define PLUGIN_PLUGIN_ENTRY_POINTS_H_

#include "plugin/rpc/krt_types.h"
#include "protocol/transport_instance.h"

#define PR_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Copies at most size-1 characters of "PrintRedir" and a terminating zero; 1 on success.
PR_PLUGIN_EXPORT Bool KRTService_PluginGetTokenName(char* buffer, int size);
PR_PLUGIN_EXPORT Bool KRTService_PluginInit(KRT_SERVICE_QUERY_INTERFACE queryInterface);
PR_PLUGIN_EXPORT Bool KRTService_PluginExit();
PR_PLUGIN_EXPORT Bool KRTService_PluginCreateInstance(void* hostContext, void** instanceHandle);
PR_PLUGIN_EXPORT Bool KRTService_PluginDestroyInstance(void* instanceHandle);

// Binds the plugin to the caller's transport instance in a role; nonzero on success.
PR_PLUGIN_EXPORT int InitializeTransportPlugin(TransportInstance* instance, int role);
// Unbinds it; always 1. The caller may free its instance once this returns.
PR_PLUGIN_EXPORT int TearDownTransportPlugin();

}  // extern "C"

#endif  // PLUGIN_PLUGIN_ENTRY_POINTS_H_
