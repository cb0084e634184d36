#include "client/jobs/stream_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "base/mxuser.h"
#include "base/mxuser_lock_guard.h"
#include "protocol/pdu.h"

namespace {

// Granularity of a wait for room: the wait also ends when the deadline passes.
constexpr uint32_t kRoomPollMs = 100;

}  // namespace

std::shared_ptr<StreamPool> StreamPool::Create(int32_t printerId) {
  std::shared_ptr<StreamPool> pool;
  try {
    pool.reset(new (std::nothrow) StreamPool(printerId));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!pool) {
    return nullptr;
  }
  pool->queueSema_ = MXUser_CreateSemaphore(nullptr, 0);
  pool->queueLock_ = MXUser_CreateRecLock(nullptr, 0);
  pool->roomLock_ = MXUser_CreateExclLock(nullptr, 0);
  if (pool->roomLock_ != nullptr) {
    pool->roomCond_ = MXUser_CreateCondVarExclLock(pool->roomLock_);
  }
  if (pool->queueSema_ == nullptr || pool->queueLock_ == nullptr || pool->roomLock_ == nullptr ||
      pool->roomCond_ == nullptr) {
    return nullptr;
  }
  return pool;
}

StreamPool::~StreamPool() {
  queue_.clear();  // frees the PDUs still queued
  MXUser_DestroyCondVar(roomCond_);
  MXUser_DestroyExclLock(roomLock_);
  MXUser_DestroyRecLock(queueLock_);
  MXUser_DestroySemaphore(queueSema_);
}

bool StreamPool::Append(PduPtr& pdu, uint32_t bytes) {
  {
    ExclLockGuard guard(roomLock_);
    queuedBytes_ += bytes;
  }
  Entry entry{std::move(pdu), bytes, false};
  if (!Push(entry)) {
    Taken(entry);
    pdu = std::move(entry.pdu);
    return false;
  }
  return true;
}

void StreamPool::AppendQuit() {
  {
    RecLockGuard guard(queueLock_);
    try {
      queue_.push_back(Entry{PduPtr(), 0, true});
    } catch (const std::bad_alloc&) {
      quitPending_ = true;  // Take() hands it out once the queue is empty
    }
  }
  MXUser_UpSemaphore(queueSema_);
}

size_t StreamPool::DropUnfinishedTail() {
  std::deque<Entry> dropped;
  {
    RecLockGuard guard(queueLock_);
    size_t keep = 0;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (queue_[i].quit || queue_[i].pdu == nullptr) continue;
      uint32_t flag;
      memcpy(&flag,
             static_cast<const uint8_t*>(queue_[i].pdu.get()) + offsetof(StreamHeader, flag),
             sizeof(flag));
      if (flag == STREAM_FLAG_END) keep = i + 1;
    }
    while (queue_.size() > keep) {
      if (queue_.back().quit) break;  // never taken out: the worker needs it
      dropped.push_back(std::move(queue_.back()));
      queue_.pop_back();
    }
  }
  for (const Entry& entry : dropped) {
    // Keep the semaphore's count equal to the queue's length (the worker may already
    // have counted one down; it then finds the queue empty and quits, as it must).
    MXUser_TryDownSemaphore(queueSema_);
    Taken(entry);
  }
  return dropped.size();  // freed with `dropped`
}

bool StreamPool::Push(Entry& entry) {
  bool pushed = true;
  {
    RecLockGuard guard(queueLock_);
    try {
      queue_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
      pushed = false;
    }
  }
  if (pushed) {
    MXUser_UpSemaphore(queueSema_);
  }
  return pushed;
}

StreamPool::Entry StreamPool::Take() {
  MXUser_DownSemaphore(queueSema_);
  return TakeCounted();
}

bool StreamPool::TakeFor(std::chrono::milliseconds timeout, Entry& entry) {
  if (!MXUser_TimedDownSemaphore(queueSema_, static_cast<uint32_t>(timeout.count()))) {
    return false;
  }
  entry = TakeCounted();
  return true;
}

StreamPool::Entry StreamPool::TakeCounted() {
  Entry entry;
  {
    RecLockGuard guard(queueLock_);
    if (queue_.empty()) {
      // Only a quit that did not fit in the queue is counted without an entry.
      quitPending_ = false;
      entry.quit = true;
    } else {
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  Taken(entry);
  return entry;
}

bool StreamPool::Empty() const {
  RecLockGuard guard(queueLock_);
  return queue_.empty() && !quitPending_;
}

bool StreamPool::TryTake(Entry& entry) {
  bool found = false;
  {
    RecLockGuard guard(queueLock_);
    found = !queue_.empty();
    if (found) {
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (found) {
    // Keep the semaphore's count equal to the queue's length.
    MXUser_TryDownSemaphore(queueSema_);
    Taken(entry);
  }
  return found;
}

void StreamPool::Taken(const Entry& entry) {
  if (entry.bytes == 0) {
    return;
  }
  ExclLockGuard guard(roomLock_);
  queuedBytes_ -= entry.bytes;
  // A receiver waits for the queue to drain to its resume mark, not for each entry taken.
  if (roomWaiters_ > 0 && queuedBytes_ <= resumeBelow_) {
    MXUser_BroadcastCondVar(roomCond_);
  }
}

bool StreamPool::WaitForRoom(size_t limit, std::chrono::milliseconds maxStall) {
  using Clock = std::chrono::steady_clock;
  bool gave_up = false;
  ExclLockGuard guard(roomLock_);
  if (stalled_ && queuedBytes_ <= limit) {
    stalled_ = false;
  }
  size_t last_bytes = queuedBytes_;
  Clock::time_point deadline = Clock::now() + maxStall;
  // Once over the limit, the receiver waits until half of it is left: it then queues
  // several entries in a row instead of waking for every entry the worker takes.
  const size_t resume = queuedBytes_ > limit ? limit / 2 : limit;
  ++roomWaiters_;
  resumeBelow_ = resume;
  while (!stalled_ && queuedBytes_ > resume && !workerDone_ && !closing_) {
    const Clock::time_point now = Clock::now();
    if (queuedBytes_ < last_bytes) {
      last_bytes = queuedBytes_;
      deadline = now + maxStall;
    } else if (now >= deadline) {
      stalled_ = true;
      gave_up = true;
      break;
    }
    MXUser_TimedWaitCondVarExclLock(roomLock_, roomCond_, kRoomPollMs);
  }
  --roomWaiters_;
  return !gave_up;
}

void StreamPool::MarkWorkerDone() {
  ExclLockGuard guard(roomLock_);
  workerDone_ = true;
  MXUser_BroadcastCondVar(roomCond_);
}

void StreamPool::StopWaiting() {
  ExclLockGuard guard(roomLock_);
  closing_ = true;
  MXUser_BroadcastCondVar(roomCond_);
}

bool StreamPool::WaitForWorkerEnd(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  ExclLockGuard guard(roomLock_);
  while (!workerDone_) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    MXUser_TimedWaitCondVarExclLock(roomLock_, roomCond_,
                                    static_cast<uint32_t>(std::min<int64_t>(left, kRoomPollMs)));
  }
  return workerDone_;
}

size_t StreamPool::QueuedBytes() const {
  ExclLockGuard guard(roomLock_);
  return queuedBytes_;
}
