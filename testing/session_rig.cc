/*
 * Carries out SessionRig's steps around the programs under test. Start builds a temporary root,
 * starts the CupsLab, points five environment variables into the root and at the given programs
 * while saving their previous values, and only then loads the plugin into a PluginHost, so the
 * plugin sees that environment when it loads. Each session then runs OpenSession, Connect and
 * CloseSession against a SimChannelService the caller owns. The destructor unloads the host, puts
 * the saved variables back, drops the lab and deletes the root. Failures keep their text through
 * Fail, which returns false so a step can end with return Fail(...).
 */
#include "testing/session_rig.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace fs = std::filesystem;

namespace {

// Truncates or creates the file and writes the text unchanged; the temporary stream flushes and
// closes at the end of the statement, and a write error is not reported.
void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

SessionRig::SessionRig(Programs programs) : programs_(std::move(programs)) {}

SessionRig::~SessionRig() {
  // The host is unloaded and released before anything it ran with is taken away: the environment,
  // the lab and the root.
  if (host_ != nullptr && host_->loaded()) host_->Unload();  // every session is over
  host_.reset();
  // In the reverse order of Start: the lab puts back what it changed last.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    // nullopt means the variable did not exist before Start, so it is removed rather than set to
    // an empty value.
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
  // The root, holding the home and the logs, goes last, after everything that ran with HOME and
  // the log directory inside it.
  lab_.reset();
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  std::error_code ignored;
  if (!root_.empty()) fs::remove_all(root_, ignored);
}

bool SessionRig::Fail(std::string message) {
  last_error_ = std::move(message);
  return false;
}

bool SessionRig::Start() {
  // mkdtemp rewrites the XXXXXX in place, so after success pattern holds the path of the new
  // directory.
  char pattern[] = "/tmp/pr-session-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail("mkdtemp failed");
  root_ = pattern;
  lab_ = std::make_unique<CupsLab>();
  if (!lab_->Start()) return Fail("scheduler: " + lab_->last_error());
  fs::create_directories(home());
  fs::create_directories(root_ + "/logs");

  // After the lab: it sets HOME for itself, the client gets its own.
  const char* path = getenv("PATH");
  // PATH example: mardovex_dir "/opt/m" with PATH "/usr/bin" gives "/opt/m:/usr/bin"; with no PATH
  // at all it gives "/opt/m:/usr/bin:/bin". The plugin directory is the parent of plugin_path,
  // e.g. "/b/lib/libprkrtplugin.so" gives "/b/lib".
  const std::pair<std::string, std::string> env[] = {
      {"HOME", home()},
      {"KELVORA_SAFE_TMPDIR_ROOT", root_ + "/logs"},
      {"KELVORA_PRINT_CLIENT_DIR", programs_.client_dir},
      {"LOOM_KRT_SERVICE_PLUGIN_DIR", fs::path(programs_.plugin_path).parent_path().string()},
      {"PATH", programs_.mardovex_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
  };
  for (const auto& [name, value] : env) {
    const char* old = getenv(name.c_str());
    // Each old value is saved before it is overwritten, so even a Start that fails later at plugin
    // load leaves everything the destructor needs to restore.
    saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Built only after the environment is set, so the plugin loads with it in place.
  host_ = std::make_unique<PluginHost>(programs_.plugin_path);
  if (!host_->Load()) return Fail("plugin: " + host_->last_error());
  return true;
}

void SessionRig::WriteSettings(const std::string& config, const std::string& preferences) {
  fs::create_directories(kelvora_dir());
  WriteWhole(kelvora_dir() + "/config", config);
  WriteWhole(preference_path(), preferences);
}

bool SessionRig::OpenSession(SimChannelService& sim) {
  // A failed Init stops before any instance is made; the host's own error text is kept after the
  // prefix.
  if (!host_->Init(sim.query_interface())) return Fail("init: " + host_->last_error());
  if (!host_->CreateInstance()) return Fail("instance: " + host_->last_error());
  return true;
}

pid_t SessionRig::Connect(AgentDriver& agent) {
  // When the agent cannot open the channel, no client is waited for.
  if (!agent.Connect(kWait)) return -1;
  pid_t pid = -1;
  // Succeeds only while exactly one client process exists; with none or several, pid stays -1 and
  // the call returns -1 once the wait gives up.
  test_support::WaitUntil([&] {
    auto clients = PluginHost::ClientProcesses();
    if (clients.size() == 1) pid = clients[0];
    return pid > 0;
  });
  return pid;
}

bool SessionRig::CloseSession(SimChannelService& sim) {
  // Each step is written as step() && ok so it runs even after an earlier step failed, and the
  // result is false if any failed.
  bool ok = true;
  if (host_->has_instance()) ok = host_->DestroyInstance() && ok;
  ok = sim.WaitIdle(kWait) && ok;
  ok = host_->Exit() && ok;
  // The last step waits for every client process to be gone, not just the one Connect returned.
  ok = test_support::WaitUntil([] { return PluginHost::ClientProcesses().empty(); }) && ok;
  return ok;
}

std::string SessionRig::Log(const std::string& prefix, pid_t pid) const {
  // Example: pid 4242 gives the suffix "-4242.log", so "trevune-print-client-a-4242.log" matches
  // prefix "trevune-print-client-", while a name that is only the suffix does not.
  const std::string suffix = "-" + std::to_string(pid) + ".log";
  std::error_code ec;
  // With ec, a missing logs directory yields an empty walk and the function returns ""; the first
  // matching file in walk order wins.
  for (const auto& entry : fs::recursive_directory_iterator(root_ + "/logs", ec)) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return test_support::ReadFile(entry.path());
    }
  }
  return "";
}

// The plugin runs inside this test process, so its log carries this process's pid.
std::string SessionRig::HostLog() const { return Log("trevune-print-krtplugin-", getpid()); }
