// The facility itself: level gate, text fixes, early ring, registration, delivery.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "common/log/log.h"
#include "common/log/log_level_table.h"
#include "common/log/log_output.h"
#include "common/log/log_state.h"
#include "testing/log_capture.h"
#include "testing/log_test_env.h"

namespace {

// A scripted output: records what it is given, can refuse to open, and counts frees.
struct FakeOutput {
  // Each LogOutput callback is a captureless lambda that finds its FakeOutput through impl, so a
  // FakeOutput must not move once it exists; the registration test holds its fakes in unique_ptrs
  // so they keep their addresses. The defaults are file level 6, stderr off (-1) and per-line
  // delivery.
  explicit FakeOutput(uint32_t signature, const char* type_name = "fake", int file_level = 6,
                      int stderr_level = -1, bool per_line = true) {
    output.signature = signature;
    output.type_name = type_name;
    output.per_line = per_line;
    output.file_level = file_level;
    output.stderr_level = stderr_level;
    output.open = [](LogOutput* o) { return Self(o)->open_result; };
    // Keeps each text and record as delivered. When log_inside_write is set, it is cleared before
    // the nested Log_Level call, so the nested message cannot start another nested one.
    output.write = [](LogOutput* o, const LogRecord& record, const char* text, size_t length) {
      FakeOutput* self = Self(o);
      self->texts.emplace_back(text, length);
      self->records.push_back(record);
      if (self->log_inside_write) {
        self->log_inside_write = false;
        Log_Level(kLogWarning, "%s: complaint from inside a write\n", "FakeOutput");
      }
    };
    // Counts free calls so tests can tell which outputs the facility released.
    output.free = [](LogOutput* o) { ++Self(o)->frees; };
    output.impl = this;
  }
  static FakeOutput* Self(LogOutput* o) { return static_cast<FakeOutput*>(o->impl); }

  LogOutput output;
  // What open reports; false makes registration fail.
  bool open_result = true;
  bool log_inside_write = false;
  int frees = 0;
  std::vector<std::string> texts;
  std::vector<LogRecord> records;
};

class LogFacilityTest : public ::testing::Test {
 protected:
  // Reduces captured lines to their texts, for comparison with expected vectors.
  std::vector<std::string> Texts(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.Lines()) {
      out.push_back(line.text);
    }
    return out;
  }

  LogTestEnv env_;
};

// The capture admits up to info (5): error, warning, info and audit (level 0) arrive in order,
// while verbose (6) and debug do not. Captured texts carry no trailing newline.
TEST_F(LogFacilityTest, OutputsReceiveWhatTheirLevelAdmits) {
  LogCapture capture(kLogInfo);
  ASSERT_TRUE(capture.registered());
  LogError("%s: error %d\n", "Op", 2);
  LogWarning("%s: warning\n", "Op");
  LogInfo("%s: info\n", "Op");
  LogVerbose("%s: verbose\n", "Op");
  Log_Level(kLogDebug, "%s: debug\n", "Op");
  Log_Level(kLogAudit, "%s: audit\n", "Op");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u) << capture.Dump();
  const struct {
    int level;
    const char* text;
  } expected[] = {{2, "Op: error 2"}, {3, "Op: warning"}, {5, "Op: info"}, {0, "Op: audit"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].level, expected[i].level);
    EXPECT_EQ(lines[i].text, expected[i].text);
  }
}

