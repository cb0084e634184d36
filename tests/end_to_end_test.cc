// A whole print redirection session, end to end: a private CUPS scheduler with three
// queues, the built libprkrtplugin.so loaded into a simulated host, the built
// trevune-print-redir-client started by the plugin's bridge, and a simulated agent on the
// far side of the channel (the same driver the demo uses). Everything the agent sees
// crossed the real pipes, the real plugin in both processes and the channel; every job
// went through the real lpr into the scheduler and out of a capture backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pdu.h"
#include "testing/agent_driver.h"
#include "testing/cups_lab.h"
#include "testing/job_data.h"
#include "testing/plugin_host.h"
#include "testing/sim_channel_service.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

using test_support::Binary;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kWait{30000};
constexpr char kOffice[] = "Office_Laser";  // raw, the default
constexpr char kStudio[] = "Studio_Color";  // fixture PPD
constexpr char kPlotter[] = "Big_Plotter";  // a PPD larger than one slice
constexpr uint32_t kClientVersion = 0x03020001;
constexpr uint32_t kMaxSlicePayload = 4096;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using test_support::WaitUntil;

std::string Text(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += "line " + std::to_string(i) +
            " of the budget, amounts in EUR: " + std::to_string(i * 7919 % 100000) + "\n";
  }
  return text;
}

// The colour fixture PPD with comment lines after its first line, to well over a slice.
std::string BigPpd() {
  const std::string base = ReadWhole(CupsLab::PpdPath("generic-ps-color.ppd"));
  const size_t first = base.find('\n') + 1;
  std::string padding;
  for (int i = 0; padding.size() < 3 * kMaxSlicePayload; ++i) {
    padding += "*% Plotter calibration table, row " + std::to_string(i) +
               ": 0.125 0.250 0.375 0.500 0.625 0.750 0.875\n";
  }
  return base.substr(0, first) + padding + base.substr(first);
}

class EndToEndTest : public ::testing::Test {
 protected:
  // One scheduler and one loaded plugin for the suite; each test is one host session.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/pr-end-to-end-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = new std::string(pattern);
    lab_ = new CupsLab();
    ASSERT_TRUE(lab_->Start()) << lab_->last_error();
    big_ppd_path_ = new std::string(*root_ + "/big-plotter.ppd");
    WriteWhole(*big_ppd_path_, BigPpd());
    ASSERT_TRUE(
        lab_->AddRawQueue(kOffice, lab_->CapturePath("office"),
                          {{"printer-info", "Office laser"}, {"printer-location", "2nd floor"}}))
        << lab_->last_error();
    ASSERT_TRUE(lab_->SetDefault(kOffice)) << lab_->last_error();
    ASSERT_TRUE(lab_->AddQueueWithPpd(kStudio, CupsLab::PpdPath("generic-ps-color.ppd"),
                                      lab_->CapturePath("studio")))
        << lab_->last_error();
    ASSERT_TRUE(lab_->AddQueueWithPpd(kPlotter, *big_ppd_path_, lab_->CapturePath("plotter")))
        << lab_->last_error();

