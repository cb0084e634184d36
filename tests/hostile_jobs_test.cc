// The job processor when things go wrong around it, against a private CUPS scheduler
// and the real lpr (or, where lpr itself must misbehave, a stand-in on PATH):
//   - a job whose end stream never comes leaves nothing printed and no job behind;
//   - a job whose end came prints whole;
//   - tear-down ends within a bound with lpr hung or the scheduler stopped, and the lpr
//     it started is gone;
//   - many compressed blocks unpacked at once stay within the decompression budget.
// The test plays the agent by handing stream PDUs to JobProcessor::ReceiveStream, as the
// transport does. Printer ids map to the lab's queues through a FixedPrinterLookup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/jobs/announced_printers.h"
#include "client/jobs/incoming_job_canceller.h"
#include "client/jobs/job_output.h"
#include "client/jobs/job_processor.h"
#include "client/jobs/scoped_sigpipe_block.h"
#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/compressed_block.h"
#include "testing/cups_lab.h"
#include "testing/fixed_printer_lookup.h"
#include "testing/job_data.h"
#include "testing/log_capture.h"
#include "testing/sanitizer_build.h"
#include "testing/scoped_env.h"
#include "testing/test_files.h"

namespace {

using test_support::Binary;
using test_support::StartData;

using namespace std::chrono_literals;

constexpr uint32_t kRaw = kStreamTypeRaw | kStreamTypeHasData;
constexpr uint32_t kOrdinary = kStreamTypeHasData;
// What the issue of a stuck stop asks: StopClient ends within this.
constexpr auto kStopBound = 15s;

// Peak resident memory of this process, in bytes (VmHWM).
size_t PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts a new peak: VmHWM becomes the current resident size.
bool ResetPeakRss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

size_t CurrentRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

bool ProcessExists(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The children of this process (any thread's), alive or not yet collected.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  std::istringstream tasks(CupsLab::Run({"ls", "/proc/" + self + "/task"}).out);
  for (std::string tid; tasks >> tid;) {
    std::ifstream list("/proc/" + self + "/task/" + tid + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

class HostileJobsTest : public ::testing::Test {
 protected:
  static constexpr int kQueues = 8;

  static void SetUpTestSuite() {
    lab_ = new CupsLab();
    if (!lab_->Start()) {
      setup_error_ = "lab: " + lab_->last_error();
      return;
    }
    for (int i = 0; i < kQueues; ++i) {
      const std::string queue = "q" + std::to_string(i);
      if (!lab_->AddRawQueue(queue, lab_->CapturePath(queue))) {
        setup_error_ = "queue " + queue + ": " + lab_->last_error();
        return;
      }
    }
    mkdir((lab_->home() + "/.kelvora").c_str(), 0700);
  }

  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(setup_error_, "");
    ASSERT_TRUE(log_.registered());
    WriteConfig("");
    for (int i = 0; i < kQueues; ++i) {
      lookup_.Set(Id(i), Queue(i));
      announced_.Announce(Id(i));
      unlink(lab_->CapturePath(Queue(i)).c_str());
    }
  }

  static void WriteConfig(const std::string& text) {
    std::ofstream(lab_->home() + "/.kelvora/config", std::ios::trunc) << text;
  }

  static std::string Queue(int i) { return "q" + std::to_string(i); }
  static int32_t Id(int i) { return 100 + i; }

  JobProcessor::Options Options() {
    JobProcessor::Options options;
    options.lookup = &lookup_;
    options.announced = &announced_;
    return options;
  }

  static int Send(JobProcessor& processor, uint32_t flag, uint32_t type, int32_t printer,
                  const std::string& data = "", uint32_t job_id = 7) {
    void* payload = AllocateStreamPdu(static_cast<uint32_t>(data.size()));
    auto* header = static_cast<StreamHeader*>(payload);
    header->flag = flag;
    header->type = type;
    header->prnId = printer;
    header->jobId = job_id;
    header->size = static_cast<uint32_t>(data.size());
    memcpy(header + 1, data.data(), data.size());
    return processor.ReceiveStream(payload, PayloadLength(payload));
  }

  // Jobs of a queue that are not completed (pending, held, processing), as lpstat shows.
  static std::string ActiveJobs(const std::string& queue) {
    return lab_->Lpstat({"-W", "not-completed", "-o", queue});
  }

  // How many jobs of `which` ("all", "not-completed") the queue has.
  static size_t JobCount(const std::string& queue, const std::string& which = "all") {
    std::istringstream lines(lab_->Lpstat({"-W", which, "-o", queue}));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += !line.empty();
    return count;
  }

  // Waits until lpr has created its job in the scheduler.
  static bool WaitForActiveJob(const std::string& queue) {
    for (int i = 0; i < 1500; ++i) {
      if (!ActiveJobs(queue).empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Makes `lpr` on PATH a stand-in script for the rest of the test.
  void UseFakeLpr(const std::string& body) {
    bin_dir_ = lab_->root() + "/fake-bin";
    mkdir(bin_dir_.c_str(), 0755);
    std::ofstream(bin_dir_ + "/lpr", std::ios::trunc) << "#!/bin/sh\n" << body;
    chmod((bin_dir_ + "/lpr").c_str(), 0755);
    path_ = std::make_unique<ScopedEnv>(
        "PATH", (bin_dir_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str());
  }

  static CupsLab* lab_;
  static std::string setup_error_;
  FixedPrinterLookup lookup_;
  AnnouncedPrinters announced_;
  LogCapture log_;
  std::string bin_dir_;
  std::unique_ptr<ScopedEnv> path_;
};

CupsLab* HostileJobsTest::lab_ = nullptr;
std::string HostileJobsTest::setup_error_;

// A job cut off in mid-stream, by tear-down or by the next job's start, is never printed,
// not even in part, and leaves no job in the scheduler; the owner it was printed as does
// not matter. The job after it prints whole.
TEST_F(HostileJobsTest, JobWithoutItsEndLeavesNothing) {
  struct Case {
    const char* where;
    int queue;
    bool next_start;   // ended by the start of another job, else by tear-down
    const char* user;  // the job's owner (-U), or none
    bool compressed;
  };
  const Case cases[] = {
      {"tear-down", 0, false, nullptr, false},
      {"tear-down, owner changed", 1, false, "alice", false},
      {"next start", 2, true, nullptr, false},
      {"next start, owner changed, compressed", 3, true, "bob", true},
  };
  WriteConfig("printRedirection.changeJobOwner = true\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    log_.Clear();
    const std::string queue = Queue(c.queue);
    const int32_t id = Id(c.queue);
    JobProcessor processor(Options());
    ASSERT_TRUE(processor.Initialize(0));
    const uint32_t type = c.compressed ? (kRaw | kStreamTypeCompressed) : kRaw;
    auto piece = [&](const std::string& data) {
      return c.compressed ? MakeCompressedBlock(data) : data;
    };
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, kRaw, id, StartData("cut-off", c.user), 1), 0);
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, type, id, piece(Binary(300000, 1)), 1), 0);
    // lpr has created the job and is streaming the document into it.
    ASSERT_TRUE(WaitForActiveJob(queue)) << "lpr created no job";
    const std::string whole = Binary(200000, 2);
    if (c.next_start) {
      EXPECT_EQ(Send(processor, STREAM_FLAG_START, kRaw, id, StartData("whole", c.user), 2), 0);
      EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, type, id, piece(whole), 2), 0);
      EXPECT_EQ(Send(processor, STREAM_FLAG_END, kRaw, id, "", 2), 0);
    }
    ASSERT_TRUE(processor.TearDown());

    EXPECT_TRUE(log_.Contains("AbandonJob - the print job 1 (\"cut-off\") for printer \"" + queue +
                              "\" has no end stream"))
        << log_.Dump();
    EXPECT_TRUE(log_.Contains("CancelIncomingJob - cancelled job ")) << log_.Dump();
    EXPECT_TRUE(lab_->WaitForJobsDone(queue));
    EXPECT_EQ(ActiveJobs(queue), "");
    if (c.next_start) {
      EXPECT_TRUE(CupsLab::WaitForFile(lab_->CapturePath(queue)));
      EXPECT_EQ(test_support::ReadFile(lab_->CapturePath(queue)), whole);
      EXPECT_EQ(lab_->LastJobAttributes(queue)["job-name"], "whole");
    } else {
      // Give a wrongly submitted document time to print; nothing may appear.
      std::this_thread::sleep_for(300ms);
      EXPECT_NE(access(lab_->CapturePath(queue).c_str(), F_OK), 0) << "the cut-off job printed";
    }
  }
}

// With lpr taking no data and never ending, tear-down still ends within the bound, the
// lpr is gone, and the abandoned job is named in the log.
TEST_F(HostileJobsTest, TearDownEndsWithAHungLpr) {
  const std::string pid_file = lab_->root() + "/hung-lpr.pid";
  // Neither reads its input nor ends; ignores SIGTERM as a stuck program may.
  UseFakeLpr("echo $$ > '" + pid_file + "'\ntrap '' TERM\nwhile :; do sleep 1; done\n");
  for (bool with_end : {false, true}) {
    SCOPED_TRACE(with_end ? "the job's end is queued" : "no end stream");
    log_.Clear();
    unlink(pid_file.c_str());
    JobProcessor processor(Options());
    ASSERT_TRUE(processor.Initialize(0));
    const int32_t id = Id(4);
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, kRaw, id, StartData("stuck")), 0);
    // More than the pipe into lpr holds: the worker is left inside a write.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, kRaw, id, Binary(1 << 20, i)), 0);
    }
    if (with_end) {
      EXPECT_EQ(Send(processor, STREAM_FLAG_END, kRaw, id), 0);
    }
    for (int i = 0; i < 500 && access(pid_file.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    pid_t lpr = 0;
    std::ifstream(pid_file) >> lpr;
    ASSERT_TRUE(ProcessExists(lpr));

    std::future<bool> stop = std::async(std::launch::async, [&] { return processor.TearDown(); });
    ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready) << "tear-down did not end";
    EXPECT_TRUE(stop.get());
    EXPECT_FALSE(ProcessExists(lpr)) << "lpr " << lpr << " is still there";
    EXPECT_TRUE(log_.Contains("TearDown, 1 printer workers are still busy after")) << log_.Dump();
    EXPECT_TRUE(log_.Contains("\"stuck\"")) << log_.Dump();
  }
}

