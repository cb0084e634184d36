// print-redirection-demo: one whole print redirection session on this machine.
//
// A private CUPS scheduler with two queues that print into files stands in for the user's
// printers; the built libprkrtplugin.so is loaded into a simulated remote-desktop host;
// a simulated agent opens the channel, so the plugin starts the built
// trevune-print-redir-client, and then does what the agent in a remote desktop does: the
// handshake, the printer monitor, and two print jobs to the default printer, one of them
// compressed. The program reports what the agent learned and checks what came out of the
// printer. Exit status 0 when every step worked, 1 otherwise.
//
// Nothing of the machine's own CUPS set-up, home directory or /tmp/kelvora-* is touched:
// the scheduler, HOME and the log directory all live in temporary directories. The log
// directory is kept at the end so that the logs can be read.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pdu.h"
#include "testing/agent_driver.h"
#include "testing/compressed_block.h"
#include "testing/cups_lab.h"
#include "testing/plugin_host.h"
#include "testing/sim_channel_service.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

#ifndef DEMO_PLUGIN_PATH
#error "DEMO_PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Every wait on the agent, the client, a capture file or a job uses this limit, the same 30
// seconds as CupsLab::kDefaultWait.
constexpr milliseconds kWait{30000};
// This raw queue is made the scheduler's default, so LearnPrinters expects the agent to name it as
// the default and both print jobs go to it.
constexpr char kDefaultQueue[] = "Office_Laser";
constexpr char kPpdQueue[] = "Studio_Color";
// It is looked up in DEMO_PPD_DIR, and the bytes the agent later receives as PPD content must
// equal this file exactly.
constexpr char kPpdFile[] = "generic-ps-color.ppd";
// Shown by VersionText as "2.1.1"; the client must answer the exchange with 3.2.1.
constexpr uint32_t kAgentVersion = MakeVersion(2, 1, 1);
constexpr uint32_t kAgentPlatform = 1;

// Reads the file in binary; a file that cannot be opened gives "", which Stop's log polling treats
// as "not written yet".
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncates any earlier content; false when the stream failed while opening or writing.
bool WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Joins the three parts with dots, so MakeVersion(3, 2, 1) prints as "3.2.1".
std::string VersionText(uint32_t v) {
  return std::to_string(VersionMajor(v)) + "." + std::to_string(VersionMinor(v)) + "." +
         std::to_string(VersionPatch(v));
}

using test_support::WaitUntil;

// A text document of `lines` numbered lines.
std::string Report(const std::string& title, int lines) {
  // The underline matches the title's length, so "Inventory" (9 characters) gets "=========".
  std::string text = title + "\n" + std::string(title.size(), '=') + "\n";
  for (int i = 1; i <= lines; ++i) {
    text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog " +
            std::to_string(i * 7919 % 1000) + "\n";
  }
  return text;
}

class Demo {
 public:
  // The steps are chained with &&, so the first failure skips the rest and step_ and error_ name
  // it; stderr is restored before the logs are shown so later error output reaches the terminal
  // again, and the members' destructors stop whatever the skipped steps left running.
  int Run() {
    std::printf("Trevune print redirection: end-to-end demo\n");
    std::printf("  plugin: %s\n  client: %s/trevune-print-redir-client\n\n", DEMO_PLUGIN_PATH,
                DEMO_CLIENT_DIR);
    const bool ok = StartScheduler() && PrepareEnvironment() && LoadPlugin() && OpenChannel() &&
                    Handshake() && LearnPrinters() && PrintTextJob() && PrintCompressedJob() &&
                    Stop();
    RestoreStderr();
    ShowLogs();
    if (!ok) {
      std::printf("\nRESULT: FAILED at step \"%s\": %s\n", step_.c_str(), error_.c_str());
      ShowLogTails();
      return 1;
    }
    std::printf("\nRESULT: every step worked.\n");
    return 0;
  }

