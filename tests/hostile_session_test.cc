// Whole sessions where the agent or the local print system misbehave: the built plugin in
// a simulated host, the built client started by its bridge, a simulated agent
// (testing/agent_driver.h) on the far side and a private scheduler (testing/session_rig.h).
//   - a session stopped in mid-job leaves nothing printed and no job in the scheduler;
//   - with lpr hung, or the scheduler stopped, the client still ends within 15 s;
//   - 10,000 start streams for printers never announced leave the client's threads and
//     memory where they were;
//   - 40 printers unpacking a 64 MiB block each keep the client within its budget;
//   - a scheduler restarted in mid-job prints the job once or logs it as lost;
//   - 4 printers x 50 jobs at once all print byte for byte, none mixed with another.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/compressed_block.h"
#include "testing/job_data.h"
#include "testing/sanitizer_build.h"
#include "testing/session_rig.h"
#include "testing/text_count.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

using test_support::Binary;
using test_support::CountOccurrences;
using test_support::StartData;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kClientVersion = 0x03020001;
constexpr uint32_t kRaw = kStreamTypeHasData | kStreamTypeRaw;
constexpr auto kStopBound = 15s;
constexpr char kCut[] = "Cut_Queue";
constexpr char kFrozen[] = "Frozen_Queue";
constexpr char kRestart[] = "Restart_Queue";
constexpr int kBombQueues = 40;
constexpr int kBusyQueues = 4;

std::string BombQueue(int i) { return "Bomb_" + std::to_string(i); }
std::string BusyQueue(int i) { return "Busy_" + std::to_string(i); }

// A line "Name:   value kB" of /proc/PID/status, in bytes; 0 when absent.
size_t StatusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

size_t ThreadCount(pid_t pid) {
  size_t count = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& task :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++count;
  }
  return count;
}

AgentDriver::PrintJob RawJob(const std::string& name, const std::string& data) {
  AgentDriver::PrintJob job;
  job.doc_name = name;
  job.data = data;
  job.raw = true;
  return job;
}

class HostileSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new SessionRig({PLUGIN_PATH, CLIENT_DIR, MARDOVEX_DIR});
    ASSERT_TRUE(rig_->Start()) << rig_->last_error();
    CupsLab& lab = rig_->lab();
    std::vector<std::string> queues = {kCut, kFrozen, kRestart};
    for (int i = 0; i < kBombQueues; ++i) queues.push_back(BombQueue(i));
    for (int i = 0; i < kBusyQueues; ++i) queues.push_back(BusyQueue(i));
    for (const std::string& queue : queues) {
      ASSERT_TRUE(lab.AddRawQueue(queue, lab.CapturePath(queue))) << lab.last_error();
    }
    ASSERT_TRUE(lab.SetDefault(kCut)) << lab.last_error();
    fake_bin_ = new std::string(rig_->root() + "/fake-bin");
    fs::create_directories(*fake_bin_);
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
    delete fake_bin_;
  }

  void SetUp() override {
    ASSERT_NE(rig_, nullptr);
    rig_->WriteSettings("", "printRedirection.auto-redirect-option = 0\n");
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    ASSERT_TRUE(rig_->OpenSession(sim_)) << rig_->last_error();
  }
  void TearDown() override {
    if (rig_ == nullptr) return;
    EXPECT_TRUE(rig_->CloseSession(sim_)) << "a client process was left behind";
    setenv("PATH", saved_path_.c_str(), 1);
  }

  // The client started from now on finds `body` as its lpr.
  void UseFakeLpr(const std::string& body) {
    std::ofstream(*fake_bin_ + "/lpr", std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod((*fake_bin_ + "/lpr").c_str(), 0755);
    setenv("PATH", (*fake_bin_ + ":" + saved_path_).c_str(), 1);
  }

  // Connects, answers the handshake, starts the printer monitor and waits for its pass.
  pid_t StartSession() {
    const pid_t pid = rig_->Connect(agent_);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(agent_.ExchangeVersion(MakeVersion(2, 1, 1)), kClientVersion)
        << "the client did not answer; its log:\n"
        << rig_->ClientLog(pid);
    EXPECT_TRUE(agent_.StartPrinterMonitor());
    EXPECT_TRUE(agent_.WaitForPrinterCount().has_value());
    return pid;
  }

  int32_t IdOf(const std::string& queue) {
    std::optional<int32_t> id = agent_.PrinterIdOf(queue);
    EXPECT_TRUE(id.has_value()) << queue << " was not redirected";
    return id.value_or(-1);
  }

  bool Stream(uint32_t flag, int32_t id, const std::string& data, uint32_t job = 1,
              uint32_t type = kRaw) {
    return agent_.SendStream(flag, type, id, job, data);
  }

  // Ends the session as the host does when the user disconnects; true when the client
  // process is gone within the bound.
  bool StopSessionWithinBound(pid_t client) {
    EXPECT_TRUE(rig_->host().DestroyInstance());
    return test_support::WaitUntil([client] { return kill(client, 0) != 0; }, kStopBound);
  }

  static std::string ActiveJobs(const std::string& queue) {
    return rig_->lab().Lpstat({"-W", "not-completed", "-o", queue});
  }

  static bool WaitForActiveJob(const std::string& queue) {
    return test_support::WaitUntil([&] { return !ActiveJobs(queue).empty(); });
  }

  // Jobs of a queue in any state, by id, with their names and states.
  static std::map<int, std::pair<std::string, int>> Jobs(const std::string& queue) {
    std::map<int, std::pair<std::string, int>> result;
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < count; ++i) {
      result[jobs[i].id] = {jobs[i].title ? jobs[i].title : "", static_cast<int>(jobs[i].state)};
    }
    cupsFreeJobs(count, jobs);
    return result;
  }

  // The document the scheduler received for a job (its spool file, kept after printing).
  static std::string JobDocument(int job_id) {
    char name[32];
    snprintf(name, sizeof(name), "/spool/d%05d-001", job_id);
    return test_support::ReadFile(rig_->lab().root() + name);
  }

  static inline SessionRig* rig_ = nullptr;
  static inline std::string* fake_bin_ = nullptr;
  std::string saved_path_;
  SimChannelService sim_;
  AgentDriver agent_{sim_};
};

// The session ends while a job streams, by the host stopping the session, by the agent
// going away (its channel closes) or by the client being sent SIGTERM (as at a logout):
// nothing of the job prints and the scheduler keeps no job of it; the client log names
// the job.
TEST_F(HostileSessionTest, SessionEndingInMidJobLeavesNothing) {
  enum class Ending { kHostStops, kAgentVanishes, kClientTerminated };
  for (Ending ending : {Ending::kHostStops, Ending::kAgentVanishes, Ending::kClientTerminated}) {
    SCOPED_TRACE(ending == Ending::kHostStops       ? "the host stops the session"
                 : ending == Ending::kAgentVanishes ? "the agent's channel closes"
                                                    : "the client gets SIGTERM (a logout)");
    if (ending != Ending::kHostStops) {
      // Another session on the same rig.
      EXPECT_TRUE(rig_->CloseSession(sim_));
      ASSERT_TRUE(rig_->OpenSession(sim_)) << rig_->last_error();
    }
    AgentDriver agent(sim_);
    const pid_t client = rig_->Connect(agent);
    ASSERT_GT(client, 0);
    ASSERT_EQ(agent.ExchangeVersion(MakeVersion(2, 1, 1)), kClientVersion);
    ASSERT_TRUE(agent.StartPrinterMonitor());
    ASSERT_TRUE(agent.WaitForPrinterCount().has_value());
    const std::optional<int32_t> id = agent.PrinterIdOf(kCut);
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(agent.SendStream(STREAM_FLAG_START, kRaw, *id, 5, StartData("half-sent")));
    ASSERT_TRUE(agent.SendStream(STREAM_FLAG_DATA, kRaw, *id, 5, Binary(300000, 1)));
    ASSERT_TRUE(WaitForActiveJob(kCut)) << rig_->ClientLog(client);
    switch (ending) {
      case Ending::kHostStops:
        EXPECT_TRUE(rig_->host().DestroyInstance());
        break;
      case Ending::kAgentVanishes:
        sim_.DisconnectChannel();
        break;
      case Ending::kClientTerminated:
        ASSERT_EQ(kill(client, SIGTERM), 0);
        break;
    }
    ASSERT_TRUE(test_support::WaitUntil([client] { return kill(client, 0) != 0; }, kStopBound))
        << "the client did not end";
    const std::string log = rig_->ClientLog(client);
    EXPECT_NE(
        log.find("the print job 5 (\"half-sent\") for printer \"Cut_Queue\" has no end stream"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("CancelIncomingJob - cancelled job "), std::string::npos) << log;
    if (ending == Ending::kClientTerminated) {
      EXPECT_NE(log.find("main, received signal 15, stopping redirection client."),
                std::string::npos)
          << log;
    }
    EXPECT_TRUE(rig_->lab().WaitForJobsDone(kCut));
    EXPECT_EQ(ActiveJobs(kCut), "");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(rig_->lab().CapturePath(kCut))) << "the cut-off job printed";
  }
}

