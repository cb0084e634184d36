// Load-time set-up and unload-time shut-down of the shared library: its own log file
// ("trevune-print-krtplugin-...", beside the client's) is configured when the library is
// loaded, and closed, with the preference store, when it is unloaded. The library links a
// private copy of the log facility and settings code, so this touches neither the host's
// nor the client's own logging.
#include "common/settings/settings.h"

namespace {

class PluginLoadScope {
 public:
  PluginLoadScope() {
    // A plugin without its log file still works; the result is not needed.
    (void)SetUpLogging("krtplugin");
  }
  ~PluginLoadScope() { ShutDownSettings(); }
  PluginLoadScope(const PluginLoadScope&) = delete;
  PluginLoadScope& operator=(const PluginLoadScope&) = delete;
};

// Constructed before anything else of the library is used (the plugin state is created on
// first use, later), so it is destroyed after it: logging stays up to the end.
PluginLoadScope g_load_scope;

}  // namespace
