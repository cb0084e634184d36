// Design notes
//
// fork + exec, not posix_spawn. posix_spawn (with closefrom) would start the child a
// little faster, but it cannot tell which descriptors the child closed (the bridge logs
// each one), it cannot set a parent-death signal, and it resets only the signals it is
// told about. The child's code between fork and exec is fenced off below: in a
// multithreaded parent only async-signal-safe calls are allowed there, so everything it
// needs (argument and environment arrays, the candidate paths of a PATH search, the
// descriptor table) is built before the fork, and it reports to the parent through a
// close-on-exec pipe instead of logging.
//
// Descriptors are moved in two steps: every descriptor the child keeps is first
// duplicated above the highest target number, and only then duplicated onto its target,
// so that a source that happens to sit on another mapping's target (a parent started
// with 0-2 closed, say) is never overwritten before it is used.
#include "base/process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

// What the child reports on the status pipe. The pipe is close-on-exec, so the parent
// reads until the end of the stream: a successful exec just closes it.
struct StatusRecord {
  int32_t kind;
  int32_t value;
  int32_t error;
};
constexpr int32_t kRecordClosedFd = 1;     // value: a descriptor the child closed
constexpr int32_t kRecordClosedCount = 2;  // value: how many it closed (-1: unknown)
constexpr int32_t kRecordFailed = 3;       // value: the Stage, error: its errno

// Everything the child needs, prepared by the parent. The child reads it, and writes
// only into `moved`, its own copy of a buffer allocated before the fork.
struct ChildPlan {
  const int* sources;  // parent descriptors, sorted by target
  const int* targets;  // child descriptors, ascending, no duplicates
  int* moved;          // scratch, one per mapping
  size_t count;
  char* const* argv;
  char* const* envp;
  const char* const* candidates;  // paths to try, in order
  size_t candidate_count;
  int status_fd;
  bool report_closed;
  int death_signal;
  pid_t parent;
};

// ---- Everything from here to the end of RunChild runs in the child between fork and
// exec: async-signal-safe calls only (no allocation, no locks, no logging).

void ChildWrite(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put > 0) {
      p += put;
      n -= static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void ChildReport(int fd, int32_t kind, int32_t value, int32_t error) {
  const StatusRecord record = {kind, value, error};
  ChildWrite(fd, &record, sizeof(record));
}

[[noreturn]] void ChildFail(int fd, ProcessLauncher::Stage stage, int error) {
  ChildReport(fd, kRecordFailed, static_cast<int32_t>(stage), error);
  _exit(127);
}

// The descriptor number an entry of /proc/self/fd names, or -1.
int ParseFdName(const char* name) {
  if (name[0] == '\0') {
    return -1;
  }
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return -1;
    }
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) {
      return -1;
    }
  }
  return static_cast<int>(value);
}

bool IsKept(const ChildPlan& plan, int fd, int status_fd) {
  if (fd == status_fd) {
    return true;
  }
  for (size_t i = 0; i < plan.count; ++i) {
    if (plan.targets[i] == fd) {
      return true;
    }
  }
  return false;
}

// Closes descriptors first..last (inclusive) without listing them: close_range, or one
// by one up to the descriptor limit when the kernel lacks it.
void CloseRange(unsigned first, unsigned last) {
  if (first > last) {
    return;
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0) == 0) {
    return;
  }
#endif
  rlimit limit;
  rlim_t top = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < top) {
    top = limit.rlim_cur;
  }
  for (rlim_t fd = first; fd < top && fd <= last; ++fd) {
    close(static_cast<int>(fd));
  }
}

// Closes every descriptor the child does not keep. Lists /proc/self/fd with the raw
// getdents64 system call (no allocation) so that each closed descriptor can be reported;
// without /proc, closes the gaps between the kept descriptors wholesale. Returns how
// many it closed, or -1 when it could not count them.
int CloseOthers(const ChildPlan& plan, int status_fd) {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int closed = 0;
    alignas(8) char entries[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, entries, sizeof(entries));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      // linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, char d_name[].
      for (long offset = 0; offset < n;) {
        unsigned short record_length;
        memcpy(&record_length, entries + offset + 16, sizeof(record_length));
        const int fd = ParseFdName(entries + offset + 19);
        offset += record_length;
        if (fd < 0 || fd == dir || IsKept(plan, fd, status_fd)) {
          continue;
        }
        if (close(fd) == 0) {
          if (plan.report_closed && closed < ProcessLauncher::kMaxReportedFds) {
            ChildReport(status_fd, kRecordClosedFd, fd, 0);
          }
          ++closed;
        }
      }
    }
    close(dir);
    return closed;
  }
  // The status descriptor sits above every target, so the kept numbers ascend.
  unsigned next = 0;
  for (size_t i = 0; i <= plan.count; ++i) {
    const int kept = i < plan.count ? plan.targets[i] : status_fd;
    if (static_cast<unsigned>(kept) > next) {
      CloseRange(next, static_cast<unsigned>(kept) - 1);
    }
    next = static_cast<unsigned>(kept) + 1;
  }
  CloseRange(next, ~0U);
  return -1;
}

