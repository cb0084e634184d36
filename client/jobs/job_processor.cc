/*
 * Receives print stream PDUs from the transport, checks each header against its PDU's length, and
 * queues the stream on a per-printer StreamPool that one worker thread drains, starting that
 * thread on a printer's first stream. workers_ (printer id to pool) and threads_ are guarded by
 * the recursive workersLock_. retired_ holds the threads of workers that ended themselves, and
 * JoinRetired destroys them outside the lock. TearDown queues a quit entry on every pool and gives
 * the workers drainTime_ to finish; it then raises stop_ and aborts the decompression budget, and
 * destroys the threads.
 */
#include "client/jobs/job_processor.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <new>

#include "base/mutex_lock.h"
#include "base/mxuser.h"
#include "client/jobs/announced_printers.h"
#include "client/jobs/printer_lookup.h"
#include "client/jobs/stream_pool.h"
#include "client/jobs/stream_processor.h"
#include "client/transport/posix_api_helper.h"
#include "common/log/log.h"
#include "protocol/pdu.h"

namespace {

constexpr char kOnStreamReceived[] = "OnStreamReceived";

}  // namespace

// What a new worker thread is given; the thread owns it.
struct JobProcessor::WorkerStart {
  JobProcessor* processor;
  // Shared, so the worker keeps its pool alive after the pool leaves workers_.
  std::shared_ptr<StreamPool> pool;
};

JobProcessor& JobProcessor::Instance() {
  // Never destroyed: see the class comment.
  static JobProcessor* const instance = new JobProcessor();
  return *instance;
}

// A null option falls back to the process-wide default. A missing lock or quit stream is only
// logged: Initialize then returns false and ReceiveStream drops every stream.
JobProcessor::JobProcessor(const Options& options)
    : lookup_(options.lookup != nullptr ? *options.lookup : PrinterLookup::Assistant()),
      writer_(options.writer != nullptr ? *options.writer : PosixApiHelper::Instance()),
      maxQueuedBytes_(options.maxQueuedBytes),
      maxStallWait_(options.maxStallWait),
      drainTime_(options.drainTime),
      budget_(options.decompressionBudget),
      announced_(options.announced != nullptr ? *options.announced
                                              : AnnouncedPrinters::Instance()),
      workerMargin_(options.workerMargin),
      idleCheck_(options.idleCheck) {
  workersLock_ = MXUser_CreateRecLock(nullptr, 0);
  if (workersLock_ == nullptr) {
    LogError("%s, failed to create the workers lock.\n", "JobProcessor");
  }
  if (options.allocateQuitStream) {
    // Zero-filled: its stream header has flag 0 and size 0.
    quitStream_.reset(AllocateStreamPdu(kStreamHeaderSize));
  }
  if (quitStream_ == nullptr) {
    LogError("%s, failed to allocate quit stream.\n", "JobProcessor");
  }
}

// TearDown takes workersLock_, so the lock is destroyed only after it.
JobProcessor::~JobProcessor() {
  TearDown();
  MXUser_DestroyRecLock(workersLock_);
}

// Clears what a previous TearDown left: stop_ and the budget are no longer raised, streams are
// accepted again, and every dropped printer id is logged once more in the new session.
bool JobProcessor::Initialize(uint32_t sessionId) {
  LogInfo("%s, initializing the print job processor...\n", "Initialize");
  if (workersLock_ == nullptr) {
    return false;
  }
  MXUser_AcquireRecLock(workersLock_);
  sessionId_ = sessionId;
  tearingDown_ = false;
  stop_.Reset();
  budget_.Reset();
  {
    MutexLock lock(droppedMutex_);
    droppedIds_.clear();
    droppedSilently_ = false;
  }
  MXUser_ReleaseRecLock(workersLock_);
  return true;
}

// The transport's static callback; it always forwards to the singleton.
int JobProcessor::OnStreamReceived(void* payload, uint32_t length) {
  return Instance().ReceiveStream(payload, length);
}

