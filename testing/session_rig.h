// SessionRig: everything a whole print redirection session needs around the programs
// under test, for tests that run the real client started by the real bridge: a private
// CUPS scheduler (CupsLab), a temporary root with the user's home and log directory, the
// environment the client inherits from the host, and the channel plugin loaded into a
// simulated host (PluginHost). The programs are given by path, so the same rig runs the
// build tree's programs or those unpacked from the Debian package.
//
// Each session is OpenSession (host init and a plugin instance on a fresh simulated
// channel service), Connect (the simulated agent opens the channel, the bridge starts the
// client), then CloseSession (instance destroyed, the client gone, host exit).
//
// Environment while started (the client inherits it): HOME = ROOT/home (settings in
// ROOT/home/.kelvora, created only by WriteSettings), KELVORA_SAFE_TMPDIR_ROOT =
// ROOT/logs, KELVORA_PRINT_CLIENT_DIR and LOOM_KRT_SERVICE_PLUGIN_DIR from the programs,
// PATH with the mardovex directory first; plus the lab's CUPS variables.
//
// Threads: create, start and destroy on the test's main thread (CupsLab's rule: the
// thread that starts the lab must outlive its use). The rig owns the lab, the host and
// the temporary root; the SimChannelService of a session must outlive CloseSession.
#ifndef TESTING_SESSION_RIG_H_
#define TESTING_SESSION_RIG_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/agent_driver.h"
#include "testing/cups_lab.h"
#include "testing/plugin_host.h"
#include "testing/sim_channel_service.h"

class SessionRig {
 public:
  struct Programs {
    std::string plugin_path;   // libprkrtplugin.so
    std::string client_dir;    // holds trevune-print-redir-client
    std::string mardovex_dir;  // holds mardovex
  };

  static constexpr std::chrono::milliseconds kWait{30000};

  explicit SessionRig(Programs programs);
  ~SessionRig();
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;

  // Makes the root, starts the lab, sets the environment and loads the plugin. False
  // with last_error() on failure.
  bool Start();

  CupsLab& lab() { return *lab_; }
  PluginHost& host() { return *host_; }
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string kelvora_dir() const { return home() + "/.kelvora"; }
  std::string preference_path() const { return kelvora_dir() + "/print-preferences"; }
  const std::string& last_error() const { return last_error_; }

  // Writes ~/.kelvora/config and ~/.kelvora/print-preferences (creating the directory).
  void WriteSettings(const std::string& config, const std::string& preferences);

  // Host init and a plugin instance on `sim`.
  bool OpenSession(SimChannelService& sim);
  // The agent opens the channel; returns the client process the bridge started (-1 when
  // none came).
  pid_t Connect(AgentDriver& agent);
  // Destroys the instance (when there is one), waits for the service to go idle and for
  // the client to be gone, exits the host. False when something was left behind.
  bool CloseSession(SimChannelService& sim);

  // The log "<prefix>...-<pid>.log" under ROOT/logs; "" when there is none.
  std::string Log(const std::string& prefix, pid_t pid) const;
  std::string ClientLog(pid_t pid) const { return Log("trevune-print-client-", pid); }
  std::string HostLog() const;

 private:
  bool Fail(std::string message);

  Programs programs_;
  std::string root_;
  std::unique_ptr<CupsLab> lab_;
  std::unique_ptr<PluginHost> host_;
  // Variables set by Start, with their values before (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::string last_error_;
};

#endif  // TESTING_SESSION_RIG_H_
