#include "client/log_cleaner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kPattern[] = "trevune-print-.*.log";

class LogCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("log_cleaner_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    now_ = fs::file_time_type::clock::now();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Make(const std::string& name, fs::file_time_type::duration age) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "log";
    fs::last_write_time(path, now_ - age);
    return path;
  }

  fs::path dir_;
  fs::file_time_type now_;
};

TEST_F(LogCleanerTest, DeletesByWholeHoursOfAge) {
  fs::path old_file = Make("trevune-print-client-a.log", 169h);
  fs::path almost = Make("trevune-print-client-b.log", 168h + 59min);
  fs::path future = Make("trevune-print-client-c.log", -5h);
  fs::path other = Make("print-client.txt", 1000h);
  fs::path other_product = Make("othervendor-print-x.log", 1000h);

  LogCleaner cleaner(dir_.string(), kPattern, 4, 7, 0);
  cleaner.DeleteOldFiles(now_);

  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(almost));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(other_product));
}

TEST_F(LogCleanerTest, KeepsOnlyTheNewestByCount) {
  LogCapture capture;
  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    files.push_back(Make("trevune-print-client-" + std::to_string(i) + ".log", (i + 1) * 1h));
  }
  LogCleaner cleaner(dir_.string(), kPattern, 4, 7, 3);
  cleaner.DeleteOldFiles(now_);

  EXPECT_TRUE(fs::exists(files[0]));
  EXPECT_TRUE(fs::exists(files[1]));
  EXPECT_TRUE(fs::exists(files[2]));
  EXPECT_FALSE(fs::exists(files[3]));
  EXPECT_FALSE(fs::exists(files[4]));
  EXPECT_EQ(capture.Count("DeleteOldFiles, fs::remove "), 2) << capture.Dump();
  EXPECT_TRUE(capture.Contains("DeleteOldFiles, fs::remove " + files[4].string() + " succeeded"));
}

TEST_F(LogCleanerTest, MissingFolderLogsTheExceptionOnly) {
  LogCapture capture;
  LogCleaner cleaner((dir_ / "missing").string(), kPattern, 4, 7, 0);
  cleaner.DeleteOldFiles(now_);
  EXPECT_TRUE(capture.Contains("DeleteOldFiles, throw exception: ")) << capture.Dump();
}

TEST_F(LogCleanerTest, ThreadRunsAPassAtStartAndStopsPromptly) {
  fs::path old_file = Make("trevune-print-client-old.log", 500h);
  LogCleaner cleaner(dir_.string(), kPattern, 4, 7, 0);
  ASSERT_TRUE(cleaner.Start());
  for (int i = 0; i < 500 && fs::exists(old_file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(fs::exists(old_file));
  auto before = std::chrono::steady_clock::now();
  cleaner.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);  // never the 4-hour wait
  cleaner.Stop();  // twice is harmless
}

TEST_F(LogCleanerTest, KeepDaysZeroOrNegativeDeletesNothingEvenWithACountLimit) {
  // A negative limit would make even the log being written "too old".
  for (int32_t keep_days : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(keep_days);
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
      files.push_back(Make("trevune-print-client-" + std::to_string(i) + ".log", 1000h));
    }
    files.push_back(Make("trevune-print-client-new.log", 0h));
    LogCleaner cleaner(dir_.string(), kPattern, 0, keep_days, 1);
    ASSERT_TRUE(cleaner.Start());
    cleaner.Stop();
    for (const fs::path& file : files) {
      EXPECT_TRUE(fs::exists(file)) << file;
    }
  }
}

