#include "client/jobs/job_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

extern char** environ;

namespace {

// The client may run with some of 0, 1 and 2 closed; a pipe end that landed there would
// be overwritten by the child's own standard descriptors before it is used.
bool MoveAboveStdio(int& fd) {
  if (fd > STDERR_FILENO) {
    return true;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  fd = moved;
  errno = error;
  return moved >= 0;
}

bool MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  if (!MoveAboveStdio(fds[0]) || !MoveAboveStdio(fds[1])) {
    const int error = errno;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    errno = error;
    return false;
  }
  return true;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return status;
}

// Spawns argv[0] with standard input on `input`, standard output on /dev/null and
// standard error on `error_out`; no other descriptor is inherited.
int Spawn(const std::vector<std::string>& argv, int input, int error_out, pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    return rc;
  }
  posix_spawnattr_t attr;
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);

  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, error_out, STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &default_signals);
  if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);

  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

std::unique_ptr<JobOutput> JobOutput::StartCommand(const std::vector<std::string>& argv,
                                                   int& error) {
  if (argv.empty()) {
    error = EINVAL;
    return nullptr;
  }
  int input[2];
  if (!MakePipe(input)) {
    error = errno;
    return nullptr;
  }
  int errors[2];
  if (!MakePipe(errors)) {
    error = errno;
    close(input[0]);
    close(input[1]);
    return nullptr;
  }

  pid_t pid = -1;
  const int rc = Spawn(argv, input[0], errors[1], pid);
  close(input[0]);
  close(errors[1]);
  if (rc != 0) {
    error = rc;
    close(input[1]);
    close(errors[0]);
    return nullptr;
  }

  // A larger pipe lets the job's writer and lpr take turns less often (best effort).
  fcntl(input[1], F_SETPIPE_SZ, kPipeSize);
  FILE* stream = fdopen(input[1], "w");
  std::unique_ptr<JobOutput> output;
  if (stream != nullptr) {
    output.reset(new (std::nothrow) JobOutput(stream, pid, errors[0]));
  }
  if (!output) {
    // The command was started: end its input and reap it before reporting the failure.
    error = stream == nullptr ? errno : ENOMEM;
    if (stream != nullptr) {
      fclose(stream);
    } else {
      close(input[1]);
    }
    close(errors[0]);
    WaitForChild(pid);
    return nullptr;
  }
  output->UseLargeBuffer();
  return output;
}

std::unique_ptr<JobOutput> JobOutput::CreateFile(const std::string& path, int& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  FILE* stream = fdopen(fd, "w");
  if (stream == nullptr) {
    error = errno;
    close(fd);
    return nullptr;
  }
  std::unique_ptr<JobOutput> output(new (std::nothrow) JobOutput(stream, -1, -1));
  if (!output) {
    error = ENOMEM;
    fclose(stream);
    return nullptr;
  }
  output->UseLargeBuffer();
  return output;
}

JobOutput::~JobOutput() { Close(); }

void JobOutput::UseLargeBuffer() {
  buffer_.reset(new (std::nothrow) char[kStreamBufferSize]);
  if (buffer_) {
    setvbuf(stream_, buffer_.get(), _IOFBF, kStreamBufferSize);
  }
}

JobOutput::Outcome JobOutput::Close() {
  Outcome outcome;
  if (closed_) {
    return outcome;
  }
  closed_ = true;
  outcome.is_command = pid_ > 0;
  if (fflush(stream_) != 0) {
    outcome.flushed = false;
    outcome.flush_error = errno;
  }
  if (fclose(stream_) != 0 && outcome.flushed) {
    outcome.flushed = false;
    outcome.flush_error = errno;
  }
  stream_ = nullptr;
  if (pid_ <= 0) {
    return outcome;
  }
  // With its input at an end the command finishes and closes its standard error.
  char buffer[1024];
  for (;;) {
    const ssize_t n = read(error_fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const size_t room = kMaxErrorText - outcome.error_text.size();
    outcome.error_text.append(buffer, std::min(room, static_cast<size_t>(n)));
  }
  CloseIfOpen(error_fd_);
  outcome.wait_status = WaitForChild(pid_);
  pid_ = -1;
  return outcome;
}
