// Turns the signals that end a process politely (SIGTERM, SIGHUP, SIGINT) into a normal
// stop of the client: the exit semaphore is signalled, as when the channel closes.
//
// Design note: killed by such a signal, the client would leave every open print job's
// `lpr` reading the end of its input, and each would submit the part it had as a whole
// document (a logout sends SIGTERM to every process of the session). Stopping instead
// ends those jobs the way a closed session does: cut-off jobs are cancelled, finished
// ones complete.
//
// Threads: Block() runs on the main thread before any other thread exists, so that every
// thread inherits the blocked set and only the watcher thread takes the signals (child
// processes get an empty mask from the launcher). The watcher thread belongs to this
// object: started by Start, ended and joined by the destructor.
#ifndef CLIENT_TERMINATION_SIGNALS_H_
#define CLIENT_TERMINATION_SIGNALS_H_

#include <signal.h>

#include <atomic>
#include <thread>

class TerminationSignals {
 public:
  TerminationSignals() = default;
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Blocks the signals in the calling thread (and the threads it starts later).
  static void Block();
  // Starts the watcher thread; false (logged) when it cannot be started, and the signals
  // are then unblocked again so that they still end the process.
  bool Start();

 private:
  static sigset_t Signals();
  void Watch();

  std::thread thread_;
  std::atomic<bool> ending_{false};
};

#endif  // CLIENT_TERMINATION_SIGNALS_H_
