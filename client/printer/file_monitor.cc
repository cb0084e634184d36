#include "client/printer/file_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/err.h"
#include "common/log/log.h"

namespace {

constexpr size_t kEventBufferSize = 4096;
// A burst that never goes quiet (a program rewriting the file all the time) still gets
// its callback after this long.
constexpr std::chrono::milliseconds kMaxBurst{2000};

// What the directory's watch reports about the file's name: saved in place, renamed
// over, created (also as a hard link). And what ends the watch's use: the directory
// itself removed or moved away.
constexpr uint32_t kFileSaved = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kDirectoryMask = kFileSaved | kDirectoryGone | IN_ONLYDIR;
// What the parent's watch reports about the directory's name: created or moved in.
constexpr uint32_t kDirectoryAppeared = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kParentMask = kDirectoryAppeared | kDirectoryGone | IN_ONLYDIR;

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "a/b" -> {"a", "b"}; "b" -> {".", "b"}; "/b" -> {"/", "b"}.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

FileMonitor::FileMonitor(std::vector<std::string> paths, Callback callback, MissingFiles missing)
    : PosixMonitor(std::move(paths), std::move(callback)) {
  static const char kFn[] = "FileMonitor";
  // Close-on-exec: print commands started by the client must not inherit the watch.
  inotifyFd_ = inotify_init1(IN_CLOEXEC);
  if (inotifyFd_ < 0) {
    LogError("%s, inotify_init failed.\n", kFn);
    return;
  }
  for (const std::string& path : this->paths()) {
    Target target;
    std::tie(target.dir, target.name) = SplitPath(path);
    if (target.dir != "/") std::tie(target.parent, target.dir_name) = SplitPath(target.dir);
    if (IsDirectory(target.dir)) {
      if (missing == MissingFiles::kCreate) {
        // Create a missing file so that its readers find one; never block on a FIFO.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0 && access(path.c_str(), F_OK) != 0) {
          LogError("%s, failed to open path %s with error %s\n", kFn, path.c_str(),
                   Err_ErrString());
          continue;
        }
        if (fd >= 0) close(fd);  // a file that exists but cannot be written is still watched
      }
      if (!WatchDirectory(target)) {
        LogError("%s, inotify_add_watch for path %s failed with error %s.\n", kFn,
                 target.dir.c_str(), Err_ErrString());
        continue;
      }
    } else {
      if (!WatchParent(target)) {
        LogError("%s, failed to open path %s with error %s\n", kFn, path.c_str(), Err_ErrString());
        continue;
      }
      LogInfo("%s, %s does not exist yet: watching %s until it is created.\n", kFn,
              target.dir.c_str(), target.parent.c_str());
      if (IsDirectory(target.dir)) WatchDirectory(target);  // created in the meantime
    }
    targets_.push_back(std::move(target));
  }
  CountWatched();
  if (targets_.empty()) {
    LogError("%s, starting file monitor thread is skipped.\n", kFn);
    return;
  }
  Start();
  LogVerbose("%s, starting the file monitor thread...\n", kFn);
}

FileMonitor::~FileMonitor() {
  Stop();
  for (const auto& [watch, users] : watchUsers_) {
    if (inotify_rm_watch(inotifyFd_, watch) != 0) {
      LogError("%s, inotify_rm_watch failed with error:%d.\n", "~FileMonitor", errno);
    }
  }
  watchUsers_.clear();
  targets_.clear();
  CloseFd(inotifyFd_);
}

