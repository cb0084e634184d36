// A private CUPS scheduler for tests, the demo and benchmarks.
//
// CupsLab runs its own `cupsd -f` with every file under one temporary directory (the
// LAB, see root()), talks to it over the domain socket LAB/run/cups.sock and never
// touches the system's /etc/cups, /var/spool/cups or /run/cups. While it runs, the
// process environment points libcups and the CUPS command-line tools (lpr, lpstat,
// lpadmin, lpoptions) and every child process at it:
//   CUPS_SERVER     = LAB/run/cups.sock
//   CUPS_SERVERROOT = LAB/client-root, an empty directory, so that no client.conf,
//                     lpoptions or /etc/cups/ppd/NAME.ppd of the machine is read
//   HOME            = LAB/home, so that no ~/.cups/lpoptions is read
//   LPDEST, PRINTER = unset, so the scheduler's default destination is the default
// Stop() (and so the destructor) restores the previous values.
//
// Queues print into capture files through the lab's own backend "capture": the device
// URI "capture:/abs/path" makes the backend write the job's bytes to a temporary name
// beside /abs/path and rename it at the end, so "the file exists" means "the job is
// complete". Before that rename it writes /abs/path.meta with one "key=value" line each
// for job-id, user, title, copies, options, content-type (the job's document format)
// and final-content-type (as the scheduler sets it; empty on a raw queue). When the
// scheduler hands the backend the spool file (no filter ran) the backend writes it once
// per copy, as a real printer would print it.
//
// What each kind of queue does with the bytes (CUPS 2.4, Debian's mime.convs with only
// cups-core-drivers installed):
//   AddRawQueue (no PPD):                    every job reaches the capture file
//       byte for byte: `lpr -l`, plain `lpr` of text, of unknown binary data
//       (application/octet-stream) and even of PostScript.
//   AddQueueWithPpd("ppd/generic-ps-*.ppd"): `lpr -l` (application/vnd.cups-raw) and
//       unknown binary data are byte-exact; PostScript goes through pstops and is
//       rewritten; plain `lpr` of text is refused ("Unsupported document-format").
//   AddQueueWithPpd("ppd/text-only.ppd"):    its "*cupsFilter: ... 0 -" lines pass text
//       and binary data through unchanged, so `lpr -l`, text and octet-stream are
//       byte-exact; PostScript is refused.
// The fixture PPDs live in testing/ppd/; PpdPath() names them.
//
// Privileges: started by root (as the tests here are), the scheduler runs as root,
// filters run as lp (so the LAB is mode 0755), the capture backend runs as root (mode
// 0700), and root administers queues through peer credentials on the socket. Started by
// another user, everything runs as that user and its primary group is the SystemGroup.
// The scheduler hides from a user the queues whose allow/deny lists exclude that user
// (lpstat -p, Get-Printers); root sees them all.
//
// Threads: create, start, stop and destroy a CupsLab on one thread (normally the test's
// main thread) while no other thread of the process uses the environment or libcups:
// setenv/unsetenv are not thread-safe, and libcups keeps a per-thread server name that
// Start() and Stop() reset only for the calling thread (it reads CUPS_SERVERROOT once per
// thread, at the thread's first libcups call). The other member functions may be called
// from any thread, but not concurrently on one object.
//
// Ownership: the CupsLab owns the cupsd child and the LAB directory; it must outlive
// everything that talks to its scheduler. The scheduler gets SIGTERM as a parent-death
// signal, so a crashed test does not leave it running; the signal also comes when the
// thread that called Start() ends, so start the lab on a thread that outlives its use.
#ifndef TESTING_CUPS_LAB_H_
#define TESTING_CUPS_LAB_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/launched_process.h"

class CupsLab {
 public:
  // What a finished child process left behind.
  struct CommandResult {
    int exit_status = -1;  // exit code; -1 when it could not start or died by a signal
    std::string out;       // everything it wrote to standard output
    std::string err;       // everything it wrote to standard error
    bool ok() const { return exit_status == 0; }
  };

  // Attribute name -> value text, several values joined by ",".
  using Attributes = std::map<std::string, std::string>;

  // Extra settings for a new queue: "printer-info" and "printer-location" become the
  // description and location; any other "name" = "value" is passed as lpadmin -o.
  using QueueOptions = std::vector<std::pair<std::string, std::string>>;

  static constexpr std::chrono::milliseconds kDefaultWait{30000};

  CupsLab();
  ~CupsLab();
  CupsLab(const CupsLab&) = delete;
  CupsLab& operator=(const CupsLab&) = delete;

  // Creates the LAB, checks the configuration with `cupsd -t`, starts `cupsd -f`, points
  // the environment at it and waits until `lpstat -r` answers. On failure everything is
  // undone and last_error() says why (with the scheduler's own output when it has any).
  bool Start();
  // SIGTERM to the scheduler, SIGKILL after ten seconds, LAB removed, environment
  // restored. Safe to call when not running.
  void Stop();
  bool running() const { return scheduler_.running(); }

