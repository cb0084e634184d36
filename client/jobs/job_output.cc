#include "client/jobs/job_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "base/process_launcher.h"
#include "client/jobs/stop_signal.h"

namespace {

// Without an eventfd the stop signal is only a flag: waits then look at it this often.
constexpr int kStopPollMs = 100;

bool Raised(const StopSignal* stop) { return stop != nullptr && stop->raised(); }

// Waits until `fd` reports one of `events` or the stop signal is raised; false for the
// latter. An interrupted wait just returns true: the caller tries again.
bool PollOrStop(int fd, short events, const StopSignal* stop) {
  if (Raised(stop)) {
    return false;
  }
  pollfd fds[2] = {{fd, events, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
  const bool stop_has_fd = stop != nullptr && stop->fd() >= 0;
  const int timeout = stop != nullptr && !stop_has_fd ? kStopPollMs : -1;
  poll(fds, 2, timeout);
  return !Raised(stop);
}

// Waits `pause` unless the stop signal is raised first; false for the latter.
bool PauseOrStop(std::chrono::microseconds pause, const StopSignal* stop) {
  if (Raised(stop)) {
    return false;
  }
  pollfd fds[1] = {{stop != nullptr ? stop->fd() : -1, POLLIN, 0}};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pause);
  const timespec timeout = {static_cast<time_t>(seconds.count()),
                            static_cast<long>((pause - seconds).count() * 1000)};
  ppoll(fds, 1, &timeout, nullptr);
  return !Raised(stop);
}

// Bytes waiting in a pipe; -1 when the kernel does not say.
int QueuedBytes(int fd) {
  int queued = 0;
  return ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

size_t PipeCapacity(int fd) {
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<size_t>(capacity) : 65536;
}

}  // namespace

JobOutput::JobOutput(LaunchedProcess process, int input_fd, int error_fd)
    : process_(std::move(process)),
      input_fd_(input_fd),
      pacer_(PipeCapacity(input_fd)),
      error_fd_(error_fd) {
  pid_ = process_.pid();
  started_ = time(nullptr);
}

std::unique_ptr<JobOutput> JobOutput::StartCommand(const std::vector<std::string>& argv,
                                                   int& error) {
  if (argv.empty()) {
    error = EINVAL;
    return nullptr;
  }
  int input[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    error = errno;
    return nullptr;
  }
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) {
    error = errno;
    close(input[0]);
    close(input[1]);
    return nullptr;
  }
  // The command's time stamp must not be later than the job it creates in the scheduler.
  const time_t before_start = time(nullptr);
  ProcessLauncher::Result started = ProcessLauncher(argv)
                                        .SearchPath()
                                        .MapFd(input[0], STDIN_FILENO)
                                        .MapDevNull(STDOUT_FILENO)
                                        .MapFd(errors[1], STDERR_FILENO)
                                        // Should the client die without ending it, the
                                        // command must not read the end of its input
                                        // and submit a cut-off job.
                                        .SetParentDeathSignal(SIGKILL)
                                        .Launch();
  close(input[0]);
  close(errors[1]);
  if (!started.ok()) {
    error = started.error;
    close(input[1]);
    close(errors[0]);
    return nullptr;
  }
  // A larger pipe lets the job's writer and lpr take turns less often (best effort).
  fcntl(input[1], F_SETPIPE_SZ, kPipeSize);
  // Only our end: a full pipe makes Write() wait in poll(), where a stop can reach it.
  fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<JobOutput> output(
      new (std::nothrow) JobOutput(std::move(started.process), input[1], errors[0]));
  if (!output) {
    // `started.process` was moved from only if the object was made: the command is still
    // ours. Ending it before its input closes keeps it from submitting anything.
    error = ENOMEM;
    started.process.Kill();
    close(input[1]);
    close(errors[0]);
    return nullptr;
  }
  output->started_ = before_start;
  return output;
}

std::unique_ptr<JobOutput> JobOutput::CreateUniqueFile(const std::string& dir,
                                                       const std::string& name, int& error) {
  std::string path;
  int fd = -1;
  for (int suffix = 0; suffix <= kMaxDumpSuffix && fd < 0; ++suffix) {
    path = dir + "/" + name;
    if (suffix > 0) {
      path += "." + std::to_string(suffix);
    }
    // O_EXCL: an existing name, a link included, is never opened (let alone truncated).
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      error = errno;
      return nullptr;
    }
  }
  if (fd < 0) {
    error = EEXIST;
    return nullptr;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    error = errno;
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  std::unique_ptr<JobOutput> output(new (std::nothrow) JobOutput(stream, path));
  if (!output) {
    error = ENOMEM;
    fclose(stream);
    unlink(path.c_str());
    return nullptr;
  }
  output->UseLargeBuffer();
  return output;
}

JobOutput::~JobOutput() { Cancel(); }

void JobOutput::UseLargeBuffer() {
  buffer_.reset(new (std::nothrow) char[kStreamBufferSize]);
  if (buffer_) {
    setvbuf(stream_, buffer_.get(), _IOFBF, kStreamBufferSize);
  }
}

bool JobOutput::Write(const void* data, size_t length, const StopSignal* stop, int& error) {
  if (closed_ || input_fd_ < 0) {
    error = EBADF;
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!pending_) {
    pending_.reset(new (std::nothrow) uint8_t[kStreamBufferSize]);
  }
  // Small pieces are collected; large ones go straight into the pipe, not copied.
  const bool small = length < kCollectBelow;
  if (small && pending_ && pending_size_ + length <= kStreamBufferSize) {
    memcpy(pending_.get() + pending_size_, bytes, length);
    pending_size_ += length;
    return true;
  }
  if (!FlushPending(stop, error)) {
    return false;
  }
  if (small && pending_) {
    memcpy(pending_.get(), bytes, length);
    pending_size_ = length;
    return true;
  }
  return WriteAll(bytes, length, stop, error);
}

bool JobOutput::FlushPending(const StopSignal* stop, int& error) {
  if (pending_size_ == 0) {
    return true;
  }
  const size_t size = pending_size_;
  pending_size_ = 0;
  return WriteAll(pending_.get(), size, stop, error);
}

bool JobOutput::WriteAll(const uint8_t* bytes, size_t length, const StopSignal* stop,
                         int& error) {
  size_t written = 0;
  while (written < length) {
    const ssize_t n = write(input_fd_, bytes + written, length - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitForRoom(stop)) {
        error = ECANCELED;
        cut_short_ = true;
        return false;
      }
      continue;
    }
    error = n < 0 ? errno : EIO;
    return false;
  }
  return true;
}

