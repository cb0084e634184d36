/*
 * Runs the helper as a child process with its standard output on a pipe and returns that output as
 * lines or as exact byte counts. Start launches the child and sets one deadline for the whole
 * output. ReadLine and ReadBytes share a buffer plus an offset marking what was already returned,
 * and both call Fill when the buffer lacks what they need. The first status from Fill other than
 * kLine latches at_end_ and final_status_, and later reads return only leftover bytes and that
 * status. Finish closes the pipe and either collects the exit code or kills the child. The
 * destructor calls Finish.
 */
#include "client/printer/ppd_helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/err.h"
#include "base/process_launcher.h"

namespace {

// Each read() asks for this much, so bytes_read_ can pass max_output_bytes by up to one chunk
// before kLimit is seen.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

PpdHelperProcess::PpdHelperProcess(std::string program)
    : PpdHelperProcess(std::move(program), Limits()) {}

PpdHelperProcess::PpdHelperProcess(std::string program, Limits limits)
    : program_(std::move(program)), limits_(limits) {}

// An object dropped in the middle of reading still closes its pipe and ends its child this way.
PpdHelperProcess::~PpdHelperProcess() { Finish(); }

bool PpdHelperProcess::Start(const std::string& printer_name) {
  return Start(std::vector<std::string>{printer_name});
}

bool PpdHelperProcess::Start(const std::vector<std::string>& args) {
  // A live process or an open pipe means a run is in progress. Finish resets both, so the object
  // can be started again after it.
  if (process_.valid() || read_fd_ >= 0) {
    error_ = "the helper was already started";
    return false;
  }
  int fds[2];
  // Both ends are close-on-exec. The helper gets the write end only through the explicit mapping
  // onto its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = Err_ErrString();
    return false;
  }
  // Standard error stays the client's; each printer name is one argument, as CUPS gave it.
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program_);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessLauncher::Result started = ProcessLauncher(std::move(argv))
                                        .SearchPath()
                                        .MapDevNull(STDIN_FILENO)
                                        .MapFd(fds[1], STDOUT_FILENO)
                                        .InheritFd(STDERR_FILENO)
                                        .Launch();
  // The parent drops its copy of the write end on both paths. If it kept that copy, read() would
  // never see end of file, because a writer would still exist after the helper exits.
  close(fds[1]);
  if (!started.ok()) {
    close(fds[0]);
    error_ = Err_Errno2String(started.error);
    return false;
  }
  process_ = std::move(started.process);
  read_fd_ = fds[0];
  // Clears the previous run's end flag, buffer and count so that a restarted object begins fresh.
  exit_code_ = -1;
  at_end_ = false;
  cut_short_ = false;
  buffer_.clear();
  buffer_offset_ = 0;
  bytes_read_ = 0;
  // One deadline for the whole output, not for each read, so a helper trickling a byte at a time
  // still ends in time.
  deadline_ = std::chrono::steady_clock::now() + limits_.read_timeout;
  return true;
}

PpdHelperProcess::ReadStatus PpdHelperProcess::Fill() {
  for (;;) {
    // Recomputed on every pass through the loop, so an EINTR or an empty wakeup cannot stretch the
    // deadline.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return ReadStatus::kTimeout;
    pollfd pfd{read_fd_, POLLIN, 0};
    // poll takes an int timeout, so a large remaining time is capped at 1 << 30 ms.
    int n = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(remaining.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Err_ErrString();
      return ReadStatus::kError;
    }
    // poll returned 0 because its timeout ran out, and the next remaining check then returns
    // kTimeout.
    if (n == 0) continue;  // the deadline check above ends the wait
    // Compact what was already handed out before growing the buffer.
    if (buffer_offset_ > 0) {
      buffer_.erase(0, buffer_offset_);
      buffer_offset_ = 0;
    }
    size_t old_size = buffer_.size();
    // Grows by a full chunk, reads straight into it, then shrinks to what actually arrived.
    buffer_.resize(old_size + kReadChunk);
    ssize_t got = read(read_fd_, buffer_.data() + old_size, kReadChunk);
    if (got < 0) {
      buffer_.resize(old_size);
      if (errno == EINTR || errno == EAGAIN) continue;
      error_ = Err_ErrString();
      return ReadStatus::kError;
    }
    buffer_.resize(old_size + static_cast<size_t>(got));
    // A read of 0 bytes is end of file. Only real bytes count toward the limit.
    if (got == 0) return ReadStatus::kEnd;
    bytes_read_ += static_cast<size_t>(got);
    if (bytes_read_ > limits_.max_output_bytes) return ReadStatus::kLimit;
    // kLine here only means bytes were added, not that a whole line is ready.
    return ReadStatus::kLine;
  }
}