// With the scheduler stopped (SIGSTOP) in mid-job, lpr cannot hand anything on; tear-down
// still ends within the bound and no lpr stays behind. Once the scheduler runs again,
// nothing of the job prints.
TEST_F(HostileJobsTest, TearDownEndsWithAStoppedScheduler) {
  const pid_t scheduler = lab_->scheduler_pid();
  ASSERT_GT(scheduler, 0);
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(0));
  const int32_t id = Id(5);
  EXPECT_EQ(Send(processor, STREAM_FLAG_START, kRaw, id, StartData("frozen")), 0);
  EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, kRaw, id, Binary(100000, 1)), 0);
  ASSERT_TRUE(WaitForActiveJob(Queue(5)));
  ASSERT_EQ(kill(scheduler, SIGSTOP), 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, kRaw, id, Binary(1 << 20, i)), 0);
  }
  EXPECT_EQ(Send(processor, STREAM_FLAG_END, kRaw, id), 0);
  std::future<bool> stop = std::async(std::launch::async, [&] { return processor.TearDown(); });
  const bool ended = stop.wait_for(kStopBound) == std::future_status::ready;
  kill(scheduler, SIGCONT);
  ASSERT_TRUE(ended) << "tear-down did not end";
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(log_.Contains("\"frozen\"")) << log_.Dump();
  for (pid_t child : Children()) {
    EXPECT_EQ(child, scheduler) << "a child (lpr) stayed behind";
  }
  // What the scheduler does with the half-received request once it runs again is its
  // business; nothing of the job may print.
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(access(lab_->CapturePath(Queue(5)).c_str(), F_OK), 0) << "the job printed";
}

