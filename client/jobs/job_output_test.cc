#include "client/jobs/job_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/jobs/scoped_sigpipe_block.h"

namespace {

class JobOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/job_output_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(JobOutputTest, CommandGetsTheBytesAndCloseWaitsForIt) {
  const std::string out = dir_ + "/out";
  int error = 0;
  // The program sleeps before it writes: the file is complete only because Close waited.
  auto output = JobOutput::StartCommand({"sh", "-c", "sleep 0.3; cat > \"$1\"", "sh", out}, error);
  ASSERT_TRUE(output) << error;
  EXPECT_TRUE(output->is_command());
  std::string data;
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), output->stream()), data.size());
  JobOutput::Outcome outcome = output->Close();
  EXPECT_TRUE(outcome.flushed);
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 0);
  EXPECT_EQ(Read(out), data);
}

TEST_F(JobOutputTest, ArgumentsAreNeverEvaluated) {
  const std::string out = dir_ + "/args";
  const std::string marker = dir_ + "/created";
  const std::vector<std::string> hostile = {
      "$(touch " + marker + ")", "`touch " + marker + "`",        "a;touch " + marker,
      "a|touch " + marker,       "quote\" and 'single'\nnewline", ""};
  std::vector<std::string> argv = {"sh", "-c", "out=$1; shift; printf '[%s]' \"$@\" > \"$out\"",
                                   "sh", out};
  argv.insert(argv.end(), hostile.begin(), hostile.end());
  int error = 0;
  auto output = JobOutput::StartCommand(argv, error);
  ASSERT_TRUE(output) << error;
  output->Close();
  std::string expected;
  for (const std::string& arg : hostile) expected += "[" + arg + "]";
  EXPECT_EQ(Read(out), expected);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an argument ran a command";
}

TEST_F(JobOutputTest, ChildStartsClean) {
  // A descriptor without close-on-exec in the parent, and SIGPIPE blocked in the caller
  // (as in a printer worker).
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ScopedSigpipeBlock blocked;
  const std::string script = "test -e /proc/$$/fd/" + std::to_string(leak) +
                             " && echo leaked-fd >&2;"
                             "out=$(readlink /proc/$$/fd/1); echo \"$out\" >&2;"
                             "exec grep -E '^SigBlk' /proc/self/status >&2";
  int error = 0;
  auto output = JobOutput::StartCommand({"sh", "-c", script}, error);
  ASSERT_TRUE(output) << error;
  JobOutput::Outcome outcome = output->Close();
  close(leak);
  EXPECT_EQ(outcome.error_text.find("leaked-fd"), std::string::npos) << outcome.error_text;
  EXPECT_NE(outcome.error_text.find("/dev/null"), std::string::npos) << outcome.error_text;
  EXPECT_NE(outcome.error_text.find("SigBlk:\t0000000000000000"), std::string::npos)
      << outcome.error_text;
}

TEST_F(JobOutputTest, MissingProgramFailsToStart) {
  int error = 0;
  auto output = JobOutput::StartCommand({"no-such-program-for-job-output-test"}, error);
  EXPECT_FALSE(output);
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(JobOutput::StartCommand({}, error));
}

TEST_F(JobOutputTest, ProgramThatEndsEarlyFailsTheWriteNotTheProcess) {
  int error = 0;
  auto output = JobOutput::StartCommand({"sh", "-c", "echo 'no such queue' >&2; exit 3"}, error);
  ASSERT_TRUE(output) << error;
  std::string data(1 << 20, 'x');
  size_t written = 0;
  {
    ScopedSigpipeBlock blocked;
    // Keep writing until the pipe reports that its reader went away.
    for (int i = 0; i < 64 && written == i * data.size(); ++i) {
      written += fwrite(data.data(), 1, data.size(), output->stream());
      fflush(output->stream());
    }
  }
  EXPECT_LT(written, 64 * data.size());
  EXPECT_TRUE(ferror(output->stream()));
  EXPECT_EQ(errno, EPIPE);
  JobOutput::Outcome outcome = output->Close();
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 3);
  EXPECT_EQ(outcome.error_text, "no such queue\n");
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(JobOutputTest, FileIsCreatedPrivateAndLinksAreNotFollowed) {
  const std::string path = dir_ + "/dump";
  int error = 0;
  auto output = JobOutput::CreateFile(path, error);
  ASSERT_TRUE(output) << error;
  EXPECT_FALSE(output->is_command());
  fputs("hello", output->stream());
  EXPECT_TRUE(output->Close().flushed);
  EXPECT_EQ(Read(path), "hello");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(JobOutput::CreateFile(link, error));
  EXPECT_EQ(error, ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
