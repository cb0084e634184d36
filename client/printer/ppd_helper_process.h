// One run of the PPD helper program ("mardovex" by default) for one printer, or for
// several in its batch form ("--batch" and the names), and the reading of what it
// prints: lines (ReadLine) and, for the batch form's records, exact byte counts
// (ReadBytes).
//
// The helper is started with an argument vector - the printer name travels as one
// argument, exactly as CUPS reports it, and no shell ever sees it - found on PATH, with
// standard input on /dev/null, standard output on a close-on-exec pipe back to us and no
// other descriptor of ours. Its output is read line by line, bounded in total size and in
// time, so a helper that prints without end or never finishes cannot exhaust memory or
// block the caller for long. The child is always reaped: Finish() (or the destructor)
// waits for it, killing it (SIGKILL) when its output was cut short or it does not end in
// time after closing its output.
//
// Threads: one object is used by one thread at a time (the printer monitor's polling
// thread). The object owns the child and the pipe's read end.
#ifndef CLIENT_PRINTER_PPD_HELPER_PROCESS_H_
#define CLIENT_PRINTER_PPD_HELPER_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/launched_process.h"

class PpdHelperProcess {
 public:
  struct Limits {
    // Total bytes read from the helper; more is a failure (kLimit). A real PPD is rarely
    // above a few hundred kilobytes; the limit only has to stop a runaway helper.
    size_t max_output_bytes = 16u << 20;
    // Time from Start() to the end of its output.
    std::chrono::milliseconds read_timeout{60000};
    // Time the helper gets to exit once its output has ended, before it is killed.
    std::chrono::milliseconds exit_grace{5000};
  };

  enum class ReadStatus {
    kLine,     // `line` holds the next line, "\n" included (the last may lack it)
    kEnd,      // the helper closed its output
    kLimit,    // the output exceeded max_output_bytes; nothing more is returned
    kTimeout,  // read_timeout elapsed; nothing more is returned
    kError,    // reading the pipe failed; nothing more is returned
  };

  static constexpr char kDefaultProgram[] = "mardovex";

  explicit PpdHelperProcess(std::string program = kDefaultProgram);
  PpdHelperProcess(std::string program, Limits limits);
  ~PpdHelperProcess();
  PpdHelperProcess(const PpdHelperProcess&) = delete;
  PpdHelperProcess& operator=(const PpdHelperProcess&) = delete;

  // Starts `program printer_name`. False when it could not be started; error() then
  // says why (the text of the system error).
  bool Start(const std::string& printer_name);
  // Starts `program args...` (the batch form: "--batch" and several names).
  bool Start(const std::vector<std::string>& args);
  ReadStatus ReadLine(std::string& line);
  // Reads exactly `count` bytes into `data` (kLine when they all came). An output that
  // ends before them is kEnd with what came in `data`.
  ReadStatus ReadBytes(size_t count, std::string& data);
  // Closes the pipe and reaps the child (see the class comment). Idempotent.
  void Finish();

  const std::string& error() const { return error_; }
  // The helper's exit code once Finish() collected it; -1 before, or when it was killed.
  int exit_code() const { return exit_code_; }
  size_t bytes_read() const { return bytes_read_; }
  const Limits& limits() const { return limits_; }

 private:
  // Reads more output into buffer_; returns kLine when something was added.
  ReadStatus Fill();

  std::string program_;
  Limits limits_;
  LaunchedProcess process_;  // the running helper; empty before Start and after Finish
  int read_fd_ = -1;
  bool cut_short_ = false;  // output abandoned before its end: kill without grace
  bool at_end_ = false;
  ReadStatus final_status_ = ReadStatus::kEnd;
  std::string buffer_;        // read but not yet returned
  size_t buffer_offset_ = 0;  // start of the unreturned part of buffer_
  size_t bytes_read_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::string error_;
  int exit_code_ = -1;
};

#endif  // CLIENT_PRINTER_PPD_HELPER_PROCESS_H_
