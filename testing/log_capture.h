// LogCapture: records what the log facility delivers, for tests that check exact log
// texts and levels.
//
// RAII: the constructor registers an in-memory output (type signature 0x34567, type name
// "capture", one line at a time) with the log facility; the destructor takes it out.
// Each delivered line is kept whole, without its newline, with the message's level; the
// lines of a multi-line message are kept one by one. Only one capture can be registered
// at a time (the facility refuses a second output of the same kind).
//
// A capture that becomes the only output also receives the messages that were waiting
// in the facility's early ring.
//
// Thread safe: the facility writes from any thread that logs (under its lock), tests read
// from theirs. Owned by the test; it may go away while other threads still log, because
// its destructor unregisters the output first and no write of it runs after that.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

struct LogRecord;

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;  // the line without its newline
  };

  // Takes every message up to `level` (verbose by default).
  explicit LogCapture(int level = kLogVerbose);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // False when the facility refused the output (another capture is registered).
  bool registered() const { return registered_; }

  std::vector<Line> Lines() const;
  // Whether any line contains `text`.
  bool Contains(std::string_view text) const;
  // How many lines contain `text`.
  int Count(std::string_view text) const;
  // Waits until a line contains `text`; false after `timeout`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const;
  void Clear();
  // Every line as "[level] text", one per line, for failure messages.
  std::string Dump() const;

 private:
  struct Store;

  // The output's write operation: keeps one delivered line.
  static void WriteLine(LogOutput* output, const LogRecord& record, const char* text,
                        size_t length);

  std::unique_ptr<Store> store_;
  std::unique_ptr<LogOutput> output_;
  bool registered_ = false;
};

#endif  // TESTING_LOG_CAPTURE_H_