// Level none is -1, below audit's 0, so the output admits nothing at all.
TEST_F(LogFacilityTest, AnOutputAtLevelNoneTakesNothingNotEvenAudit) {
  LogCapture capture(kLogLevelNone);
  ASSERT_TRUE(capture.registered());
  Log_Level(kLogAudit, "audit\n");
  LogError("error\n");
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

// Messages are split at newlines. A trailing newline adds no empty line, and an empty message
// still gives one empty line. "PDX" in any case is masked as "***". The last case shows that
// masking does not join text across a newline.
TEST_F(LogFacilityTest, TextFixes) {
  LogCapture capture;
  const struct {
    const char* message;
    std::vector<std::string> lines;
  } cases[] = {
      {"no newline", {"no newline"}},
      {"", {""}},
      {"two\nlines", {"two", "lines"}},
      {"three\nwhole\nlines\n", {"three", "whole", "lines"}},
      {"PDX pdx Pdx pDX pdX PdX pDx PDx", {"*** *** *** *** *** *** *** ***"}},
      {"driver PDXPRPS at /tmp/kelvora-pdx/x.pdx", {"driver ***PRPS at /tmp/kelvora-***/x.***"}},
      {"p\ndx", {"p", "dx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    capture.Clear();
    LogInfo("%s", c.message);
    EXPECT_EQ(Texts(capture), c.lines);
  }
}

// Texts are compared without their newline, so just_fits plus the newline is 32,767 bytes.
TEST_F(LogFacilityTest, LongMessagesAreWholeUpToTheLongBufferThenCutAtACharacter) {
  LogCapture capture;
  const std::string four_hundred(400, 'x');
  LogInfo("%s\n", four_hundred.c_str());
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, four_hundred);

  // 32,767 bytes with the newline still fit.
  capture.Clear();
  const std::string just_fits(32766, 'z');
  LogInfo("%s\n", just_fits.c_str());
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, just_fits);

  // Two-byte characters: the cut must not fall between their bytes.
  for (size_t lead : {0u, 1u}) {
    SCOPED_TRACE(lead);
    capture.Clear();
    std::string huge(lead, 'a');
    while (huge.size() < 40000) {
      huge += "\xC3\xA9";
    }
    LogInfo("%s", huge.c_str());
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& text = lines[0].text;
    EXPECT_LE(text.size() + 1, 32767u);
    EXPECT_GE(text.size() + 1, 32764u);
    EXPECT_EQ(text, huge.substr(0, text.size())) << "the text is the message's start";
    EXPECT_NE(static_cast<unsigned char>(text.back()), 0xC3) << "cut inside a character";
  }
}

// Checks that errno survives an admitted message, a message no level admits, and an admitted
// 5000-byte message.
TEST_F(LogFacilityTest, ErrnoIsLeftAsTheCallerHadIt) {
  LogCapture capture(kLogInfo);
  errno = EDOM;
  LogInfo("%s: admitted\n", "Op");
  EXPECT_EQ(errno, EDOM);
  errno = ERANGE;
  LogVerbose("%s: not admitted\n", "Op");
  EXPECT_EQ(errno, ERANGE);
  errno = EILSEQ;
  LogInfo("%s\n", std::string(5000, 'q').c_str());
  EXPECT_EQ(errno, EILSEQ);
}

// Formatting poison would dereference address 1. An empty capture in a live process therefore
// shows that the gate rejects before formatting: verbose is above info, kLogDebug + 10 is further
// above, and module 7 has no levels set.
TEST_F(LogFacilityTest, AMessageNoLevelAdmitsIsNotFormatted) {
  LogCapture capture(kLogInfo);
  // Formatting this argument would read from address 1.
  const char* poison = reinterpret_cast<const char*>(1);
  LogVerbose("%s\n", poison);
  Log_Level(kLogDebug + 10, "%s\n", poison);
  Log_Level((7u << 5) | kLogError, "%s\n", poison);  // module 7 is not configured
  EXPECT_TRUE(capture.Lines().empty());
}

// Before any output exists, admitted messages are held in the early ring against the global file
// level 5, so verbose is dropped, and the two-line warning is one entry. The first registered
// output receives the held messages, split into lines with their levels kept, before later ones,
// and the ring is emptied.
TEST_F(LogFacilityTest, EarlyMessagesWaitForTheFirstOutputInOrder) {
  LogInfo("%s: early one\n", "Op");
  LogWarning("%s: early two\nsecond line\n", "Op");
  LogVerbose("%s: not admitted before any output (global file level 5)\n", "Op");
  EXPECT_EQ(LogState::Get().EarlyRingEntriesForTesting(), 2u);

  LogCapture capture;
  LogInfo("%s: late\n", "Op");
  EXPECT_EQ(Texts(capture), (std::vector<std::string>{"Op: early one", "Op: early two",
                                                      "second line", "Op: late"}));
  EXPECT_EQ(capture.Lines()[1].level, kLogWarning);
  EXPECT_EQ(LogState::Get().EarlyRingEntriesForTesting(), 0u);
}

// 200 messages of about 1010 bytes exceed the ring's 64 KB, so only the newest run reaches the
// capture: more than 40 and fewer than 66 lines, ending with message 199.
TEST_F(LogFacilityTest, TheEarlyRingKeepsTheNewestSixtyFourKilobytes) {
  const std::string filler(1000, 'f');
  for (int i = 0; i < 200; ++i) {
    LogInfo("early %03d %s\n", i, filler.c_str());
  }
  LogCapture capture;
  const auto lines = capture.Lines();
  ASSERT_GT(lines.size(), 40u);
  ASSERT_LT(lines.size(), 66u);
  EXPECT_EQ(lines.back().text.substr(0, 9), "early 199");
  // A contiguous run of the newest messages, oldest first.
  const int first = std::stoi(lines.front().text.substr(6, 3));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(std::stoi(lines[i].text.substr(6, 3)), first + static_cast<int>(i));
  }
}

