// Where the data of one print job goes: the standard input of a started `lpr` (or any
// program given by its argument vector), or, in test mode, a dump file.
//
// A command is started by the ProcessLauncher with an argument vector, never through a
// shell: its standard input is a close-on-exec pipe that this object writes through a
// FILE*, its standard output is /dev/null (the client's own standard output carries the
// protocol), its standard error is a pipe whose first few kilobytes Close() returns for
// the log, and it inherits no other descriptor, an empty signal mask and the default
// action of every signal.
// Close() waits for the command to end, as pclose does; the LaunchedProcess held here
// makes sure it is collected on every path.
//
// Owned by one StreamProcessor and used only on its worker thread. Destroying an open
// output closes it (and so waits for the command).
#ifndef CLIENT_JOBS_JOB_OUTPUT_H_
#define CLIENT_JOBS_JOB_OUTPUT_H_

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/launched_process.h"

class JobOutput {
 public:
  // stdio buffer of the stream: large writes go to the pipe in few system calls.
  static constexpr size_t kStreamBufferSize = 64 * 1024;
  // Capacity asked for the pipe into the command (the kernel's usual limit).
  static constexpr int kPipeSize = 1024 * 1024;
  // How much of the command's standard error Close() keeps.
  static constexpr size_t kMaxErrorText = 4096;

  struct Outcome {
    bool flushed = true;  // every byte written before Close reached the pipe or file
    int flush_error = 0;  // errno of the failed flush or close
    bool is_command = false;
    int wait_status = 0;     // as from waitpid, for a command
    std::string error_text;  // start of the command's standard error
  };

  // Starts argv[0], searched on PATH, with `argv`. Null on failure, with `error` set to
  // an errno value.
  static std::unique_ptr<JobOutput> StartCommand(const std::vector<std::string>& argv, int& error);
  // Creates or truncates `path` (mode 0600; a symbolic link is not followed). Null on
  // failure, with `error` set.
  static std::unique_ptr<JobOutput> CreateFile(const std::string& path, int& error);

  ~JobOutput();
  JobOutput(const JobOutput&) = delete;
  JobOutput& operator=(const JobOutput&) = delete;

  FILE* stream() const { return stream_; }
  bool is_command() const { return process_.valid(); }

  // Flushes and closes the stream; for a command, then reads the rest of its standard
  // error and waits for it to end. Call once; later calls return an empty outcome.
  Outcome Close();

 private:
  JobOutput(FILE* stream, LaunchedProcess process, int error_fd)
      : stream_(stream), process_(std::move(process)), error_fd_(error_fd) {}
  // Gives the stream a buffer of kStreamBufferSize (stdio's own would be 4 KiB).
  void UseLargeBuffer();

  FILE* stream_;
  std::unique_ptr<char[]> buffer_;  // the stream's buffer; outlives the stream
  LaunchedProcess process_;         // the command; empty for a file
  int error_fd_;                    // read end of the command's standard error, or -1
  bool closed_ = false;
};

#endif  // CLIENT_JOBS_JOB_OUTPUT_H_
