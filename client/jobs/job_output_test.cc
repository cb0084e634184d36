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
#include <thread>
#include <vector>

#include "client/jobs/scoped_sigpipe_block.h"
#include "client/jobs/stop_signal.h"

namespace {

// The state letter of /proc/PID/stat ('T' for stopped); 0 when the process is gone.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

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
  // Writes more than the pipe holds to a command that does not read yet, and raises
  // `stop` after `delay`: the write must end as stopped. Returns the write's error.
  static int WriteStoppedAfter(JobOutput& output, StopSignal& stop,
                               std::chrono::milliseconds delay) {
    const std::string data(4 << 20, 'x');
    std::thread stopper([&stop, delay] {
      std::this_thread::sleep_for(delay);
      stop.Raise();
    });
    int error = 0;
    {
      ScopedSigpipeBlock blocked;
      EXPECT_FALSE(output.Write(data.data(), data.size(), &stop, error));
    }
    stopper.join();
    return error;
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
  int write_error = 0;
  ASSERT_TRUE(output->Write(data.data(), data.size(), nullptr, write_error)) << write_error;
  JobOutput::Outcome outcome = output->Close(nullptr);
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
  output->Close(nullptr);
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
  JobOutput::Outcome outcome = output->Close(nullptr);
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
  int write_error = 0;
  {
    ScopedSigpipeBlock blocked;
    // Keep writing until the pipe reports that its reader went away.
    for (int i = 0; i < 64 && written == i * data.size(); ++i) {
      if (output->Write(data.data(), data.size(), nullptr, write_error)) written += data.size();
    }
  }
  EXPECT_LT(written, 64 * data.size());
  EXPECT_EQ(write_error, EPIPE);
  JobOutput::Outcome outcome = output->Close(nullptr);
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
  auto output = JobOutput::CreateUniqueFile(dir_, "dump", error);
  ASSERT_TRUE(output) << error;
  EXPECT_FALSE(output->is_command());
  EXPECT_EQ(output->path(), path);
  fputs("hello", output->stream());
  EXPECT_TRUE(output->Close(nullptr).flushed);
  EXPECT_EQ(Read(path), "hello");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // The link's name is taken: the dump goes beside it, and the link's target is never
  // created.
  auto beside = JobOutput::CreateUniqueFile(dir_, "link", error);
  ASSERT_TRUE(beside) << error;
  EXPECT_EQ(beside->path(), link + ".1");
  beside->Close(nullptr);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// A dump never opens a file that exists, whatever it is: it gets the next free numbered
// name, and the existing files keep their content.
TEST_F(JobOutputTest, DumpNeverOverwritesAnExistingFile) {
  struct Case {
    const char* where;
    std::vector<std::string> existing;  // names present before the dump
    std::string expected;               // the name the dump gets
  };
  const std::vector<Case> cases = {
      {"free name", {}, "doc"},
      {"a live log of that name", {"doc"}, "doc.1"},
      {"the first numbered names taken too", {"doc", "doc.1", "doc.2"}, "doc.3"},
      {"a gap is used", {"doc", "doc.2"}, "doc.1"},
  };
  for (const Case& c : cases) {
    const std::string dir = dir_ + "/" + std::to_string(&c - cases.data());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const std::string& name : c.existing) {
      std::ofstream(dir + "/" + name) << "keep " << name;
    }
    int error = 0;
    auto output = JobOutput::CreateUniqueFile(dir, "doc", error);
    ASSERT_TRUE(output) << c.where << ": " << error;
    EXPECT_EQ(output->path(), dir + "/" + c.expected) << c.where;
    fputs("dump", output->stream());
    output->Close(nullptr);
    EXPECT_EQ(Read(dir + "/" + c.expected), "dump") << c.where;
    for (const std::string& name : c.existing) {
      EXPECT_EQ(Read(dir + "/" + name), "keep " + name) << c.where;
    }
  }
  // Every name taken: refused, nothing touched.
  const std::string full = dir_ + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  std::ofstream(full + "/doc") << "x";
  for (int i = 1; i <= JobOutput::kMaxDumpSuffix; ++i) {
    std::ofstream(full + "/doc." + std::to_string(i)) << "x";
  }
  int error = 0;
  EXPECT_FALSE(JobOutput::CreateUniqueFile(full, "doc", error));
  EXPECT_EQ(error, EEXIST);
}

// Cancel ends the command before its input closes: a program that would act on the end
// of its input never does. Close with a raised stop ends a command that does not finish.
TEST_F(JobOutputTest, CancelEndsTheCommandBeforeItSeesTheEndOfItsInput) {
  const std::string part = dir_ + "/part";
  const std::string whole = dir_ + "/whole";
  // Like lpr: the document is submitted only when the input ends.
  const std::string script = "cat > \"$1\" && mv \"$1\" \"$2\"";
  int error = 0;
  auto output = JobOutput::StartCommand({"sh", "-c", script, "sh", part, whole}, error);
  ASSERT_TRUE(output) << error;
  {
    ScopedSigpipeBlock blocked;
    ASSERT_TRUE(output->Write("partial", 7, nullptr, error)) << error;
  }
  const pid_t pid = output->pid();
  JobOutput::Outcome outcome = output->Cancel();
  EXPECT_TRUE(outcome.is_command);
  EXPECT_TRUE(WIFSIGNALED(outcome.wait_status));
  EXPECT_NE(kill(pid, 0), 0) << "the command is still there";
  EXPECT_NE(access(whole.c_str(), F_OK), 0) << "the command saw the end of its input";

  // A dump file is removed.
  auto dump = JobOutput::CreateUniqueFile(dir_, "dump", error);
  ASSERT_TRUE(dump);
  fputs("partial", dump->stream());
  EXPECT_TRUE(dump->Cancel().removed);
  EXPECT_NE(access((dir_ + "/dump").c_str(), F_OK), 0);
}

TEST_F(JobOutputTest, StopFreesAWriterAndACloseThatWouldWaitForever) {
  StopSignal stop;
  int error = 0;
  // Reads nothing and never ends by itself.
  auto output = JobOutput::StartCommand({"sleep", "1000"}, error);
  ASSERT_TRUE(output) << error;
  EXPECT_EQ(WriteStoppedAfter(*output, stop, std::chrono::milliseconds(200)), ECANCELED);
  const pid_t pid = output->pid();
  JobOutput::Outcome outcome = output->Close(&stop);
  EXPECT_TRUE(outcome.abandoned);
  // Left frozen, so that the job it made can be cancelled before it may end its request.
  EXPECT_EQ(ProcessState(pid), 'T');
  outcome = output->Cancel();
  EXPECT_TRUE(WIFSIGNALED(outcome.wait_status));
  EXPECT_EQ(WTERMSIG(outcome.wait_status), SIGKILL);
  EXPECT_NE(kill(pid, 0), 0);
}

// Once a write was stopped with part of its bytes outside the pipe, no later Close lets
// the command see the end of its input, even one that no stop interrupts: the command
// would submit a document that lacks those bytes.
TEST_F(JobOutputTest, WriteCutShortByAStopNeverEndsTheInput) {
  const std::string part = dir_ + "/part";
  const std::string whole = dir_ + "/whole";
  // Like lpr, slow to start reading: the pipe fills, and the document is submitted only
  // when the input ends.
  const std::string script = "sleep 0.5; cat > \"$1\" && mv \"$1\" \"$2\"";
  int error = 0;
  auto output = JobOutput::StartCommand({"sh", "-c", script, "sh", part, whole}, error);
  ASSERT_TRUE(output) << error;
  StopSignal stop;
  ASSERT_EQ(WriteStoppedAfter(*output, stop, std::chrono::milliseconds(100)), ECANCELED);
  const pid_t pid = output->pid();
  JobOutput::Outcome outcome = output->Close(nullptr);
  EXPECT_TRUE(outcome.abandoned);
  EXPECT_FALSE(outcome.flushed);
  EXPECT_EQ(ProcessState(pid), 'T');
  outcome = output->Cancel();
  EXPECT_TRUE(WIFSIGNALED(outcome.wait_status));
  EXPECT_NE(access(whole.c_str(), F_OK), 0) << "the command saw the end of its input";
}

}  // namespace
