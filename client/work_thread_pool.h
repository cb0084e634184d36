// A fixed set of worker threads that hand queued work items to one work function.
//
// The transport manager owns two pools (tasks and queries) and passes each received PDU
// to one of them; tasks go through a SerialTaskQueue in front of theirs, which keeps them
// in arrival order. A work item is a (data, length) pair; the pool neither copies nor frees
// the data, which belongs to the work function once it runs. Items leave the pending list
// in the order they entered it; with more than one thread they may finish in any order.
//
// Threads: Start and Stop are called by the owner's thread, once each per run; Invoke may
// be called from any thread between a successful Start and Stop. The work function runs
// on the pool's workers without the pool lock held. The owner outlives the pool's
// threads: Stop (or a failed Start) joins them all.
#ifndef CLIENT_WORK_THREAD_POOL_H_
#define CLIENT_WORK_THREAD_POOL_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/mxuser.h"
#include "base/thread_annotations.h"

struct Slab;

class WorkThreadPool {
 public:
  // The result is ignored: the function owns `data` and reports its own failures.
  using WorkFunction = std::function<int(void* data, uint32_t length)>;

  explicit WorkThreadPool(WorkFunction workFunction);
  virtual ~WorkThreadPool();
  WorkThreadPool(const WorkThreadPool&) = delete;
  WorkThreadPool& operator=(const WorkThreadPool&) = delete;

  // Creates the item slab, the lock and the condition variable, then threadCount
  // workers. On failure everything already made is stopped again and false returned.
  bool Start(uint32_t threadCount);
  // Queues one item; false (and the caller keeps `data`) when no item can be had.
  bool Invoke(void* data, uint32_t length);
  // Lets the workers finish every pending item, joins them and frees the resources.
  // Returns true. Harmless on a pool that is not running.
  bool Stop();

  // Ids of the running workers, in start order (empty when stopped). For tests and
  // diagnostics; call from the owner's thread.
  const std::vector<pthread_t>& ThreadIds() const { return threads; }
  size_t ThreadCount() const { return threads.size(); }
  bool Running() const { return itemSlab != nullptr; }

 protected:
  // Starts one worker; returns 0 or the error number. Tests override it to make a chosen
  // thread fail to start.
  virtual int CreateThread(pthread_t* thread, void* (*entry)(void*), void* arg);

 private:
  // 32 bytes, from itemSlab; linked into a circular list whose head is the oldest item.
  struct WorkItem {
    void* data;
    uint32_t length;
    WorkItem* prev;
    WorkItem* next;
  };
  static_assert(sizeof(void*) != 8 || sizeof(WorkItem) == 32);

  static void* ThreadMain(void* arg);
  void Execute();
  void ReleaseResources();

  WorkFunction workFunction;
  Slab* itemSlab = nullptr;
  // "poolLock", the pool's only lock. Made by Start and destroyed by ReleaseResources on
  // the owner's thread while no worker runs; the pointer itself needs no lock.
  MXUserExclLock* lock = nullptr;
  MXUserCondVar* wakeup = nullptr;  // bound to lock; signalled per item, broadcast on stop
  bool stopping GUARDED_BY(lock) = false;
  WorkItem* pending GUARDED_BY(lock) = nullptr;  // oldest item of the circular list, or null
  std::vector<pthread_t> threads;  // touched by the owner's thread only
};

#endif  // CLIENT_WORK_THREAD_POOL_H_
