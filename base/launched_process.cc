/*
 * Reaping and stopping for the child-process handle. Collect is where the child is reaped: it uses
 * waitid on the pidfd when available, otherwise waitpid on the process id, records the status, and
 * closes the pidfd once the child has ended. TryReap, Wait and WaitFor are built on Collect. Kill
 * and Stop chain signals with bounded WaitFor calls. The destructor and move assignment run Stop
 * with zero grace on a child that still runs before letting it go. A process-wide atomic flag
 * remembers a refused waitid(P_PIDFD), so that every handle falls back to the process id.
 */
#include "base/launched_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Cleared when the kernel refuses waitid(P_PIDFD) (older than 5.4): waits then go by
// process id, and the pidfd only serves poll() and signals.
std::atomic<bool> g_waitid_pidfd_works{true};

// The waitpid() form of the status that waitid() reports.
int StatusFromSiginfo(const siginfo_t& info) {
  // Rebuilds the waitpid encoding. An exit code goes in bits 8 to 15 (exit 3 gives 0x300), a
  // signal in the low 7 bits, and 0x80 marks a core dump (SIGSEGV with a core gives 0x8B). With
  // only WEXITED requested, these three codes are the ones that arrive.
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

int CeilMilliseconds(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // Rounding up makes a remaining 0.3 ms wait 1 ms instead of 0, which would make poll return at
  // once and spin. The clamp keeps the value inside an int.
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

}  // namespace

LaunchedProcess::LaunchedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

LaunchedProcess::~LaunchedProcess() {
  if (running()) {
    Stop(std::chrono::milliseconds(0), kDestructorTermGrace);
  }
  ClosePidfd();
}

LaunchedProcess::LaunchedProcess(LaunchedProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), ended_(other.ended_), status_(other.status_) {
  // The source is emptied so that its destructor neither stops the child nor closes the pidfd now
  // owned here.
  other.Reset();
}

LaunchedProcess& LaunchedProcess::operator=(LaunchedProcess&& other) noexcept {
  if (this != &other) {
    if (running()) {
      Stop(std::chrono::milliseconds(0), kDestructorTermGrace);
    }
    ClosePidfd();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    ended_ = other.ended_;
    status_ = other.status_;
    other.Reset();
  }
  return *this;
}

void LaunchedProcess::Reset() {
  pid_ = -1;
  pidfd_ = -1;
  ended_ = false;
  status_ = -1;
}

void LaunchedProcess::ClosePidfd() {
  if (pidfd_ >= 0) {
    close(pidfd_);
    pidfd_ = -1;
  }
}

bool LaunchedProcess::Collect(bool block) {
  // An empty handle answers false and an ended one true, without any system call.
  if (!valid() || ended_) {
    return ended_;
  }
  const int no_hang = block ? 0 : WNOHANG;
  for (;;) {
    int rc;
    int status = -1;
    bool have_status = false;
    if (pidfd_ >= 0 && g_waitid_pidfd_works.load(std::memory_order_relaxed)) {
      siginfo_t info = {};
      // With WNOHANG, waitid returns 0 and leaves si_pid 0 while the child runs, which is why info
      // starts zeroed.
      rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | no_hang);
      // The retry goes round the same loop and now takes the waitpid branch.
      if (rc < 0 && errno == EINVAL) {
        g_waitid_pidfd_works.store(false, std::memory_order_relaxed);
        continue;
      }
      if (rc == 0 && info.si_pid != 0) {
        status = StatusFromSiginfo(info);
        have_status = true;
      }
    } else {
      rc = waitpid(pid_, &status, no_hang);
      if (rc == pid_) {
        have_status = true;
      }
      // A collected pid was handled above. This maps "still running" (0) and a collected pid to 0,
      // and any error to -1, the same as the waitid branch.
      rc = rc < 0 ? -1 : 0;
    }
    if (have_status) {
      ended_ = true;
      status_ = status;
      ClosePidfd();
      return true;
    }
    if (rc == 0) {
      return false;  // still running (only without `block`)
    }
    // A wait interrupted by a signal is retried, including a blocking one.
    if (errno == EINTR) {
      continue;
    }
    // ECHILD: not (or no longer) our child to collect - someone else has collected it.
    ended_ = true;
    // A negative status is what collected_elsewhere() reads.
    status_ = -1;
    ClosePidfd();
    return true;
  }
}