    // The client inherits this environment from the host: its home with the settings
    // files, its log directory, the client program, the plugin and the PPD helper.
    fs::create_directories(*root_ + "/home/.kelvora");
    fs::create_directories(*root_ + "/logs");
    const std::string path = std::string(MARDOVEX_DIR) + ":" + getenv("PATH");
    setenv("HOME", (*root_ + "/home").c_str(), 1);
    setenv("KELVORA_SAFE_TMPDIR_ROOT", (*root_ + "/logs").c_str(), 1);
    setenv("KELVORA_PRINT_CLIENT_DIR", CLIENT_DIR, 1);
    setenv("LOOM_KRT_SERVICE_PLUGIN_DIR", fs::path(PLUGIN_PATH).parent_path().c_str(), 1);
    setenv("PATH", path.c_str(), 1);
    host_ = new PluginHost(PLUGIN_PATH);
    ASSERT_TRUE(host_->Load()) << host_->last_error();
  }

  static void TearDownTestSuite() {
    if (host_ != nullptr) host_->Unload();  // every session's threads are gone by now
    delete host_;
    host_ = nullptr;
    delete lab_;
    lab_ = nullptr;
    std::error_code ignored;
    if (root_ != nullptr) fs::remove_all(*root_, ignored);
    delete root_;
    delete big_ppd_path_;
  }

  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    WriteSettings("", "printRedirection.auto-redirect-option = 0\n");
    for (const char* capture : {"office", "studio", "plotter"}) {
      unlink(lab_->CapturePath(capture).c_str());
      unlink((lab_->CapturePath(capture) + ".meta").c_str());
    }
    ASSERT_TRUE(host_->Init(sim_.query_interface())) << host_->last_error();
    ASSERT_TRUE(host_->CreateInstance()) << host_->last_error();
  }

  void TearDown() override {
    if (host_ == nullptr || !host_->loaded()) return;
    if (host_->has_instance()) {
      EXPECT_TRUE(host_->DestroyInstance());
    }
    sim_.WaitIdle(kWait);
    EXPECT_TRUE(host_->Exit());
    EXPECT_TRUE(WaitUntil([] { return PluginHost::ClientProcesses().empty(); }))
        << "a client process was left behind";
    EXPECT_TRUE(sim_.Misuses().empty());
  }

  static void WriteSettings(const std::string& config, const std::string& preferences) {
    WriteWhole(*root_ + "/home/.kelvora/config", config);
    WriteWhole(*root_ + "/home/.kelvora/print-preferences", preferences);
  }

  // Opens the channel and returns the client process that the bridge started.
  pid_t Connect() {
    EXPECT_TRUE(agent_.Connect(kWait));
    pid_t pid = -1;
    EXPECT_TRUE(WaitUntil([&] {
      auto clients = PluginHost::ClientProcesses();
      if (clients.size() == 1) pid = clients[0];
      return pid > 0;
    }));
    return pid;
  }

  // The log "<prefix>...-<pid>.log" of a process; "" when there is none.
  static std::string Log(const std::string& prefix, pid_t pid) {
    const std::string suffix = "-" + std::to_string(pid) + ".log";
    for (const auto& entry : fs::recursive_directory_iterator(*root_ + "/logs")) {
      const std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return ReadWhole(entry.path());
      }
    }
    return "";
  }
  static std::string HostLog() { return Log("trevune-print-krtplugin-", getpid()); }
  static std::string ClientLog(pid_t pid) { return Log("trevune-print-client-", pid); }

  // Waits until the host's plugin has reaped the client; "" when it did not.
  static std::string ReapedStatus(pid_t pid) {
    const std::string line =
        "ReapChild, client process " + std::to_string(pid) + " exited with status ";
    std::string status;
    WaitUntil([&] {
      const std::string log = HostLog();
      const size_t at = log.find(line);
      if (at == std::string::npos) return false;
      const size_t from = at + line.size();
      status = log.substr(from, log.find('.', from) - from);
      return true;
    });
    return status;
  }

  static std::vector<uint32_t> TaskTypes(const std::vector<AgentDriver::Task>& tasks) {
    std::vector<uint32_t> types;
    for (const AgentDriver::Task& task : tasks) types.push_back(task.type);
    return types;
  }

  // The job's bytes as the queue printed them and the scheduler's attributes of the job.
  static std::string Printed(const std::string& capture) {
    EXPECT_TRUE(CupsLab::WaitForFile(lab_->CapturePath(capture), kWait))
        << capture << " printed nothing; see " << lab_->ErrorLogPath();
    return test_support::ReadFile(lab_->CapturePath(capture));
  }

  static inline CupsLab* lab_ = nullptr;
  static inline PluginHost* host_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline std::string* big_ppd_path_ = nullptr;
  SimChannelService sim_;
  AgentDriver agent_{sim_};
};

