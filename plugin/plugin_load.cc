// Load-time set-up and unload-time shut-down of the shared library: its own log file
// ("trevune-print-krtplugin-...", beside the client's) is configured when the library is
// loaded, and closed, with the preference store, when it is unloaded. The library links a
// private copy of the log facility and settings code, so this touches neither the host's
// nor the client's own logging.
//
// Last of all, the unload frees the objects the library's code keeps for the rest of the
// process (locks, registries, caches: base/unload_hooks.h); the host's dlclose would
// otherwise leave them behind, unreachable, at every unload.
#include "base/unload_hooks.h"
#include "common/settings/settings.h"

namespace {

// Destroyed after every other static object of the library, because it is the first to
// be constructed: this file's objects come first in the library's initialisation order,
// and it has nothing to construct.
class UnloadScope {
 public:
  UnloadScope() = default;
  ~UnloadScope() { UnloadHooks_FreeAll(); }
  UnloadScope(const UnloadScope&) = delete;
  UnloadScope& operator=(const UnloadScope&) = delete;
};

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

UnloadScope g_unload_scope;

// Constructed before anything else of the library is used (the plugin state is created on
// first use, later), so it is destroyed after it: logging stays up to the end.
PluginLoadScope g_load_scope;

}  // namespace
