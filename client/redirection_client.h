// Starts and stops the client process's components in their fixed order.
//
// One static instance lives for the whole process; only the main thread ("redirClient")
// calls Start and Stop. The transport manager, printer assistant and job processor are
// process-wide singletons that this class refers to but does not own; Start wires them
// together (the printer monitor gets the transport-backed task sender, which is never
// destroyed). The log cleaner is owned here and outlives every component (it is deleted
// at process exit).
#ifndef CLIENT_REDIRECTION_CLIENT_H_
#define CLIENT_REDIRECTION_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>

#include "client/log_cleaner.h"

class RedirectionClient {
 public:
  static RedirectionClient& Instance();

  // Starts the log cleaner, printer assistant (its monitor handed the task sender
  // first), job processor and transport manager, in that order. On failure the components
  // that started are torn down again (the log cleaner keeps running until the process
  // ends).
  bool Start(uint32_t transportType, uint32_t sessionId);
  // Stops the log cleaner, job processor, printer assistant and transport manager, in
  // that order; a failing step does not stop the later ones. When all of it takes longer
  // than kStopBound (a component blocked in the local print system), the process logs
  // which step it was in and exits at once.
  bool Stop();

  static constexpr std::chrono::milliseconds kStopBound{10000};

  ~RedirectionClient();

 private:
  RedirectionClient() = default;
  void TearDownComponents();

  std::unique_ptr<LogCleaner> logCleaner;
};

#endif  // CLIENT_REDIRECTION_CLIENT_H_