  // --- Knobs for the scheduler itself. ---
  // A line added to cupsd.conf, e.g. "MaxSubscriptions 0" or "MaxEvents 5". Takes effect
  // at the next Start() or StartScheduler().
  void AddDaemonDirective(const std::string& line);
  // Ends the scheduler and keeps the LAB (queues, spool, state) and the environment:
  // SIGTERM as Stop() does, or with `crash` SIGKILL, which leaves no chance to save
  // anything. StartScheduler() then starts it again on the same LAB (the configuration
  // is written again, with the directives added since) and waits until it answers.
  void StopScheduler(bool crash = false);
  bool StartScheduler();
  // Stop and start again on the same LAB, as a system service restart does (or a crash):
  // queues and jobs stay. False with last_error() on failure.
  bool RestartScheduler(bool crash = false);
  // The running scheduler's process id, -1 when none (tests stop it with SIGSTOP).
  pid_t scheduler_pid() const { return scheduler_.running() ? scheduler_.pid() : -1; }
  std::string AccessLogPath() const;

  const std::string& root() const { return root_; }                // LAB
  const std::string& socket_path() const { return socket_path_; }  // CUPS_SERVER
  const std::string& client_root() const { return client_root_; }  // CUPS_SERVERROOT
  const std::string& home() const { return home_; }                // HOME
  // LAB/capture: a directory for capture files (any absolute path works).
  const std::string& capture_dir() const { return capture_dir_; }
  std::string CapturePath(const std::string& file_name) const;
  std::string ErrorLogPath() const;
  // Text of the last failure of a member function.
  const std::string& last_error() const { return last_error_; }

  // The path of a fixture PPD in testing/ppd, e.g. PpdPath("text-only.ppd").
  static std::string PpdPath(const std::string& file_name);

  // Queue administration through lpadmin. `capture_file` must be an absolute path of
  // plain characters (letters, digits, "/", ".", "_", "-"): it becomes a device URI.
  bool AddRawQueue(const std::string& name, const std::string& capture_file,
                   const QueueOptions& options = {});
  bool AddQueueWithPpd(const std::string& name, const std::string& ppd_path,
                       const std::string& capture_file, const QueueOptions& options = {});
  bool SetPrinterInfo(const std::string& name, const std::string& info);
  bool SetLocation(const std::string& name, const std::string& location);
  bool SetDefault(const std::string& name);
  bool RemoveQueue(const std::string& name);
  // lpadmin -u allow:/deny: with the users joined by ","; an empty list means "all"
  // (the list is cleared).
  bool SetUsersAllowed(const std::string& name, const std::vector<std::string>& users);
  bool SetUsersDenied(const std::string& name, const std::vector<std::string>& users);

  // Runs a program (searched on PATH, then in /usr/sbin and /sbin) with the lab's
  // environment, feeding it `input` on standard input (none: /dev/null), and collects
  // its output. Reaped before returning.
  static CommandResult Run(const std::vector<std::string>& argv,
                           const std::optional<std::string>& input = std::nullopt);
  // `lpstat ARGS...`; its standard output, "" on failure (see last_error()).
  std::string Lpstat(const std::vector<std::string>& args);

  // Attributes of the newest job (highest job-id, in any state) of a queue, read with an
  // IPP Get-Jobs request; empty when the queue has no job or the request fails. Among
  // them: job-id, job-name, job-state, copies, media, sides, orientation-requested,
  // job-originating-user-name and document-format (the format the job was queued in).
  // Attributes the job does not carry are absent.
  Attributes LastJobAttributes(const std::string& queue);
  // Waits until the queue has no pending, held or processing job.
  bool WaitForJobsDone(const std::string& queue, std::chrono::milliseconds timeout = kDefaultWait);

  // Polls until `path` exists.
  static bool WaitForFile(const std::string& path,
                          std::chrono::milliseconds timeout = kDefaultWait);
  // The "key=value" lines that the capture backend wrote beside `capture_file`.
  static Attributes ReadCaptureMeta(const std::string& capture_file);
  // Makes a printer-added pull subscription as another program would, without the
  // client's tag, on the scheduler the environment names. Its id, or 0 when refused.
  static int SubscribeAsAnotherProgram();

 private:
  bool Fail(std::string message);
  bool MakeLayout();
  bool WriteConfiguration();
  bool WriteCaptureBackend();
  bool LaunchScheduler();
  bool WaitUntilAnswering();
  void SetEnvironment();
  void RestoreEnvironment();
  void KillScheduler();
  bool Lpadmin(const std::vector<std::string>& args);
  bool SetUserList(const std::string& name, const char* kind,
                   const std::vector<std::string>& users);
  static bool IsUsableCaptureFile(const std::string& path);

  LaunchedProcess scheduler_;  // the cupsd child while running
  std::string root_;
  std::string socket_path_;
  std::string client_root_;
  std::string home_;
  std::string capture_dir_;
  std::string last_error_;
  std::vector<std::string> daemon_directives_;
  // The variables the lab overrides, with their values before Start() (nullopt: unset).
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

#endif  // TESTING_CUPS_LAB_H_
