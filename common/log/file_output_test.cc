// The file output through the facility: names, header, prefixes, rotation, throttle,
// refused paths and lost bytes.
#include "common/log/file_output.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "base/vthread.h"
#include "common/log/log.h"
#include "testing/log_capture.h"
#include "testing/log_test_env.h"

namespace {

// "2024-05-06T09:30:15.042Z In(05) logTester ": the default prefix of an info line.
const char kStamp[] = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})";
// The default info prefix: time stamp with milliseconds and Z, the In(05) designator, then the
// thread name that SetUp assigns.
const std::string kInfoPrefix = std::string(kStamp) + R"(\.\d{3}Z In\(05\) logTester )";

constexpr size_t kHeaderLines = 5;  // six when time stamps are off

// Whole-text match of a POSIX extended regular expression, which also understands the
// shorthands \d (a digit) and \S (not a blank).
bool Matches(const std::string& text, const std::string& pattern) {
  // Translates to POSIX extended syntax: \d and \S become bracket expressions, any other escape is
  // copied with its next character, and the anchors make the match cover the whole text. For
  // example, "x\d\." becomes "^x[0-9]\.$".
  std::string posix = "^";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      posix += "[0-9]";
      ++i;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'S') {
      posix += "[^ ]";
      ++i;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      posix += pattern.substr(i, 2);
      ++i;
    } else {
      posix += pattern[i];
    }
  }
  posix += "$";
  regex_t re;
  // REG_NOSUB is enough because only match or no match is needed.
  if (regcomp(&re, posix.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return false;
  }
  const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return matched;
}

std::string Pid() { return std::to_string(getpid()); }

bool Exists(const std::string& path) {
  struct stat st;
  // lstat counts a symbolic link as existing even when its target is missing.
  return lstat(path.c_str(), &st) == 0;
}

class FileOutputTest : public ::testing::Test {
 protected:
  // Every line written by the test thread carries "logTester" as its thread name; TearDown clears
  // it so later tests start unnamed.
  void SetUp() override { VThread_Init("logTester"); }
  void TearDown() override { VThread_Init(nullptr); }

  LogOutput* Init(const LogDictionary& dict, const char* app_prefix = "client") {
    return Log_InitWithFileInt(app_prefix, dict.get(), Log_CfgInterface(), false);
  }

  // The lines after the header of the current log file.
  std::vector<std::string> MessageLines(size_t header_lines = kHeaderLines) {
    // Pass 6 when time stamps are off, because the header then adds its creation time line.
    auto lines = LogTestEnv::ReadLines(Log_GetFileName());
    if (lines.size() < header_lines) {
      ADD_FAILURE() << "the file has no header";
      return {};
    }
    // The iterator offset needs a signed type, hence the cast of the count.
    return std::vector<std::string>(lines.begin() + static_cast<long>(header_lines), lines.end());
  }

  std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
      out += line + "\n";
    }
    return out;
  }

  LogTestEnv env_;
};

TEST_F(FileOutputTest, GeneratedNamesLiveInTheSafeDirectory) {
  const struct {
    const char* suffix;
    std::string name;
  } cases[] = {
      {"print-client-2024-05-06_093015-042",
       "trevune-print-client-2024-05-06_093015-042-" + Pid() + ".log"},
      {"print-krtplugin", "trevune-print-krtplugin-" + Pid() + ".log"},
      {nullptr, "trevune-" + Pid() + ".log"},
      {"", "trevune-" + Pid() + ".log"},
  };
  // Every generated name is expected directly under this directory.
  ASSERT_FALSE(env_.log_dir().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends the previous log first, since a second file output is refused while one is
    // registered.
    Log_Exit();
    LogDictionary dict;
    if (c.suffix != nullptr) {
      dict.Set("log.suffix", c.suffix);
    }
    ASSERT_NE(Init(dict), nullptr);
    ASSERT_NE(Log_GetFileName(), nullptr);
    // An empty suffix must behave like no suffix and give the same name without the extra dash.
    EXPECT_EQ(std::string(Log_GetFileName()), env_.log_dir() + "/" + c.name);
    EXPECT_TRUE(Exists(env_.log_dir() + "/" + c.name));
  }
  // The name the client's log set-up produces.
  const std::string name = std::string(Log_GetFileName()).substr(env_.log_dir().size() + 1);
  Log_Exit();
  LogDictionary dict;
  char suffix[64];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H%M%S", &local);
  // Builds a suffix shaped like the client's: local date and time followed by a three-digit
  // number.
  snprintf(suffix, sizeof(suffix), "print-client-%s-%03d", stamp, 42);
  dict.Set("log.suffix", suffix);
  ASSERT_NE(Init(dict), nullptr);
  const std::string client_name = std::string(Log_GetFileName()).substr(env_.log_dir().size() + 1);
  EXPECT_TRUE(Matches(
      client_name, R"(trevune-print-client-\d{4}-\d{2}-\d{2}_\d{6}-\d{3}-)" + Pid() + R"(\.log)"))
      << client_name;
  // Any file the cleaner removes must match this looser glob-like pattern as well.
  EXPECT_TRUE(Matches(client_name, "trevune-print-.*.log"))
      << "the log cleaner's pattern must match";
}