int JobProcessor::ReceiveStream(void* received, uint32_t length) {
  LogVerbose("%s, stream %p.\n", kOnStreamReceived, received);
  // The transport hands the PDU over here; it is freed wherever it is dropped.
  PduPtr pdu(received);
  const void* payload = pdu.get();
  if (payload == nullptr) {
    LogError("%s, no stream given, nothing to do.\n", kOnStreamReceived);
    return TRANSPORT_OK;
  }
  // The header comes from the agent: nothing reads past the PDU it came in.
  if (length < kStreamHeaderSize) {
    LogError(
        "%s, stream payload of %u bytes is shorter than a stream header, drop the "
        "stream.\n",
        kOnStreamReceived, length);
    return TRANSPORT_OK;
  }
  StreamHeader header;
  memcpy(&header, payload, sizeof(header));
  // Cannot underflow, since length is at least kStreamHeaderSize here. With length =
  // kStreamHeaderSize + 10, a header.size of 11 is dropped and 10 is accepted.
  if (header.size > length - kStreamHeaderSize) {
    LogError("%s, stream data size %u runs past its PDU payload of %u bytes, drop the stream.\n",
             kOnStreamReceived, header.size, length);
    return TRANSPORT_OK;
  }
  if (workersLock_ == nullptr) {
    LogError("%s, the job processor has no workers lock, drop the stream.\n", kOnStreamReceived);
    return TRANSPORT_OK;
  }
  const int32_t printer_id = header.prnId;
  // Only printers the agent was told about have jobs; nothing is started for others.
  if (!announced_.Accepts(printer_id)) {
    LogDroppedOnce(printer_id, "it is not a printer this client announced");
    // Even a dropped stream reaps the threads of retired workers.
    JoinRetired();
    return TRANSPORT_OK;
  }

  MXUser_AcquireRecLock(workersLock_);
  if (tearingDown_) {
    MXUser_ReleaseRecLock(workersLock_);
    LogInfo("%s, stream pool is being torn down, drop the stream.\n", kOnStreamReceived);
    return TRANSPORT_OK;
  }
  std::shared_ptr<StreamPool> pool;
  auto found = workers_.find(printer_id);
  if (found != workers_.end()) {
    pool = found->second;
  } else {
    // An announced printer always gets its worker; those removed within the grace period
    // share workerMargin, so that no more than announced + margin workers run.
    size_t unannounced_workers = 0;
    for (const auto& [id, running] : workers_) {
      if (announced_.StateOf(id) != AnnouncedPrinters::State::kAnnounced) ++unannounced_workers;
    }
    if (announced_.StateOf(printer_id) != AnnouncedPrinters::State::kAnnounced &&
        unannounced_workers >= workerMargin_) {
      MXUser_ReleaseRecLock(workersLock_);
      JoinRetired();
      LogDroppedOnce(printer_id, "as many printer workers run as the client may have");
      return TRANSPORT_OK;
    }
    pool = StreamPool::Create(printer_id);
    WorkerStart* start = nullptr;
    bool entered = false;
    if (pool) {
      // Make room in the tables first, so that a started thread is always recorded.
      try {
        threads_.reserve(threads_.size() + 1);
        // The null entry is a placeholder: it is filled once the thread runs, or erased on every
        // failure below.
        found = workers_.emplace(printer_id, nullptr).first;
        entered = true;
      } catch (const std::bad_alloc&) {
      }
      start = entered ? new (std::nothrow) WorkerStart{this, pool} : nullptr;
    }
    if (start == nullptr) {
      if (entered) workers_.erase(found);
      MXUser_ReleaseRecLock(workersLock_);
      LogError("%s, failed to allocate a SteamPool.\n", kOnStreamReceived);
      return TRANSPORT_OUT_OF_MEMORY;
    }
    VThread thread = nullptr;
    if (!VThread_CreateThread(&JobProcessor::PerPrinterWorkerThread, start, nullptr, &thread)) {
      // The thread never started, so it never took ownership of start.
      delete start;
      workers_.erase(found);
      MXUser_ReleaseRecLock(workersLock_);
      LogError("%s, failed to start a new thread for printer %d\n", kOnStreamReceived, printer_id);
      return TRANSPORT_THREAD_FAILED;
    }
    // Recorded so that RetireWorker can find this thread in threads_ and move it to retired_.
    pool->thread = thread;
    threads_.push_back(thread);
    found->second = pool;
    LogInfo("%s, started a worker thread to process the streamsfor printer %d\n", kOnStreamReceived,
            printer_id);
  }
  // Queued under workersLock, so that TearDown's quit entry always comes after it (and a
  // retiring worker sees it).
  const bool queued = pool->Append(pdu, length);
  MXUser_ReleaseRecLock(workersLock_);
  JoinRetired();
  if (!queued) {
    LogError("%s, failed to queue the stream for printer %d, drop the stream.\n", kOnStreamReceived,
             printer_id);
    return TRANSPORT_OUT_OF_MEMORY;
  }
  // The stream is already queued, so a false result only logs the stalled worker and the call
  // still succeeds.
  if (!pool->WaitForRoom(maxQueuedBytes_, maxStallWait_)) {
    LogWarning(
        "%s, the worker for printer %d has not taken any of its %zu queued bytes for %lld "
        "ms; queueing on without waiting.\n",
        kOnStreamReceived, printer_id, pool->QueuedBytes(),
        static_cast<long long>(maxStallWait_.count()));
  }
  return TRANSPORT_OK;
}