// lpr takes nothing and ignores SIGTERM: the client still ends within the bound once the
// session stops, and its lpr is gone.
TEST_F(HostileSessionTest, ClientEndsWithAHungLpr) {
  const std::string pid_file = rig_->root() + "/hung-lpr.pid";
  fs::remove(pid_file);
  UseFakeLpr("echo $$ > '" + pid_file + "'\ntrap '' TERM\nwhile :; do sleep 1; done\n");
  const pid_t client = StartSession();
  const int32_t id = IdOf(kCut);
  ASSERT_TRUE(Stream(STREAM_FLAG_START, id, StartData("stuck")));
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(Stream(STREAM_FLAG_DATA, id, Binary(1 << 20, i)));
  ASSERT_TRUE(Stream(STREAM_FLAG_END, id, ""));
  ASSERT_TRUE(test_support::WaitUntil([&] { return fs::exists(pid_file); }));
  pid_t lpr = 0;
  std::ifstream(pid_file) >> lpr;
  ASSERT_GT(lpr, 0);
  EXPECT_TRUE(StopSessionWithinBound(client)) << "the client did not end";
  EXPECT_NE(kill(lpr, 0), 0) << "the hung lpr is still there";
  EXPECT_NE(rig_->ClientLog(client).find("\"stuck\""), std::string::npos)
      << rig_->ClientLog(client);
}

// The scheduler is stopped (SIGSTOP) in mid-job: the client still ends within the bound.
TEST_F(HostileSessionTest, ClientEndsWithAStoppedScheduler) {
  const pid_t client = StartSession();
  const int32_t id = IdOf(kFrozen);
  ASSERT_TRUE(Stream(STREAM_FLAG_START, id, StartData("frozen")));
  ASSERT_TRUE(Stream(STREAM_FLAG_DATA, id, Binary(100000, 7)));
  ASSERT_TRUE(WaitForActiveJob(kFrozen));
  const pid_t scheduler = rig_->lab().scheduler_pid();
  ASSERT_EQ(kill(scheduler, SIGSTOP), 0);
  for (uint32_t i = 0; i < 6; ++i) Stream(STREAM_FLAG_DATA, id, Binary(1 << 20, i));
  Stream(STREAM_FLAG_END, id, "");
  const bool ended = StopSessionWithinBound(client);
  kill(scheduler, SIGCONT);
  EXPECT_TRUE(ended) << "the client did not end; its log:\n" << rig_->ClientLog(client);
  const std::string log = rig_->ClientLog(client);
  const size_t watchdog = log.find("did not stop within");
  if (watchdog != std::string::npos) {
    printf("%s\n", log.substr(watchdog, log.find('\n', watchdog) - watchdog).c_str());
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(rig_->lab().CapturePath(kFrozen))) << "the job printed";
}

