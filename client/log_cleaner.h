// Removes old client log files.
//
// Every start of the client and of the plugin creates a new log file, so files pile up.
// One LogCleaner per process runs the thread "logCleaner": a pass at start and then one
// every `intervalHours`, deleting matching files older than `keepDays` and, among those
// kept, the oldest beyond `maxCount`. Logs in use are left out of both limits and are not
// counted: a file this process has open, and a file whose generated name ends in the id
// of a running process ("...-YYYY-mm-dd_HHMMSS-mmm-<pid>.log", the plugin's log in the
// host included). A stale log whose id a new process has taken is kept until that
// process ends.
//
// Owned by RedirectionClient; Start/Stop run on the main thread. Stop (also run by the
// destructor) signals the thread and waits for the current pass to finish.
#ifndef CLIENT_LOG_CLEANER_H_
#define CLIENT_LOG_CLEANER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/vthread.h"

struct MXUserSemaphore;

class LogCleaner {
 public:
  LogCleaner(std::string folder, std::string pattern, int32_t intervalHours, int32_t keepDays,
             int32_t maxCount);
  ~LogCleaner();
  LogCleaner(const LogCleaner&) = delete;
  LogCleaner& operator=(const LogCleaner&) = delete;

  bool Start();
  // Harmless when called again or when Start failed.
  void Stop();

  // One cleaning pass at `now`; the thread runs it, tests call it directly.
  void DeleteOldFiles(std::filesystem::file_time_type now);

 private:
  struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type lastWrite;
  };

  static void ThreadMain(void* data);
  void Run();

  const std::string folder_;
  const std::string pattern_;
  const int32_t intervalHours_;
  const int32_t keepDays_;
  const int32_t maxCount_;
  VThread thread_ = nullptr;
  MXUserSemaphore* exitSemaphore_ = nullptr;
  std::vector<Candidate> candidates_;  // only touched by the pass that runs
};

#endif  // CLIENT_LOG_CLEANER_H_