// 40 printers each unpacking a 64 MiB block at the same moment (2.6 MB of input): the
// unpacked data in memory stays within the budget (256 MiB) plus 64 MiB, and every job
// still prints whole.
TEST_F(HostileJobsTest, ConcurrentDecompressionBombsStayWithinTheBudget) {
  constexpr int kPrinters = 40;
  constexpr size_t kBomb = 64u << 20;
  const std::string sizes_dir = lab_->root() + "/bomb-sizes";
  mkdir(sizes_dir.c_str(), 0755);
  // Counts what it gets, like a printer that takes everything.
  UseFakeLpr("exec wc -c > '" + sizes_dir + "/'$$\n");
  const std::string block = MakeCompressedBlock(std::string(kBomb, '\0'));
  ASSERT_FALSE(block.empty());
  for (int i = 0; i < kPrinters; ++i) announced_.Announce(1000 + i);
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(0));
  ASSERT_TRUE(ResetPeakRss());
  const size_t base = CurrentRss();
  for (int i = 0; i < kPrinters; ++i) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, kOrdinary, 1000 + i, StartData("bomb")), 0);
  }
  for (int i = 0; i < kPrinters; ++i) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, kOrdinary | kStreamTypeCompressed, 1000 + i, block),
              0);
  }
  for (int i = 0; i < kPrinters; ++i) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_END, kOrdinary, 1000 + i), 0);
  }
  // Each stand-in writes its count when its job has ended.
  auto counted = [&] {
    std::istringstream files(CupsLab::Run({"find", sizes_dir, "-type", "f", "-size", "+0"}).out);
    int n = 0;
    for (std::string file; std::getline(files, file);) ++n;
    return n;
  };
  for (int i = 0; i < 2400 && counted() < kPrinters; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(processor.TearDown());
  const size_t peak = PeakRss();
  const size_t bound = JobProcessor::kDecompressionBudget + (64u << 20);
  printf(
      "bombs: %d x %zu MiB, input %zu KiB; peak RSS above start %zu MiB (bound %zu MiB); "
      "budget peak %zu MiB\n",
      kPrinters, kBomb >> 20, block.size() * kPrinters / 1024, (peak - base) >> 20, bound >> 20,
      processor.budget().peak() >> 20);
  if (!test_support::kAddressSanitizer) {
    EXPECT_LE(peak - base, bound);
  }
  EXPECT_LE(processor.budget().peak(), JobProcessor::kDecompressionBudget);
  // Every job printed whole.
  std::string sizes = CupsLab::Run({"sh", "-c", "cat '" + sizes_dir + "'/*"}).out;
  std::istringstream lines(sizes);
  int jobs = 0;
  for (std::string line; std::getline(lines, line); ++jobs) {
    EXPECT_EQ(std::stoull(line), kBomb);
  }
  EXPECT_EQ(jobs, kPrinters);
}