bool JobOutput::WaitForRoom(const StopSignal* stop) {
  using Clock = std::chrono::steady_clock;
  const int before = QueuedBytes(input_fd_);
  const Clock::time_point start = Clock::now();
  if (!PauseOrStop(pacer_.pause(), stop)) {
    return false;
  }
  const int after = QueuedBytes(input_fd_);
  if (before >= 0 && after >= 0) {
    pacer_.Observe(before > after ? static_cast<size_t>(before - after) : 0,
                   std::chrono::duration_cast<PipePacer::Duration>(Clock::now() - start),
                   after == 0);
  }
  return PollOrStop(input_fd_, POLLOUT, stop);
}

bool JobOutput::ReadErrors(std::string& text, const StopSignal* stop) {
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(error_fd_, buffer, sizeof(buffer));
    if (n > 0) {
      const size_t room = kMaxErrorText - text.size();
      text.append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return true;
    }
    if (!PollOrStop(error_fd_, POLLIN, stop)) {
      return false;
    }
  }
}

bool JobOutput::AwaitCommand(const StopSignal* stop) {
  if (stop == nullptr) {
    process_.Wait();
    return true;
  }
  while (!process_.TryReap()) {
    const int wait_fd = process_.wait_fd();
    if (wait_fd >= 0) {
      if (!PollOrStop(wait_fd, POLLIN, stop)) {
        return false;
      }
    } else if (Raised(stop) || !process_.WaitFor(std::chrono::milliseconds(kStopPollMs))) {
      if (Raised(stop)) {
        return false;
      }
    }
  }
  return true;
}

