#include "client/printer/file_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "client/printer/printer_test_util.h"
#include "testing/log_capture.h"

namespace {

using namespace std::chrono_literals;
using printer_test::CountLoggedPrefix;
using printer_test::Logged;
using printer_test::TempDir;
using printer_test::WaitUntil;
using printer_test::WriteFile;

class FileMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.registered()); }

  FileMonitor::Callback Counter() {
    return [this] { ++calls_; };
  }
  // Lets a callback that should not come have its chance to arrive.
  static void Settle() { std::this_thread::sleep_for(300ms); }
  bool LogCaptureWaitsForStart() {
    return printer_test::CountLoggedPrefix(log_, kLogInfo, "Start, fileMonitor thread ") == 1 &&
           Logged(log_, kLogVerbose, "FileMonitor, starting the file monitor thread...\n");
  }

  TempDir dir_;
  LogCapture log_;
  std::atomic<int> calls_{0};
};

TEST_F(FileMonitorTest, CreatesAMissingFileWithMode0600) {
  const std::string path = dir_ / "print-preferences";
  mode_t old_mask = umask(0);  // the mode must not depend on the umask being kind
  {
    FileMonitor monitor({path}, Counter());
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(monitor.running());
    EXPECT_EQ(monitor.watch_count(), 1u);
  }
  umask(old_mask);
  Settle();
  EXPECT_EQ(calls_, 0);  // creating the file is not a change
}

TEST_F(FileMonitorTest, EachWriteAndCloseCallsTheCallbackOnce) {
  const std::string path = dir_ / "prefs";
  WriteFile(path, "printRedirection.auto-redirect-option=0\n");
  FileMonitor monitor({path}, Counter());
  EXPECT_TRUE(LogCaptureWaitsForStart());

  WriteFile(path, "printRedirection.auto-redirect-option=3\n");
  ASSERT_TRUE(WaitUntil([&] { return calls_ >= 1; }));
  EXPECT_TRUE(log_.WaitFor("Monitor, detect file change!", 10s));
  Settle();
  EXPECT_EQ(calls_, 1);

  WriteFile(path, "printRedirection.auto-redirect-option=2\n");
  ASSERT_TRUE(WaitUntil([&] { return calls_ >= 2; }));
  Settle();
  EXPECT_EQ(calls_, 2);

  // Opening for reading only is no change.
  int fd = open(path.c_str(), O_RDONLY);
  close(fd);
  Settle();
  EXPECT_EQ(calls_, 2);
}

// The watch follows the old file: once another file was renamed over the path, writing
// the path is no longer noticed. (The old file going away may itself wake the callback
// once, through the watch's removal event.)
TEST_F(FileMonitorTest, FileReplacedByRenameIsNoLongerWatched) {
  const std::string path = dir_ / "prefs";
  WriteFile(path, "a\n");
  FileMonitor monitor({path}, Counter());
  WriteFile(dir_ / "prefs.new", "b\n");  // a change to another file
  ASSERT_EQ(std::rename((dir_ / "prefs.new").c_str(), path.c_str()), 0);
  // Where the old file's watch is removed with it (IN_IGNORED on Linux), that wakes the
  // callback: wait for it generously instead of guessing how soon a loaded machine runs
  // the thread, or a late call would be taken for a write that was noticed.
  WaitUntil([&] { return calls_ >= 1; }, 5s);
  Settle();
  const int after_rename = calls_;
  EXPECT_LE(after_rename, 1);
  WriteFile(path, "c\n");
  Settle();
  EXPECT_EQ(calls_, after_rename);
}

TEST_F(FileMonitorTest, PathsThatCannotBeWatchedAreLeftOut) {
  const std::string good = dir_ / "prefs";
  const std::string bad = dir_ / "missing-dir/prefs";
  {
    FileMonitor monitor({bad, good}, Counter());
    EXPECT_EQ(monitor.watch_count(), 1u);
    EXPECT_TRUE(monitor.running());
    EXPECT_TRUE(Logged(log_, kLogError,
                       "FileMonitor, failed to open path " + bad +
                           " with error No such file or directory\n"));
    WriteFile(good, "x\n");
    EXPECT_TRUE(WaitUntil([&] { return calls_ == 1; }));
  }
  log_.Clear();
  FileMonitor none({bad}, Counter());
  EXPECT_FALSE(none.running());
  EXPECT_EQ(none.watch_count(), 0u);
  EXPECT_TRUE(Logged(log_, kLogError, "FileMonitor, starting file monitor thread is skipped.\n"));
}

TEST_F(FileMonitorTest, DestructionWakesTheWaitingThread) {
  auto monitor = std::make_unique<FileMonitor>(std::vector<std::string>{dir_ / "prefs"}, Counter());
  ASSERT_TRUE(LogCaptureWaitsForStart());
  auto start = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Logged(log_, kLogInfo, "Monitor, exit thread.\n"));
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Stop, monitor thread "), 1);
  EXPECT_EQ(CountLoggedPrefix(log_, kLogError, "~FileMonitor"), 0);
}

TEST_F(FileMonitorTest, StartWhileRunningKeepsTheOneThread) {
  FileMonitor monitor({dir_ / "prefs"}, Counter());
  monitor.Start();
  EXPECT_TRUE(Logged(log_, kLogInfo, "Start - file monitor thread already exist\n"));
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Start, fileMonitor thread "), 1);
  // Still answers to the exit pipe it listens on.
  monitor.Stop();
  EXPECT_FALSE(monitor.running());
  monitor.Stop();  // twice is harmless
}

}  // namespace