TEST_F(EndToEndTest, SessionDescribesThePrintersAndPrintsJobs) {
  WriteSettings(
      "printRedirection.disablePersistence = true\n"
      "printRedirection.changeJobOwner = true\n",
      "printRedirection.auto-redirect-option = 0\n");
  const size_t host_log_start = HostLog().size();  // the suite shares one host log
  const pid_t pid = Connect();
  ASSERT_GT(pid, 0);

  // Handshake with an agent below the slicing version.
  EXPECT_EQ(agent_.ExchangeVersion(MakeVersion(2, 1, 1)), kClientVersion) << HostLog();
  EXPECT_EQ(agent_.ExchangePlatform(1), 2u);
  std::optional<PrintRedir::ClientInfo> client_info = agent_.RequestClientInfo();
  ASSERT_TRUE(client_info.has_value());
  EXPECT_TRUE(client_info->disablepersistence());  // from $HOME/.kelvora/config
  EXPECT_EQ(client_info->fontinfo_size(), 0);

  // The first pass describes every queue, then counts them and names the default.
  ASSERT_TRUE(agent_.StartPrinterMonitor());
  ASSERT_EQ(agent_.WaitForPrinterCount(), 3u);
  ASSERT_EQ(agent_.WaitForDefaultPrinter(), std::string(kOffice));
  EXPECT_EQ(TaskTypes(agent_.Tasks()),
            (std::vector<uint32_t>{TASK_TYPE_EXCHANGE_VERSION, TASK_TYPE_EXCHANGE_PLATFORM,
                                   TASK_TYPE_CLIENT_INFO, TASK_TYPE_PRINTER_INFO,
                                   TASK_TYPE_PRINTER_INFO, TASK_TYPE_PRINTER_INFO,
                                   TASK_TYPE_PRINTER_COUNT, TASK_TYPE_SET_DEFAULT_PRINTER}));
  const auto printers = agent_.Printers();
  ASSERT_EQ(printers.size(), 3u);
  for (const auto& [id, info] : printers) {
    SCOPED_TRACE(info.printername());
    EXPECT_EQ(info.printerid(), id);
    EXPECT_TRUE(info.has_isfirstroundprinter() && info.isfirstroundprinter());
    EXPECT_EQ(info.hostversion(), kClientVersion);
    EXPECT_EQ(info.printerplatform(), 2);
    EXPECT_FALSE(info.hostid().empty());
    EXPECT_EQ(info.isdefaultprinter(), info.printername() == kOffice);
  }
  const PrintRedir::PrinterInfo& office = printers.at(*agent_.PrinterIdOf(kOffice));
  EXPECT_EQ(office.printerlocation(), "2nd floor");
  EXPECT_FALSE(office.has_ppdcontent() || office.has_drivername());  // a raw queue
  const PrintRedir::PrinterInfo& studio = printers.at(*agent_.PrinterIdOf(kStudio));
  EXPECT_EQ(studio.ppdcontent(), ReadWhole(CupsLab::PpdPath("generic-ps-color.ppd")));
  EXPECT_EQ(studio.drivername(), "LabWorks PS Color 100");
  EXPECT_EQ(studio.vendorname(), "LabWorks");
  const PrintRedir::PrinterInfo& plotter = printers.at(*agent_.PrinterIdOf(kPlotter));
  EXPECT_EQ(plotter.ppdcontent(), ReadWhole(*big_ppd_path_));
  // Below 2.1.2 nothing is sliced: the large description crossed as one frame.
  AgentDriver::Traffic traffic = agent_.traffic();
  EXPECT_EQ(traffic.slice_frames, 0u);
  EXPECT_GT(traffic.largest_frame, 8 + plotter.ByteSizeLong());

  // A text job with an option block: the block's options reach the job, and only the
  // print bytes reach the printer (the capture backend prints each copy).
  AgentDriver::PrintJob text;
  text.doc_name = "Budget \"2024\" $final.txt";
  text.user_name = "alice";
  text.options = {"Option:media=A4", "copies=2"};
  text.data = Text(200);
  text.chunk_size = 1000;  // the block and the data spread over several streams
  text.job_id = 7;
  ASSERT_TRUE(agent_.Print(*agent_.PrinterIdOf(kOffice), text));
  EXPECT_EQ(Printed("office"), text.data + text.data);
  CupsLab::Attributes meta = CupsLab::ReadCaptureMeta(lab_->CapturePath("office"));
  EXPECT_EQ(meta["title"], text.doc_name);  // one argument, whatever it holds
  EXPECT_EQ(meta["user"], "alice");         // changeJobOwner is on
  ASSERT_TRUE(lab_->WaitForJobsDone(kOffice));
  CupsLab::Attributes job = lab_->LastJobAttributes(kOffice);
  EXPECT_EQ(job["copies"], "2");
  EXPECT_EQ(job["media"], "A4");
  EXPECT_EQ(job["job-originating-user-name"], "alice");

  // A raw job whose data streams are compressed blocks, to the queue with a PPD.
  AgentDriver::PrintJob compressed;
  compressed.doc_name = "scan.bin";
  compressed.data = Binary(300000) + Text(3000);
  compressed.raw = true;
  compressed.compress = true;
  compressed.job_id = 8;
  ASSERT_TRUE(agent_.Print(*agent_.PrinterIdOf(kStudio), compressed));
  EXPECT_EQ(Printed("studio"), compressed.data);
  ASSERT_TRUE(lab_->WaitForJobsDone(kStudio));
  job = lab_->LastJobAttributes(kStudio);
  EXPECT_EQ(job["job-name"], compressed.doc_name);
  EXPECT_EQ(job["document-format"], "application/vnd.cups-raw");
  EXPECT_EQ(agent_.problems(), std::vector<std::string>{});

  // The host destroys the instance: the channel goes first, then the client is told to
  // stop and exits normally. The bridge still tries to tell the agent (task 9) when its
  // listener ends, but the channel is already closed, so the agent gets nothing.
  ASSERT_TRUE(host_->DestroyInstance());
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_EQ(ReapedStatus(pid), "0") << HostLog();
  EXPECT_NE(ClientLog(pid).find("main, redirection client stopped."), std::string::npos);
  ASSERT_TRUE(sim_.WaitIdle(kWait));
  EXPECT_EQ(agent_.CountTasks(TASK_TYPE_STOP_PRINTER_SERVER), 0u);
  EXPECT_EQ(HostLog().find("error happens on readpipe", host_log_start), std::string::npos);
}

