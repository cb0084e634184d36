// trevune-print-redir-client: the client side of print redirection.
//
// Started by the channel plugin with its standard input and output on two pipes; takes
// no arguments. Exit status: 0 after a normal stop, 1 when print redirection is disabled,
// 3 when the log cannot be set up, 5 when the components cannot start.
//
// Design notes: what a person sees.
// - The host never passes arguments, so "--help" and "--version" as the first argument
//   are answered (on standard output, before anything else runs) and every other
//   argument is still ignored.
// - Standard error is the host's. Whenever the client does not start (disabled, no log,
//   components that fail, started at a terminal) it writes the reason and the path of
//   its log there, as well as to the log: otherwise the reason is only in a file under
//   /tmp that nobody knows to look for.
// - A person who runs the program at a terminal (standard input is a TTY) would
//   otherwise see a process that waits silently for frames that never come: it says what
//   it is for and exits with the start-failure status instead.

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_util.h"
#include "base/mxuser.h"
#include "client/exit_signal.h"
#include "client/printer/printer_assistant.h"
#include "client/redirection_client.h"
#include "client/startup_error_record.h"
#include "client/termination_signals.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "generated/install_layout.h"
#include "protocol/pdu.h"

namespace {

constexpr char kProgram[] = "trevune-print-redir-client";
constexpr int kExitDisabled = 1;
constexpr int kExitStartFailed = 5;

static_assert(MakeVersion(PR_VERSION_MAJOR, PR_VERSION_MINOR, PR_VERSION_PATCH) ==
                  PrinterAssistant::kClientVersion,
              "project(VERSION) must be the version the handshake announces");

void PrintHelp() {
  printf(
      "Usage: %s [--help | --version]\n"
      "\n"
      "The client side of Trevune print redirection: shows the local CUPS printers in a\n"
      "remote desktop session and prints the session's jobs on them.\n"
      "\n"
      "It is started by the remote desktop client's print redirection plugin\n"
      "(libprkrtplugin.so), with its standard input and output on pipes to the plugin; it\n"
      "is not meant to be run by hand, and it ignores any other arguments.\n"
      "\n"
      "Settings:    ~/.kelvora/config, %s, %s\n"
      "Preferences: ~/.kelvora/print-preferences\n"
      "Logs:        /tmp/kelvora-<login>/trevune-print-client-*.log\n"
      "\n"
      "See %s(1).\n",
      kProgram, PR_INSTALL_LIB_CONFIG_FILE, PR_INSTALL_SYSCONF_CONFIG_FILE, kProgram);
}

void PrintVersion() { printf("%s %s\n", kProgram, PR_VERSION_STRING); }

// One line to standard error, prefixed with the program name.
void TellUser(const std::string& text) { fprintf(stderr, "%s: %s\n", kProgram, text.c_str()); }

std::string LogFileText() {
  const char* name = Log_GetFileName();
  return name != nullptr ? name : "(none)";
}

// Why SetUpLogging failed, as far as the log directory tells.
std::string LogDirectoryProblem() {
  errno = 0;
  char* dir = File_GetSafeTmpDir(false);
  if (dir == nullptr) {
    return std::string("its private log directory /tmp/kelvora-<login> cannot be used (") +
           strerror(errno) + ")";
  }
  std::string text = std::string("no log file could be created in ") + dir;
  free(dir);
  return text;
}

// mardovex, like lpr, is found on the command search path. Installed under /usr it is in
// /usr/bin, which every PATH holds; installed under another prefix, or for a host started
// with a bare PATH, its directory is added at the end, so that a directory listed earlier
// still wins. Runs before any thread exists (setenv is not thread-safe).
void SearchHelperDirectoryLast() {
  const std::string_view helper_dir = PR_INSTALL_HELPER_DIR;
  const char* current = getenv("PATH");
  std::string path;
  if (current != nullptr) {
    path = current;
  } else {
    const size_t size = confstr(_CS_PATH, nullptr, 0);  // the search path of an unset PATH
    if (size > 0) {
      std::vector<char> buffer(size);
      confstr(_CS_PATH, buffer.data(), size);
      path = buffer.data();
    }
  }
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    if (std::string_view(path).substr(begin, end - begin) == helper_dir) return;
    begin = end + 1;
  }
  path += path.empty() ? std::string(helper_dir) : ":" + std::string(helper_dir);
  setenv("PATH", path.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
    PrintHelp();
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
    PrintVersion();
    return 0;
  }
  SearchHelperDirectoryLast();
  // Before any thread exists, so that all of them inherit it.
  TerminationSignals::Block();

  int result = SetUpLogging("client");
  if (result != 0) {
    TellUser("not started: cannot set up its log file: " + LogDirectoryProblem() + ".");
    return result;
  }
  if (isatty(STDIN_FILENO) == 1) {
    LogError("%s, standard input is a terminal: not started by the print redirection plugin.\n",
             "main");
    TellUser(
        "not started: this program is started by the remote desktop client's print "
        "redirection plugin, not from a terminal (see --help); log: " +
        LogFileText());
    ShutDownSettings();
    return kExitStartFailed;
  }
  std::string disabled_by;
  if (!IsPrintRedirectionEnabled(SystemConfigFiles(), &disabled_by)) {
    LogInfo("%s - print redirection feature is not enabled.\n", "main");
    TellUser("print redirection is turned off by " + disabled_by + "; log: " + LogFileText());
    ShutDownSettings();
    return kExitDisabled;
  }

  MXUserSemaphore* exit_semaphore = MXUser_CreateSemaphore("prClientExitSem", 0);
  if (exit_semaphore == nullptr) {
    // Without the semaphore nothing could ever end the run cleanly: refuse to start.
    LogError("%s, failed to start redirection client.\n", "main");
    TellUser("failed to start: the exit semaphore cannot be created; log: " + LogFileText());
    ShutDownSettings();
    return kExitStartFailed;
  }
  InstallExitSemaphore(exit_semaphore);
  TerminationSignals termination;
  termination.Start();

  LogInfo("%s, trying to start redirection client with session %d...\n", "main", 0);
  RedirectionClient& client = RedirectionClient::Instance();
  bool started;
  std::vector<std::string> start_errors;
  {
    StartupErrorRecord errors;
    started = client.Start(0, 0);
    start_errors = errors.Lines();
  }
  if (!started) {
    LogError("%s, failed to start redirection client.\n", "main");
    TellUser("failed to start; log: " + LogFileText());
    for (const std::string& line : start_errors) {
      TellUser("  " + line);
    }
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
