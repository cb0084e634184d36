// Starts child processes: the one place in the tree that forks and executes programs.
//
// A child gets an argument vector (never a shell), the environment given or this
// process's own, exactly the descriptors listed (parent descriptor -> child descriptor;
// standard input, output and error that are not listed get /dev/null), every other
// descriptor closed, every signal disposition back at its default and an empty signal
// mask. When the child cannot be set up or its program cannot be executed, the errno
// travels back through a close-on-exec status pipe, so Launch() reports the failure
// itself instead of a child that exits 127 later. The result owns the started child as a
// LaunchedProcess, which collects it.
//
// Usage:
//   ProcessLauncher launcher({"lpr", "-P", name});
//   launcher.SearchPath().MapFd(input_read_end, 0).MapDevNull(1).MapFd(error_write_end, 2);
//   ProcessLauncher::Result started = launcher.Launch();
//   if (!started.ok()) ... started.error, started.failed_stage ...
//   ... close the child's ends here ...; started.process.Stop(...)
//
// The descriptors handed to the child stay the caller's: close the child's ends after
// Launch(). Create them close-on-exec (pipe2 with O_CLOEXEC), or another thread's child
// may inherit them.
//
// Threads: a launcher is configured and used by one thread; Launch() may run on several
// threads at once; it returns once the child has executed its program or failed. It
// blocks every signal of the calling thread while it forks, so that no handler of ours
// runs in the child.
#ifndef BASE_PROCESS_LAUNCHER_H_
#define BASE_PROCESS_LAUNCHER_H_

#include <optional>
#include <string>
#include <vector>

#include "base/launched_process.h"

class ProcessLauncher {
 public:
  // Where a launch failed.
  enum class Stage {
    kNone,        // it did not fail
    kPrepare,     // in this process, before the fork (bad arguments, no descriptors left)
    kFork,        // fork() failed
    kChildSetup,  // in the child, moving its descriptors into place
    kExec,        // the program could not be executed
  };

  struct Result {
    LaunchedProcess process;  // the running child; empty unless ok()
    Stage failed_stage = Stage::kNone;
    int error = 0;  // the errno of the failure
    // Descriptors the child closed before the exec, in the order it closed them (only
    // with ReportClosedFds; at most kMaxReportedFds of them).
    std::vector<int> closed_fds;
    int closed_count = 0;  // how many it closed; -1 when it could not tell
    bool ok() const { return failed_stage == Stage::kNone; }
  };

  static constexpr int kMaxReportedFds = 128;

  // argv[0] is the program to execute (and the child's argv[0]); it must not be empty.
  explicit ProcessLauncher(std::vector<std::string> argv);

  // Executes `path` instead of argv[0]; argv[0] is still what the child sees.
  ProcessLauncher& SetProgram(std::string path);
  // A program name without "/" is looked for in the directories of this process's PATH
  // (as execvp does, except that a file that is not an executable is never handed to a
  // shell). Without it such a name is taken relative to the working directory.
  ProcessLauncher& SearchPath(bool search = true);
  // The child's whole environment ("NAME=value" entries); by default it gets ours.
  ProcessLauncher& SetEnvironment(std::vector<std::string> environment);
  // Child descriptor `child_fd` refers to what `parent_fd` refers to here. A parent
  // descriptor may be given to several child descriptors; the last mapping of a child
  // descriptor wins.
  ProcessLauncher& MapFd(int parent_fd, int child_fd);
  // Child descriptor `child_fd` is /dev/null, open for reading and writing.
  ProcessLauncher& MapDevNull(int child_fd);
  // Child descriptor `fd` is our `fd` when that is open at launch, else (for 0-2)
  // /dev/null, else closed.
  ProcessLauncher& InheritFd(int fd);
  // The child reports each descriptor it closes (Result::closed_fds).
  ProcessLauncher& ReportClosedFds(bool report = true);
  // The child gets `signal` when the thread that launched it ends (PR_SET_PDEATHSIG),
  // and does not start at all when that thread ended before it could be set.
  ProcessLauncher& SetParentDeathSignal(int signal);

  Result Launch() const;

 private:
  struct Mapping {
    int parent_fd;  // kDevNull or kInherit, or a descriptor
    int child_fd;
  };
  static constexpr int kDevNull = -1;
  static constexpr int kInherit = -2;

  std::vector<std::string> argv_;
  std::string program_;
  bool search_path_ = false;
  std::optional<std::vector<std::string>> environment_;
  std::vector<Mapping> mappings_;
  bool report_closed_fds_ = false;
  int parent_death_signal_ = 0;
};

#endif  // BASE_PROCESS_LAUNCHER_H_
