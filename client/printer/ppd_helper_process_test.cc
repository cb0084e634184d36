#include "client/printer/ppd_helper_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/printer/printer_test_util.h"

namespace {

using namespace std::chrono_literals;
using printer_test::ReadFile;
using printer_test::TempDir;
using printer_test::WriteScript;
using Status = PpdHelperProcess::ReadStatus;

// No child of the test may be left behind (every test reaps what it starts).
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

std::vector<std::string> ReadAll(PpdHelperProcess& helper, Status* end) {
  std::vector<std::string> lines;
  std::string line;
  Status status;
  while ((status = helper.ReadLine(line)) == Status::kLine) lines.push_back(line);
  if (end != nullptr) *end = status;
  return lines;
}

class PpdHelperProcessTest : public ::testing::Test {
 protected:
  // A fake helper that records its arguments (NUL-terminated, after their count) and
  // prints `output`.
  std::string RecordingHelper(const std::string& output_command) {
    std::string path = dir_ / "helper";
    WriteScript(path, "{ printf '%s\\0' \"$#\"; printf '%s\\0' \"$@\"; } > '" + (dir_ / "argv") +
                          "'\n" + output_command + "\n");
    return path;
  }
  std::vector<std::string> RecordedArgs() {
    std::string text = ReadFile(dir_ / "argv");
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
      fields.push_back(text.substr(start, nul - start));
    }
    return fields;
  }

  TempDir dir_;
};