void JobOutput::CloseFds() {
  if (input_fd_ >= 0) {
    close(input_fd_);
    input_fd_ = -1;
  }
  if (error_fd_ >= 0) {
    close(error_fd_);
    error_fd_ = -1;
  }
}

JobOutput::Outcome JobOutput::Close(const StopSignal* stop) {
  Outcome outcome;
  if (closed_) {
    return outcome;
  }
  closed_ = true;
  if (stream_ != nullptr) {
    if (fflush(stream_) != 0) {
      outcome.flushed = false;
      outcome.flush_error = errno;
    }
    if (fclose(stream_) != 0 && outcome.flushed) {
      outcome.flushed = false;
      outcome.flush_error = errno;
    }
    stream_ = nullptr;
    return outcome;
  }
  outcome.is_command = true;
  int flush_error = 0;
  if (input_fd_ >= 0 && !FlushPending(stop, flush_error)) {
    outcome.flushed = false;
    outcome.flush_error = flush_error;
  }
  if (cut_short_) {
    // Part of the job is not in the pipe (now or in an earlier write that was stopped):
    // the command must not see the end of its input, or it would submit what it has.
    outcome.flushed = false;
    outcome.flush_error = ECANCELED;
    outcome.abandoned = true;
    Freeze();
    outcome.wait_status = -1;
    return outcome;
  }
  // The end of its input tells the command that the job is whole.
  if (input_fd_ >= 0) {
    close(input_fd_);
    input_fd_ = -1;
  }
  if (error_fd_ >= 0 && stop != nullptr) {
    fcntl(error_fd_, F_SETFL, fcntl(error_fd_, F_GETFL) | O_NONBLOCK);
  }
  bool finished = error_fd_ < 0 || ReadErrors(outcome.error_text, stop);
  finished = finished && AwaitCommand(stop);
  if (!finished) {
    outcome.abandoned = true;
    Freeze();
    outcome.wait_status = -1;
    return outcome;
  }
  CloseFds();
  outcome.wait_status = process_.wait_status();
  process_ = LaunchedProcess();
  return outcome;
}

bool JobOutput::Freeze() {
  if (!process_.running() || frozen_) {
    return frozen_;
  }
  frozen_ = process_.Freeze(kFreezeWait);
  return frozen_;
}

JobOutput::Outcome JobOutput::Cancel() {
  Outcome outcome;
  if (stream_ != nullptr) {
    closed_ = true;
    fclose(stream_);
    stream_ = nullptr;
    outcome.removed = unlink(path_.c_str()) == 0;
    return outcome;
  }
  if (!process_.valid()) {
    closed_ = true;
    return outcome;
  }
  closed_ = true;
  outcome.is_command = true;
  // Killed while its input is still open, it never reads an end of data. No SIGTERM
  // first: a command that gets to act on its ending may end its request to the scheduler
  // in an orderly way, which the scheduler takes for the whole document.
  process_.Kill();
  if (error_fd_ >= 0) {
    fcntl(error_fd_, F_SETFL, fcntl(error_fd_, F_GETFL) | O_NONBLOCK);
    char buffer[1024];
    ssize_t n;
    while (outcome.error_text.size() < kMaxErrorText &&
           (n = read(error_fd_, buffer, sizeof(buffer))) > 0) {
      outcome.error_text.append(buffer,
                                std::min(kMaxErrorText - outcome.error_text.size(),
                                         static_cast<size_t>(n)));
    }
  }
  CloseFds();
  outcome.wait_status = process_.wait_status();
  process_ = LaunchedProcess();
  return outcome;
}