 private:
  // The counter is raised before printing, so the first step shows as [1]; the flush puts the line
  // out before the long waits and before child output.
  void Step(const std::string& title) {
    step_ = title;
    std::printf("[%d] %s\n", ++step_number_, title.c_str());
    std::fflush(stdout);
  }
  // Always returns false so that callers can write "return Fail(...)"; when the agent has heard
  // that the client ended, the text points at the host's plugin log.
  bool Fail(const std::string& error) {
    error_ = error;
    if (agent_.client_ended()) {
      error_ +=
          " (the bridge told the agent that the client process ended; its exit status"
          " is in the host's plugin log)";
    }
    std::printf("    FAILED: %s\n", error_.c_str());
    std::fflush(stdout);
    return false;
  }
  static void Say(const std::string& text) {
    std::printf("    %s\n", text.c_str());
    std::fflush(stdout);
  }

  // Runs first because lab_.Start() points CUPS_SERVER and CUPS_SERVERROOT at the private
  // scheduler, and the client started later inherits them.
  bool StartScheduler() {
    Step("Start a private CUPS scheduler with two queues");
    if (!lab_.Start()) return Fail("the scheduler did not start: " + lab_.last_error());
    Say("scheduler: " + lab_.socket_path());
    // A raw queue passes every job through byte for byte, which is what CheckPrinted's exact
    // comparison relies on.
    if (!lab_.AddRawQueue(kDefaultQueue, lab_.CapturePath("office-laser.out"),
                          {{"printer-info", "Office laser"}, {"printer-location", "2nd floor"}}) ||
        !lab_.SetDefault(kDefaultQueue)) {
      return Fail("queue " + std::string(kDefaultQueue) + ": " + lab_.last_error());
    }
    // Kept so that LearnPrinters can compare the PPD the agent received with this file.
    ppd_path_ = std::string(DEMO_PPD_DIR) + "/" + kPpdFile;
    if (!lab_.AddQueueWithPpd(
            kPpdQueue, ppd_path_, lab_.CapturePath("studio-color.out"),
            {{"printer-info", "Studio colour printer"}, {"printer-location", "Print room"}})) {
      return Fail("queue " + std::string(kPpdQueue) + ": " + lab_.last_error());
    }
    Say(std::string(kDefaultQueue) + ": raw queue, the default, prints into " +
        lab_.CapturePath("office-laser.out"));
    Say(std::string(kPpdQueue) + ": queue with the PPD " + ppd_path_);
    Say("(the scheduler's directory is removed when the demo ends)");
    return true;
  }