// 10,000 start streams for printer ids the client never announced: no thread, no
// memory kept, a bounded log; a real job still prints afterwards.
TEST_F(HostileSessionTest, StreamsForUnannouncedPrintersStartNothing) {
  const pid_t client = StartSession();
  const int32_t id = IdOf(kCut);
  ASSERT_TRUE(agent_.Print(id, RawJob("warm-up", "warm")));
  ASSERT_TRUE(CupsLab::WaitForFile(rig_->lab().CapturePath(kCut)));
  const size_t threads = ThreadCount(client);
  const size_t resident = StatusBytes(client, "VmRSS");
  const std::string start = StartData("hostile");
  for (int32_t bogus = 1000000; bogus < 1010000; ++bogus) {
    ASSERT_TRUE(Stream(STREAM_FLAG_START, bogus, start));
  }
  // A job behind them prints: they have all been handled.
  fs::remove(rig_->lab().CapturePath(kCut));
  const std::string data = Binary(100000, 3);
  ASSERT_TRUE(agent_.Print(id, RawJob("after", data)));
  ASSERT_TRUE(CupsLab::WaitForFile(rig_->lab().CapturePath(kCut)));
  EXPECT_EQ(test_support::ReadFile(rig_->lab().CapturePath(kCut)), data);
  const size_t threads_after = ThreadCount(client);
  const size_t resident_after = StatusBytes(client, "VmRSS");
  printf("client threads %zu -> %zu, resident %zu KiB -> %zu KiB\n", threads, threads_after,
         resident / 1024, resident_after / 1024);
  EXPECT_EQ(threads_after, threads);
  EXPECT_LT(resident_after, resident + (16u << 20));
  const std::string log = rig_->ClientLog(client);
  EXPECT_EQ(CountOccurrences(log, "it is not a printer this client announced"), 64);
  EXPECT_EQ(CountOccurrences(log, "further ones are dropped without a line"), 1);
}

// 40 printers each unpacking a 64 MiB block (2.6 MB of input): the client's peak memory
// stays under its decompression budget (256 MiB) plus 64 MiB, and every job is whole.
TEST_F(HostileSessionTest, DecompressionBombsOnFortyPrinters) {
  constexpr size_t kBomb = 64u << 20;
  const std::string sizes = rig_->root() + "/bomb-sizes";
  fs::remove_all(sizes);
  fs::create_directories(sizes);
  UseFakeLpr("exec wc -c > '" + sizes + "/'$$\n");
  const pid_t client = StartSession();
  const std::string block = MakeCompressedBlock(std::string(kBomb, '\0'));
  std::vector<int32_t> ids;
  for (int i = 0; i < kBombQueues; ++i) ids.push_back(IdOf(BombQueue(i)));
  for (int32_t id : ids) ASSERT_TRUE(Stream(STREAM_FLAG_START, id, StartData("bomb")));
  for (int32_t id : ids) {
    ASSERT_TRUE(Stream(STREAM_FLAG_DATA, id, block, 1, kRaw | kStreamTypeCompressed));
  }
  for (int32_t id : ids) ASSERT_TRUE(Stream(STREAM_FLAG_END, id, ""));
  auto done = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(sizes)) n += fs::file_size(entry) > 0;
    return n;
  };
  ASSERT_TRUE(test_support::WaitUntil([&] { return done() == kBombQueues; }, 120s))
      << done() << " of " << kBombQueues << " jobs ended";
  const size_t peak = StatusBytes(client, "VmHWM");
  printf("client peak memory with %d bombs of %zu MiB: %zu MiB (input %zu KiB)\n", kBombQueues,
         kBomb >> 20, peak >> 20, block.size() * kBombQueues / 1024);
  if (!test_support::kAddressSanitizer) {
    EXPECT_LT(peak, (256u << 20) + (64u << 20));
  }
  for (const auto& entry : fs::directory_iterator(sizes)) {
    EXPECT_EQ(std::stoull(test_support::ReadFile(entry.path())), kBomb) << entry.path();
  }
}