// Log_Exit frees each registered output once and clears the file name. Afterwards messages go back
// to the early ring instead of to the freed output.
TEST_F(LogFacilityTest, LogExitFreesOutputsAndLaterMessagesWaitAgain) {
  FakeOutput fake(kLogOutputSignature2);
  ASSERT_TRUE(Log_RegisterOutput(&fake.output));
  LogInfo("before exit\n");
  Log_Exit();
  EXPECT_EQ(fake.frees, 1);
  LogInfo("after exit\n");
  EXPECT_EQ(fake.texts, (std::vector<std::string>{"before exit\n"}));
  EXPECT_EQ(LogState::Get().EarlyRingEntriesForTesting(), 1u);
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

// The complaint logged inside write is not delivered during that write. It comes out, with its
// warning level, ahead of the next message.
TEST_F(LogFacilityTest, AnOutputLoggingInsideItsWriteIsHeldForTheNextMessage) {
  FakeOutput fake(kLogOutputSignature2);
  ASSERT_TRUE(Log_RegisterOutput(&fake.output));
  fake.log_inside_write = true;
  LogInfo("first\n");
  EXPECT_EQ(fake.texts, (std::vector<std::string>{"first\n"}));
  LogInfo("second\n");
  EXPECT_EQ(fake.texts, (std::vector<std::string>{
                            "first\n", "FakeOutput: complaint from inside a write\n", "second\n"}));
  EXPECT_EQ(fake.records[1].level, kLogWarning);
  EXPECT_TRUE(Log_UnregisterOutput(&fake.output));
}

// A per-line output gets each line on its own with a newline, flagged as a continuation after the
// first. A whole-text output gets one text, with a newline added at the end.
TEST_F(LogFacilityTest, PerLineOutputsGetContinuationFlagsOthersTheWholeText) {
  FakeOutput per_line(kLogOutputSignature2, "lines");
  FakeOutput whole(kLogOutputSignature3, "whole", 6, -1, /*per_line=*/false);
  ASSERT_TRUE(Log_RegisterOutput(&per_line.output));
  ASSERT_TRUE(Log_RegisterOutput(&whole.output));
  LogInfo("a\nb\nc");
  EXPECT_EQ(per_line.texts, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
  ASSERT_EQ(per_line.records.size(), 3u);
  EXPECT_FALSE(per_line.records[0].continuation);
  EXPECT_TRUE(per_line.records[1].continuation);
  EXPECT_TRUE(per_line.records[2].continuation);
  EXPECT_EQ(whole.texts, (std::vector<std::string>{"a\nb\nc\n"}));
  Log_UnregisterOutput(&whole.output);
  Log_UnregisterOutput(&per_line.output);
}

// LogOutput_CanJoin decides from signatures alone which kinds may share the table; an unknown
// signature never joins.
TEST_F(LogFacilityTest, RegistrationRefusesFullDuplicateIncompatibleAndUnopenable) {
  const struct {
    const char* where;
    std::vector<uint32_t> present;
    uint32_t joining;
    bool joins;
  } cases[] = {
      {"file into empty", {}, kLogOutputFileSignature, true},
      {"file with 0x34567", {kLogOutputSignature3}, kLogOutputFileSignature, true},
      {"file with 0x23456", {kLogOutputSignature2}, kLogOutputFileSignature, true},
      {"file with 0x45678", {kLogOutputSignature4}, kLogOutputFileSignature, false},
      {"0x34567 with 0x56789", {kLogOutputSignature5}, kLogOutputSignature3, false},
      {"0x23456 with 0x23456", {kLogOutputSignature2}, kLogOutputSignature2, false},
      {"0x23456 with file", {kLogOutputFileSignature}, kLogOutputSignature2, true},
      {"0x45678 with 0x34567", {kLogOutputSignature3}, kLogOutputSignature4, false},
      {"0x45678 alone", {}, kLogOutputSignature4, true},
      {"0x56789 into empty", {}, kLogOutputSignature5, true},
      {"0x56789 with file", {kLogOutputFileSignature}, kLogOutputSignature5, false},
      {"unknown kind", {}, 0x99999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(LogOutput_CanJoin(c.joining, c.present.data(), c.present.size()), c.joins);
  }

  // Through the facility: ten captures of distinct names fill the table.
  std::vector<std::unique_ptr<FakeOutput>> fakes;
  const char* names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"};
  // Ten outputs with one signature but different type names fill the table.
  for (int i = 0; i < 10; ++i) {
    fakes.push_back(std::make_unique<FakeOutput>(kLogOutputSignature3, names[i]));
    ASSERT_TRUE(Log_RegisterOutput(&fakes.back()->output)) << i;
  }
  FakeOutput eleventh(kLogOutputSignature3, names[10]);
  EXPECT_FALSE(Log_RegisterOutput(&eleventh.output)) << "the table holds ten";
  // Freeing one slot lets the test check refusals other than a full table: a duplicate signature
  // and type name, then an output whose open fails. Both leave the slot free, so the eleventh
  // output fits afterwards.
  EXPECT_TRUE(Log_UnregisterOutput(&fakes[3]->output));
  FakeOutput duplicate(kLogOutputSignature3, "c5");
  EXPECT_FALSE(Log_RegisterOutput(&duplicate.output)) << "same signature and type name";
  FakeOutput unopenable(kLogOutputSignature3, "c3");
  unopenable.open_result = false;
  EXPECT_FALSE(Log_RegisterOutput(&unopenable.output));
  EXPECT_TRUE(Log_RegisterOutput(&eleventh.output));
  for (auto& fake : fakes) {
    Log_UnregisterOutput(&fake->output);
  }
  Log_UnregisterOutput(&eleventh.output);
  // The facility does not free a refused output; the caller keeps it.
  EXPECT_EQ(duplicate.frees + unopenable.frees + eleventh.frees, 0)
      << "refused outputs stay the caller's";
}

// With no outputs the global pair is file 5 and stderr -1. The global file level moves to 3, then
// 8, as outputs register. The stderr level stays at the first output's 2 until that output leaves,
// then takes the second output's 7. Removing both restores the defaults.
TEST_F(LogFacilityTest, GlobalLevelsFollowTheOutputs) {
  LogState& state = LogState::Get();
  EXPECT_EQ(state.global_file_level(), 5);
  EXPECT_EQ(state.global_stderr_level(), -1);
  FakeOutput first(kLogOutputSignature2, "first", 3, 2);
  FakeOutput second(kLogOutputSignature3, "second", 8, 7);
  ASSERT_TRUE(Log_RegisterOutput(&first.output));
  EXPECT_EQ(state.global_file_level(), 3);
  EXPECT_EQ(state.global_stderr_level(), 2);
  ASSERT_TRUE(Log_RegisterOutput(&second.output));
  EXPECT_EQ(state.global_file_level(), 8);
  EXPECT_EQ(state.global_stderr_level(), 2) << "stderr follows the first output";

  // The global file level 8 lets the info message past the gate, but the first output, at 3, still
  // refuses it.
  LogInfo("info\n");
  EXPECT_TRUE(first.texts.empty()) << "each output filters by its own level";
  EXPECT_EQ(second.texts.size(), 1u);

  Log_UnregisterOutput(&first.output);
  EXPECT_EQ(state.global_stderr_level(), 7);
  Log_UnregisterOutput(&second.output);
  EXPECT_EQ(state.global_file_level(), 5);
  EXPECT_EQ(state.global_stderr_level(), -1);
}

// Standard error is pointed at a temporary file with dup2 and restored before the file is read.
// The output's file level -1 keeps its own list empty. Its stderr level, warning, lets the error
// through as bare text, while info is too verbose and audit never goes to standard error.
TEST_F(LogFacilityTest, StandardErrorGetsTheBareTextButNeverAudit) {
  char path[] = "/tmp/prlog-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  {
    FakeOutput quiet(kLogOutputSignature2, "quiet", -1, kLogWarning);
    EXPECT_TRUE(Log_RegisterOutput(&quiet.output));
    LogError("%s: to stderr\n", "Op");
    LogInfo("%s: not to stderr\n", "Op");
    Log_Level(kLogAudit, "%s: audit\n", "Op");
    EXPECT_TRUE(quiet.texts.empty());
    Log_UnregisterOutput(&quiet.output);
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  EXPECT_EQ(test_support::ReadFile(path), "Op: to stderr\n");
  unlink(path);
}

TEST_F(LogFacilityTest, ModuleWordsUseTheModulePair) {
  FakeOutput fake(kLogOutputSignature2, "fake", kLogInfo);
  ASSERT_TRUE(Log_RegisterOutput(&fake.output));
  // Module 2 gets file level verbose and stderr -1. A level word keeps the level in its low five
  // bits and the module above them.
  LogState::Get().SetModuleLevels(2, kLogVerbose, -1);
  const struct {
    uint32_t word;
    bool delivered;
    const char* why;
  } cases[] = {
      {(2u << 5) | kLogVerbose, true, "module 2 admits verbose; delivered past the file level"},
      {(2u << 5) | kLogTrivia, false, "module 2 stops at verbose"},
      {(3u << 5) | kLogError, false, "an unconfigured module admits nothing"},
      {(315u << 5) | kLogInfo, true, "module out of range: the global pair"},
      {(315u << 5) | kLogVerbose, false, "module out of range: the global pair"},
  };
  // Module 2's verbose reaches the output even though the output's own file level is info. Module
  // 3 has no levels and admits nothing. Module 315 lies past the module table, so the global pair
  // decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fake.texts.clear();
    Log_Level(c.word, "module message\n");
    EXPECT_EQ(fake.texts.size(), c.delivered ? 1u : 0u);
  }
  Log_UnregisterOutput(&fake.output);
}

TEST_F(LogFacilityTest, OpIdProviderFillsRecords) {
  FakeOutput fake(kLogOutputSignature2);
  ASSERT_TRUE(Log_RegisterOutput(&fake.output));
  // The provider writes op_id for each record, bounded by the size it is given.
  LogState::Get().SetOpIdProvider([](char* op_id, size_t size) { snprintf(op_id, size, "op-42"); });
  LogInfo("with op\n");
  ASSERT_EQ(fake.records.size(), 1u);
  EXPECT_STREQ(fake.records[0].op_id, "op-42");
  Log_UnregisterOutput(&fake.output);
}

// Six threads log 300 messages each, and every tenth is a long one. The capture must hold all 1800
// lines, each starting with "T".
TEST_F(LogFacilityTest, ThreadsLogConcurrentlyWithoutLossOrTornLines) {
  LogCapture capture;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string long_part(1000, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 10 == 0) {
          // Long messages compete for the shared buffer; a loser is cut at 318 bytes.
          LogInfo("T%d long %s\n", t, long_part.c_str());
        } else {
          LogInfo("T%d #%d\n", t, i);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& line : lines) {
    ASSERT_EQ(line.text[0], 'T');
    if (line.text.find(" long ") != std::string::npos) {
      // Thread numbers are single digits, so text[1] gives the thread and its fill letter. The
      // body after the eight-byte "Tn long " prefix is either all 1000 fill bytes or, for a thread
      // that lost the shared buffer, 318 - 1 - 8 = 309 of them, and never another thread's letter.
      const char fill = static_cast<char>('a' + (line.text[1] - '0'));
      const std::string body = line.text.substr(8);
      EXPECT_TRUE(body.size() == 1000 || body.size() == 318 - 1 - 8) << body.size();
      EXPECT_EQ(body.find_first_not_of(fill), std::string::npos);
    }
  }
}

}  // namespace