  bool PrepareEnvironment() {
    Step("Prepare a private home, settings and log directory");
    // mkdtemp replaces the XXXXXX in this array in place, so root_ takes the created name.
    char pattern[] = "/tmp/print-redirection-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail(std::string("mkdtemp: ") + strerror(errno));
    root_ = pattern;
    home_ = root_ + "/home";
    log_root_ = root_ + "/logs";
    std::error_code ec;
    fs::create_directories(home_ + "/.kelvora", ec);
    fs::create_directories(log_root_, ec);
    if (ec) return Fail("cannot create " + root_ + ": " + ec.message());
    // Every printer is redirected; the job owner the agent names is used for local jobs.
    if (!WriteWhole(home_ + "/.kelvora/print-preferences",
                    "printRedirection.auto-redirect-option = 0\n") ||
        !WriteWhole(home_ + "/.kelvora/config", "printRedirection.changeJobOwner = true\n")) {
      return Fail("cannot write the settings files under " + home_);
    }
    // DEMO_MARDOVEX_DIR goes first so its programs are found before any on the inherited PATH;
    // "/usr/bin:/bin" is used only when PATH is unset.
    const std::string path = std::string(DEMO_MARDOVEX_DIR) + ":" +
                             (getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
    // This replaces the LAB/home that lab_.Start() set; the new home is fresh and holds only
    // .kelvora, so there is still no ~/.cups/lpoptions to read.
    setenv("HOME", home_.c_str(), 1);
    // These are set before the plugin loads so that the plugin and the client it starts inherit
    // them.
    setenv("KELVORA_SAFE_TMPDIR_ROOT", log_root_.c_str(), 1);
    setenv("KELVORA_PRINT_CLIENT_DIR", DEMO_CLIENT_DIR, 1);
    setenv("LOOM_KRT_SERVICE_PLUGIN_DIR", fs::path(DEMO_PLUGIN_PATH).parent_path().c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    Say("HOME=" + home_ + " (preference file and config)");
    Say("logs under " + log_root_);
    // The client and its helpers (lpr, mardovex) inherit the host's standard error; keep
    // what they say there beside the logs instead of mixing it into this report.
    stderr_path_ = root_ + "/client-stderr.txt";
    // O_CLOEXEC keeps this descriptor out of children; dup2 below gives the copy on descriptor 2
    // no close-on-exec flag, so children inherit it as their standard error.
    const int fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("cannot create " + stderr_path_ + ": " + strerror(errno));
    // The saved copy gets a descriptor of 3 or above and close-on-exec, so children never receive
    // the original standard error.
    saved_stderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(fd, STDERR_FILENO);
    close(fd);
    return true;
  }

  // Does nothing when standard error was never redirected (saved_stderr_ still -1), so Run may
  // call it whatever step failed.
  void RestoreStderr() {
    if (saved_stderr_ < 0) return;
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
  }

  bool LoadPlugin() {
    Step("The host loads the channel plugin and creates an instance");
    // The three calls run in this order and stop at the first failure; Init receives the simulated
    // channel service's query interface.
    if (!host_.Load() || !host_.Init(sim_.query_interface()) || !host_.CreateInstance()) {
      return Fail(host_.last_error());
    }
    Say("token name \"" + host_.TokenName() + "\"");
    return true;
  }

  bool OpenChannel() {
    Step("The agent opens the channel; the bridge starts the client");
    // Connecting is not enough: the plugin then starts the client, so the loop polls until exactly
    // one client process is seen and records its pid.
    if (!agent_.Connect(kWait)) return Fail("the channel's data object never connected");
    if (!WaitUntil([this] {
          auto clients = PluginHost::ClientProcesses();
          // With two or more client processes the pid is never recorded and the step times out.
          if (clients.size() == 1) client_pid_ = clients[0];
          return client_pid_ > 0;
        })) {
      return Fail("the bridge started no client process");
    }
    Say("client process " + std::to_string(client_pid_) + " runs on the bridge's pipes");
    return true;
  }

  bool Handshake() {
    Step("Handshake: version, platform, client information");
    // Version, then platform, then client information, each with its own 30-second wait; the
    // expected answers are 3.2.1 and platform 2.
    std::optional<uint32_t> version = agent_.ExchangeVersion(kAgentVersion, kWait);
    if (!version) return Fail("the client did not answer the version exchange");
    Say("agent " + VersionText(kAgentVersion) + " -> client " + VersionText(*version));
    if (*version != MakeVersion(3, 2, 1)) return Fail("unexpected client version");
    std::optional<uint32_t> platform = agent_.ExchangePlatform(kAgentPlatform, kWait);
    if (!platform) return Fail("the client did not answer the platform exchange");
    Say("client platform " + std::to_string(*platform));
    if (*platform != 2) return Fail("unexpected client platform");
    std::optional<PrintRedir::ClientInfo> info = agent_.RequestClientInfo(kWait);
    if (!info) return Fail("the client sent no client information");
    Say(std::string("client information: disablePersistence=") +
        (info->disablepersistence() ? "true" : "false"));
    return true;
  }

  bool LearnPrinters() {
    Step("Start the printer monitor: what the agent learns");
    if (!agent_.StartPrinterMonitor()) return Fail("cannot send the start command");
    std::optional<uint32_t> count = agent_.WaitForPrinterCount(kWait);
    if (!count) return Fail("the client sent no printer count");
    std::optional<std::string> def = agent_.WaitForDefaultPrinter(kWait);
    if (!def) return Fail("the client named no default printer");
    const auto printers = agent_.Printers();
    // One table row per printer the agent learned, keyed by the agent's printer id; optional
    // fields print "-", and a queue without a driver name is shown as a raw queue.
    std::printf("    %-3s %-14s %-8s %-24s %-10s %-11s %s\n", "id", "printer", "default", "driver",
                "vendor", "location", "PPD");
    for (const auto& [id, info] : printers) {
      const std::string ppd =
          info.has_ppdcontent() ? std::to_string(info.ppdcontent().size()) + " bytes" : "none";
      std::printf("    %-3d %-14s %-8s %-24s %-10s %-11s %s\n", id, info.printername().c_str(),
                  info.isdefaultprinter() ? "yes" : "no",
                  info.has_drivername() ? info.drivername().c_str() : "(raw queue)",
                  info.has_vendorname() ? info.vendorname().c_str() : "-",
                  info.has_printerlocation() ? info.printerlocation().c_str() : "-", ppd.c_str());
    }
    Say("printer count " + std::to_string(*count) + ", default printer \"" + *def + "\"");
    // Both the count the client reported and the number of printers received must be 2.
    if (*count != 2 || printers.size() != 2) return Fail("expected the two queues");
    if (*def != kDefaultQueue)
      return Fail("the default printer should be " + std::string(kDefaultQueue));
    std::optional<int32_t> ppd_id = agent_.PrinterIdOf(kPpdQueue);
    // value_or(-1) turns a missing queue into a negative id that the next check rejects.
    default_id_ = agent_.PrinterIdOf(kDefaultQueue).value_or(-1);
    if (!ppd_id || default_id_ < 0) return Fail("a queue is missing from the printers");
    // at() cannot throw here, because ppd_id was just found among the printers.
    if (printers.at(*ppd_id).ppdcontent() != ReadWhole(ppd_path_)) {
      return Fail("the PPD the agent got differs from " + ppd_path_);
    }
    Say("the PPD of " + std::string(kPpdQueue) + " arrived byte for byte");
    // Every problem the agent recorded is printed before the step fails, so one run shows them
    // all.
    for (const std::string& problem : agent_.problems()) Say("protocol problem: " + problem);
    if (!agent_.problems().empty()) return Fail("the client broke the protocol");
    return true;
  }

  // Waits for the capture file of a job, compares it, then removes it for the next job.
  bool CheckPrinted(const std::string& capture, const std::string& expected,
                    const std::string& what) {
    // The backend renames the capture file into place only after the last byte, so once it exists
    // the whole job has been printed.
    if (!CupsLab::WaitForFile(capture, kWait)) {
      return Fail(what + ": nothing reached " + capture + " (scheduler log " + lab_.ErrorLogPath() +
                  ")");
    }
    const std::string printed = test_support::ReadFile(capture);
    Say("printer output: " + std::to_string(printed.size()) + " bytes in " + capture);
    if (printed != expected) {
      return Fail(what + ": the printer output (" + std::to_string(printed.size()) +
                  " bytes) differs from what was sent (" + std::to_string(expected.size()) +
                  " bytes expected)");
    }
    return true;
  }

  // Waits for the queue to empty first, so LastJobAttributes reads the finished job; absent
  // attributes show as "(none)", and an empty want_copies skips the copies check.
  bool ShowJob(const std::string& want_name, const std::string& want_copies) {
    if (!lab_.WaitForJobsDone(kDefaultQueue, kWait)) return Fail("the job did not finish");
    CupsLab::Attributes job = lab_.LastJobAttributes(kDefaultQueue);
    auto get = [&job](const char* key) {
      auto it = job.find(key);
      return it == job.end() ? std::string("(none)") : it->second;
    };
    Say("scheduler's job " + get("job-id") + ": job-name \"" + get("job-name") + "\", user \"" +
        get("job-originating-user-name") + "\", copies " + get("copies") + ", media " +
        get("media"));
    if (get("job-name") != want_name) return Fail("unexpected job-name");
    if (!want_copies.empty() && get("copies") != want_copies) return Fail("unexpected copies");
    return true;
  }

  bool PrintTextJob() {
    Step("Print a text job with options to the default printer");
    const std::string capture = lab_.CapturePath("office-laser.out");
    AgentDriver::PrintJob job;
    job.doc_name = "Quarterly report.txt";
    job.user_name = "alice";
    // "copies=2" makes the capture backend write the spool file twice, and ShowJob then expects
    // copies "2".
    job.options = {"Option:media=A4", "copies=2"};
    job.data = Report("Quarterly report", 40);
    job.job_id = 101;
    Say("\"" + job.doc_name + "\" by " + job.user_name + ", " + std::to_string(job.data.size()) +
        " bytes, options media=A4 and 2 copies");
    if (!agent_.Print(default_id_, job)) return Fail("the agent could not send the job");
    // The capture backend prints the spool file once per copy.
    if (!CheckPrinted(capture, job.data + job.data, "text job")) return false;
    Say("identical to the 2 copies the agent sent");
    if (!ShowJob(job.doc_name, "2")) return false;
    // Both jobs use the same capture path, so the file and its .meta are removed; otherwise the
    // next WaitForFile would return at once on the old output.
    unlink(capture.c_str());
    unlink((capture + ".meta").c_str());
    return true;
  }

  bool PrintCompressedJob() {
    Step("Print a compressed job to the default printer");
    const std::string capture = lab_.CapturePath("office-laser.out");
    AgentDriver::PrintJob job;
    job.doc_name = "Inventory.txt";
    // 4000 lines make a document larger than one 64 KiB chunk, so the agent sends it in several
    // pieces.
    job.data = Report("Inventory", 4000);
    job.compress = true;
    job.chunk_size = 64 * 1024;
    job.job_id = 102;
    // Rounds up: a 200000-byte document gives (200000 + 65535) / 65536 = 4 chunks.
    const size_t chunks = (job.data.size() + job.chunk_size - 1) / job.chunk_size;
    size_t compressed = 0;
    // Compresses each chunk-sized slice only to report the total; the printed output is compared
    // with the uncompressed document.
    for (size_t offset = 0; offset < job.data.size(); offset += job.chunk_size) {
      compressed += MakeCompressedBlock(job.data.substr(offset, job.chunk_size)).size();
    }
    Say("\"" + job.doc_name + "\", " + std::to_string(job.data.size()) + " bytes in " +
        std::to_string(chunks) + " compressed data streams of " + std::to_string(compressed) +
        " bytes in all");
    if (!agent_.Print(default_id_, job)) return Fail("the agent could not send the job");
    // Without a copies option the document is expected exactly once, and ShowJob checks copies
    // "1".
    if (!CheckPrinted(capture, job.data, "compressed job")) return false;
    Say("identical to the uncompressed document");
    return ShowJob(job.doc_name, "1");
  }

  // Destroys the instance, then waits for /proc/PID to vanish and for the host's plugin log to
  // record the reaped exit status; the agent's service goes idle before the host exits.
  bool Stop() {
    Step("The host destroys the instance; the client stops");
    if (!host_.DestroyInstance()) return Fail(host_.last_error());
    const std::string proc = "/proc/" + std::to_string(client_pid_);
    if (!WaitUntil([&] { return !fs::exists(proc); })) {
      return Fail("client process " + std::to_string(client_pid_) + " is still running");
    }
    // The status is the text after this phrase up to the next '.', so "...exited with status 0."
    // gives "0".
    const std::string reaped =
        "ReapChild, client process " + std::to_string(client_pid_) + " exited with status ";
    std::string status;
    // The result is not checked here: on timeout status stays empty, and the next line reports
    // that.
    WaitUntil([&] {
      const std::string log = ReadWhole(LogFile("trevune-print-krtplugin-", getpid()));
      const size_t at = log.find(reaped);
      if (at == std::string::npos) return false;
      status =
          log.substr(at + reaped.size(), log.find('.', at + reaped.size()) - at - reaped.size());
      return true;
    });
    if (status.empty()) return Fail("the host's plugin log does not show the client's exit");
    Say("client process " + std::to_string(client_pid_) + " exited with status " + status);
    if (status != "0") return Fail("the client did not exit normally");
    if (ReadWhole(LogFile("trevune-print-client-", client_pid_))
            .find("main, redirection client stopped.") == std::string::npos) {
      return Fail("the client's log does not end with \"redirection client stopped.\"");
    }
    Say("the client's log ends with \"redirection client stopped.\"");
    sim_.WaitIdle(kWait);
    if (!host_.Exit()) return Fail(host_.last_error());
    return true;
  }

  // The log file "<prefix>...-<pid>.log" in the per-user log directory, "" when none.
  std::string LogFile(const std::string& prefix, pid_t pid) const {
    // Covers a run where PrepareEnvironment never set log_root_ or no client pid was recorded
    // (client_pid_ still -1).
    if (log_root_.empty() || pid <= 0) return "";
    const std::string suffix = "-" + std::to_string(pid) + ".log";
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(log_root_, ec)) {
      const std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return entry.path();
      }
    }
    return "";
  }

