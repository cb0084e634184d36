// Watches a list of files with inotify and runs a callback each time one of them was
// saved, so the printer monitor picks up an edited preference file at its next pass.
//
// Design notes: a file is watched through its directory, never through the file itself.
// Editors and `sed -i` save by writing a new file and renaming it over the old one; a
// watch on the file would follow the old inode and miss that save and every later one.
// The directory's watch reports, for the file's name, a close after writing
// (IN_CLOSE_WRITE), a file moved in (IN_MOVED_TO) and a file created (IN_CREATE), however
// the file was replaced. While the directory does not exist (no ~/.kelvora yet) its
// parent is watched for the directory to appear; when it appears, or when it is removed
// or moved away later, the watch moves between the two. Events for other names are
// read and dropped. Events that arrive together (a save is several of them) are read as
// one burst: the callback runs once, after the directory has been quiet for kSettleTime.
//
// Construction creates each missing file whose directory exists (empty, mode 0600) unless
// told to leave missing files alone (files of other programs, which a save creates; the
// watch sees that), adds the watches and starts the "fileMonitor" thread, which runs the
// callback. Destruction
// ends the thread through the exit pipe (so it returns promptly even while the thread
// waits), then removes the watches.
//
// Threads: created and destroyed by the printer monitor's owner thread; the watch lists
// belong to the "fileMonitor" thread while it runs, and to the owner otherwise. The
// callback runs on "fileMonitor" and must do its own locking. The FileMonitor owns the
// thread, the pipe and the inotify descriptor; its callback's target must outlive it.
#ifndef CLIENT_PRINTER_FILE_MONITOR_H_
#define CLIENT_PRINTER_FILE_MONITOR_H_

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/vthread.h"
#include "client/printer/posix_monitor.h"

class FileMonitor : public PosixMonitor {
 public:
  // How long the directory must stay quiet before a burst of events counts as one change.
  static constexpr std::chrono::milliseconds kSettleTime{100};

  enum class MissingFiles { kCreate, kLeave };

  FileMonitor(std::vector<std::string> paths, Callback callback,
              MissingFiles missing = MissingFiles::kCreate);
  ~FileMonitor() override;

  // Creates the exit pipe and the thread; logs and does nothing when the thread runs.
  void Start();
  // Ends the thread and closes the pipe. Safe to call more than once.
  void Stop();

  bool running() const { return thread_ != nullptr; }
  // Paths being watched, through their directory or, until it exists, its parent.
  size_t watch_count() const { return watched_.load(); }

 private:
  // One watched path and the watch it is seen through.
  struct Target {
    std::string dir;         // the file's directory
    std::string name;        // the file's name in it
    std::string parent;      // the directory's parent
    std::string dir_name;    // the directory's name in its parent
    int dir_watch = -1;      // on `dir`, while it exists
    int parent_watch = -1;   // on `parent`, while `dir` does not exist
    bool abandoned = false;  // both are gone: nothing left to watch
  };

  static void ThreadMain(void* self);
  void Monitor();
  // Reads the events that are ready; true when one concerns a watched file. False in
  // `ok` when the read failed (logged).
  bool ReadEvents(bool& ok);
  // Applies one event to the targets; true when it concerns a watched file.
  bool HandleEvent(int wd, uint32_t mask, const std::string& name);
  // Watches the target's directory (and drops the parent watch); false when it cannot.
  bool WatchDirectory(Target& target);
  // Watches the target's parent until its directory exists; false when it cannot.
  bool WatchParent(Target& target);
  int AddWatch(const std::string& path, uint32_t mask);
  // Gives up a target's use of a watch and sets `wd` to -1. When no target uses it any
  // more it is forgotten, and removed from the kernel when `remove` (not for a watch the
  // kernel drops itself, whose directory was deleted).
  void ReleaseWatch(int& wd, bool remove);
  // Forgets a watch the kernel already removed.
  void ForgetWatch(int wd);
  void CountWatched();

  VThread thread_ = nullptr;
  int inotifyFd_ = -1;
  int exitPipe_[2] = {-1, -1};  // read end, write end
  std::vector<Target> targets_;
  std::map<int, int> watchUsers_;  // watch descriptor -> targets using it
  std::atomic<size_t> watched_{0};
};

#endif  // CLIENT_PRINTER_FILE_MONITOR_H_
