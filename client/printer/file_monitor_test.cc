#include "client/printer/file_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/log_capture.h"
#include "testing/printer_test_util.h"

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

// Editors and `sed -i` save by renaming a new file over the old one. The directory is
// watched, not the file, so every such save is seen, not only the first; a file written
// beside it (the editor's temporary file) is no change.
TEST_F(FileMonitorTest, FileReplacedByRenameIsSeenEveryTime) {
  const std::string path = dir_ / "prefs";
  WriteFile(path, "a\n");
  FileMonitor monitor({path}, Counter());
  for (int save = 1; save <= 3; ++save) {
    SCOPED_TRACE(save);
    WriteFile(dir_ / "prefs.new", "saved " + std::to_string(save) + "\n");
    Settle();
    EXPECT_EQ(calls_, save - 1) << "a write to another file of the directory";
    ASSERT_EQ(std::rename((dir_ / "prefs.new").c_str(), path.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return calls_ >= save; }));
    Settle();
    EXPECT_EQ(calls_, save);
  }
}

// A save is several events (created, written and closed, or moved in); read together,
// they are one change.
TEST_F(FileMonitorTest, BurstOfEventsCallsTheCallbackOnce) {
  const std::string path = dir_ / "prefs";
  FileMonitor monitor({path}, Counter());
  ASSERT_TRUE(LogCaptureWaitsForStart());
  std::remove(path.c_str());
  WriteFile(path, "created\n");  // created, then written and closed
  WriteFile(path, "written again\n");
  WriteFile(dir_ / "prefs.tmp", "moved in\n");
  ASSERT_EQ(std::rename((dir_ / "prefs.tmp").c_str(), path.c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return calls_ >= 1; }));
  Settle();
  EXPECT_EQ(calls_, 1);
}

// No ~/.kelvora at start: its parent is watched until the directory appears, and a file
// created in it then is picked up; so is the directory removed and made again.
TEST_F(FileMonitorTest, DirectoryCreatedAfterStartIsWatched) {
  const std::string dir = dir_ / ".kelvora";
  const std::string path = dir + "/print-preferences";
  FileMonitor monitor({path}, Counter());
  EXPECT_TRUE(monitor.running());
  EXPECT_EQ(monitor.watch_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the directory is the user's to make";
  EXPECT_TRUE(Logged(log_, kLogInfo,
                     "FileMonitor, " + dir + " does not exist yet: watching " +
                         dir_.path().string() + " until it is created.\n"));
  WriteFile(dir_ / "unrelated", "x\n");
  Settle();
  EXPECT_EQ(calls_, 0);

  ASSERT_TRUE(std::filesystem::create_directory(dir));
  EXPECT_TRUE(log_.WaitFor("Monitor, " + dir + " was created: watching it.", 10s));
  ASSERT_TRUE(WaitUntil([&] { return calls_ >= 1; }));  // the file may already be there
  Settle();
  const int after_mkdir = calls_;
  WriteFile(path, "printRedirection.auto-redirect-option=3\n");
  ASSERT_TRUE(WaitUntil([&] { return calls_ > after_mkdir; }));
  Settle();
  EXPECT_EQ(calls_, after_mkdir + 1);

  // Removed and made again: watched again, through the parent in between.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(log_.WaitFor("Monitor, " + dir + " is gone: watching ", 10s));
  Settle();
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("Monitor, " + dir + " was created") == 2; }));
  Settle();
  const int before_write = calls_;
  WriteFile(path, "printRedirection.auto-redirect-option=2\n");
  ASSERT_TRUE(WaitUntil([&] { return calls_ > before_write; }));
  EXPECT_EQ(monitor.watch_count(), 1u);
}

TEST_F(FileMonitorTest, PathsThatCannotBeWatchedAreLeftOut) {
  const std::string good = dir_ / "prefs";
  // Neither its directory nor that directory's parent exists: nothing to watch it by.
  const std::string bad = dir_ / "missing-dir/missing-too/prefs";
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