PpdHelperProcess::ReadStatus PpdHelperProcess::ReadLine(std::string& line) {
  // Without a pipe and before the end, there is nothing to read: the helper was never started,
  // failed to start, or was finished early.
  if (read_fd_ < 0 && !at_end_) return ReadStatus::kError;
  // Only bytes not yet searched are scanned for '\n' again after each Fill.
  size_t search_from = buffer_offset_;
  for (;;) {
    size_t newline = buffer_.find('\n', search_from);
    if (newline != std::string::npos) {
      // The returned line keeps its '\n', so a "\r\n" ending reaches the caller unchanged.
      line.assign(buffer_, buffer_offset_, newline + 1 - buffer_offset_);
      buffer_offset_ = newline + 1;
      return ReadStatus::kLine;
    }
    if (at_end_) {
      // At the end, a final piece without '\n' is still returned as a line. The next call returns
      // final_status_.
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
      // Fill may compact the buffer and reset buffer_offset_ to 0, so the search position is
      // rebuilt from the count of bytes already scanned rather than kept as an index.
      search_from = buffer_offset_ + scanned;
      continue;
    }
    at_end_ = true;
    final_status_ = status;
    // On kLimit, kTimeout or kError the partial output is discarded, and cut_short_ makes Finish
    // kill the helper without waiting.
    if (status != ReadStatus::kEnd) {
      // What was read of an abandoned output is dropped with it.
      cut_short_ = true;
      buffer_.clear();
      buffer_offset_ = 0;
    }
    // One more pass through the loop then returns either the leftover tail (on kEnd) or the
    // latched status (buffer empty).
    search_from = buffer_offset_;
  }
}

// A count of 0 returns kLine with empty data at once. Asking for 10 bytes with only "tail" left
// returns "tail" with kEnd.
PpdHelperProcess::ReadStatus PpdHelperProcess::ReadBytes(size_t count, std::string& data) {
  data.clear();
  if (read_fd_ < 0 && !at_end_) return ReadStatus::kError;
  for (;;) {
    size_t available = buffer_.size() - buffer_offset_;
    if (available >= count) {
      data.assign(buffer_, buffer_offset_, count);
      buffer_offset_ += count;
      return ReadStatus::kLine;
    }
    if (at_end_) {
      data.assign(buffer_, buffer_offset_, std::string::npos);
      buffer_offset_ = buffer_.size();
      return final_status_;
    }
    ReadStatus status = Fill();
    // Keeps filling until count bytes are buffered or the output ends.
    if (status == ReadStatus::kLine) continue;
    at_end_ = true;
    final_status_ = status;
    // Same rule as ReadLine: a short output cut off by a failure hands out nothing further.
    if (status != ReadStatus::kEnd) {
      cut_short_ = true;
      buffer_.clear();
      buffer_offset_ = 0;
    }
  }
}

void PpdHelperProcess::Finish() {
  // Closing our read end first means a helper still writing into a full pipe gets a write error
  // instead of blocking forever.
  if (read_fd_ >= 0) {
    close(read_fd_);
    read_fd_ = -1;
  }
  // Returning here when there is no child makes repeated calls harmless.
  if (!process_.valid()) return;
  // Output cut short means an immediate kill. Otherwise the helper gets exit_grace to exit and is
  // killed if it does not, leaving exit_code_ at -1.
  if (cut_short_ || !process_.WaitFor(limits_.exit_grace)) {
    process_.Kill();
  } else {
    exit_code_ = process_.exit_code();
  }
  // Clearing the handle makes the next call return at the validity check.
  process_ = LaunchedProcess();
}
