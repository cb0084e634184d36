// PluginHost: loads the built channel plugin (libprkrtplugin.so) as the remote-desktop
// host does and calls its host entry points, for the end-to-end demo and tests.
//
// Load() dlopens the library (its static set-up then configures the plugin's log from
// HOME and the settings files, so the environment must be in place before), Init() hands
// it a channel service's query interface, CreateInstance()/DestroyInstance() create and
// destroy the one plugin instance, Exit() ends the plugin's use of the service, Unload()
// dlcloses it. The destructor destroys a live instance, exits and leaves the library
// loaded unless Unload() was called: code of the library may still run on the channel
// service's threads until the service has gone idle, so only the owner knows when
// unloading is safe.
//
// Threads: driven by one thread (the test's or demo's main thread). The channel service
// whose interface was passed to Init() must outlive every call up to Exit().
#ifndef TESTING_PLUGIN_HOST_H_
#define TESTING_PLUGIN_HOST_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "plugin/rpc/krt_types.h"

class PluginHost {
 public:
  explicit PluginHost(std::string plugin_path);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool Load();
  // KRTService_PluginGetTokenName; "" when not loaded.
  std::string TokenName();
  bool Init(KRT_SERVICE_QUERY_INTERFACE query_interface);
  bool CreateInstance();
  bool DestroyInstance();
  bool Exit();
  // dlcloses the library; call only after Exit() once nothing of it runs any more.
  void Unload();

  bool loaded() const { return library_ != nullptr; }
  bool has_instance() const { return instance_ != nullptr; }
  const std::string& plugin_path() const { return plugin_path_; }
  const std::string& last_error() const { return last_error_; }

  // Processes started from this process that run the client program
  // ("trevune-print-redir-client"), as the bridge starts them.
  static std::vector<pid_t> ClientProcesses();

 private:
  bool Fail(std::string message);

  std::string plugin_path_;
  void* library_ = nullptr;
  Bool (*get_token_name_)(char*, int) = nullptr;
  Bool (*init_)(KRT_SERVICE_QUERY_INTERFACE) = nullptr;
  Bool (*exit_)() = nullptr;
  Bool (*create_)(void*, void**) = nullptr;
  Bool (*destroy_)(void*) = nullptr;
  bool initialized_ = false;
  int host_context_ = 0;  // the host's per-instance context, opaque to the plugin
  void* instance_ = nullptr;
  std::string last_error_;
};

#endif  // TESTING_PLUGIN_HOST_H_