// Names that a shell would have expanded or split; each must arrive whole and run nothing.
TEST_F(PpdHelperProcessTest, PrinterNameReachesTheHelperAsOneUntouchedArgument) {
  const std::string helper = RecordingHelper("echo '*PPD-Adobe: \"4.3\"'");
  const std::string canary = dir_ / "ran";
  const std::vector<std::string> names = {
      "plain",
      "dollar$HOME",
      "quote\"x",                          // ends a double-quoted shell word
      "back`touch " + canary + "`q",       // command substitution, old style
      "paren$(touch " + canary + ")",      // command substitution
      "semi;touch " + canary,              // command separator
      "quote\"; touch " + canary + "; \"",  // breaks out of the quotes
      "esc\\$(touch " + canary + ")",      // the escape the shell form adds for "$"
      "sp ace",                            // word splitting
      "*",                                 // globbing
      "-h",                                // looks like an option, still just the name
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::filesystem::remove(dir_ / "argv");
    PpdHelperProcess process(helper);
    ASSERT_TRUE(process.Start(name)) << process.error();
    Status end;
    std::vector<std::string> lines = ReadAll(process, &end);
    process.Finish();
    EXPECT_EQ(end, Status::kEnd);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "*PPD-Adobe: \"4.3\"\n");
    std::vector<std::string> args = RecordedArgs();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], "1");
    EXPECT_EQ(args[1], name);
    EXPECT_FALSE(std::filesystem::exists(canary));
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(PpdHelperProcessTest, IsFoundOnThePathAndReadLineByLine) {
  WriteScript(dir_ / "mardovex", "printf 'one\\ntwo\\r\\n\\nlast without newline'\n");
  printer_test::ScopedEnv path("PATH", dir_.path().string() + ":/usr/bin:/bin");
  PpdHelperProcess process;  // "mardovex" from PATH
  ASSERT_TRUE(process.Start("P"));
  Status end;
  EXPECT_EQ(ReadAll(process, &end),
            (std::vector<std::string>{"one\n", "two\r\n", "\n", "last without newline"}));
  EXPECT_EQ(end, Status::kEnd);
  EXPECT_EQ(process.bytes_read(), 30u);
  process.Finish();
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(PpdHelperProcessTest, EmptyOutputEndsAtOnce) {
  PpdHelperProcess process(RecordingHelper("exit 3"));
  ASSERT_TRUE(process.Start("P"));
  std::string line;
  EXPECT_EQ(process.ReadLine(line), Status::kEnd);
  EXPECT_EQ(process.ReadLine(line), Status::kEnd);  // stays at the end
  process.Finish();
  EXPECT_TRUE(NoChildLeft());
}

// The batch form's reading: a header line, then an exact byte count (arriving in
// pieces), a count the output cannot fill, and the helper's exit code.
TEST_F(PpdHelperProcessTest, ReadsExactByteCountsAndKeepsTheExitCode) {
  PpdHelperProcess process(RecordingHelper(
      "printf 'ppd 0 7\\nab'; sleep 0.05; printf 'c\\nd'; sleep 0.05; printf 'efnone 1 x\\ntail'\n"
      "exit 4"));
  ASSERT_TRUE(process.Start(std::vector<std::string>{"--batch", "P", "Q"}));
  std::string line;
  ASSERT_EQ(process.ReadLine(line), Status::kLine);
  EXPECT_EQ(line, "ppd 0 7\n");
  std::string data;
  ASSERT_EQ(process.ReadBytes(7, data), Status::kLine);
  EXPECT_EQ(data, "abc\ndef");
  ASSERT_EQ(process.ReadLine(line), Status::kLine);
  EXPECT_EQ(line, "none 1 x\n");
  EXPECT_EQ(process.ReadBytes(0, data), Status::kLine);
  EXPECT_EQ(data, "");
  EXPECT_EQ(process.ReadBytes(10, data), Status::kEnd);
  EXPECT_EQ(data, "tail");
  EXPECT_EQ(process.exit_code(), -1);  // not collected yet
  process.Finish();
  EXPECT_EQ(process.exit_code(), 4);
  EXPECT_EQ(RecordedArgs(), (std::vector<std::string>{"3", "--batch", "P", "Q"}));
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(PpdHelperProcessTest, MissingProgramFailsToStart) {
  printer_test::ScopedEnv path("PATH", dir_.path().string());
  PpdHelperProcess process("mardovex-that-does-not-exist");
  EXPECT_FALSE(process.Start("P"));
  EXPECT_EQ(process.error(), "No such file or directory");
  std::string line;
  EXPECT_NE(process.ReadLine(line), Status::kLine);
  EXPECT_TRUE(NoChildLeft());
}

// A helper that never stops printing is cut off at the limit and killed; what it printed
// beyond the last whole line is never handed out.
TEST_F(PpdHelperProcessTest, OutputBeyondTheLimitIsCutAndTheHelperKilled) {
  PpdHelperProcess::Limits limits;
  limits.max_output_bytes = 1 << 20;
  PpdHelperProcess process(RecordingHelper("exec yes 0123456789abcdef"), limits);
  ASSERT_TRUE(process.Start("P"));
  Status end;
  std::vector<std::string> lines = ReadAll(process, &end);
  EXPECT_EQ(end, Status::kLimit);
  EXPECT_GT(process.bytes_read(), limits.max_output_bytes);
  EXPECT_LE(process.bytes_read(), limits.max_output_bytes + 64 * 1024);  // one read beyond
  size_t handed_out = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line, "0123456789abcdef\n");
    handed_out += line.size();
  }
  EXPECT_LE(handed_out, limits.max_output_bytes);
  auto start = std::chrono::steady_clock::now();
  process.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(PpdHelperProcessTest, SilentHelperTimesOutAndIsKilled) {
  PpdHelperProcess::Limits limits;
  limits.read_timeout = 300ms;
  PpdHelperProcess process(RecordingHelper("echo first; exec sleep 60"), limits);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(process.Start("P"));
  Status end;
  EXPECT_EQ(ReadAll(process, &end), std::vector<std::string>{"first\n"});
  EXPECT_EQ(end, Status::kTimeout);
  process.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(NoChildLeft());
}

// The output ended but the helper lingers: it gets the grace period, then it is killed.
TEST_F(PpdHelperProcessTest, HelperThatOutlivesItsOutputIsReaped) {
  PpdHelperProcess::Limits limits;
  limits.exit_grace = 200ms;
  PpdHelperProcess process(RecordingHelper("echo only; exec >&-; exec sleep 60"), limits);
  ASSERT_TRUE(process.Start("P"));
  Status end;
  EXPECT_EQ(ReadAll(process, &end), std::vector<std::string>{"only\n"});
  EXPECT_EQ(end, Status::kEnd);
  auto start = std::chrono::steady_clock::now();
  process.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(NoChildLeft());
}

// The helper reads nothing of ours (standard input is /dev/null, not the client's pipe
// from the bridge), inherits no other descriptor, and gets SIGPIPE back even when the
// client ignores it.
TEST_F(PpdHelperProcessTest, HelperGetsACleanProcessEnvironment) {
  int leaked = dup2(STDERR_FILENO, 57);  // inheritable on purpose
  ASSERT_EQ(leaked, 57);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);

  PpdHelperProcess process(RecordingHelper(
      "if read -r line; then echo stdin:$line; else echo stdin:empty; fi\n"
      "if [ -e /dev/fd/57 ]; then echo fd57:open; else echo fd57:closed; fi\n"
      "grep SigIgn /proc/$$/status"));
  ASSERT_TRUE(process.Start("P"));
  Status end;
  std::vector<std::string> lines = ReadAll(process, &end);
  process.Finish();
  sigaction(SIGPIPE, &old, nullptr);
  close(leaked);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "stdin:empty\n");
  EXPECT_EQ(lines[1], "fd57:closed\n");
  unsigned long long ignored = std::stoull(lines[2].substr(lines[2].find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[2];
  EXPECT_TRUE(NoChildLeft());
}

TEST_F(PpdHelperProcessTest, DestructionReapsAHelperThatWasNotReadToTheEnd) {
  {
    PpdHelperProcess::Limits limits;
    limits.exit_grace = 100ms;
    PpdHelperProcess process(RecordingHelper("exec yes"), limits);
    ASSERT_TRUE(process.Start("P"));
    std::string line;
    ASSERT_EQ(process.ReadLine(line), Status::kLine);
  }
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
