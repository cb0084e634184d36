/*
 * Tests LogCapture against the real log facility: kept texts and levels, level filtering, waiting
 * for lines from another thread, one registration at a time, and behaviour across Log_Exit. The
 * fixture resets the facility and its state both before and after each test, so no capture and no
 * early message carries over.
 */
#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/log/log.h"
#include "common/log/log_state.h"

namespace {

using std::chrono::milliseconds;

class LogCaptureTest : public ::testing::Test {
 protected:
  // Each test starts with no output and no early messages waiting.
  void SetUp() override {
    Log_Exit();
    LogState::Get().ResetForTesting();
  }
  void TearDown() override {
    Log_Exit();
    LogState::Get().ResetForTesting();
  }
};

TEST_F(LogCaptureTest, KeepsLinesWithLevelsAndFindsTexts) {
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  LogError("%s: failed to create log cleaner.\n", "Start");
  LogVerbose("%s - detail %d\n", "Poll", 1);
  // One message with an embedded newline yields two info lines, "Multi: two" and "lines", giving
  // four lines in all.
  LogInfo("%s: two\nlines\n", "Multi");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u) << capture.Dump();
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[0].text, "Start: failed to create log cleaner.");
  EXPECT_EQ(lines[1].level, kLogVerbose);
  EXPECT_EQ(lines[3].text, "lines");
  EXPECT_TRUE(capture.Contains("failed to create log cleaner."));
  EXPECT_FALSE(capture.Contains("not logged"));
  EXPECT_EQ(capture.Count("Poll"), 1);
  // ": " occurs in "Start: …" and "Multi: two" only. "Poll - detail 1" has none.
  EXPECT_EQ(capture.Count(": "), 2);
  EXPECT_EQ(capture.Dump(),
            "[2] Start: failed to create log cleaner.\n[6] Poll - detail 1\n[5] Multi: two\n"
            "[5] lines\n");
  capture.Clear();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(LogCaptureTest, HonoursItsLevel) {
  // Lines up to warning are taken, so the info message is dropped and only the warning remains.
  LogCapture capture(kLogWarning);
  LogInfo("%s: info\n", "Op");
  LogWarning("%s: warning\n", "Op");
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogWarning);
}

TEST_F(LogCaptureTest, WaitForSeesLinesFromOtherThreads) {
  LogCapture capture;
  std::thread writer([] {
    std::this_thread::sleep_for(milliseconds(20));
    LogInfo("%s: arrived\n", "Worker");
  });
  EXPECT_TRUE(capture.WaitFor("Worker: arrived", milliseconds(10000)));
  writer.join();
  // No line matches, so this returns false once the 10 ms pass.
  EXPECT_FALSE(capture.WaitFor("never", milliseconds(10)));
}

TEST_F(LogCaptureTest, OnlyOneAtATimeAndGoneAfterDestruction) {
  {
    LogCapture first;
    LogCapture second;
    EXPECT_TRUE(first.registered());
    EXPECT_FALSE(second.registered());
    EXPECT_NE(second.Dump().find("not registered"), std::string::npos);
  }
  // The first capture's destructor unregistered it, so a new one registers again.
  LogCapture again;
  EXPECT_TRUE(again.registered()) << "the destructor took the first one out";
}

TEST_F(LogCaptureTest, SurvivesLogExit) {
  LogCapture capture;
  LogInfo("%s: before\n", "Op");
  // Log_Exit frees the outputs, and for a capture that free does nothing, so the line already kept
  // stays. The message after it is not delivered, giving a count of one.
  Log_Exit();
  LogInfo("%s: after\n", "Op");
  EXPECT_EQ(capture.Count("Op:"), 1);
}

}  // namespace