bool LaunchedProcess::TryReap() { return Collect(false); }

bool LaunchedProcess::Wait() {
  if (!valid()) {
    return false;
  }
  return Collect(true);
}

bool LaunchedProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (!valid()) {
    return false;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    // Checks before waiting, so a child that has already ended returns at once, and a zero timeout
    // still makes one check.
    if (Collect(false)) {
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    if (pidfd_ >= 0) {
      // Readable once the child has ended; an interruption just goes round again.
      pollfd pfd{pidfd_, POLLIN, 0};
      // The poll result is ignored. The next round's Collect and deadline check decide.
      poll(&pfd, 1, CeilMilliseconds(deadline - now));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      // Backoff without a pidfd runs 100, 200, 400 and so on up to 6400 µs, then stays at 10 ms.
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
  }
}

bool LaunchedProcess::Signal(int signal) {
  if (!running()) {
    return false;
  }
  if (pidfd_ >= 0) {
    // Signalling through the pidfd reaches this child even if its number was reused. Only ENOSYS
    // falls back to kill; other errors fail without trying it.
    if (syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0) {
      return true;
    }
    if (errno != ENOSYS) {
      return false;
    }
  }
  return kill(pid_, signal) == 0;
}

bool LaunchedProcess::Freeze(std::chrono::milliseconds timeout) {
  if (!Signal(SIGSTOP)) {
    return false;
  }
  // The stop takes effect when the child next runs; until then it may still act. WNOWAIT
  // leaves the stop (or an end) to be reported again, so later collection is unchanged.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    siginfo_t info{};
    const int rc = waitid(P_PID, static_cast<id_t>(pid_), &info,
                          WSTOPPED | WEXITED | WNOWAIT | WNOHANG);
    // The WNOHANG query reports the first state change. An exit seen before the stop gives false.
    if (rc == 0 && info.si_pid == pid_) {
      return info.si_code == CLD_STOPPED;
    }
    if ((rc != 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

bool LaunchedProcess::Kill() {
  if (!valid()) {
    return false;
  }
  // A child that had already ended counts as killed successfully.
  if (ended_ || TryReap()) {
    return true;
  }
  Signal(SIGKILL);
  // The send result is ignored: whether the child ended within kKillWait decides.
  return WaitFor(kKillWait);
}

LaunchedProcess::StopResult LaunchedProcess::Stop(std::chrono::milliseconds grace,
                                                  std::chrono::milliseconds term_grace) {
  // An empty handle counts as ended. A zero grace still gives the child one Collect check.
  if (!valid() || WaitFor(grace)) {
    return StopResult::kEnded;
  }
  Signal(SIGTERM);
  if (WaitFor(term_grace)) {
    return StopResult::kTerminated;
  }
  return Kill() ? StopResult::kKilled : StopResult::kNotEnded;
}

pid_t LaunchedProcess::Release() {
  // The pidfd is closed but the child is not collected, so reaping it falls to the caller.
  const pid_t pid = pid_;
  ClosePidfd();
  Reset();
  return pid;
}

// The status_ >= 0 test keeps the wait macros away from the -1 of a child collected elsewhere.
bool LaunchedProcess::exited() const { return ended_ && status_ >= 0 && WIFEXITED(status_); }

int LaunchedProcess::exit_code() const { return exited() ? WEXITSTATUS(status_) : -1; }

bool LaunchedProcess::signaled() const { return ended_ && status_ >= 0 && WIFSIGNALED(status_); }

int LaunchedProcess::term_signal() const { return signaled() ? WTERMSIG(status_) : 0; }
