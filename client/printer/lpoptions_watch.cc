/*
 * Lists the lpoptions files libcups reads, keeps only those whose directory or whose directory's
 * parent exists, and passes them to a single FileMonitor that leaves missing files missing. With
 * no watchable path, or when the monitor cannot be allocated, monitor_ stays null and
 * watch_count() reports 0.
 */
#include "client/printer/lpoptions_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "common/log/log.h"

namespace {

constexpr char kFn[] = "LpoptionsWatch";

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/etc/cups/lpoptions" gives "/etc/cups", "/x" gives "/", and a name without a slash gives ".".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The watch needs the file's directory, or that directory's parent to see it appear.
bool Watchable(const std::string& path) {
  const std::string dir = Parent(path);
  return IsDirectory(dir) || IsDirectory(Parent(dir));
}

}  // namespace

// A path that cannot be watched is logged and dropped; the rest are watched.
LpoptionsWatch::LpoptionsWatch(Callback callback) {
  std::vector<std::string> paths;
  for (std::string& path : Paths()) {
    if (Watchable(path)) {
      paths.push_back(std::move(path));
    } else {
      LogVerbose("%s - %s is not watched: neither its directory nor that one's parent exists\n",
                 kFn, path.c_str());
    }
  }
  if (paths.empty()) return;
  // The nothrow allocation turns a failure into a null monitor and a log line instead of an
  // exception.
  monitor_.reset(new (std::nothrow) FileMonitor(std::move(paths), std::move(callback),
                                                FileMonitor::MissingFiles::kLeave));
  if (monitor_ == nullptr) LogError("%s - failed to create the lpoptions watch\n", kFn);
}

LpoptionsWatch::~LpoptionsWatch() = default;

std::vector<std::string> LpoptionsWatch::Paths() {
  std::vector<std::string> paths;
  // A setuid or setgid program does not let the environment move libcups's directories.
  const bool privileged = (geteuid() != getuid() && getuid() != 0) || getegid() != getgid();
  // Privileged means the effective uid differs from a non-root real uid, or the effective gid
  // differs from the real gid; only then is CUPS_SERVERROOT ignored.
  const char* root = privileged ? nullptr : getenv("CUPS_SERVERROOT");
  paths.push_back(std::string(root != nullptr ? root : kDefaultServerRoot) + "/lpoptions");
  // Without HOME only the server's file is listed.
  if (const char* home = getenv("HOME")) {
    paths.push_back(std::string(home) + "/.cups/lpoptions");
  }
  return paths;
}

size_t LpoptionsWatch::watch_count() const {
  return monitor_ != nullptr ? monitor_->watch_count() : 0;
}