TEST_F(FileOutputTest, ConfiguredNamesKeepTheirDirectoryAndExpandThePid) {
  // The store value itself contains $PID, which is expanded only after the lookup resolved it.
  Config_Set("myapp.logPath", (env_.root() + "/from-store-$PID.log").c_str());
  const struct {
    const char* key;
    std::string value;
    std::string path;
  } cases[] = {
      {"log.fileName", env_.root() + "/named-$PID.log", env_.root() + "/named-" + Pid() + ".log"},
      {"log.config", "myapp.logPath", env_.root() + "/from-store-" + Pid() + ".log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Log_Exit();
    LogDictionary dict;
    dict.Set(c.key, c.value.c_str());
    ASSERT_NE(Init(dict), nullptr);
    EXPECT_EQ(std::string(Log_GetFileName()), c.path);
    EXPECT_TRUE(Exists(c.path));
  }
  // A "log.config" key the store does not hold leaves a generated name.
  Log_Exit();
  LogDictionary dict;
  // The unresolved key falls back to the generated name built from the suffix.
  dict.Set("log.config", "myapp.missing").Set("log.suffix", "fallback");
  ASSERT_NE(Init(dict), nullptr);
  EXPECT_EQ(std::string(Log_GetFileName()), env_.log_dir() + "/trevune-fallback-" + Pid() + ".log");
}

TEST_F(FileOutputTest, HeaderWithoutProductInfoSaysUnknown) {
  LogDictionary dict;
  dict.Set("log.suffix", "header");
  ASSERT_NE(Init(dict), nullptr);
  const auto lines = LogTestEnv::ReadLines(Log_GetFileName());
  // Time stamps are on by default, so the header has exactly five lines.
  ASSERT_EQ(lines.size(), kHeaderLines) << Join(lines);
  const std::string expected[] = {
      kInfoPrefix + "Log for unknown pid=" + Pid() +
          " version=unknown build=unknown option=unknown",
      kInfoPrefix + R"(The host is x86(_64)?\.)",
      kInfoPrefix + R"(Host codepage=\S+ encoding=\S+)",
      kInfoPrefix + R"(Host is .+)",
      kInfoPrefix + R"(Host offset from UTC is [+-]\d{2}:\d{2}\.)",
  };
  for (size_t i = 0; i < kHeaderLines; ++i) {
    EXPECT_TRUE(Matches(lines[i], expected[i])) << "line " << i << ": " << lines[i];
  }
  // A 64-bit build must report the 64-bit name.
  EXPECT_TRUE(Matches(lines[1], kInfoPrefix + "The host is x86_64\\.")) << "a 64-bit build";
}

TEST_F(FileOutputTest, HeaderShowsProductInfoCreationTimeAndOffset) {
  Log_SetProductInfo("Trevune Print", "3.2.1", "4711", "release");
  Log_SetProductInfo("Other", "9.9.9", "1", "debug");  // the first caller wins
  const char* old_tz = getenv("TZ");
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  // In POSIX TZ syntax the offset sign is inverted, so "IST-5:30" is five and a half hours east of
  // UTC.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  LogDictionary dict;
  dict.Set("log.suffix", "header6").SetBool("log.useTimeStamps", false);
  LogOutput* output = Init(dict);
  // TZ is restored before any assertion, so a failed assertion cannot leave it changed for later
  // tests; the output has already read its offset.
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_NE(output, nullptr);

  const auto lines = LogTestEnv::ReadLines(Log_GetFileName());
  // Time stamps are off, so the creation time line makes six header lines.
  ASSERT_EQ(lines.size(), 6u) << Join(lines);
  const std::string prefix = R"(In\(05\) logTester )";
  EXPECT_EQ(lines[0], "In(05) logTester Log for Trevune Print pid=" + Pid() +
                          " version=3.2.1 build=4711 option=release");
  EXPECT_TRUE(Matches(lines[3], prefix + "Log creation time is " + kStamp + R"(\.\d{3}Z)"))
      << lines[3];
  EXPECT_TRUE(Matches(lines[4], prefix + "Host is .+")) << lines[4];
  // The offset line still shows +05:30 although TZ was restored, because the output read it at
  // creation.
  EXPECT_EQ(lines[5], "In(05) logTester Host offset from UTC is +05:30.");
}

TEST_F(FileOutputTest, LinePrefixFollowsTheFlags) {
  const struct {
    const char* flag;  // set to the value below; null for the defaults
    bool value;
    std::string line;  // the expected "%s: hello" line at info
  } cases[] = {
      {nullptr, false, kInfoPrefix + "Op: hello"},
      {"log.useMilliseconds", false, std::string(kStamp) + R"(Z In\(05\) logTester Op: hello)"},
      {"log.useTimeStamps", false, R"(In\(05\) logTester Op: hello)"},
      {"log.useLevelDesignator", false, std::string(kStamp) + R"(\.\d{3}Z logTester Op: hello)"},
      {"log.useThreadName", false, std::string(kStamp) + R"(\.\d{3}Z In\(05\) Op: hello)"},
      {"log.useOpID", true, kInfoPrefix + "- Op: hello"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag != nullptr ? c.flag : "defaults");
    Log_Exit();
    LogDictionary dict;
    // A distinct suffix gives each case its own file, so lines from earlier cases cannot be
    // counted.
    dict.Set("log.suffix", ("prefix" + std::to_string(n++)).c_str());
    if (c.flag != nullptr) {
      dict.SetBool(c.flag, c.value);
    }
    ASSERT_NE(Init(dict), nullptr);
    LogInfo("%s: hello\n", "Op");
    // Only the case that turns time stamps off gets the sixth header line.
    const size_t header = std::string(c.flag ? c.flag : "") == "log.useTimeStamps" ? 6 : 5;
    const auto lines = MessageLines(header);
    ASSERT_EQ(lines.size(), 1u) << Join(lines);
    EXPECT_TRUE(Matches(lines[0], c.line)) << lines[0];
  }
}

TEST_F(FileOutputTest, DesignatorsThreadsAndOpIds) {
  LogDictionary dict;
  dict.Set("log.suffix", "designators").Set("log.fileLevel", "debug").SetBool("log.useOpID", true);
  ASSERT_NE(Init(dict), nullptr);
  LogError("%s: e\n", "Op");
  LogWarning("%s: w\n", "Op");
  Log_Level(kLogNotice, "%s: n\n", "Op");
  LogVerbose("%s: v\n", "Op");
  Log_Level(kLogDebug, "%s: d\n", "Op");
  Log_Level(kLogAudit, "%s: a\n", "Op");
  // A thread that was never named prints "*UNKNOWN*" in the thread field.
  std::thread([] { LogInfo("%s: from a thread without a name\n", "Op"); }).join();
  // Once a provider is set, its text replaces the "-" shown in the op id field.
  LogState::Get().SetOpIdProvider([](char* op_id, size_t size) { snprintf(op_id, size, "op7"); });
  LogInfo("%s: with op\n", "Op");

  const auto lines = MessageLines();
  const std::string t = std::string(kStamp) + R"(\.\d{3}Z )";
  const std::string expected[] = {
      t + R"(Er\(02\) logTester - Op: e)",
      t + R"(Wa\(03\) logTester - Op: w)",
      t + R"(No\(04\) logTester - Op: n)",
      t + R"(In\(06\) logTester - Op: v)",
      t + R"(Db\(08\) logTester - Op: d)",
      t + R"(No\(00\) logTester - Op: a)",
      t + R"(In\(05\) \*UNKNOWN\* - Op: from a thread without a name)",
      t + R"(In\(05\) logTester op7 Op: with op)",
  };
  ASSERT_EQ(lines.size(), std::size(expected)) << Join(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(Matches(lines[i], expected[i])) << lines[i];
  }
}

TEST_F(FileOutputTest, EarlyMessagesComeFirstWithTheTimeTheyWereLoggedAt) {
  // Logged before any output exists; the info line is kept and written first, while the verbose
  // one is expected to be lost.
  LogInfo("%s: before the log exists\n", "Early");
  LogVerbose("%s: verbose is not kept before set-up\n", "Early");
  // The pause makes the early stamp differ from the header stamp at millisecond resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  LogDictionary dict;
  dict.Set("log.suffix", "early");
  ASSERT_NE(Init(dict), nullptr);
  LogInfo("%s: after set-up\n", "Late");

  const auto all = LogTestEnv::ReadLines(Log_GetFileName());
  const auto lines = MessageLines();
  ASSERT_EQ(lines.size(), 2u) << Join(all);
  EXPECT_TRUE(Matches(lines[0], kInfoPrefix + "Early: before the log exists")) << lines[0];
  EXPECT_TRUE(Matches(lines[1], kInfoPrefix + "Late: after set-up")) << lines[1];
  // Stamps compare as text: the early one is older than the header written at opening.
  const std::string early_stamp = lines[0].substr(0, 23);
  const std::string header_stamp = all[0].substr(0, 23);
  EXPECT_LT(early_stamp, header_stamp);
}

TEST_F(FileOutputTest, MaskingContinuationAndLongMessages) {
  LogDictionary dict;
  dict.Set("log.suffix", "texts");
  ASSERT_NE(Init(dict), nullptr);
  LogInfo("%s: PdX driver pdx.ppd\n", "Op");
  // No trailing newline: the second and third lines are expected with a "+" after the level as
  // continuations, and the file still ends with a newline.
  LogWarning("%s: first\nsecond\nthird", "Op");
  const std::string four_hundred(400, 'x');
  LogInfo("%s\n", four_hundred.c_str());
  std::string huge = "H";
  while (huge.size() < 40000) {
    // 'H' followed by whole three-byte characters, so any cut that keeps characters whole leaves a
    // length of 1 plus a multiple of 3.
    huge += "\xE2\x82\xAC";  // three bytes each
  }
  LogInfo("%s", huge.c_str());

  const std::string content = test_support::ReadFile(Log_GetFileName());
  EXPECT_EQ(content.back(), '\n');
  const auto lines = MessageLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(Matches(lines[0], kInfoPrefix + R"(Op: \*\*\* driver \*\*\*\.ppd)")) << lines[0];
  const std::string w = std::string(kStamp) + R"(\.\d{3}Z Wa\(03\))";
  EXPECT_TRUE(Matches(lines[1], w + " logTester Op: first")) << lines[1];
  EXPECT_TRUE(Matches(lines[2], w + R"(\+ logTester second)")) << lines[2];
  EXPECT_TRUE(Matches(lines[3], w + R"(\+ logTester third)")) << lines[3];
  EXPECT_TRUE(Matches(lines[4], kInfoPrefix + four_hundred));

  const size_t body = lines[5].find('H');
  ASSERT_NE(body, std::string::npos);
  const std::string cut = lines[5].substr(body);
  // The kept text may be up to three bytes short of the bound, since a partial character at the
  // cut is dropped.
  EXPECT_LE(cut.size() + 1, 32767u);
  EXPECT_GE(cut.size() + 1, 32767u - 3);
  EXPECT_EQ((cut.size() - 1) % 3, 0u) << "the cut split a character";
  EXPECT_EQ(cut, huge.substr(0, cut.size()));
}

TEST_F(FileOutputTest, SignalHandlersReuseTheLastStamp) {
  LogDictionary dict;
  dict.Set("log.suffix", "signal");
  ASSERT_NE(Init(dict), nullptr);
  LogInfo("%s: ordinary\n", "Op");
  // Inside a signal handler, the line is expected to reuse the previous wall-clock stamp and add
  // an elapsed value in brackets.
  VThreadBase_SetIsInSignal(true);
  LogInfo("%s: in a handler\n", "Op");
  VThreadBase_SetIsInSignal(false);
  const auto lines = MessageLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Matches(
      lines[1],
      std::string(kStamp) + R"(\.\d{3}Z\[\+\d+\.\d{3}\] In\(05\) logTester Op: in a handler)"))
      << lines[1];
  // 24 characters cover the stamp including its trailing Z, which both lines must share.
  EXPECT_EQ(lines[1].substr(0, 24), lines[0].substr(0, 24)) << "the same wall-clock stamp";
}

