// Receives every stream PDU the agent sends and hands it to the worker thread of the
// stream's printer id. Each announced printer id gets its own worker (a StreamPool and a
// thread that owns a StreamProcessor), created when the first stream for the id
// arrives; a worker handles its printer's streams strictly in arrival order, while
// different printers print in parallel. Workers live until their printer is gone and
// they are idle, or until TearDown.
//
// Where the client's behaviour goes beyond a plain queue:
// - Streams are taken only for printers the client announced to the agent
//   (AnnouncedPrinters: described and not removed, or removed less than a grace period
//   ago). A stream for any other id is dropped before a worker or a decompression buffer
//   exists, with one log line per id (the first kMaxLoggedUnknownIds ids; then one line
//   says that further ones are dropped silently). A worker whose printer is no longer
//   announced ends once it is idle (no job open, nothing queued; it looks every
//   idleCheck); every announced printer gets a worker, those removed within the grace
//   period share workerMargin, so at most (announced printers + workerMargin) run.
// - A stream whose header claims more data than its PDU holds is refused before
//   anything reads it.
// - Workers are ended at TearDown by a quit entry in their queues, so they end even when
//   the quit stream could not be allocated at construction.
// - The receiving thread waits while a worker has more than kMaxQueuedBytes of data
//   queued, so a job's data streams through a bounded queue whatever its size. A worker
//   that makes no progress for kMaxStallWait (lpr hangs) is logged and no longer waited
//   for until it catches up, so a stuck printer cannot stop the client's receiving.
// - Unpacked compressed data of all workers together stays within one
//   DecompressionBudget (kDecompressionBudget).
// - TearDown always ends, within about kDrainTime + 5 s whatever lpr or the scheduler
//   do. Streams queued behind the last end stream of a worker's queue are dropped at
//   once (their job can never end), the jobs queued whole are finished; when the workers
//   are not done after kDrainTime, the stop signal is raised: a write into lpr or a wait
//   for it stops, lpr is frozen, its job cancelled, lpr killed, and the job is logged as
//   abandoned.
//   A job whose end never came is cancelled, never printed in part (StreamProcessor).
//
// The client uses the process-wide Instance(), created on first use and never destroyed
// (workers may still run when static objects go away). Tests create their own objects
// with a printer table of their own (Options). Initialize and TearDown run on the main
// thread; OnStreamReceived on the transport's receiving thread. workersLock guards
// workers, threads, retired and tearingDown; it is taken before a worker's queue lock
// and before the AnnouncedPrinters' lock, never after. droppedMutex is taken alone. A
// JobProcessor outlives its workers: TearDown (and the destructor) join them; a worker
// that ended on its own is joined by the next stream or by TearDown.
#ifndef CLIENT_JOBS_JOB_PROCESSOR_H_
#define CLIENT_JOBS_JOB_PROCESSOR_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/mxuser.h"
#include "base/thread_annotations.h"
#include "base/vthread.h"
#include "client/jobs/decompression_budget.h"
#include "client/jobs/stop_signal.h"
#include "protocol/pdu_ptr.h"

class AnnouncedPrinters;
class PosixApiHelper;
class PrinterLookup;
class StreamPool;

class JobProcessor {
 public:
  static constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kMaxStallWait{10000};
  static constexpr std::chrono::milliseconds kDrainTime{3000};
  static constexpr size_t kDecompressionBudget = DecompressionBudget::kDefaultBytes;
  static constexpr size_t kWorkerMargin = 4;
  static constexpr std::chrono::milliseconds kIdleCheck{1000};
  static constexpr size_t kMaxLoggedUnknownIds = 64;

