// Base of the file watchers: the list of watched paths and the callback to run when one
// of them changed. Holds no thread of its own; a derived watcher runs the callback on its
// thread. Owns its copies of the paths and the callback.
#ifndef CLIENT_PRINTER_POSIX_MONITOR_H_
#define CLIENT_PRINTER_POSIX_MONITOR_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

class PosixMonitor {
 public:
  using Callback = std::function<void()>;

  PosixMonitor(std::vector<std::string> paths, Callback callback)
      : paths_(std::move(paths)), callback_(std::move(callback)) {}
  virtual ~PosixMonitor() = default;
  PosixMonitor(const PosixMonitor&) = delete;
  PosixMonitor& operator=(const PosixMonitor&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }

 protected:
  void RunCallback() const {
    if (callback_) callback_();
  }

 private:
  std::vector<std::string> paths_;
  Callback callback_;
};

#endif  // CLIENT_PRINTER_POSIX_MONITOR_H_