// The scheduler restarts while a job streams into it: the job prints once, whole, or is
// logged as lost; it never prints twice or in part.
TEST_F(HostileSessionTest, SchedulerRestartedInMidJob) {
  const pid_t client = StartSession();
  const int32_t id = IdOf(kRestart);
  const std::string data = Binary(2 << 20, 11);
  ASSERT_TRUE(Stream(STREAM_FLAG_START, id, StartData("restarted")));
  ASSERT_TRUE(Stream(STREAM_FLAG_DATA, id, data.substr(0, 1 << 20)));
  ASSERT_TRUE(WaitForActiveJob(kRestart));
  ASSERT_TRUE(rig_->lab().RestartScheduler()) << rig_->lab().last_error();
  ASSERT_TRUE(Stream(STREAM_FLAG_DATA, id, data.substr(1 << 20)));
  ASSERT_TRUE(Stream(STREAM_FLAG_END, id, ""));
  const std::string line = "ProcessData - stopped the print job.";
  ASSERT_TRUE(test_support::WaitUntil(
      [&] { return rig_->ClientLog(client).find(line) != std::string::npos; }));
  EXPECT_TRUE(rig_->lab().WaitForJobsDone(kRestart));
  const std::string capture = rig_->lab().CapturePath(kRestart);
  int printed = 0;
  for (const auto& [job, info] : Jobs(kRestart)) {
    if (info.first == "restarted" && info.second == IPP_JSTATE_COMPLETED) ++printed;
  }
  const std::string log = rig_->ClientLog(client);
  printf("scheduler restarted in mid-job: %s\n",
         fs::exists(capture) ? "the job printed once, whole" : "the job was lost and logged");
  if (fs::exists(capture)) {
    EXPECT_EQ(test_support::ReadFile(capture), data) << "printed in part";
    EXPECT_EQ(printed, 1);
  } else {
    EXPECT_EQ(printed, 0);
    EXPECT_NE(log.find("lpr exited with status"), std::string::npos) << "lost without a log line:\n"
                                                                     << log;
  }
}

// 4 printers x 50 jobs, their streams interleaved: every job's document is byte for byte
// what was sent for it.
TEST_F(HostileSessionTest, FourPrintersFiftyJobsEachAllByteExact) {
  constexpr int kJobs = 50;
  constexpr size_t kChunk = 16 * 1024;
  const pid_t client = StartSession();
  std::vector<int32_t> ids;
  for (int p = 0; p < kBusyQueues; ++p) ids.push_back(IdOf(BusyQueue(p)));
  std::map<std::string, std::string> expected;  // job name -> document
  for (int j = 0; j < kJobs; ++j) {
    std::vector<std::string> docs;
    for (int p = 0; p < kBusyQueues; ++p) {
      const std::string name = "p" + std::to_string(p) + "-j" + std::to_string(j);
      docs.push_back(Binary(1 + (j * 7919 + p * 104729) % 120000, p * 1000 + j));
      expected[name] = docs.back();
      ASSERT_TRUE(Stream(STREAM_FLAG_START, ids[p], StartData(name), j + 1));
    }
    for (size_t offset = 0;; offset += kChunk) {
      bool any = false;
      for (int p = 0; p < kBusyQueues; ++p) {
        if (offset >= docs[p].size()) continue;
        any = true;
        ASSERT_TRUE(Stream(STREAM_FLAG_DATA, ids[p], docs[p].substr(offset, kChunk), j + 1));
      }
      if (!any) break;
    }
    for (int p = 0; p < kBusyQueues; ++p) ASSERT_TRUE(Stream(STREAM_FLAG_END, ids[p], "", j + 1));
  }
  int jobs = 0;
  for (int p = 0; p < kBusyQueues; ++p) {
    const std::string queue = BusyQueue(p);
    ASSERT_TRUE(test_support::WaitUntil(
        [&] {
          int completed = 0;
          for (const auto& [job, info] : Jobs(queue))
            completed += info.second == IPP_JSTATE_COMPLETED;
          return completed >= kJobs;
        },
        120s))
        << queue << "\n"
        << rig_->ClientLog(client);
    for (const auto& [job, info] : Jobs(queue)) {
      ASSERT_EQ(expected.count(info.first), 1u) << "unknown job " << info.first;
      EXPECT_EQ(info.first.substr(0, 2), "p" + std::to_string(p)) << "job on the wrong queue";
      EXPECT_EQ(JobDocument(job), expected[info.first]) << info.first;
      ++jobs;
    }
  }
  EXPECT_EQ(jobs, kBusyQueues * kJobs);
}

}  // namespace
