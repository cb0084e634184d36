#include "client/jobs/job_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/process_launcher.h"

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

  ProcessLauncher::Result started = ProcessLauncher(argv)
                                        .SearchPath()
                                        .MapFd(input[0], STDIN_FILENO)
                                        .MapDevNull(STDOUT_FILENO)
                                        .MapFd(errors[1], STDERR_FILENO)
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
  FILE* stream = fdopen(input[1], "w");
  std::unique_ptr<JobOutput> output;
  if (stream != nullptr) {
    output.reset(new (std::nothrow) JobOutput(stream, std::move(started.process), errors[0]));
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
    started.process.Wait();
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
  std::unique_ptr<JobOutput> output(new (std::nothrow) JobOutput(stream, LaunchedProcess(), -1));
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
  outcome.is_command = process_.valid();
  if (fflush(stream_) != 0) {
    outcome.flushed = false;
    outcome.flush_error = errno;
  }
  if (fclose(stream_) != 0 && outcome.flushed) {
    outcome.flushed = false;
    outcome.flush_error = errno;
  }
  stream_ = nullptr;
  if (!process_.valid()) {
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
  if (error_fd_ >= 0) {
    close(error_fd_);
    error_fd_ = -1;
  }
  process_.Wait();
  // -1: someone else collected it (the client never does).
  outcome.wait_status = process_.wait_status();
  process_ = LaunchedProcess();
  return outcome;
}
