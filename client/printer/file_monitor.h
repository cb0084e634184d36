// Watches a list of files with inotify and runs a callback each time one of them was
// written and closed (IN_CLOSE_WRITE), so the printer monitor picks up an edited
// preference file at its next pass.
//
// Construction creates each missing file (empty, mode 0600), adds the watches and starts
// the "fileMonitor" thread, which runs the callback. Destruction ends the thread through
// the exit pipe (so it returns promptly even while the thread waits), then removes the
// watches. A file replaced by renaming another over it is no longer watched: the watch
// follows the old inode.
//
// Threads: created and destroyed by the printer monitor's owner thread; the callback runs
// on "fileMonitor" and must do its own locking. The FileMonitor owns the thread, the pipe
// and the inotify descriptor; its callback's target must outlive it.
#ifndef CLIENT_PRINTER_FILE_MONITOR_H_
#define CLIENT_PRINTER_FILE_MONITOR_H_

#include <string>
#include <vector>

#include "base/vthread.h"
#include "client/printer/posix_monitor.h"

class FileMonitor : public PosixMonitor {
 public:
  FileMonitor(std::vector<std::string> paths, Callback callback);
  ~FileMonitor() override;

  // Creates the exit pipe and the thread; logs and does nothing when the thread runs.
  void Start();
  // Ends the thread and closes the pipe. Safe to call more than once.
  void Stop();

  bool running() const { return thread_ != nullptr; }
  size_t watch_count() const { return watches_.size(); }

 private:
  static void ThreadMain(void* self);
  void Monitor();

  VThread thread_ = nullptr;
  int inotifyFd_ = -1;
  int exitPipe_[2] = {-1, -1};  // read end, write end
  std::vector<int> watches_;
};

#endif  // CLIENT_PRINTER_FILE_MONITOR_H_