// Bombs queued behind a job that can no longer end are dropped at stop, never unpacked:
// the stop does not wait for them.
TEST_F(HostileJobsTest, StopDropsQueuedBlocksOfAJobThatCannotEnd) {
  // Takes nothing: the worker stays inside its first write.
  UseFakeLpr("exec sleep 1000\n");
  const std::string block = MakeCompressedBlock(std::string(64u << 20, '\0'));
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(0));
  const int32_t id = Id(6);
  EXPECT_EQ(Send(processor, STREAM_FLAG_START, kRaw, id, StartData("never-ends")), 0);
  EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, kRaw, id, Binary(4 << 20, 1)), 0);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, kRaw | kStreamTypeCompressed, id, block), 0);
  }
  std::future<bool> stop = std::async(std::launch::async, [&] { return processor.TearDown(); });
  ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready) << "tear-down did not end";
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(log_.Contains("TearDown, dropped 30 queued streams of printer " + std::to_string(id) +
                            " that belong to a job whose end stream never came."))
      << log_.Dump();
  EXPECT_EQ(log_.Count("Decompress, original processed data"), 0);
  EXPECT_EQ(processor.budget().peak(), 0u);
}

// The canceller finds exactly the job an ended lpr left behind, and cancels nothing when
// it cannot tell which one that is: another user's job, a job created before the lpr
// started, two candidates.
TEST_F(HostileJobsTest, CancellerTouchesOnlyTheJobLprLeft) {
  const std::string queue = Queue(7);
  // Leaves an incoming job behind, as a cut-off job does: lpr ended before its input ends.
  auto leave_job = [&](const std::string& title, const std::string& owner) {
    std::vector<std::string> argv = {"lpr", "-P", queue, "-T", title};
    if (!owner.empty()) {
      argv.push_back("-U");
      argv.push_back(owner);
    }
    const size_t before = JobCount(queue);
    int error = 0;
    std::unique_ptr<JobOutput> lpr = JobOutput::StartCommand(argv, error);
    ASSERT_TRUE(lpr) << error;
    {
      ScopedSigpipeBlock no_sigpipe;
      ASSERT_TRUE(lpr->Write("partial", 7, nullptr, error));
      ASSERT_TRUE(lpr->Write(std::string(100000, 'x').data(), 100000, nullptr, error));
    }
    for (int i = 0; i < 1500 && JobCount(queue) == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(JobCount(queue), before) << "lpr created no job";
    lpr->Cancel();
  };
  auto cancel = [&](const std::string& title, const std::string& owner, time_t not_before = 0) {
    IncomingJobCanceller::Request request;
    request.printer = queue;
    request.title = title;
    request.owner = owner;
    request.not_before = not_before;
    return IncomingJobCanceller::Cancel(request);
  };
  using Status = IncomingJobCanceller::Status;

  leave_job("alpha", "");
  EXPECT_EQ(cancel("alpha", "").status, Status::kCancelled);
  EXPECT_EQ(ActiveJobs(queue), "");

  leave_job("beta", "carol");
  EXPECT_EQ(cancel("beta", "").status, Status::kNoJob) << "another user's job was matched";
  EXPECT_EQ(cancel("other title", "carol").status, Status::kNoJob);
  EXPECT_EQ(cancel("beta", "carol", time(nullptr) + 60).status, Status::kNoJob)
      << "a job older than the lpr was matched";
  EXPECT_NE(ActiveJobs(queue), "");
  EXPECT_EQ(cancel("beta", "carol").status, Status::kCancelled);
  EXPECT_EQ(ActiveJobs(queue), "");

  leave_job("gamma", "");
  leave_job("gamma", "");
  const IncomingJobCanceller::Result twice = cancel("gamma", "");
  EXPECT_EQ(twice.status, Status::kAmbiguous);
  EXPECT_EQ(twice.candidates, 2);
  EXPECT_EQ(JobCount(queue, "not-completed"), 2u) << "a job was cancelled although two matched";
  EXPECT_TRUE(CupsLab::Run({"cancel", "-a", queue}).ok());
  EXPECT_TRUE(lab_->WaitForJobsDone(queue));
  EXPECT_NE(access(lab_->CapturePath(queue).c_str(), F_OK), 0) << "a left job printed";
}

}  // namespace
