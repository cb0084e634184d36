// JobProcessor: routing of streams to per-printer workers, their order, tear-down and the
// bounded queue. Jobs run in test mode, so each job lands in a dump file named after its
// document in a private directory; the real lpr and scheduler are exercised in
// tests/jobs_scheduler_test.cc.
#include "client/jobs/job_processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "client/jobs/announced_printers.h"
#include "client/transport/posix_api_helper.h"
#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/fixed_printer_lookup.h"
#include "testing/job_data.h"
#include "testing/log_capture.h"
#include "testing/sanitizer_build.h"
#include "testing/scoped_env.h"
#include "testing/test_files.h"

namespace {

using test_support::StartData;

using namespace std::chrono_literals;

constexpr uint32_t kOrdinary = kStreamTypeHasData;

void* MakeStream(uint32_t flag, int32_t printer, const std::string& data = "",
                 uint32_t type = kOrdinary) {
  void* payload = AllocateStreamPdu(static_cast<uint32_t>(data.size()));
  auto* header = static_cast<StreamHeader*>(payload);
  header->flag = flag;
  header->type = type;
  header->prnId = printer;
  header->jobId = 1;
  header->size = static_cast<uint32_t>(data.size());
  memcpy(header + 1, data.data(), data.size());
  return payload;
}

using test_support::ReadFile;

// Writes job data like the real helper, but each write first waits until the test opens
// the gate: a worker can be held inside a job while streams queue up behind it.
class GatedWriter : public PosixApiHelper {
 public:
  size_t fwrite(const void* ptr, size_t size, size_t n, FILE* stream) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
    lock.unlock();
    return PosixApiHelper::fwrite(ptr, size, n, stream);
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitForWriter(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class JobProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/job_processor_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    root_ = dir_template;
    ASSERT_EQ(mkdir((root_ + "/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/home/.kelvora").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/tmp").c_str(), 0700), 0);
    std::ofstream(root_ + "/home/.kelvora/config") << "printRedirection.CIMode = true\n";
    SaveAndSet("HOME", root_ + "/home");
    SaveAndSet("KELVORA_SAFE_TMPDIR_ROOT", root_ + "/tmp");
    char* dir = File_GetSafeTmpDir(false);
    ASSERT_NE(dir, nullptr);
    dump_dir_ = dir;
    free(dir);
    ASSERT_TRUE(log_.registered());
    // The printers the tests print to were described to the agent.
    for (int32_t id = 1; id <= 6; ++id) announced_.Announce(id);
  }

  void TearDown() override {
    while (!env_.empty()) {
      env_.pop_back();  // restore in reverse order
    }
    std::filesystem::remove_all(root_);
  }

  void SaveAndSet(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }

  JobProcessor::Options Options(PosixApiHelper* writer = nullptr) {
    JobProcessor::Options options;
    options.lookup = &lookup_;
    options.writer = writer;
    options.announced = &announced_;
    return options;
  }

  static int Send(JobProcessor& processor, uint32_t flag, int32_t printer,
                  const std::string& data = "") {
    void* pdu = MakeStream(flag, printer, data);
    return processor.ReceiveStream(pdu, PayloadLength(pdu));
  }
  static void SendJob(JobProcessor& processor, int32_t printer, const std::string& doc,
                      const std::vector<std::string>& pieces) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, printer, StartData(doc)), 0);
    for (const std::string& piece : pieces) {
      EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, printer, piece), 0);
    }
    EXPECT_EQ(Send(processor, STREAM_FLAG_END, printer), 0);
  }
  std::string Dump(const std::string& doc) { return ReadFile(dump_dir_ + "/" + doc); }

  std::string root_;
  std::string dump_dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FixedPrinterLookup lookup_;
  AnnouncedPrinters announced_;
  LogCapture log_;
};