// A process that writes one line to a log named with its own id, as the host's plugin
// names its log, and keeps the file open until it is killed.
class LiveWriter {
 public:
  explicit LiveWriter(const fs::path& dir) {
    const std::string script =
        "f=\"$0/trevune-print-krtplugin-2026-12-13_060000-123-$$.log\"; "
        "echo started >> \"$f\"; exec sleep 600 >> \"$f\"";
    const char* argv[] = {"sh", "-c", script.c_str(), dir.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    path_ =
        dir / ("trevune-print-krtplugin-2026-12-13_060000-123-" + std::to_string(pid_) + ".log");
    // Its one line is there, and the file is held by the sleep that followed.
    for (int i = 0; i < 3000 && !Holds(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~LiveWriter() { End(); }

  pid_t pid() const { return pid_; }
  const fs::path& path() const { return path_; }
  // The writer's standard output is still the file at path() (not an unlinked one).
  bool Holds() const {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/1", ec);
    return !ec && target == path_;
  }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path path_;
};

// The id of a process that has ended.
pid_t EndedPid() {
  pid_t pid = -1;
  const char* argv[] = {"true", nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  waitpid(pid, nullptr, 0);
  return pid;
}

// With a small count limit the oldest log is often one still being written: by the
// host's plugin, or by this process. Those stay and are not counted; the limit applies
// to the others.
TEST_F(LogCleanerTest, CountLimitNeverDeletesALogInUse) {
  for (int32_t max_count : {1, 2}) {
    SCOPED_TRACE(max_count);
    LogCapture capture;
    LiveWriter writer(dir_);
    ASSERT_GT(writer.pid(), 0);
    ASSERT_TRUE(writer.Holds());
    fs::last_write_time(writer.path(), now_ - 50h);  // the oldest of all
    const pid_t ended = EndedPid();
    ASSERT_GT(ended, 0);
    const std::string day = "-2026-12-12_";
    // Open here, under a name whose process has ended.
    const fs::path open_here =
        Make("trevune-print-client" + day + "070000-000-" + std::to_string(ended) + ".log", 40h);
    std::ofstream held(open_here, std::ios::app);
    ASSERT_TRUE(held.is_open());
    // The one process that is always there, of another user when the test is not root.
    const fs::path init_log = Make("trevune-print-krtplugin" + day + "080000-000-1.log", 45h);
    std::vector<fs::path> ended_logs;  // newest first
    for (int i = 0; i < 4; ++i) {
      ended_logs.push_back(Make("trevune-print-client" + day + "09000" + std::to_string(i) +
                                    "-000-" + std::to_string(ended) + ".log",
                                (i + 1) * 1h));
    }

    LogCleaner cleaner(dir_.string(), kPattern, 4, 7, max_count);
    cleaner.DeleteOldFiles(now_);

    EXPECT_TRUE(fs::exists(writer.path()));
    EXPECT_TRUE(writer.Holds()) << "the writer's file was unlinked under it";
    EXPECT_TRUE(fs::exists(open_here));
    EXPECT_TRUE(fs::exists(init_log));
    for (size_t i = 0; i < ended_logs.size(); ++i) {
      EXPECT_EQ(fs::exists(ended_logs[i]), i < static_cast<size_t>(max_count)) << ended_logs[i];
    }
    EXPECT_EQ(capture.Count("DeleteOldFiles, fs::remove "), 4 - max_count) << capture.Dump();

    // Once its writer has ended, a log counts like any other: the oldest goes first.
    writer.End();
    held.close();
    capture.Clear();
    cleaner.DeleteOldFiles(now_);
    EXPECT_FALSE(fs::exists(writer.path()));
    EXPECT_FALSE(fs::exists(open_here));
    EXPECT_TRUE(fs::exists(init_log));
    EXPECT_TRUE(fs::exists(ended_logs[0]));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// The age limit leaves logs in use alone too.
TEST_F(LogCleanerTest, AgeLimitNeverDeletesALogInUse) {
  LiveWriter writer(dir_);
  ASSERT_GT(writer.pid(), 0);
  ASSERT_TRUE(writer.Holds());
  fs::last_write_time(writer.path(), now_ - 1000h);
  const fs::path open_here = Make("trevune-print-client-held.log", 1000h);
  std::ofstream held(open_here, std::ios::app);
  const fs::path old_file = Make(
      "trevune-print-client-2026-01-01_000000-000-" + std::to_string(EndedPid()) + ".log", 1000h);

  LogCleaner cleaner(dir_.string(), kPattern, 4, 7, 0);
  cleaner.DeleteOldFiles(now_);

  EXPECT_TRUE(writer.Holds());
  EXPECT_TRUE(fs::exists(open_here));
  EXPECT_FALSE(fs::exists(old_file));
}

}  // namespace
