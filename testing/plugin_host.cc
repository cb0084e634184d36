/*
 * Loads a plugin shared library with dlopen, resolves its five KRTService_Plugin* entry points and
 * forwards the host calls to them. Three fields carry the state and the required order: library_
 * must be set before TokenName or Init, initialized_ before CreateInstance, and instance_ holds
 * the single live instance. Every failure goes through Fail, which records last_error_ and returns
 * false. ClientProcesses separately scans /proc for direct children of this process that run the
 * client program.
 */
#include "testing/plugin_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace {

constexpr char kClientProgram[] = "trevune-print-redir-client";

// The parent process id from /proc/PID/stat, -1 when it cannot be read.
long ParentOf(const std::filesystem::path& proc_entry) {
  // The stat line is "pid (comm) state ppid ...", and comm may itself hold spaces or ')', so
  // parsing starts after the last ')'.
  std::ifstream stat(proc_entry / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return -1;
  // For "123 (a b) S 45 ...", close is 8 and the text from index 10 is "S 45 ...", giving ppid 45.
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  long ppid = -1;
  if (!(rest >> state >> ppid)) return -1;
  return ppid;
}

}  // namespace

PluginHost::PluginHost(std::string plugin_path) : plugin_path_(std::move(plugin_path)) {}

PluginHost::~PluginHost() {
  // The instance is destroyed before Exit, since Exit clears initialized_; the library stays
  // loaded.
  if (instance_ != nullptr) DestroyInstance();
  if (initialized_) Exit();
}

// Always returns false, so callers can write `return Fail(...)`.
bool PluginHost::Fail(std::string message) {
  last_error_ = std::move(message);
  return false;
}

bool PluginHost::Load() {
  // A second Load keeps the existing handle.
  if (library_ != nullptr) return true;
  // RTLD_NOW makes unresolved symbols of the library fail here instead of on a later call.
  library_ = dlopen(plugin_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* error = dlerror();
    return Fail("cannot load " + plugin_path_ + ": " + (error != nullptr ? error : "?"));
  }
  get_token_name_ =
      reinterpret_cast<decltype(get_token_name_)>(dlsym(library_, "KRTService_PluginGetTokenName"));
  init_ = reinterpret_cast<decltype(init_)>(dlsym(library_, "KRTService_PluginInit"));
  exit_ = reinterpret_cast<decltype(exit_)>(dlsym(library_, "KRTService_PluginExit"));
  create_ = reinterpret_cast<decltype(create_)>(dlsym(library_, "KRTService_PluginCreateInstance"));
  destroy_ =
      reinterpret_cast<decltype(destroy_)>(dlsym(library_, "KRTService_PluginDestroyInstance"));
  if (get_token_name_ == nullptr || init_ == nullptr || exit_ == nullptr || create_ == nullptr ||
      destroy_ == nullptr) {
    dlclose(library_);
    library_ = nullptr;
    return Fail(plugin_path_ + " lacks a KRTService_Plugin* entry point");
  }
  return true;
}

std::string PluginHost::TokenName() {
  if (library_ == nullptr) return "";
  char buffer[64] = {};
  if (!get_token_name_(buffer, sizeof(buffer))) return "";
  return buffer;
}

bool PluginHost::Init(KRT_SERVICE_QUERY_INTERFACE query_interface) {
  if (library_ == nullptr) return Fail("the plugin is not loaded");
  if (!init_(query_interface)) return Fail("KRTService_PluginInit failed");
  initialized_ = true;
  return true;
}

bool PluginHost::CreateInstance() {
  if (!initialized_) return Fail("the plugin is not initialised");
  if (instance_ != nullptr) return Fail("an instance exists already");
  void* handle = nullptr;
  // A null handle counts as failure even when the create call reports success.
  if (!create_(&host_context_, &handle) || handle == nullptr) {
    return Fail("KRTService_PluginCreateInstance failed");
  }
  instance_ = handle;
  return true;
}

bool PluginHost::DestroyInstance() {
  if (instance_ == nullptr) return Fail("there is no instance");
  void* handle = instance_;
  // Cleared before the call, so a failed destroy still leaves has_instance() false and the
  // destructor does not retry it.
  instance_ = nullptr;
  if (!destroy_(handle)) return Fail("KRTService_PluginDestroyInstance failed");
  return true;
}

bool PluginHost::Exit() {
  if (!initialized_) return Fail("the plugin is not initialised");
  // Cleared first for the same reason: the destructor never calls exit_ twice.
  initialized_ = false;
  if (!exit_()) return Fail("KRTService_PluginExit failed");
  return true;
}

void PluginHost::Unload() {
  if (library_ == nullptr) return;
  dlclose(library_);
  library_ = nullptr;
  get_token_name_ = nullptr;
  init_ = nullptr;
  exit_ = nullptr;
  create_ = nullptr;
  destroy_ = nullptr;
}

std::vector<pid_t> PluginHost::ClientProcesses() {
  namespace fs = std::filesystem;
  std::vector<pid_t> clients;
  const long self = getpid();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ParentOf(entry.path()) != self) continue;
    // The command name is cut to 15 characters: read the program from the command line.
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    // Only the file name of argv[0] is compared, so the program matches from any directory.
    if (fs::path(argv0).filename() == kClientProgram) clients.push_back(std::stoi(name));
  }
  return clients;
}