bool JobProcessor::TearDown() {
  if (workersLock_ == nullptr) {
    return true;
  }
  static constexpr char kName[] = "TearDown";
  std::vector<std::shared_ptr<StreamPool>> pools;
  MXUser_AcquireRecLock(workersLock_);
  // From here ReceiveStream queues nothing and RetireWorker refuses, so threads_ and the pools are
  // final once swapped out.
  tearingDown_ = true;
  for (auto& [printer_id, pool] : workers_) {
    // Only whole jobs stay queued ahead of the quit entry, so a job whose end never came is not
    // fed to the worker.
    const size_t dropped = pool->DropUnfinishedTail();
    if (dropped > 0) {
      LogInfo("%s, dropped %zu queued streams of printer %d that belong to a job whose end "
              "stream never came.\n",
              kName, dropped, printer_id);
    }
    pool->AppendQuit();
    pool->StopWaiting();
    pools.push_back(pool);
  }
  std::vector<VThread> threads;
  threads.swap(threads_);
  MXUser_ReleaseRecLock(workersLock_);

  // The workers finish the jobs they have whole, for a while; then whatever they wait
  // for (lpr, the scheduler, decompression room) is cut short.
  const auto deadline = std::chrono::steady_clock::now() + drainTime_;
  size_t busy = 0;
  for (const std::shared_ptr<StreamPool>& pool : pools) {
    if (!pool->WaitForWorkerEnd(deadline)) ++busy;
  }
  if (busy > 0) {
    LogWarning("%s, %zu printer workers are still busy after %lld ms; stopping their jobs.\n",
               kName, busy, static_cast<long long>(drainTime_.count()));
    // Raised only when some worker outlived the deadline. It cuts short the waits that keep that
    // worker busy, so the thread destruction below can finish.
    stop_.Raise();
    budget_.Abort();
  }
  for (VThread thread : threads) {
    VThread_DestroyThread(thread);
  }
  JoinRetired();

  MXUser_AcquireRecLock(workersLock_);
  // Cleared only after the threads are gone, because a worker may still call RetireWorker until
  // then.
  workers_.clear();
  MXUser_ReleaseRecLock(workersLock_);
  return true;
}

size_t JobProcessor::WorkerCount() const {
  if (workersLock_ == nullptr) {
    return 0;
  }
  MXUser_AcquireRecLock(workersLock_);
  const size_t count = workers_.size();
  MXUser_ReleaseRecLock(workersLock_);
  return count;
}

// Each printer id is logged once. After kMaxLoggedUnknownIds distinct ids, one final warning is
// written and later ids are dropped without a line, so the set's size stays bounded.
void JobProcessor::LogDroppedOnce(int32_t printerId, const char* why) {
  MutexLock lock(droppedMutex_);
  if (droppedIds_.count(printerId) > 0) {
    return;
  }
  if (droppedIds_.size() >= kMaxLoggedUnknownIds) {
    if (!droppedSilently_) {
      droppedSilently_ = true;
      LogWarning("%s, streams for %zu printer ids were dropped; further ones are dropped "
                 "without a line.\n",
                 kOnStreamReceived, droppedIds_.size());
    }
    return;
  }
  droppedIds_.insert(printerId);
  LogWarning("%s, stream for printer %d dropped: %s.\n", kOnStreamReceived, printerId, why);
}

