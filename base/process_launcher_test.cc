// The launcher and the child handle against real processes (sleep, cat, env, sh).
#include "base/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bound on every wait in these tests: 20 seconds, so a slow machine still passes and a hung child
// still ends the test.
constexpr milliseconds kWait{20000};

// Both ends are created close-on-exec, as the launcher asks, so a child launched from another
// thread does not inherit them; only MapFd hands an end to a child.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  void CloseRead() { Close(fds[0]); }
  void CloseWrite() { Close(fds[1]); }
  // Taking the descriptor by reference and setting it to -1 makes a second close a no-op, so the
  // destructor can run after CloseRead or CloseWrite.
  static void Close(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Everything `fd` delivers until its end (or kWait).
std::string ReadAll(int fd) {
  std::string out;
  const Clock::time_point deadline = Clock::now() + kWait;
  char buffer[4096];
  // Each poll waits at most 100 ms, so the deadline is checked again even when nothing arrives.
  while (Clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read of 0 means every write end is closed; it comes only once the child and this process
    // have both closed theirs. An error also stops the loop.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Runs argv with its standard output on a pipe; returns what it printed.
std::string Output(ProcessLauncher launcher) {
  // The launcher is taken by value, so this mapping goes to the copy; the caller's launcher is
  // unchanged.
  Pipe out;
  launcher.MapFd(out.write_end(), STDOUT_FILENO);
  ProcessLauncher::Result started = launcher.Launch();
  EXPECT_TRUE(started.ok()) << strerror(started.error);
  // Our copy of the write end must go, or ReadAll never sees the end of the output and runs until
  // kWait.
  out.CloseWrite();
  std::string text = ReadAll(out.read_end());
  // The output is read first: waiting first could leave a child blocked on a full pipe.
  EXPECT_TRUE(started.process.WaitFor(kWait));
  return text;
}

std::set<int> OpenFds(pid_t pid) {
  std::set<int> fds;
  // Each entry of /proc/PID/fd is named by a descriptor number of that process, so on the child
  // this lists exactly its open descriptors.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

std::string FdTarget(pid_t pid, int fd) {
  std::error_code error;
  // The error_code overload returns an empty path instead of throwing. Equal link targets (for
  // example the same "pipe:[inode]") show that two descriptors, even in different processes, refer
  // to the same open object.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
      .string();
}

// A field of /proc/PID/status ("SigIgn", "SigBlk", ...).
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 matches only at the start, so this is a starts-with test on "Name:".
    if (line.rfind(name + ":", 0) == 0) {
      // Skips the colon and the blanks after it: for "SigBlk:\t0000000000000000" the name has 6
      // characters, the rest starts at 7, the first non-blank is 1 further on, so the value starts
      // at 8.
      return line.substr(name.size() + 1 + line.substr(name.size() + 1).find_first_not_of(" \t"));
    }
  }
  return "";
}

// True when this process has no child at all, not even one waiting to be collected.
bool NoChildrenLeft() {
  siginfo_t info = {};
  // WNOWAIT leaves any zombie in place and WNOHANG never blocks, so ECHILD appears only when there
  // is no child of any kind.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

using test_support::TempDir;

// Launch() searches this process's PATH, so tests set it for a scope; the destructor puts back the
// old value, or removes PATH when it had none.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(ProcessLauncherTest, FailuresAreReportedWithTheirErrnoAndLeaveNoChild) {
  TempDir dir;
  // The file has an interpreter line but mode 0644, so exec fails with EACCES before any
  // interpreter is looked at.
  const std::string not_executable = dir.Write("plain", "#!/bin/sh\nexit 0\n", 0644);
  // Executable but neither a known binary format nor an interpreter line: exec gives ENOEXEC, and
  // the launcher reports it instead of retrying with a shell.
  const std::string no_format = dir.Write("noformat", "not a program\n", 0755);
  fs::create_directories(dir / "bin");
  dir.Write("bin/only-plain", "#!/bin/sh\n", 0644);
  // A search first meets a directory that does not exist, then one holding only a non-executable
  // file; the result expected is EACCES, not the ENOENT of the first directory.
  ScopedPath path(dir / "missing:" + dir / "bin");
  struct Case {
    const char* where;
    ProcessLauncher launcher;
    ProcessLauncher::Stage stage;
    int error;
  };
  std::vector<Case> cases;
  cases.push_back({"missing program", ProcessLauncher({dir / "nothing"}),
                   ProcessLauncher::Stage::kExec, ENOENT});
  cases.push_back({"file without execute bit", ProcessLauncher({not_executable}),
                   ProcessLauncher::Stage::kExec, EACCES});
  cases.push_back(
      {"a directory", ProcessLauncher({dir.path()}), ProcessLauncher::Stage::kExec, EACCES});
  cases.push_back({"no interpreter line: never handed to a shell", ProcessLauncher({no_format}),
                   ProcessLauncher::Stage::kExec, ENOEXEC});
  // SearchPath() returns a reference, so std::move moves the configured launcher into the case
  // instead of copying it.
  cases.push_back({"name not on PATH", std::move(ProcessLauncher({"nothing-here"}).SearchPath()),
                   ProcessLauncher::Stage::kExec, ENOENT});
  cases.push_back({"only a non-executable on PATH",
                   std::move(ProcessLauncher({"only-plain"}).SearchPath()),
                   ProcessLauncher::Stage::kExec, EACCES});
  cases.push_back(
      {"empty argument vector", ProcessLauncher({}), ProcessLauncher::Stage::kPrepare, EINVAL});
  cases.push_back(
      {"empty program name", ProcessLauncher({""}), ProcessLauncher::Stage::kPrepare, EINVAL});
  // Descriptor 987 is taken to be closed in this process; the launcher notices before forking, so
  // the stage is kPrepare.
  cases.push_back({"closed parent descriptor",
                   std::move(ProcessLauncher({"/bin/true"}).MapFd(987, 0)),
                   ProcessLauncher::Stage::kPrepare, EBADF});
  for (Case& c : cases) {
    SCOPED_TRACE(c.where);
    ProcessLauncher::Result result = c.launcher.Launch();
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failed_stage, c.stage);
    EXPECT_EQ(result.error, c.error) << strerror(result.error);
    EXPECT_FALSE(result.process.valid());
    // After every failure, including those found in the child, no child and no zombie is left: the
    // launcher has collected it.
    EXPECT_TRUE(NoChildrenLeft());
  }
}

TEST(ProcessLauncherTest, OnlyTheMappedDescriptorsReachTheChild) {
  // Open here without close-on-exec: a plain fork and exec would pass them on.
  const int leaked_low = open("/dev/null", O_RDONLY);
  // F_DUPFD gives the lowest free descriptor at or above 200 with close-on-exec cleared, so
  // closing in the child must reach high numbers too.
  const int leaked_high = fcntl(leaked_low, F_DUPFD, 200);
  ASSERT_GE(leaked_high, 200);
  Pipe extra;
  Pipe input;
  ProcessLauncher::Result started = ProcessLauncher({"/bin/sleep", "30"})
                                        .MapFd(input.read_end(), STDIN_FILENO)
                                        .MapFd(extra.write_end(), 7)
                                        .InheritFd(STDERR_FILENO)
                                        .InheritFd(150)  // not open here: left out
                                        .ReportClosedFds()
                                        .Launch();
  ASSERT_TRUE(started.ok()) << strerror(started.error);
  const pid_t pid = started.process.pid();
  // Exactly 0, 1, 2 and 7: 1 was never mapped, so it is /dev/null, and InheritFd(150) added
  // nothing because 150 is not open here.
  EXPECT_EQ(OpenFds(pid), (std::set<int>{0, 1, 2, 7}));
  EXPECT_EQ(FdTarget(pid, 0), FdTarget(getpid(), input.read_end()));
  EXPECT_EQ(FdTarget(pid, 7), FdTarget(getpid(), extra.write_end()));
  EXPECT_EQ(FdTarget(pid, 1), "/dev/null");  // standard descriptors never stay closed
  EXPECT_EQ(FdTarget(pid, 2), FdTarget(getpid(), STDERR_FILENO));
  // The child says what it closed: the inherited descriptors among them.
  const std::set<int> closed(started.closed_fds.begin(), started.closed_fds.end());
  EXPECT_TRUE(closed.count(leaked_low) == 1 && closed.count(leaked_high) == 1)
      << started.closed_count;
  // The count equals the list length because fewer than kMaxReportedFds descriptors were closed.
  EXPECT_EQ(static_cast<size_t>(started.closed_count), started.closed_fds.size());
  // Descriptor 7 is a mapping target, so it is moved into place, not closed.
  EXPECT_EQ(closed.count(7), 0u);
  close(leaked_low);
  close(leaked_high);
  // A zero grace sends SIGTERM at once; sleep ends on it, which gives kTerminated.
  EXPECT_EQ(started.process.Stop(milliseconds(0), kWait), LaunchedProcess::StopResult::kTerminated);
}

TEST(ProcessLauncherTest, DescriptorsThatSitOnEachOthersTargetsAreSwapped) {
  Pipe a;
  Pipe b;
  // a's read end goes to b's number and the other way round: a one-step dup2 would
  // overwrite one before it is used.
  ProcessLauncher::Result started = ProcessLauncher({"/bin/sleep", "30"})
                                        .MapFd(a.read_end(), b.read_end())
                                        .MapFd(b.read_end(), a.read_end())
                                        .Launch();
  ASSERT_TRUE(started.ok()) << strerror(started.error);
  const pid_t pid = started.process.pid();
  // Each pipe's read end appears under the other's number in the child.
  EXPECT_EQ(FdTarget(pid, b.read_end()), FdTarget(getpid(), a.read_end()));
  EXPECT_EQ(FdTarget(pid, a.read_end()), FdTarget(getpid(), b.read_end()));
  started.process.Kill();
}

TEST(ProcessLauncherTest, MappedPipesCarryDataBothWays) {
  Pipe input;
  Pipe output;
  ProcessLauncher::Result started = ProcessLauncher({"/bin/cat"})
                                        .MapFd(input.read_end(), STDIN_FILENO)
                                        .MapFd(output.write_end(), STDOUT_FILENO)
                                        .Launch();
  ASSERT_TRUE(started.ok());
  // The child holds its own copies now; input.CloseRead is the header's rule of closing the
  // child's ends.
  input.CloseRead();
  output.CloseWrite();
  const std::string text = "through the child and back\n";
  ASSERT_EQ(write(input.write_end(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the last write end gives cat end of input, so it exits and closes its output, ending
  // ReadAll.
  input.CloseWrite();
  EXPECT_EQ(ReadAll(output.read_end()), text);
  ASSERT_TRUE(started.process.WaitFor(kWait));
  EXPECT_TRUE(started.process.exited());
  EXPECT_EQ(started.process.exit_code(), 0);
}

TEST(ProcessLauncherTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The parent ignores SIGTERM and SIGPIPE, handles SIGUSR1 and blocks SIGINT and SIGPIPE.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle = {};
  // A lambda without captures converts to the plain function pointer sa_handler expects.
  handle.sa_handler = [](int) {};
  struct sigaction old_term, old_pipe, old_usr1;
  sigaction(SIGTERM, &ignore, &old_term);
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR1, &handle, &old_usr1);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGPIPE);
  sigset_t old_mask;
  // Only this thread's mask changes; Launch() runs while SIGINT and SIGPIPE are blocked here.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  ProcessLauncher::Result started = ProcessLauncher({"/bin/sleep", "30"}).Launch();

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(started.ok());
  const pid_t pid = started.process.pid();
  // All three masks are zero in the child: the blocked set was emptied, the ignored signals were
  // reset to their default and no handler survived the exec.
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(StatusField(pid, "SigCgt"), "0000000000000000");
  // The parent's own mask is back as it was.
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0);
  EXPECT_EQ(started.process.Stop(milliseconds(0), kWait), LaunchedProcess::StopResult::kTerminated);
  // SIGTERM kills the child although the parent ignored it at launch, because the child's
  // disposition was reset.
  EXPECT_EQ(started.process.term_signal(), SIGTERM);
}

TEST(ProcessLauncherTest, ArgumentsEnvironmentAndPathReachTheProgramUnchanged) {
  TempDir dir;
  dir.Write("found-here", "#!/bin/sh\necho \"found $1\"\n", 0755);
  {
    // PATH holds a missing directory and an empty entry before the one that has the script; the
    // search has to get past both.
    ScopedPath path(dir / "missing::" + dir.path().string());
    EXPECT_EQ(Output(std::move(ProcessLauncher({"found-here", "it"}).SearchPath())), "found it\n");
  }
  // Shell syntax in an argument is just text.
  const std::string hostile = "$(touch " + dir / "ran" + "); `id` \"; echo x";
  // printf with "%s" writes the argument unchanged; had a shell seen it, the touch would have
  // created "ran".
  EXPECT_EQ(Output(ProcessLauncher({"/usr/bin/printf", "%s", hostile})), hostile);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // argv[0] is the caller's choice when the program is given apart.
  EXPECT_EQ(
      Output(std::move(ProcessLauncher({"custom-name", "-c", "echo $0"}).SetProgram("/bin/sh"))),
      "custom-name\n");
  // env prints exactly the given entries, in their order, so nothing of this process's environment
  // got through.
  EXPECT_EQ(Output(std::move(
                ProcessLauncher({"/usr/bin/env"}).SetEnvironment({"ONLY=this", "AND=that"}))),
            "ONLY=this\nAND=that\n");
  // Without SetEnvironment the child gets this process's environment as it is at Launch(), so the
  // variable set just before is seen.
  setenv("PROCESS_LAUNCHER_TEST_VALUE", "inherited", 1);
  const std::string env = Output(ProcessLauncher({"/usr/bin/env"}));
  unsetenv("PROCESS_LAUNCHER_TEST_VALUE");
  EXPECT_NE(env.find("PROCESS_LAUNCHER_TEST_VALUE=inherited\n"), std::string::npos);
}

TEST(ProcessLauncherTest, ParentDeathSignalFollowsTheLaunchingThread) {
  LaunchedProcess child;
  std::thread launcher([&] {
    ProcessLauncher::Result started =
        ProcessLauncher({"/bin/sleep", "30"}).SetParentDeathSignal(SIGTERM).Launch();
    EXPECT_TRUE(started.ok());
    // The handle moves out of the thread; join orders this write before the main thread reads
    // child.
    child = std::move(started.process);
  });
  // Once the launching thread has ended, the parent death signal is delivered and sleep ends on
  // SIGTERM.
  launcher.join();
  ASSERT_TRUE(child.WaitFor(kWait));
  EXPECT_EQ(child.term_signal(), SIGTERM);
}

// A child that ignores SIGTERM (set before the exec, so sleep keeps ignoring it) and
// says so on its standard output.
LaunchedProcess StartTermIgnoringChild() {
  Pipe out;
  ProcessLauncher::Result started =
      ProcessLauncher({"/bin/sh", "-c", "trap '' TERM; echo ready; exec /bin/sleep 60"})
          .MapFd(out.write_end(), STDOUT_FILENO)
          .Launch();
  EXPECT_TRUE(started.ok());
  out.CloseWrite();
  // Reading the 6 bytes of "ready\n" waits until the trap is in place; a SIGTERM sent earlier
  // would kill sh instead of being ignored.
  char ready[6] = {};
  EXPECT_EQ(read(out.read_end(), ready, sizeof(ready)), 6);
  return std::move(started.process);
}

TEST(LaunchedProcessTest, StopEndsEachKindOfChildWithinItsBound) {
  struct Case {
    const char* where;
    std::vector<std::string> argv;
    bool ignores_term;
    milliseconds grace;
    milliseconds term_grace;
    LaunchedProcess::StopResult result;
    int exit_code;    // -1: ended by a signal
    int term_signal;  // 0: exited
  };
  // Each case stops at a different step of Stop: during the grace, after SIGTERM, or after SIGKILL
  // once term_grace has passed.
  const std::vector<Case> cases = {
      {"ends by itself within the grace",
       {"/bin/sh", "-c", "exit 3"},
       false,
       kWait,
       milliseconds(0),
       LaunchedProcess::StopResult::kEnded,
       3,
       0},
      {"ends on SIGTERM",
       {"/bin/sleep", "60"},
       false,
       milliseconds(50),
       kWait,
       LaunchedProcess::StopResult::kTerminated,
       -1,
       SIGTERM},
      {"ignores SIGTERM: killed",
       {},
       true,
       milliseconds(50),
       milliseconds(200),
       LaunchedProcess::StopResult::kKilled,
       -1,
       SIGKILL},
  };
  for (const Case& c : cases) {
    for (bool with_pidfd : {true, false}) {
      SCOPED_TRACE(std::string(c.where) + (with_pidfd ? ", pidfd" : ", process id only"));
      LaunchedProcess child;
      if (c.ignores_term) {
        child = StartTermIgnoringChild();
      } else {
        ProcessLauncher::Result started = ProcessLauncher(c.argv).Launch();
        ASSERT_TRUE(started.ok());
        child = std::move(started.process);
      }
      if (!with_pidfd) {
        // As on a kernel without pidfds.
        child = LaunchedProcess(child.Release(), -1);
      }
      ASSERT_TRUE(child.running());
      const Clock::time_point start = Clock::now();
      EXPECT_EQ(child.Stop(c.grace, c.term_grace), c.result);
      // Whatever the path, Stop takes no longer than both graces plus the wait after SIGKILL.
      EXPECT_LE(Clock::now() - start, c.grace + c.term_grace + LaunchedProcess::kKillWait);
      EXPECT_TRUE(child.ended());
      EXPECT_FALSE(child.running());
      EXPECT_EQ(child.exit_code(), c.exit_code);
      EXPECT_EQ(child.term_signal(), c.term_signal);
      EXPECT_TRUE(NoChildrenLeft());
    }
  }
}

TEST(LaunchedProcessTest, TryReapAndWaitForDoNotBlockBeyondTheirLimit) {
  ProcessLauncher::Result started = ProcessLauncher({"/bin/sleep", "60"}).Launch();
  ASSERT_TRUE(started.ok());
  LaunchedProcess& child = started.process;
  EXPECT_FALSE(child.TryReap());
  // 30 ms passes with sleep still running, so WaitFor returns false instead of blocking.
  EXPECT_FALSE(child.WaitFor(milliseconds(30)));
  EXPECT_TRUE(child.running());
  // The wait descriptor wakes a poll() when the child ends.
  ASSERT_GE(child.wait_fd(), 0);
  ASSERT_TRUE(child.Signal(SIGKILL));
  pollfd pfd{child.wait_fd(), POLLIN, 0};
  // The wait descriptor becomes readable when the child ends, so poll returns 1 before the limit.
  EXPECT_EQ(poll(&pfd, 1, static_cast<int>(kWait.count())), 1);
  EXPECT_TRUE(child.TryReap());
  EXPECT_EQ(child.term_signal(), SIGKILL);
  // Once the child is collected the wait descriptor is closed and reported as -1.
  EXPECT_EQ(child.wait_fd(), -1);
  EXPECT_FALSE(child.Signal(SIGTERM));  // nothing left to signal
  EXPECT_TRUE(NoChildrenLeft());
}

// A frozen child is stopped by the time Freeze() returns, is still held (its stop is
// not taken for an end), and Kill() ends it; an ended child cannot be frozen.
TEST(LaunchedProcessTest, FreezeReturnsOnceTheChildIsStopped) {
  ProcessLauncher::Result started = ProcessLauncher({"/bin/sleep", "60"}).Launch();
  ASSERT_TRUE(started.ok());
  LaunchedProcess& child = started.process;
  ASSERT_TRUE(child.Freeze(kWait));
  EXPECT_EQ(StatusField(child.pid(), "State").substr(0, 1), "T");
  // The stopped child is not taken for ended, so TryReap returns false and the child stays
  // running.
  EXPECT_FALSE(child.TryReap());
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.Kill());
  EXPECT_EQ(child.term_signal(), SIGKILL);
  EXPECT_FALSE(child.Freeze(kWait));

  ProcessLauncher::Result quick = ProcessLauncher({"/bin/true"}).Launch();
  ASSERT_TRUE(quick.ok());
  ASSERT_TRUE(quick.process.WaitFor(kWait));
  EXPECT_FALSE(quick.process.Freeze(kWait));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(LaunchedProcessTest, DestructionAndReassignmentCollectTheChild) {
  {
    // The destructor has to end a child that ignores SIGTERM, so it goes on to SIGKILL before
    // collecting.
    LaunchedProcess ignoring = StartTermIgnoringChild();
    ASSERT_TRUE(ignoring.running());
  }
  EXPECT_TRUE(NoChildrenLeft());

  ProcessLauncher::Result first = ProcessLauncher({"/bin/sleep", "60"}).Launch();
  ProcessLauncher::Result second = ProcessLauncher({"/bin/sleep", "60"}).Launch();
  ASSERT_TRUE(first.ok() && second.ok());
  const pid_t second_pid = second.process.pid();
  first.process = std::move(second.process);  // the first child is stopped and collected
  EXPECT_FALSE(second.process.valid());
  EXPECT_EQ(first.process.pid(), second_pid);
  // Moving the handle keeps the running child; moved becomes its only owner.
  LaunchedProcess moved(std::move(first.process));
  EXPECT_TRUE(moved.running());
  EXPECT_TRUE(moved.Kill());
  EXPECT_TRUE(NoChildrenLeft());
}

TEST(LaunchedProcessTest, ReleasedOrElsewhereCollectedChildIsNotTouched) {
  ProcessLauncher::Result started = ProcessLauncher({"/bin/sleep", "60"}).Launch();
  ASSERT_TRUE(started.ok());
  const pid_t pid = started.process.Release();
  EXPECT_FALSE(started.process.valid());
  // Released: still running, ours to collect.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);

  // Someone else collects the child first: the handle notices and has no status.
  ProcessLauncher::Result other = ProcessLauncher({"/bin/true"}).Launch();
  ASSERT_TRUE(other.ok());
  int status = 0;
  ASSERT_EQ(waitpid(other.process.pid(), &status, 0), other.process.pid());
  // TryReap returns true although the child was collected here: the handle marks it collected
  // elsewhere and keeps no status.
  EXPECT_TRUE(other.process.TryReap());
  EXPECT_TRUE(other.process.collected_elsewhere());
  EXPECT_EQ(other.process.wait_status(), -1);
  EXPECT_FALSE(other.process.exited());
  // An ended child gets no signal; Stop reports kEnded at once.
  EXPECT_EQ(other.process.Stop(milliseconds(0), milliseconds(0)),
            LaunchedProcess::StopResult::kEnded);
}

}  // namespace