// execve over the candidates with execvp's rules: a candidate that does not exist is
// skipped, one that is not executable is remembered (EACCES wins at the end), any other
// error ends the search.
int ExecCandidates(const ChildPlan& plan) {
  int error = ENOENT;
  bool denied = false;
  for (size_t i = 0; i < plan.candidate_count; ++i) {
    execve(plan.candidates[i], plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT && error != ENAMETOOLONG) {
      return error;
    }
  }
  return denied ? EACCES : error;
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  if (plan.death_signal != 0) {
    prctl(PR_SET_PDEATHSIG, plan.death_signal);
    if (getppid() != plan.parent) {
      _exit(127);  // the launching thread is already gone
    }
  }
  // No handler of the parent may run in the child; nor does the child inherit what the
  // parent ignores. (Every signal is blocked until the exec.)
  struct sigaction default_action;
  memset(&default_action, 0, sizeof(default_action));
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sigaction(sig, &default_action, nullptr);
    }
  }

  int report_fd = plan.status_fd;
  const int top_target = plan.count > 0 ? plan.targets[plan.count - 1] : -1;
  const int status_target = std::max(top_target, STDERR_FILENO) + 1;
  const int above = status_target + 1;
  const int moved_status = fcntl(report_fd, F_DUPFD_CLOEXEC, above);
  if (moved_status < 0) {
    ChildFail(report_fd, ProcessLauncher::Stage::kChildSetup, errno);
  }
  report_fd = moved_status;
  for (size_t i = 0; i < plan.count; ++i) {
    plan.moved[i] = fcntl(plan.sources[i], F_DUPFD_CLOEXEC, above);
    if (plan.moved[i] < 0) {
      ChildFail(report_fd, ProcessLauncher::Stage::kChildSetup, errno);
    }
  }
  if (dup2(moved_status, status_target) < 0) {
    ChildFail(report_fd, ProcessLauncher::Stage::kChildSetup, errno);
  }
  fcntl(status_target, F_SETFD, FD_CLOEXEC);
  close(moved_status);
  report_fd = status_target;
  for (size_t i = 0; i < plan.count; ++i) {
    if (dup2(plan.moved[i], plan.targets[i]) < 0) {  // the copy is not close-on-exec
      ChildFail(report_fd, ProcessLauncher::Stage::kChildSetup, errno);
    }
  }
  for (size_t i = 0; i < plan.count; ++i) {
    close(plan.moved[i]);
  }
  ChildReport(report_fd, kRecordClosedCount, CloseOthers(plan, report_fd), 0);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ChildFail(report_fd, ProcessLauncher::Stage::kExec, ExecCandidates(plan));
}

// ---- End of the child's code.

// Paths to execute for `program`, as execvp would try them.
std::vector<std::string> CandidatePaths(const std::string& program, bool search_path) {
  if (!search_path || program.find('/') != std::string::npos) {
    return {program};
  }
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    const size_t end = directories.find(':', start);
    std::string directory = directories.substr(start, end - start);
    // An empty element means the working directory.
    candidates.push_back(directory.empty() ? program : directory + "/" + program);
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return candidates;
}

bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