// Called by an idle worker. It removes the worker from the tables only when its queue is empty and
// no teardown runs; on false the worker keeps waiting.
bool JobProcessor::RetireWorker(const std::shared_ptr<StreamPool>& pool) {
  MXUser_AcquireRecLock(workersLock_);
  // Streams are queued under workersLock: an empty queue here stays empty for good once
  // the worker is out of the table.
  if (tearingDown_ || !pool->Empty()) {
    MXUser_ReleaseRecLock(workersLock_);
    return false;
  }
  auto found = workers_.find(pool->printerId());
  // Erased only if the table still maps this id to this very pool.
  if (found != workers_.end() && found->second == pool) {
    workers_.erase(found);
  }
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (*it == pool->thread) {
      threads_.erase(it);
      // Moved out of threads_ so TearDown does not destroy it; JoinRetired does, from another
      // thread.
      retired_.push_back(pool->thread);
      break;
    }
  }
  MXUser_ReleaseRecLock(workersLock_);
  LogInfo("%s, printer %d is no longer announced and its worker is idle; the worker ends.\n",
          "PerPrinterWorkerThread", pool->printerId());
  return true;
}

void JobProcessor::JoinRetired() {
  std::vector<VThread> retired;
  MXUser_AcquireRecLock(workersLock_);
  retired.swap(retired_);
  MXUser_ReleaseRecLock(workersLock_);
  for (VThread thread : retired) {
    VThread_DestroyThread(thread);
  }
}

void JobProcessor::PerPrinterWorkerThread(void* data) {
  static constexpr char kName[] = "PerPrinterWorkerThread";
  // The thread takes ownership of the WorkerStart that ReceiveStream allocated, and frees it once
  // its two fields are copied.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(data));
  JobProcessor& self = *start->processor;
  std::shared_ptr<StreamPool> pool = std::move(start->pool);
  start.reset();

  // Jobs are written into lpr's pipe: a reader that went away must fail the write with
  // EPIPE, not end the process.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  // Only this thread's mask changes, so a write to an lpr that ended fails with EPIPE here without
  // touching other threads.
  pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);

  {
    StreamProcessor processor(self.lookup_, self.writer_, &self.stop_, &self.budget_);
    size_t dropped = 0;
    bool retired = false;
    for (;;) {
      StreamPool::Entry entry;
      // A false result means nothing came within idleCheck_. A worker in the middle of a job is
      // never retired, even for a printer that is no longer announced.
      if (!pool->TakeFor(self.idleCheck_, entry)) {
        // Idle: a worker whose printer is gone ends instead of waiting for ever.
        if (!processor.InJob() &&
            self.announced_.StateOf(pool->printerId()) != AnnouncedPrinters::State::kAnnounced &&
            self.RetireWorker(pool)) {
          retired = true;
          break;
        }
        continue;
      }
      if (entry.quit) {
        break;
      }
      // Once stop_ is raised, the remaining streams are counted and dropped instead of written to
      // a job.
      if (self.stop_.raised()) {
        ++dropped;
      } else if (!processor.ProcessData(static_cast<const StreamHeader*>(entry.pdu.get()))) {
        LogError("%s, failed to process stream data\n", kName);
      }
    }
    // A retired worker's queue was empty under the lock, and nothing can be queued for it
    // afterwards, so there is nothing to drain.
    if (retired) {
      pool->MarkWorkerDone();
      return;
    }
    LogInfo("%s, worker thread is about to quit...\n", kName);
    StreamPool::Entry entry;
    // Streams queued behind the quit entry are still processed; any further quit entry is skipped.
    while (pool->TryTake(entry)) {
      if (entry.quit) {
        continue;
      }
      if (self.stop_.raised()) {
        ++dropped;
      } else if (!processor.ProcessData(static_cast<const StreamHeader*>(entry.pdu.get()))) {
        LogError("%s, failed to process stream data.\n", kName);
      }
    }
    if (dropped > 0) {
      LogWarning("%s, the client is stopping: %zu queued streams of printer %d are dropped.\n",
                 kName, dropped, pool->printerId());
    }
    // Ends any job still open when the queue runs out, so it is not left half-written.
    processor.AbandonJob("the session ended before it");
  }
  // Comes after the StreamProcessor's scope has closed, so its outputs are already closed or
  // cancelled when TearDown's WaitForWorkerEnd sees the worker done.
  pool->MarkWorkerDone();
}
