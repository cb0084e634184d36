// The queue of one printer's worker: the stream PDUs waiting for it, oldest first.
//
// The receiving thread (JobProcessor::OnStreamReceived) appends, the worker thread
// takes. A quit entry tells the worker to drain what is left and end. The queue owns the
// PDUs it holds (PduPtr) and frees any it still holds when it is destroyed.
//
// The bytes queued are counted so that the receiving thread can hold back while the
// worker is far behind (WaitForRoom): a job's data is then streamed through a bounded
// queue instead of piling up in memory when the agent sends faster than lpr takes it.
//
// Shared (std::shared_ptr) by the job processor's worker table, the worker thread and a
// receiving thread waiting for room; destroyed with the last of them. Locks: queueLock
// guards queue and quitPending; roomLock guards queuedBytes, the waiters' count and resume
// mark, workerDone, closing and stalled. Neither is held while the other is taken.
#ifndef CLIENT_JOBS_STREAM_POOL_H_
#define CLIENT_JOBS_STREAM_POOL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/mxuser.h"
#include "base/thread_annotations.h"
#include "base/vthread.h"
#include "protocol/pdu_ptr.h"

class StreamPool {
 public:
  struct Entry {
    PduPtr pdu;          // a stream PDU; null for a quit entry
    uint32_t bytes = 0;  // payload bytes counted against the room
    bool quit = false;
  };

  // Null when memory, the lock or the semaphore cannot be had (never throws).
  static std::shared_ptr<StreamPool> Create(int32_t printerId);
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  int32_t printerId() const { return printerId_; }

  // Adds a stream PDU at the end (the queue takes it over) and wakes the worker. False
  // when memory is short: `pdu` is then still the caller's.
  bool Append(PduPtr& pdu, uint32_t bytes);
  // Adds the quit entry and wakes the worker. Cannot fail: when memory is short the
  // worker still quits, once the queue is empty.
  void AppendQuit();
  // At tear-down: removes (and frees) every stream queued after the last end stream in
  // the queue. They belong to a job whose end will never come, which is cancelled
  // anyway, so nothing of them is unpacked or written. Returns how many were removed.
  size_t DropUnfinishedTail();
  // Waits for the next entry and takes it (worker thread).
  Entry Take();
  // Takes the next entry without waiting; false when the queue is empty (worker thread).
  bool TryTake(Entry& entry);
  // Waits up to `timeout` for the next entry; false when none came (worker thread).
  bool TakeFor(std::chrono::milliseconds timeout, Entry& entry);
  // Nothing is queued, not even a quit.
  bool Empty() const;

  // Waits while more than `limit` bytes are queued and the worker has not ended; once
  // waiting, until no more than half of `limit` is left. When the queue has not shrunk
  // for `maxStall`, gives up and returns false; from then on the pool counts as stalled
  // and later calls return true at once, until the queue is back under `limit`.
  bool WaitForRoom(size_t limit, std::chrono::milliseconds maxStall);
  // The worker has ended: nobody waits for room any longer (worker thread).
  void MarkWorkerDone();
  // Tear-down: a receiving thread waiting for room stops waiting.
  void StopWaiting();
  // Waits until the worker has ended or `deadline` passes; true when it has ended.
  bool WaitForWorkerEnd(std::chrono::steady_clock::time_point deadline);
  size_t QueuedBytes() const;

  VThread thread = nullptr;  // the worker, set once by the job processor

 private:
  explicit StreamPool(int32_t printerId) : printerId_(printerId) {}
  bool Push(Entry& entry);
  // Takes the entry that a down of queueSema_ has just counted: the queue's front, or the
  // quit that did not fit in the queue.
  Entry TakeCounted();
  void Taken(const Entry& entry);

  const int32_t printerId_;
  MXUserSemaphore* queueSema_ = nullptr;  // counts the entries in queue_
  // Lock order: none. queueLock_ and roomLock_ are never held together; each is
  // given back before the other is taken (Append, Take and the rest count the bytes
  // after the queue is left).
  MXUserRecLock* queueLock_ = nullptr;
  std::deque<Entry> queue_ GUARDED_BY(queueLock_);
  bool quitPending_ GUARDED_BY(queueLock_) = false;  // a quit entry that did not fit in queue_
  MXUserExclLock* roomLock_ = nullptr;
  MXUserCondVar* roomCond_ = nullptr;  // signalled when queuedBytes_ drops or the worker ends
  size_t queuedBytes_ GUARDED_BY(roomLock_) = 0;
  size_t roomWaiters_ GUARDED_BY(roomLock_) = 0;  // receivers in WaitForRoom
  // Where they stop waiting: Taken wakes them only there.
  size_t resumeBelow_ GUARDED_BY(roomLock_) = 0;
  bool workerDone_ GUARDED_BY(roomLock_) = false;
  bool closing_ GUARDED_BY(roomLock_) = false;
  bool stalled_ GUARDED_BY(roomLock_) = false;
};

#endif  // CLIENT_JOBS_STREAM_POOL_H_
