/*
 * Runs a private CUPS scheduler for tests. Start() makes a fresh directory tree under TMPDIR or
 * /tmp, writes cups-files.conf, cupsd.conf and a capture backend, checks the configuration with
 * cupsd -t, points this process's environment at the lab's socket and launches cupsd, then polls
 * lpstat -r until it answers. Queues are managed with lpadmin through Run(), which feeds a child's
 * stdin and collects its stdout and stderr with poll() under a timeout. Jobs are inspected with
 * IPP Get-Jobs requests and through the .meta files the capture backend writes. Stop() kills the
 * scheduler, restores the saved variables and deletes the tree, and the destructor calls it.
 */
#include "testing/cups_lab.h"

#include <cups/cups.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/process_launcher.h"
#include "testing/test_files.h"

#ifndef CUPS_LAB_PPD_DIR
#error "CUPS_LAB_PPD_DIR must name the folder of the fixture PPDs"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where Debian installs the scheduler's filters, backends and helpers.
constexpr char kSystemServerBin[] = "/usr/lib/cups";
// Helper folders linked from the system tree into the lab's serverbin; backend is built separately
// so that the capture backend can sit beside the stock ones.
constexpr const char* kServerBinDirs[] = {"filter", "daemon", "notifier", "driver"};
// The variables SetEnvironment changes and RestoreEnvironment puts back.
constexpr const char* kOverriddenVariables[] = {"CUPS_SERVER", "CUPS_SERVERROOT", "HOME", "LPDEST",
                                                "PRINTER"};
// A sun_path holds 108 bytes; leave room for "/cups-lab.XXXXXX/run/cups.sock".
constexpr size_t kMaxBaseDirLength = 60;
// Bounds WaitUntilAnswering, from the launch to the first good lpstat -r answer.
constexpr std::chrono::seconds kStartTimeout{30};
// Grace period KillScheduler passes when stopping cupsd.
constexpr std::chrono::seconds kStopGrace{10};
// No lab command legitimately runs this long; a hung child is killed so that the test
// fails instead of hanging.
constexpr std::chrono::seconds kCommandTimeout{120};
// Sleep between rounds of every polling loop here.
constexpr std::chrono::milliseconds kPollInterval{5};