TEST_F(FileOutputTest, FileLevelNoneWritesNothingButTheHeader) {
  LogDictionary dict;
  dict.Set("log.suffix", "none").Set("log.fileLevel", "none");
  ASSERT_NE(Init(dict), nullptr);
  Log_Level(kLogAudit, "%s: audit\n", "Op");
  LogError("%s: error\n", "Op");
  LogInfo("%s: info\n", "Op");
  // With file level none even audit and error lines stay out; only the header is written.
  EXPECT_TRUE(MessageLines().empty());
}

TEST_F(FileOutputTest, VerboseStaysOutOfAnInfoFile) {
  LogDictionary dict;
  dict.Set("log.suffix", "info");
  ASSERT_NE(Init(dict), nullptr);
  LogVerbose("%s: verbose\n", "Op");
  LogInfo("%s: info\n", "Op");
  const auto lines = MessageLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Op: info"), std::string::npos);
}

TEST_F(FileOutputTest, RotatesBySizeKeepingKeepOldCopies) {
  LogCapture capture;
  LogDictionary dict;
  // 50000 is below the minimum and is raised to 100000 with a note.
  dict.Set("log.suffix", "rotate").SetLong("log.rotateSize", 50000).SetLong("log.keepOld", 2);
  ASSERT_NE(Init(dict), nullptr);
  EXPECT_TRUE(
      capture.Contains("LogFileVariables: log.rotateSize (50000) is too small. Set to "
                       "100000."))
      << capture.Dump();
  const std::string path = Log_GetFileName();
  const std::string line(1000, 'r');
  // 350 lines of about 1 KB make roughly 350 KB, enough for at least three rotations at 100000
  // bytes; keepOld 2 then keeps only .1 and .2.
  for (int i = 0; i < 350; ++i) {
    LogInfo("%s: %03d %s\n", "Fill", i, line.c_str());
  }
  EXPECT_TRUE(Exists(path + ".1"));
  EXPECT_TRUE(Exists(path + ".2"));
  EXPECT_FALSE(Exists(path + ".3"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Rotation happens before a line is written, so the file may pass the limit by about one line.
  EXPECT_LE(st.st_size, 100000 + 2000);

  // The new file starts with its header; the rotation note follows the line that
  // triggered the rotation.
  const auto lines = LogTestEnv::ReadLines(path);
  ASSERT_GT(lines.size(), kHeaderLines + 2);
  EXPECT_NE(lines[0].find("Log for "), std::string::npos);
  EXPECT_NE(lines[kHeaderLines].find("Fill: "), std::string::npos);
  EXPECT_TRUE(Matches(lines[kHeaderLines + 1],
                      kInfoPrefix + R"(LogRotation: Rotating to a new log file \(keepOld 2\) )"
                                    R"(took \d+\.\d{6} seconds\.)"))
      << lines[kHeaderLines + 1];
  // The roughly 350 KB written need at least three rotations at 100000 bytes.
  EXPECT_GE(capture.Count("LogRotation: Rotating to a new log file (keepOld 2) took"), 3);

  // Every line arrived somewhere, in order, none twice.
  std::string all = test_support::ReadFile(path + ".2") + test_support::ReadFile(path + ".1") +
                    test_support::ReadFile(path);
  size_t last = 0;
  // The last 150 lines (199 to 349) total about 150 KB, which fits in the three files, so each
  // must appear once and in order.
  for (int i = 349 - 150; i < 350; ++i) {
    char tag[32];
    snprintf(tag, sizeof(tag), "Fill: %03d ", i);
    size_t at = all.find(tag);
    ASSERT_NE(at, std::string::npos) << tag;
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST_F(FileOutputTest, RotateSizeZeroNeverRotatesAndKeepOldZeroStartsOver) {
  {
    LogDictionary dict;
    dict.Set("log.suffix", "norotate").SetLong("log.rotateSize", 0);
    ASSERT_NE(Init(dict), nullptr);
    const std::string line(1000, 'n');
    // About 150 KB with rotateSize 0: no copy and no line lost.
    for (int i = 0; i < 150; ++i) {
      LogInfo("%s\n", line.c_str());
    }
    EXPECT_FALSE(Exists(std::string(Log_GetFileName()) + ".1"));
    EXPECT_EQ(MessageLines().size(), 150u);
  }
  Log_Exit();
  {
    LogDictionary dict;
    dict.Set("log.suffix", "keepnone").SetLong("log.rotateSize", 100000).SetLong("log.keepOld", 0);
    ASSERT_NE(Init(dict), nullptr);
    const std::string line(1000, 'k');
    // About 250 KB against a 100000-byte limit with keepOld 0: the same file is emptied repeatedly
    // and ends with the last line.
    for (int i = 0; i < 250; ++i) {
      LogInfo("%03d %s\n", i, line.c_str());
    }
    const std::string path = Log_GetFileName();
    EXPECT_FALSE(Exists(path + ".1"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 100000 + 2000) << "without copies the file starts over";
    const auto lines = LogTestEnv::ReadLines(path);
    ASSERT_GT(lines.size(), kHeaderLines);
    EXPECT_NE(lines[0].find("Log for "), std::string::npos);
    EXPECT_NE(lines.back().find("249 kkk"), std::string::npos);
  }
}

TEST_F(FileOutputTest, NoLogAfterThresholdStopsAfterOneThrottleLine) {
  LogDictionary dict;
  // A 3000-byte threshold is passed after a few dozen lines of about 100 bytes, and
  // noLogAfterThreshold turns the rate into the stop value.
  dict.Set("log.suffix", "throttle")
      .SetLong("log.throttleThreshold", 3000)
      .SetBool("log.noLogAfterThreshold", true);
  ASSERT_NE(Init(dict), nullptr);
  for (int i = 0; i < 100; ++i) {
    LogInfo("%s: line %03d %s\n", "Throttle", i, std::string(60, 't').c_str());
  }
  const auto lines = MessageLines();
  ASSERT_GE(lines.size(), 2u);
  // The count stays far below 100 because writing stops at the threshold.
  EXPECT_LT(lines.size(), 40u);
  EXPECT_TRUE(Matches(
      lines.back(), std::string(kStamp) + R"(\.\d{3}Z No\(00\) logTester <<< file Throttled >>>)"))
      << lines.back();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("Throttle: line"), std::string::npos) << lines[i];
  }
  // Once stopped, no later line reaches the file.
  EXPECT_EQ(Join(lines).find("line 099"), std::string::npos);
}

TEST_F(FileOutputTest, ThrottleRateZeroFromSettingsMeansNever) {
  LogDictionary dict;
  dict.Set("log.suffix", "nothrottle")
      .SetLong("log.throttleThreshold", 1000)
      .SetLong("log.throttleBytesPerSec", 0);
  ASSERT_NE(Init(dict), nullptr);
  for (int i = 0; i < 100; ++i) {
    LogInfo("%s: line %03d %s\n", "Free", i, std::string(60, 'f').c_str());
  }
  const auto lines = MessageLines();
  // The correction note waited in the early ring and came first.
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_TRUE(Matches(lines[0], std::string(kStamp) +
                                    R"(\.\d{3}Z Wa\(03\) logTester LogFileInt32: )"
                                    R"(log\.throttleBytesPerSec \(0\) is invalid\. Set to -1\.)"))
      << lines[0];
  EXPECT_EQ(Join(lines).find("Throttled"), std::string::npos);
}

TEST_F(FileOutputTest, InvalidSettingsAreCorrectedWithANote) {
  const struct {
    const char* key;
    int64_t value;
    const char* note;  // null: accepted as is
  } cases[] = {
      {"log.keepOld", -1, "LogFileInt32: log.keepOld (-1) is invalid. Set to 3."},
      {"log.rotateSize", -5, "LogFileInt32: log.rotateSize (-5) is invalid. Set to 0."},
      {"log.rotateSize", 1, "LogFileVariables: log.rotateSize (1) is too small. Set to 100000."},
      {"log.rotateSize", 99999,
       "LogFileVariables: log.rotateSize (99999) is too small. Set to 100000."},
      {"log.rotateSize", 100000, nullptr},
      {"log.permissions", 0, "LogFileInt32: log.permissions (0) is invalid. Set to 416."},
      {"log.throttleThreshold", -2,
       "LogFileInt32: log.throttleThreshold (-2) is invalid. Set to 1000000."},
      {"log.throttleBytesPerSec", -2,
       "LogFileInt32: log.throttleBytesPerSec (-2) is invalid. Set to 1000."},
      {"log.throttleBytesPerSec", -1, nullptr},
      {"log.keepOld", 0, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
    Log_Exit();
    LogCapture capture;
    LogDictionary dict;
    // A distinct suffix per case keeps each case in its own file.
    dict.Set("log.suffix", ("settings" + std::to_string(n++)).c_str()).SetLong(c.key, c.value);
    LogOutput* output = Init(dict);
    ASSERT_NE(output, nullptr);
    const FileOutput* file = FileOutput::From(output);
    ASSERT_NE(file, nullptr);
    if (c.note != nullptr) {
      ASSERT_EQ(capture.Count(c.note), 1) << capture.Dump();
      // The correction is the first captured line and is logged at warning level.
      EXPECT_EQ(capture.Lines()[0].level, kLogWarning);
    } else {
      EXPECT_FALSE(capture.Contains("invalid")) << capture.Dump();
      EXPECT_FALSE(capture.Contains("too small")) << capture.Dump();
    }
  }
  // The corrected values are the ones in force.
  Log_Exit();
  LogDictionary dict;
  // Several invalid values at once; each must be replaced by its corrected value.
  dict.Set("log.suffix", "values")
      .SetLong("log.keepOld", -1)
      .SetLong("log.rotateSize", 50000)
      .SetLong("log.permissions", -3)
      .SetLong("log.throttleBytesPerSec", 0);
  const FileOutput* file = FileOutput::From(Init(dict));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->settings().keep_old, 3);
  EXPECT_EQ(file->settings().rotate_size, 100000);
  EXPECT_EQ(file->settings().permissions, 0640);
  EXPECT_EQ(file->settings().throttle_bytes_per_sec, -1);
  struct stat st;
  ASSERT_EQ(stat(file->path(), &st), 0);
  // The file is created with the corrected permissions, masked to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileOutputTest, UnacceptablePathsAreRefused) {
  const std::string target = env_.root() + "/target.log";
  const struct {
    const char* what;
    std::string path;
    std::string note;
  } cases[] = {
      {"symbolic link", env_.root() + "/link.log",
       "Log file '" + env_.root() + "/link.log' is a symbolic link."},
      {"FIFO", env_.root() + "/fifo.log",
       "Rejecting '" + env_.root() + "/fifo.log' because it is not an acceptable type."},
      {"directory", env_.root() + "/dir.log",
       "Rejecting '" + env_.root() + "/dir.log' because it is not an acceptable type."},
      {"character device", "/dev/null",
       "Rejecting '/dev/null' because it is not an acceptable type."},
  };
  // The link's target holds content that must survive the refused open.
  FILE* f = fopen(target.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("precious\n", f);
  fclose(f);
  ASSERT_EQ(symlink(target.c_str(), cases[0].path.c_str()), 0);
  ASSERT_EQ(mkfifo(cases[1].path.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(cases[2].path.c_str(), 0700), 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    LogDictionary dict;
    dict.Set("log.fileName", c.path.c_str());
    // Each unacceptable path makes creation fail and leaves no file name registered.
    EXPECT_EQ(Init(dict), nullptr);
    EXPECT_EQ(Log_GetFileName(), nullptr);
    EXPECT_EQ(capture.Count(c.note), 1) << capture.Dump();
  }
  EXPECT_EQ(test_support::ReadFile(target), "precious\n") << "the link's target is untouched";
  struct stat st;
  ASSERT_EQ(lstat(cases[0].path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was not rotated away";
  // No copy appears, so the link was refused before any rotation.
  EXPECT_FALSE(Exists(cases[0].path + ".1"));
}

TEST_F(FileOutputTest, AnExistingConfiguredFileIsRotatedTruncatedOrAppended) {
  const std::string path = env_.root() + "/existing.log";
  auto write_old = [&] {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("old content\n", f);
    fclose(f);
  };
  {
    SCOPED_TRACE("keepOld 2: rotated away");
    write_old();
    LogCapture capture;
    LogDictionary dict;
    // keepOld 2 with a configured name moves the old file to ".1" and starts a fresh one holding
    // only the header.
    dict.Set("log.fileName", path.c_str()).SetLong("log.keepOld", 2);
    ASSERT_NE(Init(dict), nullptr);
    EXPECT_EQ(test_support::ReadFile(path + ".1"), "old content\n");
    EXPECT_EQ(LogTestEnv::ReadLines(path).size(), kHeaderLines);
    EXPECT_TRUE(capture.Contains("LogRotation: Rotating to a new log file (keepOld 2) took"))
        << capture.Dump();
    Log_Exit();
    // The copy is removed so the next scenario starts without one.
    unlink((path + ".1").c_str());
  }
  {
    SCOPED_TRACE("keepOld 0: truncated");
    write_old();
    LogDictionary dict;
    // keepOld 0 makes no copy; the old content is truncated away before the header.
    dict.Set("log.fileName", path.c_str()).SetLong("log.keepOld", 0);
    ASSERT_NE(Init(dict), nullptr);
    EXPECT_FALSE(Exists(path + ".1"));
    const auto lines = LogTestEnv::ReadLines(path);
    ASSERT_EQ(lines.size(), kHeaderLines);
    EXPECT_NE(lines[0].find("Log for "), std::string::npos);
    Log_Exit();
  }
  {
    SCOPED_TRACE("append: kept, no new header");
    write_old();
    LogDictionary dict;
    // Append keeps the old content and adds no header, so the file holds the old line and then the
    // new one.
    dict.Set("log.fileName", path.c_str()).SetBool("log.append", true);
    ASSERT_NE(Init(dict), nullptr);
    LogInfo("%s: appended\n", "Op");
    const auto lines = LogTestEnv::ReadLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "old content");
    EXPECT_TRUE(Matches(lines[1], kInfoPrefix + "Op: appended")) << lines[1];
    EXPECT_FALSE(Exists(path + ".1"));
  }
}

TEST_F(FileOutputTest, LostBytesAreAnnouncedBeforeTheNextLine) {
  LogDictionary dict;
  dict.Set("log.suffix", "diskfull");
  ASSERT_NE(Init(dict), nullptr);
  LogInfo("%s: before\n", "Op");
  const std::string path = Log_GetFileName();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const auto prefix_length = MessageLines()[0].find("Op: before");

  // A file size limit stands in for a full disk.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {};
  struct sigaction old_action;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit limited = saved;
  // The limit is set to the current size, so the next write fails; SIGXFSZ is ignored so that the
  // failing write returns an error instead of killing the process.
  limited.rlim_cur = static_cast<rlim_t>(st.st_size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string message(199, 'm');
  LogInfo("%s\n", message.c_str());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &old_action, nullptr);

  LogInfo("%s: after\n", "Op");
  const auto lines = MessageLines();
  ASSERT_EQ(lines.size(), 3u) << Join(lines);
  // Everything of that line was lost: prefix, 199 characters and the newline.
  const size_t lost = prefix_length + message.size() + 1;
  EXPECT_TRUE(Matches(lines[1], std::string(kStamp) +
                                    R"(\.\d{3}Z No\(00\) logTester >>> Error writing log, )" +
                                    std::to_string(lost) + R"( bytes discarded\. Disk full\?)"))
      << lines[1];
  EXPECT_TRUE(Matches(lines[2], kInfoPrefix + "Op: after")) << lines[2];
}

TEST_F(FileOutputTest, CreationFailures) {
  {
    SCOPED_TRACE("empty application prefix");
    LogDictionary dict;
    EXPECT_EQ(Log_InitWithFileInt("", dict.get(), Log_CfgInterface(), false), nullptr);
  }
  {
    SCOPED_TRACE("a safe directory others may write to");
    // With the log directory open to all users, File_GetSafeTmpDir is expected to refuse it and
    // creation to fail.
    ASSERT_EQ(chmod(env_.log_dir().c_str(), 0777), 0);
    LogCapture capture;
    LogDictionary dict;
    EXPECT_EQ(Init(dict), nullptr);
    EXPECT_EQ(capture.Count("Failed to establish the safe logging directory area: Permission "
                            "denied"),
              1)
        << capture.Dump();
    // Restoring the mode lets the next scenario create its file.
    chmod(env_.log_dir().c_str(), 0700);
  }
  {
    SCOPED_TRACE("a missing application prefix is allowed");
    LogDictionary dict;
    dict.Set("log.suffix", "noprefix");
    // A null application prefix and a null configuration interface are both accepted.
    EXPECT_NE(Log_InitWithFileInt(nullptr, dict.get(), nullptr, false), nullptr);
  }
}

TEST_F(FileOutputTest, ModuleFiltersComeFromTheStore) {
  // Store-based filters per module, some under the "krtplugin" application prefix, which Init
  // passes below.
  Config_Set("log.filter.minLogLevel.transport", "verbose");
  Config_Set("krtplugin.log.filter.minLogLevel.print", "debug");
  Config_Set("log.filter.minLogLevel.cups", "loudest");
  Config_Set("log.filter.minLogLevel.plugin", "error");
  Config_Set("krtplugin.log.filter.minLogLevel.plugin", "none");
  LogDictionary dict;
  dict.Set("log.suffix", "modules");
  ASSERT_NE(Init(dict, "krtplugin"), nullptr);
  const uint32_t kPrint = 1u << 5;
  const uint32_t kTransport = 2u << 5;
  const uint32_t kPlugin = 3u << 5;
  const uint32_t kCups = 7u << 5;
  Log_Level(kTransport | kLogVerbose, "%s: transport verbose\n", "Op");
  Log_Level(kTransport | kLogDebug, "%s: transport debug\n", "Op");
  Log_Level(kPrint | kLogDebug, "%s: print debug\n", "Op");
  Log_Level(kCups | kLogError, "%s: cups error\n", "Op");
  Log_Level(kPlugin | kLogError, "%s: plugin error\n", "Op");
  const std::string text = Join(MessageLines());
  // The unprefixed verbose filter for transport admits verbose but not debug.
  EXPECT_NE(text.find("In(06) logTester Op: transport verbose"), std::string::npos) << text;
  EXPECT_EQ(text.find("transport debug"), std::string::npos) << text;
  // The prefixed filter for print admits debug.
  EXPECT_NE(text.find("Db(08) logTester Op: print debug"), std::string::npos) << text;
  EXPECT_EQ(text.find("cups error"), std::string::npos) << "an unknown level name stores -1";
  EXPECT_EQ(text.find("plugin error"), std::string::npos) << "the prefixed key wins";
}

}  // namespace

namespace {

TEST_F(FileOutputTest, ASecondFileOutputIsRefusedWithoutTouchingTheFirstFile) {
  LogDictionary dict;
  dict.Set("log.suffix", "only");
  LogOutput* first = Init(dict);
  ASSERT_NE(first, nullptr);
  LogInfo("%s: kept\n", "Op");
  const std::string before = test_support::ReadFile(Log_GetFileName());

  LogCapture capture;
  // The same dictionary yields the same generated path; registration must refuse the second
  // output.
  EXPECT_EQ(Init(dict), nullptr);
  EXPECT_EQ(capture.Count("Log_RegisterOutput: output 'file' (type 0x12345) was refused."), 1)
      << capture.Dump();
  EXPECT_EQ(std::string(Log_GetFileName()), FileOutput_Path(first));
  const std::string after = test_support::ReadFile(Log_GetFileName());
  // The earlier content is still at the start of the file, so the refused second output did not
  // empty it.
  EXPECT_EQ(after.substr(0, before.size()), before) << "the live file was not truncated";
}

}  // namespace
