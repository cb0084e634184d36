// Where the data of one print job goes: the standard input of a started `lpr` (or any
// program given by its argument vector), or, in test mode, a dump file.
//
// A command is started by the ProcessLauncher with an argument vector, never through a
// shell: its standard input is a close-on-exec pipe that Write() fills, its standard
// output is /dev/null (the client's own standard output carries the protocol), its
// standard error is a pipe whose first few kilobytes Close() returns for the log, and it
// inherits no other descriptor, an empty signal mask and the default action of every
// signal. The LaunchedProcess held here makes sure it is collected on every path.
//
// Design notes: a job ends in one of two ways, and the order of the steps is the point.
//   - Close(): the job is whole. The input is closed first (lpr sees the end of its data
//     and hands the document to the scheduler), then the command is awaited, as pclose
//     does.
//   - Cancel(): the job never got its end. The command is killed first and only then is
//     its input closed: lpr must never see the end of its input, or it would submit the
//     part it has as a whole document.
// Killing lpr is not enough on its own: it streams the document to the scheduler, and
// when its connection ends between two pieces the scheduler may take what arrived for the
// whole document and print it. So a command is first frozen (Freeze(), SIGSTOP), the
// caller cancels the job it created in the scheduler (IncomingJobCanceller), and only
// then is the command killed (Cancel()), when whatever it sent belongs to a cancelled job.
// The input pipe is non-blocking and every wait polls the StopSignal beside its own
// descriptor, so a raised signal frees a writer stuck on an lpr that does not read, or a
// Close() stuck on an lpr that does not end; the command is then left frozen
// (Outcome::abandoned) for the caller to cancel its job and then Cancel() it. A writer that finds the pipe full first pauses until lpr has
// read about half of it (PipePacer), rather than being woken for every 8 KiB lpr reads.
// A dump file is created exclusively (O_EXCL) and never replaces a file that exists:
// when the name is taken a numeric suffix is added.
//
// Owned by one StreamProcessor and used only on its worker thread. Destroying an output
// that is still open cancels it: a job that nobody declared whole never prints.
#ifndef CLIENT_JOBS_JOB_OUTPUT_H_
#define CLIENT_JOBS_JOB_OUTPUT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/launched_process.h"
#include "client/jobs/pipe_pacer.h"

class StopSignal;

class JobOutput {
 public:
  // Buffer of a dump file's stream, and of the data for a command: small pieces reach the
  // pipe in few system calls.
  static constexpr size_t kStreamBufferSize = 64 * 1024;
  // Pieces for a command shorter than this are collected in that buffer.
  static constexpr size_t kCollectBelow = 16 * 1024;
  // Capacity asked for the pipe into the command (the kernel's usual limit).
  static constexpr int kPipeSize = 1024 * 1024;
  // How much of the command's standard error Close() keeps.
  static constexpr size_t kMaxErrorText = 4096;
  // How long Freeze() waits for the command to be stopped; only a process the kernel holds
  // in an uninterruptible sleep takes longer.
  static constexpr std::chrono::milliseconds kFreezeWait{1000};
  // Dump names tried: "name", then "name.1" up to "name.<kMaxDumpSuffix>".
  static constexpr int kMaxDumpSuffix = 999;

  struct Outcome {
    bool flushed = true;  // every byte written before Close reached the pipe or file
    int flush_error = 0;  // errno of the failed flush or close
    bool is_command = false;
    int wait_status = 0;     // as from waitpid, for a command; -1 when not collected
    std::string error_text;  // start of the command's standard error
    // The stop signal came before the command ended by itself: it is left frozen, for
    // the caller to cancel the job it created and then Cancel() it.
    bool abandoned = false;
    bool removed = false;  // Cancel() of a dump file: the file is gone
  };