bool ReadRecord(int fd, StatusRecord& record) {
  auto* p = reinterpret_cast<char*>(&record);
  size_t got = 0;
  while (got < sizeof(record)) {
    ssize_t n = read(fd, p + got, sizeof(record) - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

ProcessLauncher::Result Failure(ProcessLauncher::Stage stage, int error) {
  ProcessLauncher::Result result;
  result.failed_stage = stage;
  result.error = error;
  return result;
}

}  // namespace

ProcessLauncher::ProcessLauncher(std::vector<std::string> argv) : argv_(std::move(argv)) {}

ProcessLauncher& ProcessLauncher::SetProgram(std::string path) {
  program_ = std::move(path);
  return *this;
}

ProcessLauncher& ProcessLauncher::SearchPath(bool search) {
  search_path_ = search;
  return *this;
}

ProcessLauncher& ProcessLauncher::SetEnvironment(std::vector<std::string> environment) {
  environment_ = std::move(environment);
  return *this;
}

ProcessLauncher& ProcessLauncher::MapFd(int parent_fd, int child_fd) {
  mappings_.push_back({parent_fd, child_fd});
  return *this;
}

ProcessLauncher& ProcessLauncher::MapDevNull(int child_fd) {
  mappings_.push_back({kDevNull, child_fd});
  return *this;
}

ProcessLauncher& ProcessLauncher::InheritFd(int fd) {
  mappings_.push_back({kInherit, fd});
  return *this;
}

ProcessLauncher& ProcessLauncher::ReportClosedFds(bool report) {
  report_closed_fds_ = report;
  return *this;
}

ProcessLauncher& ProcessLauncher::SetParentDeathSignal(int signal) {
  parent_death_signal_ = signal;
  return *this;
}

ProcessLauncher::Result ProcessLauncher::Launch() const {
  if (argv_.empty() || argv_[0].empty()) {
    return Failure(Stage::kPrepare, EINVAL);
  }
  const std::string& program = program_.empty() ? argv_[0] : program_;

  // The child's descriptor table: the last mapping of a target wins; 0-2 default to
  // /dev/null; an inherited descriptor that is closed here is /dev/null (0-2) or left out.
  std::vector<std::pair<int, int>> table;  // (target, source)
  for (const Mapping& m : mappings_) {
    if (m.child_fd < 0 || (m.parent_fd < 0 && m.parent_fd != kDevNull && m.parent_fd != kInherit)) {
      return Failure(Stage::kPrepare, EBADF);
    }
    int source = m.parent_fd;
    if (source == kInherit) {
      source =
          IsOpen(m.child_fd) ? m.child_fd : (m.child_fd <= STDERR_FILENO ? kDevNull : kInherit);
    } else if (source >= 0 && !IsOpen(source)) {
      return Failure(Stage::kPrepare, EBADF);
    }
    auto same = std::find_if(table.begin(), table.end(),
                             [&](const auto& entry) { return entry.first == m.child_fd; });
    if (same != table.end()) {
      table.erase(same);
    }
    if (source != kInherit) {
      table.emplace_back(m.child_fd, source);
    }
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (std::none_of(table.begin(), table.end(),
                     [&](const auto& entry) { return entry.first == fd; })) {
      table.emplace_back(fd, kDevNull);
    }
  }
  std::sort(table.begin(), table.end());

  int dev_null = -1;
  if (std::any_of(table.begin(), table.end(),
                  [](const auto& entry) { return entry.second == kDevNull; })) {
    dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (dev_null < 0) {
      return Failure(Stage::kPrepare, errno);
    }
  }
  std::vector<int> sources;
  std::vector<int> targets;
  for (const auto& [target, source] : table) {
    targets.push_back(target);
    sources.push_back(source == kDevNull ? dev_null : source);
  }
  std::vector<int> moved(table.size(), -1);

  std::vector<char*> argv;
  for (const std::string& arg : argv_) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment_) {
    for (const std::string& entry : *environment_) {
      envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
  }
  const std::vector<std::string> candidates = CandidatePaths(program, search_path_);
  std::vector<const char*> candidate_paths;
  for (const std::string& candidate : candidates) {
    candidate_paths.push_back(candidate.c_str());
  }

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    if (dev_null >= 0) close(dev_null);
    return Failure(Stage::kPrepare, error);
  }

  ChildPlan plan = {};
  plan.sources = sources.data();
  plan.targets = targets.data();
  plan.moved = moved.data();
  plan.count = table.size();
  plan.argv = argv.data();
  plan.envp = environment_ ? envp.data() : environ;
  plan.candidates = candidate_paths.data();
  plan.candidate_count = candidate_paths.size();
  plan.status_fd = status_pipe[1];
  plan.report_closed = report_closed_fds_;
  plan.death_signal = parent_death_signal_;
  plan.parent = getpid();

  // With every signal blocked no handler of ours can run in the child before it has put
  // the default dispositions back.
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = fork();
  if (pid == 0) {
    RunChild(plan);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(status_pipe[1]);
  if (dev_null >= 0) {
    close(dev_null);
  }
  if (pid < 0) {
    close(status_pipe[0]);
    return Failure(Stage::kFork, fork_errno);
  }
  // Not yet collected, so the number is still this child's. (Raw system call: the C
  // library's declaration is not usable from C++ everywhere; -1 on kernels before 5.3.)
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  LaunchedProcess process(pid, pidfd);

  Result result;
  StatusRecord record;
  while (ReadRecord(status_pipe[0], record)) {
    if (record.kind == kRecordClosedFd) {
      result.closed_fds.push_back(record.value);
    } else if (record.kind == kRecordClosedCount) {
      result.closed_count = record.value;
    } else if (record.kind == kRecordFailed) {
      result.failed_stage = static_cast<Stage>(record.value);
      result.error = record.error;
    }
  }
  close(status_pipe[0]);
  if (!result.ok()) {
    process.Wait();  // it has reported and is exiting
    return result;
  }
  result.process = std::move(process);
  return result;
}
