#include "client/work_thread_pool.h"

#include <utility>

#include "base/mxuser.h"
#include "base/mxuser_lock_guard.h"
#include "base/slab.h"
#include "common/log/log.h"

namespace {

constexpr size_t kItemSize = 32;
constexpr size_t kItemsPerChunk = 32;
constexpr MX_Rank kPoolLockRank = 0xFEFFFFFF;
// An idle worker looks at the list and the stop flag at least this often.
constexpr uint32_t kIdleWaitMs = 5000;

unsigned long ThreadNumber(pthread_t thread) { return static_cast<unsigned long>(thread); }

}  // namespace

WorkThreadPool::WorkThreadPool(WorkFunction workFunction) : workFunction(std::move(workFunction)) {}

WorkThreadPool::~WorkThreadPool() {
  // The owner stops a started pool; this only keeps a forgotten one from leaving threads
  // running on freed memory.
  if (Running()) {
    Stop();
  }
}

int WorkThreadPool::CreateThread(pthread_t* thread, void* (*entry)(void*), void* arg) {
  return pthread_create(thread, nullptr, entry, arg);
}

bool WorkThreadPool::Start(uint32_t threadCount) {
  if (Running()) {
    // Starting again would orphan the running workers and their items.
    LogError("%s, thread pool is already running.\n", "Start");
    return false;
  }
  static_assert(sizeof(WorkItem) <= kItemSize);
  itemSlab = Slab_Create(kItemSize, kItemsPerChunk);
  if (itemSlab == nullptr) {
    LogError("Error creating slab for async ops for threadpool.\n");
    return false;
  }
  lock = MXUser_CreateExclLock("poolLock", kPoolLockRank);
  wakeup = lock != nullptr ? MXUser_CreateCondVarExclLock(lock) : nullptr;
  if (wakeup == nullptr) {
    LogError("%s, failed to create the pool lock.\n", "Start");
    ReleaseResources();
    return false;
  }
  {
    // No worker runs yet; the lock is taken so that these fields are only ever written
    // under it.
    ExclLockGuard guard(lock);
    stopping = false;
    pending = nullptr;
  }
  threads.reserve(threadCount);
  for (uint32_t i = 0; i < threadCount; ++i) {
    pthread_t thread;
    int error = CreateThread(&thread, &WorkThreadPool::ThreadMain, this);
    if (error != 0) {
      LogError("%s, failed to create thread, error %d.\n", "Start", error);
      Stop();
      return false;
    }
    threads.push_back(thread);
  }
  return true;
}

bool WorkThreadPool::Invoke(void* data, uint32_t length) {
  auto* item = itemSlab != nullptr ? static_cast<WorkItem*>(Slab_Alloc(itemSlab)) : nullptr;
  if (item == nullptr) {
    LogError("%s, Out of memory for new work item in threadpool.\n", "Invoke");
    return false;
  }
  item->data = data;
  item->length = length;
  LogVerbose("Enqueue the new item into the pending list.\n");

  {
    ExclLockGuard guard(lock);
    if (pending == nullptr) {
      item->prev = item;
      item->next = item;
      pending = item;
    } else {
      WorkItem* newest = pending->prev;
      item->prev = newest;
      item->next = pending;
      newest->next = item;
      pending->prev = item;
    }
  }
  MXUser_SignalCondVar(wakeup);
  return true;
}

void* WorkThreadPool::ThreadMain(void* arg) {
  static_cast<WorkThreadPool*>(arg)->Execute();
  return nullptr;
}

void WorkThreadPool::Execute() {
  unsigned long self = ThreadNumber(pthread_self());
  for (;;) {
    ExclLockGuard guard(lock);
    while (!stopping && pending == nullptr) {
      MXUser_TimedWaitCondVarExclLock(lock, wakeup, kIdleWaitMs);
    }
    if (pending == nullptr) {
      LogVerbose("%s, thread(%lu) received stop signal.\n", "Execute", self);
      return;
    }
    WorkItem* item = pending;
    if (item->next == item) {
      pending = nullptr;
    } else {
      item->prev->next = item->next;
      item->next->prev = item->prev;
      pending = item->next;
    }
    LogVerbose("%s, Dequeue one item from pending list in thread: %lu\n", "Execute", self);
    guard.Release();

    workFunction(item->data, item->length);
    Slab_Free(itemSlab, item);
  }
}

bool WorkThreadPool::Stop() {
  LogVerbose("Wait for all threads in threadpool to complete.\n");
  if (lock != nullptr) {
    {
      ExclLockGuard guard(lock);
      stopping = true;
    }
    MXUser_BroadcastCondVar(wakeup);
  }
  for (pthread_t thread : threads) {
    pthread_join(thread, nullptr);
  }
  threads.clear();
  ReleaseResources();
  return true;
}

void WorkThreadPool::ReleaseResources() {
  if (lock != nullptr) {
    // Items can only be left pending in a pool started without threads; the items go
    // with the slab, their data was never handed to the work function and is not freed
    // here. (Without a lock nothing was ever queued.)
    ExclLockGuard guard(lock);
    pending = nullptr;
  }
  MXUser_DestroyCondVar(wakeup);
  wakeup = nullptr;
  MXUser_DestroyExclLock(lock);
  lock = nullptr;
  Slab_Destroy(itemSlab);
  itemSlab = nullptr;
}