// The capture backend. It runs as root when the scheduler does (mode 0700), so it can
// write a capture file anywhere the test asks.
constexpr char kCaptureBackend[] = R"SH(#!/bin/sh
# CupsLab capture backend: the device URI "capture:/abs/path" receives the job's bytes
# unchanged, through a temporary name that is renamed when the job is complete, and
# /abs/path.meta receives the job's parameters, one "key=value" line each.
if [ $# -eq 0 ]; then
  echo 'direct capture "Unknown" "CupsLab capture"'
  exit 0
fi
if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "ERROR: usage: capture job-id user title copies options [file]" >&2
  exit 1
fi
out=${DEVICE_URI#capture:}
case $out in
  /*) ;;
  *) echo "ERROR: the capture device URI must name an absolute path" >&2; exit 1 ;;
esac
tmp=$out.partial.$$
trap 'rm -f "$tmp" "$tmp.meta"' EXIT
copies=$4
case $copies in ''|*[!0-9]*) copies=1 ;; esac
if [ $# -eq 6 ]; then
  # The spool file itself: no filter made the copies, so print it once per copy.
  : > "$tmp" || exit 1
  n=0
  while [ "$n" -lt "$copies" ]; do
    cat -- "$6" >> "$tmp" || exit 1
    n=$((n + 1))
  done
else
  cat > "$tmp" || exit 1
fi
oneline() { printf '%s' "$1" | tr '\r\n' '  '; }
{
  printf 'job-id=%s\n' "$(oneline "$1")"
  printf 'user=%s\n' "$(oneline "$2")"
  printf 'title=%s\n' "$(oneline "$3")"
  printf 'copies=%s\n' "$(oneline "$4")"
  printf 'options=%s\n' "$(oneline "$5")"
  printf 'content-type=%s\n' "$(oneline "$CONTENT_TYPE")"
  printf 'final-content-type=%s\n' "$(oneline "$FINAL_CONTENT_TYPE")"
} > "$tmp.meta" || exit 1
mv -f -- "$tmp.meta" "$out.meta" || exit 1
mv -f -- "$tmp" "$out" || exit 1
exit 0
)SH";

// Accepts only letters, digits and / . _ -, and rejects the empty string; "/tmp/my dir" fails
// because of the space.
bool IsPlainPathText(const std::string& text) {
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return !text.empty();
}

// A name with a slash is used as given. A bare name is looked up in PATH and then in the sbin and
// bin folders appended after it, where cupsd and lpadmin may live outside a test's PATH. A name
// found nowhere is returned unchanged, so the launch fails with its own error.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string dirs;
  if (const char* path = getenv("PATH")) dirs = path;
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    // Empty PATH entries, as in "a::b", are skipped rather than meaning the current folder.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::string ErrnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Replaces any existing file (O_TRUNC) and writes the whole text, retrying short writes and EINTR;
// any other write failure closes the file and returns false.
bool WriteTextFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // open() applies the umask; the scheduler insists on the exact mode of a backend.
  bool ok = fchmod(fd, mode) == 0;
  return close(fd) == 0 && ok;
}

// The tail of a log file, for failure messages.
std::string Tail(const std::string& path, size_t bytes) {
  std::string text = test_support::ReadFile(path);
  // Keeps only the last `bytes` bytes, with "..." in front when anything was cut.
  if (text.size() > bytes) text = "..." + text.substr(text.size() - bytes);
  return text;
}

// Every attribute of one IPP group as text.
std::string AttributeText(ipp_attribute_t* attr) {
  // The first call, with no buffer, measures the length; the second fills a buffer one byte longer
  // to make room for the terminating NUL, which resize then drops.
  size_t length = ippAttributeString(attr, nullptr, 0);
  std::string text(length + 1, '\0');
  ippAttributeString(attr, text.data(), text.size());
  text.resize(length);
  return text;
}

// Sends a Get-Jobs request for `queue` and returns the response (null on failure; the
// error is in cupsLastErrorString()).
ipp_t* GetJobs(const std::string& queue, const char* which_jobs,
               const std::vector<const char*>& requested) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  if (!request) return nullptr;
  char uri[1024];
  // Port 0 leaves the port out of the URI; HTTP_URI_CODING_ALL encodes the queue name as the URI
  // needs.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", queue.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which_jobs);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(requested.size()), nullptr, requested.data());
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  // Any status above successful-ok-events-complete is an error, so such a response is freed and
  // null returned; cupsLastErrorString() still describes the error.
  if (response && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
    ippDelete(response);
    return nullptr;
  }
  return response;
}

// Splits a Get-Jobs response into one attribute map per job.
std::vector<CupsLab::Attributes> JobGroups(ipp_t* response) {
  std::vector<CupsLab::Attributes> jobs;
  bool in_job = false;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr;
       attr = ippNextAttribute(response)) {
    // An attribute outside the job group, or an unnamed separator between groups, ends the current
    // job, so the next job attribute starts a new map.
    if (ippGetGroupTag(attr) != IPP_TAG_JOB || !ippGetName(attr)) {
      in_job = false;
      continue;
    }
    if (!in_job) {
      jobs.emplace_back();
      in_job = true;
    }
    // A name repeated within one job keeps its last value.
    jobs.back()[ippGetName(attr)] = AttributeText(attr);
  }
  return jobs;
}

}  // namespace

CupsLab::CupsLab() = default;

// Stop() is harmless on a lab that never started or was already stopped: each of its steps checks
// its own state first.
CupsLab::~CupsLab() { Stop(); }

// Keeps the message in last_error_ and returns false, so failures can be written as return
// Fail(...).
bool CupsLab::Fail(std::string message) {
  last_error_ = std::move(message);
  return false;
}

std::string CupsLab::CapturePath(const std::string& file_name) const {
  return capture_dir_ + "/" + file_name;
}

std::string CupsLab::ErrorLogPath() const { return root_ + "/log/error_log"; }

std::string CupsLab::AccessLogPath() const { return root_ + "/log/access_log"; }

void CupsLab::AddDaemonDirective(const std::string& line) { daemon_directives_.push_back(line); }

// With crash, cupsd is killed at once without a graceful stop; otherwise KillScheduler stops it
// with kStopGrace. In both cases scheduler_ ends up as an empty LaunchedProcess.
void CupsLab::StopScheduler(bool crash) {
  if (!scheduler_.valid()) return;
  if (crash) {
    scheduler_.Kill();
    scheduler_ = LaunchedProcess();
  } else {
    KillScheduler();
  }
}

// Reuses the existing tree, so files the previous scheduler left in it stay. The configuration is
// rewritten first, so lines added with AddDaemonDirective since the last start take effect.
bool CupsLab::StartScheduler() {
  if (root_.empty()) return Fail("the lab was never started");
  if (running()) return Fail("the scheduler is already running");
  if (!WriteConfiguration()) return false;
  return LaunchScheduler() && WaitUntilAnswering();
}

bool CupsLab::RestartScheduler(bool crash) {
  StopScheduler(crash);
  return StartScheduler();
}

std::string CupsLab::PpdPath(const std::string& file_name) {
  return std::string(CUPS_LAB_PPD_DIR) + "/" + file_name;
}

bool CupsLab::Start() {
  if (running()) return Fail("the lab is already running");
  last_error_.clear();
  // Any failure calls Stop(), which removes the partly built tree and clears root_.
  if (!MakeLayout() || !WriteConfiguration() || !WriteCaptureBackend()) {
    Stop();
    return false;
  }
  // cupsd -t only parses the two files, catching a bad directive before a launch that would
  // otherwise exit during start-up.
  CommandResult check =
      Run({"cupsd", "-t", "-c", root_ + "/etc/cupsd.conf", "-s", root_ + "/etc/cups-files.conf"});
  if (!check.ok()) {
    std::string message = "cupsd -t rejected the configuration: " + check.err + check.out;
    Stop();
    return Fail(message);
  }
  // The environment is switched only after the check; from here on, lpstat and lpadmin run through
  // Run() reach the lab's socket.
  SetEnvironment();
  if (!LaunchScheduler() || !WaitUntilAnswering()) {
    std::string message = last_error_;
    Stop();
    return Fail(message);
  }
  return true;
}

bool CupsLab::MakeLayout() {
  std::string base = "/tmp";
  const char* tmpdir = getenv("TMPDIR");
  // TMPDIR is used only when it is absolute, at most kMaxBaseDirLength long and plain text; a
  // TMPDIR of "/home/u/my tmp" falls back to /tmp.
  if (tmpdir && tmpdir[0] == '/' && strlen(tmpdir) <= kMaxBaseDirLength &&
      IsPlainPathText(tmpdir)) {
    base = tmpdir;
  }
  std::string pattern = base + "/cups-lab.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the created folder.
  if (!mkdtemp(pattern.data())) return Fail(ErrnoText("mkdtemp " + pattern));
  root_ = pattern;
  // Filters and backends that run as lp must reach everything below the LAB.
  if (chmod(root_.c_str(), 0755) != 0) return Fail(ErrnoText("chmod " + root_));
  socket_path_ = root_ + "/run/cups.sock";
  client_root_ = root_ + "/client-root";
  home_ = root_ + "/home";
  capture_dir_ = root_ + "/capture";
  for (const char* dir : {"etc", "spool", "spool/tmp", "state", "cache", "log", "run", "serverbin",
                          "serverbin/backend", "client-root", "home", "capture"}) {
    std::string path = root_ + "/" + dir;
    // The chmod after mkdir undoes the umask, which could have removed bits of the 0755 that
    // filters running as lp need.
    if (mkdir(path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0) {
      return Fail(ErrnoText("mkdir " + path));
    }
  }
  for (const char* dir : kServerBinDirs) {
    std::string target = std::string(kSystemServerBin) + "/" + dir;
    std::string link = root_ + "/serverbin/" + dir;
    // The links point into /usr/lib/cups itself, so the lab runs the system's installed filters
    // and helpers.
    if (symlink(target.c_str(), link.c_str()) != 0) return Fail(ErrnoText("symlink " + link));
  }
  // The stock backends stay usable beside ours.
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(std::string(kSystemServerBin) + "/backend", error)) {
    std::string name = entry.path().filename().string();
    // Skipped so that no link takes the name the lab's own capture backend is written under.
    if (name == "capture") continue;
    std::string link = root_ + "/serverbin/backend/" + name;
    if (symlink(entry.path().c_str(), link.c_str()) != 0) {
      return Fail(ErrnoText("symlink " + link));
    }
  }
  return true;
}

bool CupsLab::WriteConfiguration() {
  // Root administers through peer credentials on the socket; an unprivileged scheduler
  // needs its own user's group instead.
  std::string system_group = "root";
  if (geteuid() != 0) {
    // When the group has no entry, "root" stays.
    if (const struct group* group = getgrgid(getegid())) system_group = group->gr_name;
  }
  const std::string& lab = root_;
  // clang-format off
  std::string files =
      "ServerRoot " + lab + "/etc\n"
      "RequestRoot " + lab + "/spool\n"
      "TempDir " + lab + "/spool/tmp\n"
      "StateDir " + lab + "/state\n"
      "CacheDir " + lab + "/cache\n"
      "DataDir /usr/share/cups\n"
      "ServerBin " + lab + "/serverbin\n"
      "DocumentRoot /usr/share/cups/doc-root\n"
      "AccessLog " + lab + "/log/access_log\n"
      "ErrorLog " + lab + "/log/error_log\n"
      "PageLog " + lab + "/log/page_log\n"
      "FileDevice Yes\n"
      "Printcap " + lab + "/run/printcap\n"
      "SystemGroup " + system_group + "\n"
      "PeerCred on\n"
      "CreateSelfSignedCerts no\n";
  // The scheduler listens only on the lab's Unix socket, with browsing, sharing and the web
  // interface off. PreserveJobHistory keeps finished jobs visible to Get-Jobs with which-jobs=all.
  // ErrorPolicy abort-job makes a failing backend abort its job instead of stopping the queue.
  std::string daemon =
      "LogLevel info\n"
      "MaxLogSize 0\n"
      "Listen " + socket_path_ + "\n"
      "Browsing No\n"
      "BrowseLocalProtocols none\n"
      "DefaultShared No\n"
      "WebInterface No\n"
      "DefaultAuthType Basic\n"
      "PreserveJobHistory Yes\n"
      "MaxJobs 0\n"
      "JobRetryLimit 0\n"
      "ErrorPolicy abort-job\n"
      "<Location />\n"
      "  Order allow,deny\n"
      "  Allow localhost\n"
      "</Location>\n"
      "<Policy default>\n"
      "  JobPrivateAccess default\n"
      "  JobPrivateValues default\n"
      "  SubscriptionPrivateAccess default\n"
      "  SubscriptionPrivateValues default\n"
      "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n"
      "    Order deny,allow\n"
      "  </Limit>\n"
      "  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs "
      "Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription "
      "Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job "
      "Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document Cancel-Job "
      "CUPS-Authenticate-Job>\n"
      "    Require user @OWNER @SYSTEM\n"
      "    Order deny,allow\n"
      "  </Limit>\n"
      "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class "
      "CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices Pause-Printer Resume-Printer "
      "Enable-Printer Disable-Printer Hold-New-Jobs Release-Held-New-Jobs Cancel-Jobs "
      "CUPS-Accept-Jobs CUPS-Reject-Jobs>\n"
      "    AuthType Default\n"
      "    Require user @SYSTEM\n"
      "    Order deny,allow\n"
      "  </Limit>\n"
      "  <Limit All>\n"
      "    Order deny,allow\n"
      "  </Limit>\n"
      "</Policy>\n";
  // clang-format on
  for (const std::string& line : daemon_directives_) daemon += line + "\n";
  // Both files are rewritten on every start, so the daemon directives added so far always end up
  // in cupsd.conf.
  if (!WriteTextFile(root_ + "/etc/cups-files.conf", files, 0644) ||
      !WriteTextFile(root_ + "/etc/cupsd.conf", daemon, 0644)) {
    return Fail(ErrnoText("writing the scheduler configuration"));
  }
  return true;
}

bool CupsLab::WriteCaptureBackend() {
  if (!WriteTextFile(root_ + "/serverbin/backend/capture", kCaptureBackend, 0700)) {
    return Fail(ErrnoText("writing the capture backend"));
  }
  return true;
}

void CupsLab::SetEnvironment() {
  // Only the first call saves the caller's values, so a repeated call cannot overwrite them with
  // the lab's own.
  if (saved_env_.empty()) {
    for (const char* name : kOverriddenVariables) {
      const char* value = getenv(name);
      saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  setenv("CUPS_SERVER", socket_path_.c_str(), 1);
  setenv("CUPS_SERVERROOT", client_root_.c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  // LPDEST and PRINTER would otherwise choose the default destination for lp and lpstat instead of
  // the lab's default.
  unsetenv("LPDEST");
  unsetenv("PRINTER");
  // libcups caches the server name and connection per thread: forget them.
  cupsSetServer(nullptr);
}

void CupsLab::RestoreEnvironment() {
  // Nothing to restore when SetEnvironment never ran; clearing saved_env_ afterwards makes
  // repeated calls harmless.
  if (saved_env_.empty()) return;
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  saved_env_.clear();
  cupsSetServer(nullptr);
}

bool CupsLab::LaunchScheduler() {
  std::string output_path = root_ + "/log/cupsd.out";
  // cupsd's own stdout and stderr go to log/cupsd.out, which WaitUntilAnswering quotes when
  // start-up fails.
  int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (output < 0) return Fail(ErrnoText("open " + output_path));
  // Stops with the test process even when it dies without running Stop().
  ProcessLauncher::Result started = ProcessLauncher({"cupsd", "-f", "-c", root_ + "/etc/cupsd.conf",
                                                     "-s", root_ + "/etc/cups-files.conf"})
                                        .SetProgram(FindProgram("cupsd"))
                                        .MapDevNull(STDIN_FILENO)
                                        .MapFd(output, STDOUT_FILENO)
                                        .MapFd(output, STDERR_FILENO)
                                        .SetParentDeathSignal(SIGTERM)
                                        .Launch();
  // The child has its own copy by now; the parent's is no longer needed.
  close(output);
  if (!started.ok()) {
    // errno takes the launcher's error so that ErrnoText can describe it.
    errno = started.error;
    return Fail(ErrnoText("starting cupsd"));
  }
  scheduler_ = std::move(started.process);
  return true;
}

bool CupsLab::WaitUntilAnswering() {
  Clock::time_point deadline = Clock::now() + kStartTimeout;
  std::string last_answer;
  while (Clock::now() < deadline) {
    // A scheduler that has already exited is reaped and reported with its status and both logs,
    // instead of the loop waiting out kStartTimeout.
    if (scheduler_.TryReap()) {
      const int status = scheduler_.wait_status();
      scheduler_ = LaunchedProcess();
      return Fail("cupsd exited during start-up (status " + std::to_string(status) +
                  "): " + Tail(root_ + "/log/cupsd.out", 2000) + Tail(ErrorLogPath(), 2000));
    }
    struct stat info;
    // lpstat is run only once the socket exists; until then each round just sleeps.
    if (stat(socket_path_.c_str(), &info) == 0) {
      CommandResult answer = Run({"lpstat", "-r"});
      // Needs both a zero exit and the "scheduler is running" text; any other answer is kept for
      // the timeout message.
      if (answer.ok() && answer.out.find("scheduler is running") != std::string::npos) {
        return true;
      }
      last_answer = answer.out + answer.err;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return Fail("cupsd did not answer lpstat -r in time (last answer: " + last_answer +
              "): " + Tail(ErrorLogPath(), 2000));
}

void CupsLab::KillScheduler() {
  if (!scheduler_.valid()) return;
  scheduler_.Stop(std::chrono::milliseconds(0), kStopGrace);
  scheduler_ = LaunchedProcess();
}

void CupsLab::Stop() {
  KillScheduler();
  RestoreEnvironment();
  if (!root_.empty()) {
    // remove_all does not follow the serverbin symlinks into /usr/lib/cups.
    std::error_code error;
    fs::remove_all(root_, error);
    root_.clear();
  }
}

CupsLab::CommandResult CupsLab::Run(const std::vector<std::string>& argv,
                                    const std::optional<std::string>& input) {
  CommandResult result;
  if (argv.empty()) {
    result.err = "no program to run";
    return result;
  }
  std::string program = FindProgram(argv[0]);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  auto close_fd = [](int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  };
  auto close_all = [&] {
    for (int* fd :
         {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &in_pipe[0], &in_pipe[1]}) {
      close_fd(*fd);
    }
  };
  // The pipes are made with O_CLOEXEC; only the ends mapped onto 0, 1 and 2 reach the child.
  // Without input, stdin reads /dev/null.
  bool pipes_ok = pipe2(out_pipe, O_CLOEXEC) == 0 && pipe2(err_pipe, O_CLOEXEC) == 0;
  if (pipes_ok) {
    if (input) {
      pipes_ok = pipe2(in_pipe, O_CLOEXEC) == 0;
    } else {
      in_pipe[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
      pipes_ok = in_pipe[0] >= 0;
    }
  }
  if (!pipes_ok) {
    result.err = ErrnoText("pipe");
    close_all();
    return result;
  }

  ProcessLauncher::Result started = ProcessLauncher(argv)
                                        .SetProgram(program)
                                        .MapFd(in_pipe[0], STDIN_FILENO)
                                        .MapFd(out_pipe[1], STDOUT_FILENO)
                                        .MapFd(err_pipe[1], STDERR_FILENO)
                                        .Launch();
  // The parent closes the child's ends so that each output pipe reaches end of file when the
  // child's side is closed.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (!started.ok()) {
    result.err = "cannot start " + program + ": " + strerror(started.error);
    close_all();
    return result;
  }
  LaunchedProcess& child = started.process;

  // A child that stops reading its input must not kill us with SIGPIPE: block it while
  // writing and swallow the one a failed write raised.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  bool broke_pipe = false;
  size_t written = 0;
  // With empty input, stdin is closed at once: the child sees end of file and the loop never tries
  // a zero-byte write.
  if (input && input->empty()) close_fd(in_pipe[1]);
  Clock::time_point deadline = Clock::now() + kCommandTimeout;
  bool timed_out = false;
  char buffer[65536];
  // Loops until both outputs are at end of file and stdin is done. A closed descriptor is -1,
  // which poll ignores, so the slots stay fixed: 0 stdout, 1 stderr, 2 stdin.
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int ready = poll(fds, 3, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes that
      // pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(i == 0 ? out_pipe[0] : err_pipe[0]);
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Slot 2 is open only when input was given, so input is set here; written tracks progress
      // across partial writes.
      ssize_t n = write(in_pipe[1], input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno == EPIPE) broke_pipe = true;
      // The write end is closed on a real error, EPIPE included, or once all input is written,
      // which gives the child end of file.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input->size()) {
        close_fd(in_pipe[1]);
      }
    }
  }
  // The SIGPIPE that the failed write raised is still pending under the block; sigtimedwait with a
  // zero wait takes it, so restoring the mask does not deliver it.
  if (broke_pipe) {
    timespec zero = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close_all();
  // On timeout the child is killed and no exit status is stored; the message added below tells
  // why.
  if (timed_out) {
    child.Kill();
  } else {
    child.Wait();
  }
  if (timed_out) {
    result.err += "\n" + program + " was killed after running too long";
  } else if (child.exited()) {
    result.exit_status = child.exit_code();
  }
  return result;
}

bool CupsLab::Lpadmin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"lpadmin"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result = Run(argv);
  if (!result.ok()) {
    std::string command;
    // The command line is joined with spaces for the error message only; arguments are not quoted.
    for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
    return Fail(command + " failed (" + std::to_string(result.exit_status) + "): " + result.err +
                result.out);
  }
  return true;
}

bool CupsLab::IsUsableCaptureFile(const std::string& path) {
  // The path becomes the device URI capture:<path>; only absolute plain paths pass, matching the
  // capture backend's own check for an absolute path.
  return !path.empty() && path[0] == '/' && IsPlainPathText(path);
}

bool CupsLab::AddRawQueue(const std::string& name, const std::string& capture_file,
                          const QueueOptions& options) {
  return AddQueueWithPpd(name, "", capture_file, options);
}

bool CupsLab::AddQueueWithPpd(const std::string& name, const std::string& ppd_path,
                              const std::string& capture_file, const QueueOptions& options) {
  if (!running()) return Fail("the lab is not running");
  if (!IsUsableCaptureFile(capture_file)) {
    return Fail("capture file \"" + capture_file + "\" is not a plain absolute path");
  }
  // No -m: a queue without a model is a raw queue, which CUPS 2.4 still supports
  // without the deprecation warning that "-m raw" prints.
  std::vector<std::string> args = {"-p", name, "-E", "-v", "capture:" + capture_file};
  // The PPD is checked for readability here, so a wrong path fails with its errno before lpadmin
  // runs.
  if (!ppd_path.empty()) {
    if (access(ppd_path.c_str(), R_OK) != 0) return Fail(ErrnoText("PPD " + ppd_path));
    args.insert(args.end(), {"-P", ppd_path});
  }
  // Every lab queue is created unshared.
  args.insert(args.end(), {"-o", "printer-is-shared=false"});
  // printer-info and printer-location become -D and -L; every other key becomes -o key=value.
  for (const auto& [key, value] : options) {
    if (key == "printer-info") {
      args.insert(args.end(), {"-D", value});
    } else if (key == "printer-location") {
      args.insert(args.end(), {"-L", value});
    } else {
      args.insert(args.end(), {"-o", key + "=" + value});
    }
  }
  return Lpadmin(args);
}

bool CupsLab::SetPrinterInfo(const std::string& name, const std::string& info) {
  return Lpadmin({"-p", name, "-D", info});
}

bool CupsLab::SetLocation(const std::string& name, const std::string& location) {
  return Lpadmin({"-p", name, "-L", location});
}

bool CupsLab::SetDefault(const std::string& name) { return Lpadmin({"-d", name}); }

bool CupsLab::RemoveQueue(const std::string& name) { return Lpadmin({"-x", name}); }

bool CupsLab::SetUserList(const std::string& name, const char* kind,
                          const std::vector<std::string>& users) {
  std::string list;
  for (const std::string& user : users) list += (list.empty() ? "" : ",") + user;
  // An empty list becomes "all": no users gives allow:all, while users a and b give allow:a,b.
  if (list.empty()) list = "all";
  return Lpadmin({"-p", name, "-u", std::string(kind) + ":" + list});
}

bool CupsLab::SetUsersAllowed(const std::string& name, const std::vector<std::string>& users) {
  return SetUserList(name, "allow", users);
}

bool CupsLab::SetUsersDenied(const std::string& name, const std::vector<std::string>& users) {
  return SetUserList(name, "deny", users);
}

std::string CupsLab::Lpstat(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"lpstat"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult result = Run(argv);
  // On failure the reason goes to last_error_ and an empty string is returned.
  if (!result.ok()) {
    Fail("lpstat failed (" + std::to_string(result.exit_status) + "): " + result.err);
    return "";
  }
  return result.out;
}

CupsLab::Attributes CupsLab::LastJobAttributes(const std::string& queue) {
  // Right after a job completes the scheduler may answer from the short record it keeps
  // while the job's control file is still to be written: the job's own attributes
  // (job-name, copies, media...) are then missing for a moment. Ask again until they are
  // there.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  // Each round keeps the job with the highest job-id. It is returned once it carries job-name, at
  // once when the queue has no jobs, and at the deadline even without job-name.
  for (;;) {
    ipp_t* response = GetJobs(queue, "all", {"all"});
    if (!response) {
      Fail("Get-Jobs for " + queue + " failed: " + cupsLastErrorString());
      return {};
    }
    Attributes newest;
    long newest_id = -1;
    for (Attributes& job : JobGroups(response)) {
      auto id = job.find("job-id");
      if (id == job.end()) continue;
      // A job-id that is not a number counts as 0.
      long value = strtol(id->second.c_str(), nullptr, 10);
      if (value > newest_id) {
        newest_id = value;
        newest = std::move(job);
      }
    }
    ippDelete(response);
    if (newest.empty() || newest.count("job-name") != 0 || Clock::now() >= deadline) {
      return newest;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool CupsLab::WaitForJobsDone(const std::string& queue, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // The do-while asks at least once, so a zero timeout still reports an idle queue as done.
  do {
    ipp_t* response = GetJobs(queue, "not-completed", {"job-id"});
    if (!response) {
      return Fail("Get-Jobs for " + queue + " failed: " + cupsLastErrorString());
    }
    // Only job-id is requested: any job group in the not-completed list means work remains.
    bool idle = JobGroups(response).empty();
    ippDelete(response);
    if (idle) return true;
    std::this_thread::sleep_for(kPollInterval);
  } while (Clock::now() < deadline);
  return Fail("jobs of " + queue + " still pending");
}

bool CupsLab::WaitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  struct stat info;
  // Existence is enough: the backend renames the finished capture into place after its .meta, so
  // once the file exists both are complete.
  while (stat(path.c_str(), &info) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Splits each line at its first '=', so "options=media=A4" gives options -> "media=A4"; lines
// without '=' are skipped, and a missing .meta gives an empty map.
CupsLab::Attributes CupsLab::ReadCaptureMeta(const std::string& capture_file) {
  Attributes meta;
  std::istringstream lines(test_support::ReadFile(capture_file + ".meta"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    meta[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return meta;
}

// Creates a printer-added pull (ippget) subscription on the server URI, as another client of the
// scheduler would, and returns its notify-subscription-id, or 0 when the answer carries none.
int CupsLab::SubscribeAsAnotherProgram() {
  ipp_t* request = ippNewRequest(IPP_OP_CREATE_PRINTER_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-events", nullptr,
               "printer-added");
  ippAddString(request, IPP_TAG_SUBSCRIPTION, IPP_TAG_KEYWORD, "notify-pull-method", nullptr,
               "ippget");
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  ipp_attribute_t* id = ippFindAttribute(response, "notify-subscription-id", IPP_TAG_INTEGER);
  const int value = id != nullptr ? ippGetInteger(id, 0) : 0;
  ippDelete(response);
  return value;
}