  struct Options {
    // Printer names and drivers; null: the printer assistant (PrinterLookup::Assistant()).
    PrinterLookup* lookup = nullptr;
    // Job data writes; null: PosixApiHelper::Instance().
    PosixApiHelper* writer = nullptr;
    size_t maxQueuedBytes = kMaxQueuedBytes;
    std::chrono::milliseconds maxStallWait = kMaxStallWait;
    // How long TearDown lets the workers finish the jobs they have whole.
    std::chrono::milliseconds drainTime = kDrainTime;
    size_t decompressionBudget = kDecompressionBudget;
    // The printers streams are taken for; null: AnnouncedPrinters::Instance().
    AnnouncedPrinters* announced = nullptr;
    size_t workerMargin = kWorkerMargin;
    std::chrono::milliseconds idleCheck = kIdleCheck;
    // False leaves the quit stream unallocated, as when memory ran out (tests).
    bool allocateQuitStream = true;
  };

  static JobProcessor& Instance();

  JobProcessor() : JobProcessor(Options()) {}
  explicit JobProcessor(const Options& options);
  // Ends the workers still running (as TearDown) and releases the quit stream.
  ~JobProcessor();
  JobProcessor(const JobProcessor&) = delete;
  JobProcessor& operator=(const JobProcessor&) = delete;

  bool Initialize(uint32_t sessionId);
  // Drops streams from now on, ends every worker after the streams it has queued and
  // waits for them. Always true.
  bool TearDown();

  // The stream handler of the transport manager's table: forwards to Instance().
  // Takes the PDU over (it is freed with FreePdu). 0 (queued or dropped), 8 (the worker thread
  // did not start) or 9 (allocating the worker failed).
  static int OnStreamReceived(void* payload, uint32_t length);
  // The same for this object.
  int ReceiveStream(void* payload, uint32_t length);

  // --- Observation, for tests. ---
  size_t WorkerCount() const;
  bool quitStreamAllocated() const { return quitStream_ != nullptr; }
  const DecompressionBudget& budget() const { return budget_; }
  uint32_t sessionId() const { return sessionId_; }

 private:
  struct WorkerStart;
  static void PerPrinterWorkerThread(void* data);
  // Logs, once per id, that a stream for `printerId` is dropped for `why`.
  void LogDroppedOnce(int32_t printerId, const char* why);
  // Takes an idle worker whose printer is gone out of the tables; false when it must go
  // on (something was queued meanwhile, or tear-down has begun). Worker thread.
  bool RetireWorker(const std::shared_ptr<StreamPool>& pool);
  // Waits for the threads of retired workers.
  void JoinRetired();

  PrinterLookup& lookup_;
  PosixApiHelper& writer_;
  const size_t maxQueuedBytes_;
  const std::chrono::milliseconds maxStallWait_;
  const std::chrono::milliseconds drainTime_;
  StopSignal stop_;              // raised when TearDown stops waiting for the workers
  DecompressionBudget budget_;   // shared by the workers
  MXUserRecLock* workersLock_ = nullptr;
  // The zero-filled end marker of the original design. The workers' queues carry a quit
  // entry of their own, so tear-down works without it; it is kept (and its allocation
  // failure logged) for what the log promises.
  PduPtr quitStream_;
  uint32_t sessionId_ = 0;
  // Lock order: workersLock_, then a worker's queue locks (StreamPool), then the
  // AnnouncedPrinters' lock; never the other way round. droppedMutex_ is taken alone.
  bool tearingDown_ GUARDED_BY(workersLock_) = false;
  std::map<int32_t, std::shared_ptr<StreamPool>> workers_ GUARDED_BY(workersLock_);
  std::vector<VThread> threads_ GUARDED_BY(workersLock_);  // in creation order
  // Threads of workers that ended on their own, to join.
  std::vector<VThread> retired_ GUARDED_BY(workersLock_);
  AnnouncedPrinters& announced_;
  const size_t workerMargin_;
  const std::chrono::milliseconds idleCheck_;
  Mutex droppedMutex_;
  std::set<int32_t> droppedIds_ GUARDED_BY(droppedMutex_);  // ids whose drops were logged
  bool droppedSilently_ GUARDED_BY(droppedMutex_) = false;  // the line about the rest
};

#endif  // CLIENT_JOBS_JOB_PROCESSOR_H_