void FileMonitor::Start() {
  static const char kFn[] = "Start";
  // Checked before the pipe is made: a second pipe would orphan the one the running
  // thread listens on.
  if (thread_ != nullptr) {
    LogInfo("%s - file monitor thread already exist\n", kFn);
    return;
  }
  if (exitPipe_[0] < 0) {
    if (pipe2(exitPipe_, O_CLOEXEC) != 0) {
      exitPipe_[0] = exitPipe_[1] = -1;
      LogError("%s - failed to create pipe with error %s\n", kFn, Err_ErrString());
      return;
    }
  }
  if (!VThread_CreateThread(&FileMonitor::ThreadMain, this, "fileMonitor", &thread_)) {
    thread_ = nullptr;
    LogError("%s - failed to create thread for fileMonitor\n", kFn);
    return;
  }
  LogInfo("%s, fileMonitor thread %u is started\n", kFn, VThread_GetId(thread_));
}

void FileMonitor::Stop() {
  static const char kFn[] = "Stop";
  if (exitPipe_[1] >= 0) {
    ssize_t written;
    do {
      written = write(exitPipe_[1], "exit", 4);
    } while (written < 0 && errno == EINTR);
    if (written != 4) {
      LogError("%s, failed to write exit message to pipe with error %s", kFn, Err_ErrString());
    }
  }
  if (thread_ != nullptr) {
    uint32_t id = VThread_GetId(thread_);
    VThread_DestroyThread(thread_);
    thread_ = nullptr;
    LogInfo("%s, monitor thread %u is stopped\n", kFn, id);
  }
  CloseFd(exitPipe_[0]);
  CloseFd(exitPipe_[1]);
}

void FileMonitor::ThreadMain(void* self) { static_cast<FileMonitor*>(self)->Monitor(); }

void FileMonitor::Monitor() {
  static const char kFn[] = "Monitor";
  for (;;) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {exitPipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogError("%s, poll failed with error %s.\n", kFn, Err_ErrString());
      return;
    }
    if (fds[1].revents != 0) {
      LogInfo("%s, exit thread.\n", kFn);
      return;
    }
    if (fds[0].revents == 0) continue;
    bool ok = true;
    if (!ReadEvents(ok)) {
      if (!ok) return;
      continue;  // nothing about a watched file
    }
    // The rest of the burst: one save is several events, and an editor may save twice.
    // The callback re-reads the whole file anyway, so it runs once the directory is quiet.
    const auto give_up = std::chrono::steady_clock::now() + kMaxBurst;
    while (std::chrono::steady_clock::now() < give_up) {
      ready = poll(fds, 2, static_cast<int>(kSettleTime.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        LogError("%s, poll failed with error %s.\n", kFn, Err_ErrString());
        return;
      }
      if (ready == 0) break;
      if (fds[1].revents != 0) {
        LogInfo("%s, exit thread.\n", kFn);
        return;
      }
      if (fds[0].revents != 0) {
        ReadEvents(ok);
        if (!ok) return;
      }
    }
    RunCallback();
    LogVerbose("%s, detect file change!\n", kFn);
  }
}

bool FileMonitor::ReadEvents(bool& ok) {
  alignas(inotify_event) char events[kEventBufferSize];
  ssize_t got = read(inotifyFd_, events, sizeof(events));
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) return false;
    LogError("%s, read error %s.\n", "Monitor", Err_ErrString());
    ok = false;
    return false;
  }
  bool changed = false;
  size_t offset = 0;
  const size_t size = static_cast<size_t>(got);
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event;
    memcpy(&event, events + offset, sizeof(event));
    const size_t name_at = offset + sizeof(inotify_event);
    if (event.len > size - name_at) break;  // never read past what the kernel gave
    const std::string name(events + name_at, strnlen(events + name_at, event.len));
    changed |= HandleEvent(event.wd, event.mask, name);
    offset = name_at + event.len;
  }
  CountWatched();
  return changed;
}