  void ShowLogs() {
    if (log_root_.empty()) return;
    std::printf("\nLog files (kept in %s):\n", root_.c_str());
    const std::string host_log = LogFile("trevune-print-krtplugin-", getpid());
    const std::string client_log = LogFile("trevune-print-client-", client_pid_);
    // The same plugin log prefix, but written under the client's pid instead of the host's.
    const std::string client_plugin_log = LogFile("trevune-print-krtplugin-", client_pid_);
    std::printf("  plugin in the host:   %s\n", host_log.empty() ? "(none)" : host_log.c_str());
    std::printf("  client process:       %s\n", client_log.empty() ? "(none)" : client_log.c_str());
    std::printf("  plugin in the client: %s\n",
                client_plugin_log.empty() ? "(none)" : client_plugin_log.c_str());
    if (!stderr_path_.empty()) {
      std::printf("  standard error of the client and its helpers: %s\n", stderr_path_.c_str());
    }
  }

  // Shows only the host's plugin log and the client's log; each is cut to its last 3000 bytes with
  // a leading "...".
  void ShowLogTails() {
    for (const auto& [title, path] :
         {std::pair<std::string, std::string>{"plugin in the host",
                                              LogFile("trevune-print-krtplugin-", getpid())},
          {"client process", LogFile("trevune-print-client-", client_pid_)}}) {
      if (path.empty()) continue;
      std::string text = ReadWhole(path);
      if (text.size() > 3000) text = "..." + text.substr(text.size() - 3000);
      std::printf("\nLast lines of the %s log:\n%s\n", title.c_str(), text.c_str());
    }
  }

  // Declared in the order they must outlive each other: the scheduler outlives the
  // channel service, which outlives the host and the agent.
  CupsLab lab_;
  SimChannelService sim_;
  // Loads the plugin from the built library named at compile time.
  PluginHost host_{DEMO_PLUGIN_PATH};
  // The agent sends and receives through the simulated channel service, so sim_ must be
  // constructed first.
  AgentDriver agent_{sim_};

  std::string step_;
  int step_number_ = 0;
  std::string error_;
  std::string ppd_path_;
  std::string root_;
  std::string home_;
  std::string log_root_;
  std::string stderr_path_;
  // The copy of the original standard error while it is redirected; -1 when it is not.
  int saved_stderr_ = -1;
  pid_t client_pid_ = -1;
  // The agent's printer id of the default queue, not a scheduler job or queue id; both print jobs
  // are sent to it.
  int32_t default_id_ = -1;
};

}  // namespace

int main() {
  // A write to the client's pipe after it ended must fail, not end the demo.
  signal(SIGPIPE, SIG_IGN);
  // All cleanup is left to Demo's destructor after Run returns, so the scheduler and the host are
  // torn down even after a failed step.
  Demo demo;
  return demo.Run();
}
