// The trace facade with a logger installed: level table, gating, reentrancy and the
// messages of FunctionTrace.
#include "plugin/runtime/trace.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/runtime/function_trace.h"
#include "plugin/runtime/logger_manager.h"
#include "testing/recording_logger.h"
#include "testing/scoped_trace_capture.h"

namespace {

// Every level plus one value past each end, which must map to "UNKNOWN" and '?'.
TEST(TraceTest, LevelTable) {
  struct Case {
    int level;
    const char* name;
    char letter;
  };
  const Case cases[] = {{0, "ALWAYS", 'A'}, {1, "ERROR", 'E'},   {2, "WARN", 'W'},
                        {3, "INFO", 'I'},   {4, "DEBUG", 'D'},   {5, "TRACE", 'T'},
                        {6, "VERBOSE", 'V'}, {7, "NEVER", 'N'},  {8, "UNKNOWN", '?'},
                        {-1, "UNKNOWN", '?'}};
  for (const Case& c : cases) {
    EXPECT_STREQ(TraceLevelName(c.level), c.name) << c.level;
    EXPECT_EQ(TraceLevelLetter(c.level), c.letter) << c.level;
  }
}

// With the capture at kTraceWarn, the Info call must not evaluate arg(), so built ends at 1 and
// the kept message reads "kept 1".
TEST(TraceTest, GateDecidesAndSkipsArgumentsThatWouldNotBeLogged) {
  ScopedTraceCapture capture(kTraceWarn);
  int built = 0;
  auto arg = [&built] { return ++built; };
  PR_TRACE(kTraceInfo, "dropped %d\n", arg());
  PR_TRACE(kTraceWarn, "kept %d\n", arg());
  EXPECT_EQ(built, 1);
  auto records = capture.logger().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kTraceWarn);
  EXPECT_EQ(records[0].message, "kept 1\n");
  // A TEST body's __PRETTY_FUNCTION__ names the class that gtest generates from the test name, so
  // only a substring is checked.
  EXPECT_NE(records[0].function.find("TraceTest_GateDecidesAndSkipsArgumentsThatWouldNotBeLogged"),
            std::string::npos);
}

// Logs again from inside Write: the nested call must be dropped, not recurse or deadlock.
class EchoLogger : public RecordingLogger {
 public:
  void Write(const char* function_name, int level, const char* message) override {
    RecordingLogger::Write(function_name, level, message);
    // This runs while the outer call is still inside the sink, so it must be dropped.
    LogFormatted("echo", level, "echo of %s", message);
  }
};

TEST(TraceTest, LogCallsFromInsideALogCallAreDropped) {
  ScopedTraceCapture capture;
  RCPtr<EchoLogger> echo(new EchoLogger);
  LoggerManager::Instance().SetDefaultLogger(echo);
  LogFormatted("f", kTraceError, "once\n");
  LogFormatted("f", kTraceError, "twice\n");
  // Each call records once and its echo is dropped: two records, not four.
  EXPECT_EQ(echo->records().size(), 2u);
}

struct TraceCase {
  const char* name;
  int process_level;
  int logger_level;      // -1: no logger given, the default one is used
  bool logger_enabled;
  int entry_level;
  const char* entry_text;  // null: no format
  int exit_level;          // -1: no exit message
  std::vector<std::string> expected;  // "<LETTER>:<message>"
};

TEST(FunctionTraceTest, EntryAndExitMessages) {
  // An entry without format logs "Enter\n" and "Exit\n"; with one, "Enter - " and "Exit - " prefix
  // the texts; if only the exit level passes, the exit text is logged bare.
  const TraceCase cases[] = {
      {"product default: everything gated", 0, -1, true, kTraceInfo, nullptr, kTraceError, {}},
      {"plain entry and exit", kTraceInfo, -1, true, kTraceInfo, nullptr, -1,
       {"I:Enter\n", "I:Exit\n"}},
      {"formatted entry, exit text", kTraceInfo, -1, true, kTraceInfo, "x=7", kTraceError,
       {"I:Enter - x=7", "E:Exit - failed 7"}},
      {"only the exit level passes: the text alone", kTraceError, -1, true, kTraceInfo, "x=7",
       kTraceError, {"E:failed 7"}},
      {"exit message above the level is not stored", kTraceInfo, -1, true, kTraceInfo, nullptr,
       kTraceVerbose, {"I:Enter\n", "I:Exit\n"}},
      {"given logger's level replaces the process level", 0, kTraceDebug, true, kTraceDebug,
       nullptr, -1, {"D:Enter\n", "D:Exit\n"}},
      {"disabled given logger: process level decides, it receives nothing", kTraceVerbose,
       kTraceVerbose, false, kTraceInfo, nullptr, kTraceError, {}},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTraceCapture capture(c.process_level);
    RCPtr<RecordingLogger> given;
    // Without a given logger, the capture's default logger receives the records.
    if (c.logger_level >= 0) given = new RecordingLogger(c.logger_level, c.logger_enabled);
    {
      // Converting from RCPtr<RecordingLogger> adds a reference; leaving this scope destroys the
      // FunctionTrace, which writes the exit line before the records are read.
      RCPtr<Logger> logger(given);
      auto trace = c.entry_text != nullptr
                       ? std::make_unique<FunctionTrace>(c.entry_level, "int F(int)", logger, "%s",
                                                         c.entry_text)
                       : std::make_unique<FunctionTrace>(c.entry_level, "int F(int)", logger);
      // A Verbose exit level above the process level is not stored, so the plain "Exit\n" is kept,
      // as the Verbose case expects.
      if (c.exit_level >= 0) trace->SetExitMessage(c.exit_level, "failed %d", 7);
    }
    std::vector<std::string> got;
    // Records come from the logger that should have received them.
    RecordingLogger& target = given ? *given : capture.logger();
    for (const auto& r : target.records()) {
      EXPECT_EQ(r.function, "int F(int)");
      got.push_back(std::string(1, TraceLevelLetter(r.level)) + ":" + r.message);
    }
    EXPECT_EQ(got, c.expected);
    // Even a disabled given logger that receives nothing must leave the default logger empty.
    if (given) {
      EXPECT_TRUE(capture.logger().records().empty()) << "a given logger replaces the default";
    }
  }
}

}  // namespace
