#include "client/printer/ppd_helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/err.h"

extern char** environ;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Signals whose disposition the client may have changed (SIGPIPE in particular is
// ignored by a process that writes to pipes); the helper starts with the defaults.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD};

// Owns the spawn attribute objects for the duration of one posix_spawnp call.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null, standard output to `out_fd`, every other descriptor
  // from 3 up closed, default signal handling and an empty signal mask. 0 or an errno.
  int Prepare(int out_fd) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    int rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (rc != 0) return rc;
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
    rc = posix_spawnattr_setsigmask(&attr_, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

PpdHelperProcess::PpdHelperProcess(std::string program)
    : PpdHelperProcess(std::move(program), Limits()) {}

PpdHelperProcess::PpdHelperProcess(std::string program, Limits limits)
    : program_(std::move(program)), limits_(limits) {}

PpdHelperProcess::~PpdHelperProcess() { Finish(); }

bool PpdHelperProcess::Start(const std::string& printer_name) {
  if (pid_ > 0 || read_fd_ >= 0) {
    error_ = "the helper was already started";
    return false;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = Err_ErrString();
    return false;
  }
  SpawnSetup setup;
  int rc = setup.Prepare(fds[1]);
  pid_t pid = -1;
  if (rc == 0) {
    // posix_spawnp wants non-const strings; they are only read.
    std::string arg0 = program_;
    std::string arg1 = printer_name;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    rc = posix_spawnp(&pid, program_.c_str(), setup.actions(), setup.attr(), argv, environ);
  }
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    error_ = Err_Errno2String(rc);
    return false;
  }
  pid_ = pid;
  read_fd_ = fds[0];
  at_end_ = false;
  cut_short_ = false;
  buffer_.clear();
  buffer_offset_ = 0;
  bytes_read_ = 0;
  deadline_ = std::chrono::steady_clock::now() + limits_.read_timeout;
  return true;
}

PpdHelperProcess::ReadStatus PpdHelperProcess::Fill() {
  for (;;) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return ReadStatus::kTimeout;
    pollfd pfd{read_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(remaining.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Err_ErrString();
      return ReadStatus::kError;
    }
    if (n == 0) continue;  // the deadline check above ends the wait
    // Compact what was already handed out before growing the buffer.
    if (buffer_offset_ > 0) {
      buffer_.erase(0, buffer_offset_);
      buffer_offset_ = 0;
    }
    size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    ssize_t got = read(read_fd_, buffer_.data() + old_size, kReadChunk);
    if (got < 0) {
      buffer_.resize(old_size);
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = Err_ErrString();
      return ReadStatus::kError;
    }
    buffer_.resize(old_size + static_cast<size_t>(got));
    if (got == 0) return ReadStatus::kEnd;
    bytes_read_ += static_cast<size_t>(got);
    if (bytes_read_ > limits_.max_output_bytes) return ReadStatus::kLimit;
    return ReadStatus::kLine;
  }
}

PpdHelperProcess::ReadStatus PpdHelperProcess::ReadLine(std::string& line) {
  if (read_fd_ < 0 && !at_end_) return ReadStatus::kError;
  size_t search_from = buffer_offset_;
  for (;;) {
    size_t newline = buffer_.find('\n', search_from);
    if (newline != std::string::npos) {
      line.assign(buffer_, buffer_offset_, newline + 1 - buffer_offset_);
      buffer_offset_ = newline + 1;
      return ReadStatus::kLine;
    }
    if (at_end_) {
      if (buffer_offset_ < buffer_.size()) {
        line.assign(buffer_, buffer_offset_, std::string::npos);
        buffer_offset_ = buffer_.size();
        return ReadStatus::kLine;
      }
      return final_status_;
    }
    size_t scanned = buffer_.size() - buffer_offset_;
    ReadStatus status = Fill();
    if (status == ReadStatus::kLine) {
      search_from = buffer_offset_ + scanned;
      continue;
    }
    at_end_ = true;
    final_status_ = status;
    if (status != ReadStatus::kEnd) {
      // What was read of an abandoned output is dropped with it.
      cut_short_ = true;
      buffer_.clear();
      buffer_offset_ = 0;
    }
    search_from = buffer_offset_;
  }
}

bool PpdHelperProcess::WaitForExit(std::chrono::milliseconds grace) {
  auto give_up = std::chrono::steady_clock::now() + grace;
  // A pidfd turns "wait with a time limit" into a poll; without one, poll the status
  // with growing pauses.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    pid_t done = waitpid(pid_, nullptr, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      if (pidfd >= 0) close(pidfd);
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now);
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
  }
  if (pidfd >= 0) close(pidfd);
  return false;
}

void PpdHelperProcess::Finish() {
  if (read_fd_ >= 0) {
    close(read_fd_);
    read_fd_ = -1;
  }
  if (pid_ <= 0) return;
  if (!cut_short_ && WaitForExit(limits_.exit_grace)) {
    pid_ = -1;
    return;
  }
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}
