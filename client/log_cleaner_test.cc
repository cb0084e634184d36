#include "client/log_cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fstream>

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

}  // namespace