TEST_F(JobProcessorTest, InterleavedPrintersEachKeepTheirOrder) {
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(0));
  EXPECT_TRUE(log_.Contains("Initialize, initializing the print job processor..."));
  // Two jobs per printer, the streams of printers 3 and 5 interleaved one by one.
  for (int job = 0; job < 2; ++job) {
    const std::string job_name = std::to_string(job);
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, 3, StartData("p3-" + job_name)), 0);
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, 5, StartData("p5-" + job_name)), 0);
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(
          Send(processor, STREAM_FLAG_DATA, 3, "3." + job_name + "." + std::to_string(i) + ";"), 0);
      EXPECT_EQ(
          Send(processor, STREAM_FLAG_DATA, 5, "5." + job_name + "." + std::to_string(i) + ";"), 0);
    }
    EXPECT_EQ(Send(processor, STREAM_FLAG_END, 3), 0);
    EXPECT_EQ(Send(processor, STREAM_FLAG_END, 5), 0);
  }
  EXPECT_EQ(processor.WorkerCount(), 2u);
  ASSERT_TRUE(processor.TearDown());
  EXPECT_EQ(processor.WorkerCount(), 0u);
  for (int printer : {3, 5}) {
    EXPECT_EQ(log_.Count("OnStreamReceived, started a worker thread to process the streamsfor "
                         "printer " +
                         std::to_string(printer)),
              1);
    for (int job = 0; job < 2; ++job) {
      std::string expected;
      for (int i = 0; i < 50; ++i) {
        expected +=
            std::to_string(printer) + "." + std::to_string(job) + "." + std::to_string(i) + ";";
      }
      EXPECT_EQ(Dump("p" + std::to_string(printer) + "-" + std::to_string(job)), expected);
    }
  }
  EXPECT_EQ(log_.Count("PerPrinterWorkerThread, worker thread is about to quit..."), 2);
}

TEST_F(JobProcessorTest, StreamsAfterTearDownAreDroppedUntilInitialize) {
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(7));
  EXPECT_EQ(processor.sessionId(), 7u);
  SendJob(processor, 1, "before", {"printed"});
  ASSERT_TRUE(processor.TearDown());
  EXPECT_EQ(Send(processor, STREAM_FLAG_START, 1, StartData("after")), 0);
  EXPECT_TRUE(log_.Contains("OnStreamReceived, stream pool is being torn down, drop the stream."));
  EXPECT_EQ(processor.WorkerCount(), 0u);
  EXPECT_TRUE(processor.TearDown());  // a second tear-down is harmless

  ASSERT_TRUE(processor.Initialize(0));
  SendJob(processor, 1, "again", {"printed again"});
  ASSERT_TRUE(processor.TearDown());
  EXPECT_EQ(Dump("before"), "printed");
  EXPECT_EQ(Dump("again"), "printed again");
  EXPECT_NE(access((dump_dir_ + "/after").c_str(), F_OK), 0);
}

TEST_F(JobProcessorTest, TearDownFinishesEveryQueuedStream) {
  for (bool quit_stream : {true, false}) {
    log_.Clear();
    GatedWriter writer;
    JobProcessor::Options options = Options(&writer);
    options.allocateQuitStream = quit_stream;
    JobProcessor processor(options);
    EXPECT_EQ(processor.quitStreamAllocated(), quit_stream);
    EXPECT_EQ(log_.Contains("JobProcessor, failed to allocate quit stream."), !quit_stream);
    ASSERT_TRUE(processor.Initialize(0));

    // The worker holds in its first write; the rest of the job and a second one queue up.
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, 4, StartData("held")), 0);
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 4, "first;"), 0);
    ASSERT_TRUE(writer.WaitForWriter(30s));
    std::string expected = "first;";
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 4, std::to_string(i) + ";"), 0);
      expected += std::to_string(i) + ";";
    }
    EXPECT_EQ(Send(processor, STREAM_FLAG_END, 4), 0);
    SendJob(processor, 4, "queued", {"second job"});

    std::future<bool> tear_down =
        std::async(std::launch::async, [&processor] { return processor.TearDown(); });
    EXPECT_EQ(tear_down.wait_for(200ms), std::future_status::timeout);
    writer.Open();
    ASSERT_EQ(tear_down.wait_for(60s), std::future_status::ready) << "workers did not end";
    EXPECT_TRUE(tear_down.get());
    EXPECT_EQ(Dump("held"), expected) << "quit stream allocated: " << quit_stream;
    EXPECT_EQ(Dump("queued"), "second job") << "quit stream allocated: " << quit_stream;
  }
}

