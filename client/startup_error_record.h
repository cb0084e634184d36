// Keeps the error lines the client logs while it starts, so that `main` can tell the
// person who started it why it did not start, on standard error, as well as in the log.
//
// RAII: the constructor registers a small in-memory output with the log facility that
// takes error-level lines only; the destructor takes it out again. It keeps the last
// kMaxLines lines (each cut to kMaxLineBytes): the lines just before a failure say why.
//
// Threads: created and destroyed by the main thread around RedirectionClient::Start;
// the facility writes to it from whichever thread logs (under the facility's lock), and
// Lines() may be called from any thread. The facility never frees it: it is owned here.
#ifndef CLIENT_STARTUP_ERROR_RECORD_H_
#define CLIENT_STARTUP_ERROR_RECORD_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct LogOutput;
struct LogRecord;

class StartupErrorRecord {
 public:
  static constexpr size_t kMaxLines = 4;
  static constexpr size_t kMaxLineBytes = 400;

  StartupErrorRecord();
  ~StartupErrorRecord();
  StartupErrorRecord(const StartupErrorRecord&) = delete;
  StartupErrorRecord& operator=(const StartupErrorRecord&) = delete;

  // False when the facility refused the output; Lines() then stays empty.
  bool registered() const { return registered_; }
  // The error lines kept, oldest first, without their newlines.
  std::vector<std::string> Lines() const;

 private:
  static void WriteLine(LogOutput* output, const LogRecord& record, const char* text,
                        size_t length);

  mutable std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
  std::unique_ptr<LogOutput> output_;
  bool registered_ = false;
};

#endif  // CLIENT_STARTUP_ERROR_RECORD_H_
