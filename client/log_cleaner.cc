#include "client/log_cleaner.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <regex>
#include <set>
#include <system_error>
#include <utility>

#include "base/mxuser.h"
#include "common/log/log.h"

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

// The files this process has open, by device and inode: a path compare would miss a log
// reached through another name.
std::set<FileId> OpenFilesOfThisProcess() {
  std::set<FileId> ids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (stat(it->path().c_str(), &st) == 0) ids.emplace(st.st_dev, st.st_ino);
  }
  return ids;
}

// The process id at the end of a generated log name,
// "<prefix>-YYYY-mm-dd_HHMMSS-mmm-<pid>.log", or 0 for any other name. Only that form
// counts: a short name such as "trevune-print-client-1.log" names no process.
pid_t PidInName(const std::string& name) {
  static const std::regex kGenerated(R"(.*-\d{4}-\d{2}-\d{2}_\d{6}-\d{3}-(\d{1,10})\.log)",
                                     std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_match(name, match, kGenerated)) return 0;
  const std::string digits = match[1].str();
  long long pid = 0;
  const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || pid <= 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

// Whether a process with this id exists. A process of another user answers EPERM: it
// exists all the same (the host that loads the plugin may run under another account).
bool ProcessIsRunning(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

LogCleaner::LogCleaner(std::string folder, std::string pattern, int32_t intervalHours,
                       int32_t keepDays, int32_t maxCount)
    : folder_(std::move(folder)),
      pattern_(std::move(pattern)),
      intervalHours_(intervalHours),
      keepDays_(keepDays),
      maxCount_(maxCount) {}

LogCleaner::~LogCleaner() { Stop(); }

bool LogCleaner::Start() {
  exitSemaphore_ = MXUser_CreateSemaphore("logCleanerExitSem", 0);
  if (exitSemaphore_ == nullptr) {
    LogError("%s, failed to create stop event for log cleaner thread\n", "Start");
    return false;
  }
  if (!VThread_CreateThread(&LogCleaner::ThreadMain, this, "logCleaner", &thread_)) {
    thread_ = nullptr;
    LogError("%s, failed to create thread\n", "Start");
    return false;
  }
  LogVerbose("%s, succeed to start log cleaner thread.\n", "Start");
  return true;
}

void LogCleaner::Stop() {
  LogVerbose("%s, stop log cleaner ....\n", "Stop");
  if (exitSemaphore_ != nullptr) {
    MXUser_UpSemaphore(exitSemaphore_);
  }
  if (thread_ != nullptr) {
    VThread_DestroyThread(thread_);
    thread_ = nullptr;
  }
  MXUser_DestroySemaphore(exitSemaphore_);
  exitSemaphore_ = nullptr;
  LogVerbose("%s, log cleaner stopped.\n", "Stop");
}

void LogCleaner::ThreadMain(void* data) { static_cast<LogCleaner*>(data)->Run(); }

void LogCleaner::Run() {
  if (keepDays_ <= 0) {
    // Switched off: nothing is ever deleted, whatever maxCount says. A negative limit is
    // treated the same: it would make every file, the open logs included, "too old".
    return;
  }
  // Hours between passes can be 0 (back-to-back passes until Stop); guard the product
  // against overflow of the millisecond wait.
  const uint64_t wait_ms =
      std::min<uint64_t>(static_cast<uint64_t>(std::max(intervalHours_, 0)) * 3600000ull,
                         UINT32_MAX);
  for (;;) {
    DeleteOldFiles(fs::file_time_type::clock::now());
    if (MXUser_TimedDownSemaphore(exitSemaphore_, static_cast<uint32_t>(wait_ms))) {
      LogVerbose("%s, exit log cleaner thread.\n", "DeleteOldFiles");
      return;
    }
  }
}

void LogCleaner::DeleteOldFiles(fs::file_time_type now) {
  const int64_t limit_hours = int64_t{keepDays_} * 24;
  candidates_.clear();
  try {
    const std::regex pattern(pattern_, std::regex::ECMAScript);
    const std::set<FileId> open_files = OpenFilesOfThisProcess();
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (!std::regex_match(name, pattern)) {
        continue;
      }
      // A log that is still being written is never deleted, however old its last line,
      // and does not count against the limit: with a small limit the oldest file is
      // often the host's log, which lives as long as the host.
      struct stat st;
      const pid_t pid = PidInName(name);
      if ((stat(entry.path().c_str(), &st) == 0 &&
           open_files.count(FileId(st.st_dev, st.st_ino)) != 0) ||
          (pid != 0 && ProcessIsRunning(pid))) {
        LogVerbose("%s, %s is in use, kept\n", "DeleteOldFiles", entry.path().c_str());
        continue;
      }
      const fs::file_time_type last_write = entry.last_write_time();
      // A file stamped in the future counts as new: a clock that was set back must not
      // make the cleaner delete the logs that are being written.
      const int64_t age_hours =
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::hours>(now - last_write)
                                   .count());
      if (age_hours > limit_hours) {
        if (!fs::remove(entry.path())) {
          LogError("%s, fs::remove %s failed, will delete it later\n", "DeleteOldFiles",
                   entry.path().c_str());
        }
      } else {
        candidates_.push_back({entry.path(), last_write});
      }
    }
    if (maxCount_ > 0 && candidates_.size() > static_cast<size_t>(maxCount_)) {
      std::sort(candidates_.begin(), candidates_.end(),
                [](const Candidate& a, const Candidate& b) { return a.lastWrite > b.lastWrite; });
      while (candidates_.size() > static_cast<size_t>(maxCount_)) {
        const fs::path oldest = candidates_.back().path;
        candidates_.pop_back();
        std::error_code error;
        if (fs::remove(oldest, error)) {
          LogInfo("%s, fs::remove %s succeeded\n", "DeleteOldFiles", oldest.c_str());
        } else {
          LogError("%s, fs::remove %s failed\n", "DeleteOldFiles", oldest.c_str());
        }
      }
    }
  } catch (const std::exception& e) {
    LogVerbose("%s, throw exception: %s\n", "DeleteOldFiles", e.what());
  }
}