bool FileMonitor::HandleEvent(int wd, uint32_t mask, const std::string& name) {
  static const char kFn[] = "Monitor";
  if (mask & IN_Q_OVERFLOW) {
    // Events were lost: whatever they were, look again.
    for (Target& target : targets_) {
      if (target.dir_watch < 0 && IsDirectory(target.dir)) WatchDirectory(target);
    }
    return true;
  }
  if (mask & IN_IGNORED) {
    ForgetWatch(wd);  // the kernel dropped it (its directory is gone); see below
  }
  bool changed = false;
  for (Target& target : targets_) {
    if (target.abandoned) continue;
    if (wd == target.dir_watch && (mask & kDirectoryGone)) {
      // The directory was removed or moved away: its watch no longer sees the file. A
      // removed directory's watch is dropped by the kernel; a moved one's must be removed.
      ReleaseWatch(target.dir_watch, (mask & IN_MOVE_SELF) != 0);
      changed = true;  // the file is gone with it
    } else if (wd == target.dir_watch && (mask & kFileSaved) && name == target.name) {
      changed = true;
    } else if (wd == target.parent_watch && (mask & kDirectoryAppeared) &&
               name == target.dir_name && WatchDirectory(target)) {
      LogInfo("%s, %s was created: watching it.\n", kFn, target.dir.c_str());
      changed = true;  // the file may be in it already
    } else if (wd == target.parent_watch && (mask & kDirectoryGone)) {
      ReleaseWatch(target.parent_watch, (mask & IN_MOVE_SELF) != 0);
    }
    if (target.dir_watch < 0 && target.parent_watch < 0) {
      // Lost its watch: through the directory again if it is back, else its parent.
      changed = true;
      if (IsDirectory(target.dir) && WatchDirectory(target)) continue;
      if (!WatchParent(target)) {
        LogError("%s, %s can no longer be watched: %s.\n", kFn, target.dir.c_str(),
                 Err_ErrString());
        target.abandoned = true;  // its parent is gone too; nothing is left to watch
        continue;
      }
      LogInfo("%s, %s is gone: watching %s until it is created.\n", kFn, target.dir.c_str(),
              target.parent.c_str());
      if (IsDirectory(target.dir)) WatchDirectory(target);  // back in the meantime
    }
  }
  return changed;
}

bool FileMonitor::WatchDirectory(Target& target) {
  const int wd = AddWatch(target.dir, kDirectoryMask);
  if (wd < 0) return false;
  if (target.dir_watch >= 0) ReleaseWatch(target.dir_watch, true);
  target.dir_watch = wd;
  ReleaseWatch(target.parent_watch, true);
  return true;
}

bool FileMonitor::WatchParent(Target& target) {
  if (target.parent.empty()) {
    errno = ENOENT;
    return false;
  }
  const int wd = AddWatch(target.parent, kParentMask);
  if (wd < 0) return false;
  if (target.parent_watch >= 0) ReleaseWatch(target.parent_watch, true);
  target.parent_watch = wd;
  return true;
}

int FileMonitor::AddWatch(const std::string& path, uint32_t mask) {
  // IN_MASK_ADD: a directory that is one target's directory and another's parent keeps
  // one watch with both masks; events are told apart by name.
  const int wd = inotify_add_watch(inotifyFd_, path.c_str(), mask | IN_MASK_ADD);
  if (wd >= 0) ++watchUsers_[wd];
  return wd;
}

void FileMonitor::ReleaseWatch(int& wd, bool remove) {
  if (wd < 0) return;
  auto it = watchUsers_.find(wd);
  if (it != watchUsers_.end() && --it->second == 0) {
    watchUsers_.erase(it);
    if (remove && inotify_rm_watch(inotifyFd_, wd) != 0) {
      LogError("%s, inotify_rm_watch failed with error:%d.\n", "Monitor", errno);
    }
  }
  wd = -1;
}

void FileMonitor::ForgetWatch(int wd) {
  watchUsers_.erase(wd);
  for (Target& target : targets_) {
    if (target.dir_watch == wd) target.dir_watch = -1;
    if (target.parent_watch == wd) target.parent_watch = -1;
  }
}

void FileMonitor::CountWatched() {
  size_t watched = 0;
  for (const Target& target : targets_) {
    if (!target.abandoned) ++watched;
  }
  watched_ = watched;
}
