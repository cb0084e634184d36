// A child process that this process started and still has to collect: the owning handle
// that ProcessLauncher::Launch returns.
//
// Whoever holds a LaunchedProcess answers for reaping it, and cannot forget to: the
// destructor of a handle whose child may still run stops it with a bounded sequence
// (SIGTERM at once, SIGKILL after kDestructorTermGrace) and collects it. Everything that
// waits is bounded except Wait(), which waits as pclose does; the one child a bounded
// wait cannot collect is one the kernel keeps alive past SIGKILL (an uninterruptible
// sleep), and it is then left to the system. Release() is the one deliberate way out: it
// gives up the child without collecting it.
//
// The child is addressed through a pidfd when the kernel offers one (Linux 5.3 and
// later): signals and waits then reach exactly this process, even if someone else
// collected it and its number was used again. Without a pidfd the process id is used.
// When someone else collects the child first (a host that ignores SIGCHLD, or reaps
// every child itself), the handle reports collected_elsewhere() and has no status.
//
// Threads: not thread safe; one thread at a time uses a handle (move it to hand it on).
// A handle is move-only and owns its pidfd.
#ifndef BASE_LAUNCHED_PROCESS_H_
#define BASE_LAUNCHED_PROCESS_H_

#include <sys/types.h>

#include <chrono>

class LaunchedProcess {
 public:
  // The destructor's stop sequence for a child that still runs.
  static constexpr std::chrono::milliseconds kDestructorTermGrace{2000};
  // How long Kill() (and so the end of Stop()) waits for the child once SIGKILL is sent.
  // Only a process the kernel holds in an uninterruptible sleep takes longer; it is then
  // left running and reported as such.
  static constexpr std::chrono::milliseconds kKillWait{5000};

  // How Stop() ended.
  enum class StopResult {
    kEnded,       // the child ended by itself within the first grace period (or had ended)
    kTerminated,  // it ended after SIGTERM
    kKilled,      // it ended after SIGKILL
    kNotEnded,    // it survived even SIGKILL for kKillWait; it is still owned here
  };

  LaunchedProcess() = default;
  // Takes over an unreaped child of this process; `pidfd` may be -1. For the launcher;
  // tests may use it for children they started otherwise.
  LaunchedProcess(pid_t pid, int pidfd);
  ~LaunchedProcess();
  LaunchedProcess(LaunchedProcess&& other) noexcept;
  // Stops and collects the child held so far (as the destructor does), then takes over.
  LaunchedProcess& operator=(LaunchedProcess&& other) noexcept;
  LaunchedProcess(const LaunchedProcess&) = delete;
  LaunchedProcess& operator=(const LaunchedProcess&) = delete;

  // A child is held (running or collected); false for an empty or released handle.
  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Held and not yet known to have ended.
  bool running() const { return valid() && !ended_; }

  // Non-blocking check: true when the child has ended (collected now or before).
  bool TryReap();
  // Waits up to `timeout` for the child to end; true when it has ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  // Waits without a limit (as pclose does). False only for an empty handle.
  bool Wait();
  // Sends `signal` to the running child; false when it has ended or the send failed.
  bool Signal(int signal);
  // Waits up to `grace` for the child to end by itself, then sends SIGTERM, waits up to
  // `term_grace`, then kills it (Kill). Returns within grace + term_grace + kKillWait.
  StopResult Stop(std::chrono::milliseconds grace, std::chrono::milliseconds term_grace);
  // Stops the running child where it is (SIGSTOP) and waits up to `timeout` until it is
  // stopped. True once it is; false when it ended first, the send failed or the time ran
  // out. The child stays owned here (Kill() ends a frozen child as any other).
  bool Freeze(std::chrono::milliseconds timeout);
  // Sends SIGKILL and collects the child, waiting at most kKillWait. True when it ended.
  bool Kill();
  // Gives up the child without collecting it; returns its id (-1 for an empty handle).
  // Whatever happens to it afterwards is the caller's business.
  pid_t Release();

  // A descriptor that becomes readable when the child ends, for poll(); -1 without a
  // pidfd or once the child was collected. Owned by this handle.
  int wait_fd() const { return ended_ ? -1 : pidfd_; }

  // Set once the child has ended.
  bool ended() const { return ended_; }
  // It ended but another party collected it: no status is known.
  bool collected_elsewhere() const { return ended_ && status_ < 0; }
  // The status as waitpid() reports it; -1 while running or when collected elsewhere.
  int wait_status() const { return status_; }
  bool exited() const;      // ended through exit(); exit_code() is then valid
  int exit_code() const;    // -1 unless exited()
  bool signaled() const;    // ended by a signal; term_signal() is then valid
  int term_signal() const;  // 0 unless signaled()

 private:
  // One collection attempt. `block`: wait until the child ends.
  bool Collect(bool block);
  // Waits up to `timeout` for the child to become collectable (pidfd or polling).
  void AwaitEnd(std::chrono::milliseconds timeout);
  void ClosePidfd();
  void Reset();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

#endif  // BASE_LAUNCHED_PROCESS_H_
