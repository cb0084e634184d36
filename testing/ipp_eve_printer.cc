/*
 * Runs CUPS's ippeveprinter on loopback for a test, together with its own dbus-daemon, a temporary
 * spool directory and a port picked at start. Start makes the spool, picks the port, starts the
 * bus through StartBus, launches the printer with that bus address in its environment and then
 * polls it with WaitUntilAnswering. Every error path goes through Fail, which keeps the message
 * and calls Stop. A failed Start therefore leaves no child process and no spool directory behind.
 */
#include "testing/ipp_eve_printer.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/process_launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each wait gets its own deadline of this length: one for reading the bus address, one for the
// printer's first answer.
constexpr std::chrono::seconds kStartTimeout{20};

// A port nobody listens on right now (the kernel's choice for an ephemeral bind).
int FreePort() {
  // Binding port 0 on loopback lets the kernel pick the port, and getsockname reads it back. Any
  // failure returns 0, which Start reports as "no free port".
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Copies the current environment without any DBUS_SYSTEM_BUS_ADDRESS entry, then appends `entry`,
// so the child sees exactly one value. 24 is the length of that prefix, including '='.
std::vector<std::string> EnvironmentWith(const std::string& entry) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env.emplace_back(*e);
  }
  env.push_back(entry);
  return env;
}

}  // namespace

IppEvePrinter::~IppEvePrinter() { Stop(); }

// Every error path returns through here so that cleanup never depends on how far Start got.
// Returning false lets callers write `return Fail(...)`.
bool IppEvePrinter::Fail(std::string message) {
  last_error_ = std::move(message);
  Stop();
  return false;
}

bool IppEvePrinter::StartBus() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + strerror(errno));
  ProcessLauncher::Result started =
      ProcessLauncher({"dbus-daemon", "--session", "--nofork", "--print-address=1"})
          .SearchPath()
          .MapDevNull(STDIN_FILENO)
          .MapFd(fds[1], STDOUT_FILENO)
          .MapDevNull(STDERR_FILENO)
          .SetParentDeathSignal(SIGTERM)
          .Launch();
  // The parent closes its copy of the write end right after launch. If the daemon then exits, read
  // returns 0 and the loop ends instead of waiting out the deadline.
  close(fds[1]);
  if (!started.ok()) {
    close(fds[0]);
    return Fail(std::string("starting dbus-daemon: ") + strerror(started.error));
  }
  bus_ = std::move(started.process);
  // The address is the first line; the bus keeps the pipe open, so read up to it.
  std::string line;
  auto deadline = Clock::now() + kStartTimeout;
  // Polls in 100 ms steps until a newline has arrived, the deadline passes, or read reports end of
  // file or an error. Only the text before the first newline is kept.
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fds[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  size_t newline = line.find('\n');
  // The bus is already in bus_, so Fail stops it.
  if (newline == std::string::npos) return Fail("dbus-daemon printed no address");
  bus_address_ = line.substr(0, newline);
  return true;
}

bool IppEvePrinter::Start(const Options& options) {
  if (printer_.valid()) return Fail("already started");
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created path.
  char pattern[] = "/tmp/ipp-eve.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail(std::string("mkdtemp: ") + strerror(errno));
  spool_ = pattern;
  port_ = FreePort();
  if (port_ == 0) return Fail("no free port");
  // StartBus has already called Fail and recorded the error.
  if (!StartBus()) return false;

  std::vector<std::string> argv = {"ippeveprinter", "-r",     "off",         "-n",
                                   "localhost",     "-p",     std::to_string(port_),
                                   "-d",            spool_,   "-M",          options.make,
                                   "-m",            options.model, "-c",     "/bin/true",
                                   "-f",            options.formats};
  if (options.duplex) argv.push_back("-2");
  if (options.color) argv.insert(argv.end(), {"-s", "10,10"});
  // The printer name goes last, after any optional -2 or -s flags.
  argv.push_back(options.name);
  ProcessLauncher::Result started = ProcessLauncher(argv)
                                        .SearchPath()
                                        .SetEnvironment(EnvironmentWith(
                                            "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address_))
                                        .MapDevNull(STDIN_FILENO)
                                        .MapDevNull(STDOUT_FILENO)
                                        .MapDevNull(STDERR_FILENO)
                                        .SetParentDeathSignal(SIGTERM)
                                        .Launch();
  if (!started.ok()) return Fail(std::string("starting ippeveprinter: ") + strerror(started.error));
  printer_ = std::move(started.process);
  // Uses the same resource path that WaitUntilAnswering sends its request to.
  uri_ = "ipp://localhost:" + std::to_string(port_) + "/ipp/print";
  return WaitUntilAnswering();
}

bool IppEvePrinter::WaitUntilAnswering() {
  auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // Checked before each attempt, so a printer that exits early fails at once instead of after
    // the whole timeout.
    if (!printer_.running() || printer_.TryReap()) return Fail("ippeveprinter ended at start");
    http_t* http = httpConnect2("localhost", port_, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED,
                                1, 500, nullptr);
    if (http != nullptr) {
      ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri_.c_str());
      ipp_t* response = cupsDoRequest(http, request, "/ipp/print");
      // Any status up to successful-ok-conflicting counts as an answer. A refused connection or an
      // error status retries after 50 ms.
      bool ok = response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
      ippDelete(response);
      httpClose(http);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("ippeveprinter does not answer at " + uri_);
}

void IppEvePrinter::Stop() {
  // The printer stops before the bus it was given. Resetting both members to a default
  // LaunchedProcess makes a repeated Stop, such as the destructor's after Fail, skip them.
  if (printer_.valid()) printer_.Stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
  printer_ = LaunchedProcess();
  if (bus_.valid()) bus_.Stop(std::chrono::milliseconds(0), std::chrono::seconds(5));
  bus_ = LaunchedProcess();
  // Errors from remove_all are ignored through `ec`. Clearing spool_ makes a later Stop skip the
  // removal.
  if (!spool_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(spool_, ec);
    spool_.clear();
  }
}