TEST_F(EndToEndTest, NewAgentWithRateConfiguredJoinsSlicedPrinterInfo) {
  WriteSettings("printRedirection.maxTxRate=4000\n", "printRedirection.auto-redirect-option = 0\n");
  ASSERT_GT(Connect(), 0);
  EXPECT_EQ(agent_.ExchangeVersion(MakeVersion(2, 1, 2)), kClientVersion);
  ASSERT_TRUE(agent_.StartPrinterMonitor());
  ASSERT_EQ(agent_.WaitForPrinterCount(), 3u);
  ASSERT_EQ(agent_.WaitForDefaultPrinter(), std::string(kOffice));

  // The large description came in slices of at most one slice payload and joined into a
  // PrinterInfo that parses and carries the whole PPD; the small ones came whole.
  const AgentDriver::Traffic traffic = agent_.traffic();
  EXPECT_GE(traffic.slice_frames, 3u);
  EXPECT_GE(traffic.joined_pdus, 1u);
  EXPECT_LE(traffic.largest_frame, 8 + kMaxSlicePayload);
  EXPECT_EQ(agent_.problems(), std::vector<std::string>{});
  std::optional<int32_t> plotter_id = agent_.PrinterIdOf(kPlotter);
  ASSERT_TRUE(plotter_id.has_value());
  EXPECT_EQ(agent_.Printers().at(*plotter_id).ppdcontent(), ReadWhole(*big_ppd_path_));
  bool plotter_joined = false;
  for (const AgentDriver::Task& task : agent_.Tasks()) {
    PrintRedir::PrinterInfo info;
    if (task.type == TASK_TYPE_PRINTER_INFO && info.ParseFromString(task.data) &&
        info.printername() == kPlotter) {
      plotter_joined = task.joined;
    }
  }
  EXPECT_TRUE(plotter_joined);

  // A job still prints while the client paces its own traffic.
  AgentDriver::PrintJob job;
  job.doc_name = "plot.bin";
  job.data = Binary(20000);
  job.raw = true;
  ASSERT_TRUE(agent_.Print(*plotter_id, job));
  EXPECT_EQ(Printed("plotter"), job.data);
}

TEST_F(EndToEndTest, ClientEndingOnItsOwnIsReportedToTheAgentOnce) {
  // Redirection switched off in the user's preference file: the client exits at once with
  // status 1, while the channel is up; the bridge's listener ends and tells the agent.
  WriteSettings("", "printRedirection.enabled = 0\n");
  ASSERT_TRUE(agent_.Connect(kWait));
  ASSERT_TRUE(agent_.WaitForTask(TASK_TYPE_STOP_PRINTER_SERVER)) << HostLog();
  // The client is gone before anyone could look at it: its exit is in the host's log.
  EXPECT_TRUE(WaitUntil([] {
    const std::string log = HostLog();
    const size_t at = log.find(" exited with status 1.");
    return at != std::string::npos &&
           log.rfind("ReapChild, client process ", at) != std::string::npos;
  })) << HostLog();
  EXPECT_NE(HostLog().find("PipeListeningProc, error happens on readpipe"), std::string::npos);

  // The bridge does not start the client again, and says so only once, also when the
  // agent keeps talking and the instance goes.
  EXPECT_FALSE(agent_.ExchangeVersion(MakeVersion(2, 1, 1)).has_value());
  ASSERT_TRUE(sim_.WaitIdle(kWait));
  EXPECT_TRUE(PluginHost::ClientProcesses().empty());
  ASSERT_TRUE(host_->DestroyInstance());
  ASSERT_TRUE(sim_.WaitIdle(kWait));
  const std::vector<AgentDriver::Task> tasks = agent_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].type, TASK_TYPE_STOP_PRINTER_SERVER);
  EXPECT_EQ(tasks[0].data, "");
}

}  // namespace
