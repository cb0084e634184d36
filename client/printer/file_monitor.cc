#include "client/printer/file_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/err.h"
#include "common/log/log.h"

namespace {

constexpr size_t kEventBufferSize = 4096;

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

FileMonitor::FileMonitor(std::vector<std::string> paths, Callback callback)
    : PosixMonitor(std::move(paths), std::move(callback)) {
  static const char kFn[] = "FileMonitor";
  // Close-on-exec: print commands started by the client must not inherit the watch.
  inotifyFd_ = inotify_init1(IN_CLOEXEC);
  if (inotifyFd_ < 0) {
    LogError("%s, inotify_init failed.\n", kFn);
    return;
  }
  for (const std::string& path : this->paths()) {
    // Create a missing file so it can be watched; never block on a FIFO.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      LogError("%s, failed to open path %s with error %s\n", kFn, path.c_str(), Err_ErrString());
      continue;
    }
    close(fd);
    int watch = inotify_add_watch(inotifyFd_, path.c_str(), IN_CLOSE_WRITE);
    if (watch < 0) {
      LogError("%s, inotify_add_watch for path %s failed with error %s.\n", kFn, path.c_str(),
               Err_ErrString());
      continue;
    }
    watches_.push_back(watch);
  }
  if (watches_.empty()) {
    LogError("%s, starting file monitor thread is skipped.\n", kFn);
    return;
  }
  Start();
  LogVerbose("%s, starting the file monitor thread...\n", kFn);
}

FileMonitor::~FileMonitor() {
  Stop();
  for (int watch : watches_) {
    if (inotify_rm_watch(inotifyFd_, watch) != 0) {
      LogError("%s, inotify_rm_watch failed with error:%d.\n", "~FileMonitor", errno);
    }
  }
  watches_.clear();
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
    alignas(inotify_event) char events[kEventBufferSize];
    ssize_t got = read(inotifyFd_, events, sizeof(events));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LogError("%s, read error %s.\n", kFn, Err_ErrString());
      return;
    }
    if (got == 0) continue;
    // One call per batch: the callback re-reads the whole file anyway.
    RunCallback();
    LogVerbose("%s, detect file change!\n", kFn);
  }
}