TEST_F(JobProcessorTest, MalformedStreamsAreRefusedBeforeTheyAreQueued) {
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(0));
  // A size beyond the PDU's payload.
  void* pdu = MakeStream(STREAM_FLAG_DATA, 2, std::string(16, 'x'));
  static_cast<StreamHeader*>(pdu)->size = 17;
  EXPECT_EQ(processor.ReceiveStream(pdu, PayloadLength(pdu)), 0);
  EXPECT_TRUE(log_.Contains(
      "OnStreamReceived, stream data size 17 runs past its PDU payload of 36 bytes, drop the "
      "stream."));
  // A payload too short for a stream header.
  void* short_pdu = AllocatePdu(12);
  EXPECT_EQ(processor.ReceiveStream(short_pdu, 12), 0);
  EXPECT_TRUE(
      log_.Contains("OnStreamReceived, stream payload of 12 bytes is shorter than a "
                    "stream header, drop the stream."));
  EXPECT_EQ(processor.ReceiveStream(nullptr, 0), 0);
  EXPECT_EQ(processor.WorkerCount(), 0u);

  // Flag 0 from the agent is not the quit marker: it is logged, and the worker goes on.
  EXPECT_EQ(Send(processor, 0, 2), 0);
  SendJob(processor, 2, "after-flag-0", {"still printed"});
  ASSERT_TRUE(processor.TearDown());
  EXPECT_TRUE(log_.Contains("ProcessData - unknown stream flag 0."));
  EXPECT_TRUE(log_.Contains("PerPrinterWorkerThread, failed to process stream data"));
  EXPECT_EQ(Dump("after-flag-0"), "still printed");
}

TEST_F(JobProcessorTest, ReceiverWaitsForABusyWorkerButNotForAStuckOne) {
  GatedWriter writer;
  JobProcessor::Options options = Options(&writer);
  options.maxQueuedBytes = 1024;
  options.maxStallWait = 300ms;
  JobProcessor processor(options);
  ASSERT_TRUE(processor.Initialize(0));
  EXPECT_EQ(Send(processor, STREAM_FLAG_START, 6, StartData("stuck")), 0);
  EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 6, std::string(2000, 'a')), 0);
  ASSERT_TRUE(writer.WaitForWriter(30s));

  // The worker takes nothing while its write is held: the receiver gives up once, logs
  // it, and then queues without waiting.
  EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 6, std::string(2000, 'b')), 0);
  EXPECT_TRUE(log_.Contains("OnStreamReceived, the worker for printer 6 has not taken any of its"))
      << log_.Dump();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 6, std::string(2000, 'c')), 0);
  }
  EXPECT_EQ(log_.Count("has not taken any of its"), 1);
  EXPECT_EQ(Send(processor, STREAM_FLAG_END, 6), 0);

  // Once the worker moves, the receiver waits for it rather than piling data up.
  writer.Open();
  SendJob(processor, 6, "flowing", std::vector<std::string>(50, std::string(1000, 'f')));
  ASSERT_TRUE(processor.TearDown());
  EXPECT_EQ(Dump("stuck"),
            std::string(2000, 'a') + std::string(2000, 'b') + std::string(10000, 'c'));
  EXPECT_EQ(Dump("flowing"), std::string(50000, 'f'));
}

// Threads of this process.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Streams for ids the client never announced start nothing: no worker, no thread, no
// memory kept, and a bounded number of log lines however many ids come.
TEST_F(JobProcessorTest, UnannouncedPrintersGetNoWorker) {
  JobProcessor processor(Options());
  ASSERT_TRUE(processor.Initialize(0));
  SendJob(processor, 1, "announced", {"printed"});  // the worker of an announced printer
  const size_t threads = ThreadCount();
  const size_t resident = ResidentBytes();
  for (int32_t id = 10000; id < 20000; ++id) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, id, StartData("hostile")), 0);
    EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, id, "data"), 0);
  }
  EXPECT_EQ(processor.WorkerCount(), 1u);
  EXPECT_EQ(ThreadCount(), threads);
  // A loose bound: the dropped streams are freed; nothing per id is kept.
  if (!test_support::kAddressSanitizer) {
    EXPECT_LT(ResidentBytes(), resident + (8u << 20));
  }
  EXPECT_EQ(log_.Count("OnStreamReceived, stream for printer 10000 dropped: it is not a printer "
                       "this client announced."),
            1);
  EXPECT_EQ(log_.Count("dropped: it is not a printer this client announced."),
            static_cast<int>(JobProcessor::kMaxLoggedUnknownIds));
  EXPECT_EQ(log_.Count("further ones are dropped without a line."), 1);
  ASSERT_TRUE(processor.TearDown());
  EXPECT_EQ(Dump("announced"), "printed");
  EXPECT_NE(access((dump_dir_ + "/hostile").c_str(), F_OK), 0);
}

