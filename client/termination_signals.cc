/*
 * Routes SIGTERM, SIGHUP and SIGINT to one watcher thread that takes them with sigwait and signals
 * the exit semaphore on the first; the destructor sets ending_ before sending its own SIGTERM, so
 * the watcher returns instead.
 */
#include "client/termination_signals.h"

#include <pthread.h>

#include <system_error>

#include "client/exit_signal.h"
#include "common/log/log.h"

sigset_t TerminationSignals::Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

void TerminationSignals::Block() {
  const sigset_t set = Signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TerminationSignals::Start() {
  try {
    thread_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    LogWarning("%s, no thread to take termination signals; they end the client at once.\n",
               "main");
    const sigset_t set = Signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
  return true;
}

TerminationSignals::~TerminationSignals() {
  // Start was never called or failed, so no watcher runs to wake or join.
  if (!thread_.joinable()) return;
  ending_ = true;
  // The thread has the signal blocked like every other, so it is its sigwait that takes it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void TerminationSignals::Watch() {
  const sigset_t set = Signals();
  bool stopping = false;
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (ending_) return;
    // Later signals are swallowed so the semaphore is signalled only once.
    if (!stopping) {
      LogInfo("%s, received signal %d, stopping redirection client.\n", "main", signal);
      SignalExitSemaphore();
      stopping = true;
    }
  }
}
