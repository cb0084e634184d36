// trevune-print-redir-client: the client side of print redirection.
//
// Started by the channel plugin with its standard input and output on two pipes; takes
// no arguments. Exit status: 0 after a normal stop, 1 when print redirection is disabled,
// 3 when the log cannot be set up, 5 when the components cannot start.

#include "base/mxuser.h"
#include "client/exit_signal.h"
#include "client/redirection_client.h"
#include "common/log/log.h"
#include "common/settings/settings.h"

namespace {

constexpr int kExitDisabled = 1;
constexpr int kExitStartFailed = 5;

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  int result = SetUpLogging("client");
  if (result != 0) {
    return result;
  }
  if (!IsPrintRedirectionEnabled()) {
    LogInfo("%s - print redirection feature is not enabled.\n", "main");
    ShutDownSettings();
    return kExitDisabled;
  }

  MXUserSemaphore* exit_semaphore = MXUser_CreateSemaphore("prClientExitSem", 0);
  if (exit_semaphore == nullptr) {
    // Without the semaphore nothing could ever end the run cleanly: refuse to start.
    LogError("%s, failed to start redirection client.\n", "main");
    ShutDownSettings();
    return kExitStartFailed;
  }
  InstallExitSemaphore(exit_semaphore);

  LogInfo("%s, trying to start redirection client with session %d...\n", "main", 0);
  RedirectionClient& client = RedirectionClient::Instance();
  if (!client.Start(0, 0)) {
    LogError("%s, failed to start redirection client.\n", "main");
    MXUser_DestroySemaphore(WithdrawExitSemaphore());
    ShutDownSettings();
    return kExitStartFailed;
  }
  LogInfo("%s, start redirection client succeed.\n", "main");
  MXUser_DownSemaphore(exit_semaphore);
  MXUser_DestroySemaphore(WithdrawExitSemaphore());
  LogInfo("%s, stopping redirection client ...\n", "main");
  client.Stop();
  LogInfo("%s, redirection client stopped.\n", "main");
  ShutDownSettings();
  return 0;
}