  // Starts argv[0], searched on PATH, with `argv`. Null on failure, with `error` set to
  // an errno value.
  static std::unique_ptr<JobOutput> StartCommand(const std::vector<std::string>& argv, int& error);
  // Creates `dir`/`name` (mode 0600), or, when that exists (a file, a link, anything),
  // `dir`/`name`.1, .2, ... up to kMaxDumpSuffix. Never opens an existing file and never
  // follows a link. Null on failure, with `error` set (EEXIST when every name is taken).
  static std::unique_ptr<JobOutput> CreateUniqueFile(const std::string& dir,
                                                     const std::string& name, int& error);

  ~JobOutput();
  JobOutput(const JobOutput&) = delete;
  JobOutput& operator=(const JobOutput&) = delete;

  // A dump file's stream; null for a command (use Write()).
  FILE* stream() const { return stream_; }
  bool is_command() const { return process_.valid(); }
  // The dump file's path; "" for a command.
  const std::string& path() const { return path_; }
  // The command's process id and the wall-clock second it was started (0 for a file).
  pid_t pid() const { return pid_; }
  time_t started() const { return started_; }

  // Writes all `length` bytes into the command's standard input (pieces smaller than
  // kCollectBelow are collected first), waiting while the pipe is full. False with
  // `error` set: EPIPE when the command went away, ECANCELED when `stop` (may be null)
  // was raised first, EBADF for a file or a closed output. The caller keeps SIGPIPE
  // blocked (ScopedSigpipeBlock).
  bool Write(const void* data, size_t length, const StopSignal* stop, int& error);

  // Ends a whole job: flushes and closes the file, or closes the command's input, reads
  // the rest of its standard error and waits for it to end. `stop` (may be null) cuts
  // the waits short: the command is then left frozen (Outcome::abandoned) and Cancel()
  // ends it. Later calls return an empty outcome.
  Outcome Close(const StopSignal* stop);
  // Stops a running command where it is (SIGSTOP), so that it can neither take more data
  // nor end its request to the scheduler. True when the command is frozen.
  bool Freeze();
  // Ends a job that must not print: a command (frozen or not) is killed before its input
  // is closed, and collected; a dump file is closed and removed. Later calls return an
  // empty outcome.
  Outcome Cancel();

 private:
  JobOutput(FILE* stream, std::string path) : stream_(stream), path_(std::move(path)) {}
  JobOutput(LaunchedProcess process, int input_fd, int error_fd);
  // Gives the stream a buffer of kStreamBufferSize (stdio's own would be 4 KiB).
  void UseLargeBuffer();
  // Reads the command's standard error until it ends; false when `stop` came first.
  bool ReadErrors(std::string& text, const StopSignal* stop);
  // Waits for the command to end; false when `stop` came first.
  bool AwaitCommand(const StopSignal* stop);
  // Writes straight into the pipe, waiting while it is full.
  bool WriteAll(const uint8_t* bytes, size_t length, const StopSignal* stop, int& error);
  // The pipe is full: pauses as pacer_ says, then waits until there is room. False when
  // `stop` came first.
  bool WaitForRoom(const StopSignal* stop);
  bool FlushPending(const StopSignal* stop, int& error);
  void CloseFds();

  FILE* stream_ = nullptr;          // a dump file
  std::unique_ptr<char[]> buffer_;  // the stream's buffer; outlives the stream
  std::string path_;                // the dump file's path
  LaunchedProcess process_;         // the command; empty for a file
  pid_t pid_ = 0;
  time_t started_ = 0;
  int input_fd_ = -1;  // write end of the command's standard input (non-blocking)
  // The pauses of a writer that finds that pipe full.
  PipePacer pacer_{65536};
  std::unique_ptr<uint8_t[]> pending_;  // data for the command not yet in the pipe
  size_t pending_size_ = 0;
  int error_fd_ = -1;  // read end of the command's standard error
  bool closed_ = false;
  bool frozen_ = false;  // the command was sent SIGSTOP
  // A write was stopped before all of its bytes were in the pipe: the job is cut short.
  bool cut_short_ = false;
};

#endif  // CLIENT_JOBS_JOB_OUTPUT_H_