// A printer removed while a job is on its way still gets that job during the grace
// period; its worker ends once idle; after the grace period its streams are dropped.
TEST_F(JobProcessorTest, WorkerOfARemovedPrinterEndsWhenIdle) {
  JobProcessor::Options options = Options();
  options.idleCheck = 20ms;
  JobProcessor processor(options);
  ASSERT_TRUE(processor.Initialize(0));
  const size_t threads = ThreadCount();
  EXPECT_EQ(Send(processor, STREAM_FLAG_START, 3, StartData("in-flight")), 0);
  EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 3, "first;"), 0);
  announced_.Remove(3);  // the printer goes while its job is on the way
  EXPECT_EQ(Send(processor, STREAM_FLAG_DATA, 3, "second"), 0);
  EXPECT_EQ(Send(processor, STREAM_FLAG_END, 3), 0);
  // The worker leaves the table before it says so in the log: wait for both.
  for (int i = 0; i < 3000 && (processor.WorkerCount() > 0 ||
                               !log_.Contains("printer 3 is no longer announced and its worker"));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(processor.WorkerCount(), 0u);
  EXPECT_TRUE(log_.Contains("printer 3 is no longer announced and its worker is idle"))
      << log_.Dump();
  EXPECT_EQ(Dump("in-flight"), "first;second");
  // Another job within the grace period: a worker again, which ends again.
  SendJob(processor, 3, "late", {"late job"});
  for (int i = 0; i < 3000 && processor.WorkerCount() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(processor.WorkerCount(), 0u);
  EXPECT_EQ(Dump("late"), "late job");
  // Their threads were collected.
  if (!test_support::kThreadSanitizer) {
    for (int i = 0; i < 3000 && ThreadCount() > threads; ++i) {
      Send(processor, STREAM_FLAG_DATA, 99, "");  // any stream collects retired workers
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ThreadCount(), threads);
  }

  // Once the grace period is over, streams for it are dropped.
  AnnouncedPrinters no_grace(0ms);
  no_grace.Announce(4);
  no_grace.Remove(4);
  JobProcessor::Options strict = Options();
  strict.announced = &no_grace;
  JobProcessor after_grace(strict);
  ASSERT_TRUE(after_grace.Initialize(0));
  EXPECT_EQ(Send(after_grace, STREAM_FLAG_START, 4, StartData("too-late")), 0);
  EXPECT_EQ(after_grace.WorkerCount(), 0u);
  ASSERT_TRUE(after_grace.TearDown());
  ASSERT_TRUE(processor.TearDown());
  EXPECT_NE(access((dump_dir_ + "/too-late").c_str(), F_OK), 0);
}

// Announced printers always get a worker; printers removed within the grace period
// share the margin, so no more than announced + margin workers run.
TEST_F(JobProcessorTest, WorkerCountIsBounded) {
  AnnouncedPrinters announced;
  announced.Announce(1);
  for (int32_t id = 20; id < 30; ++id) {
    announced.Announce(id);
    announced.Remove(id);
  }
  JobProcessor::Options options = Options();
  options.announced = &announced;
  options.workerMargin = 2;
  JobProcessor processor(options);
  ASSERT_TRUE(processor.Initialize(0));
  for (int32_t id = 20; id < 30; ++id) {
    EXPECT_EQ(Send(processor, STREAM_FLAG_START, id, StartData("removed-" + std::to_string(id))),
              0);
  }
  EXPECT_EQ(processor.WorkerCount(), 2u);
  EXPECT_EQ(log_.Count("dropped: as many printer workers run as the client may have."), 8);
  SendJob(processor, 1, "announced", {"printed"});
  EXPECT_EQ(processor.WorkerCount(), 3u);
  ASSERT_TRUE(processor.TearDown());
  EXPECT_EQ(Dump("announced"), "printed");
}

}  // namespace
