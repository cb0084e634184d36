// Hands the items posted to it to one handler, one at a time and in the order they were
// posted, on the threads of a work pool.
//
// Why: the agent's tasks depend on each other (a start command is accepted only after
// the version exchange before it has stored the agent's version), but a pool of several
// threads may take two tasks at once and finish the later one first. The queue keeps the
// pool (its threads, its stop that drains) and lets only one of its threads handle this
// queue's items at any time: at most one "turn" is queued to the pool or running, and a
// turn handles items until the queue is empty.
//
// The pool's work function must call RunTurn() for every item that `schedule` queued.
//
// Threads: Post from any thread (in practice the plugin's listener thread); RunTurn on the
// pool's workers; the handler runs without the queue's lock held. Items are (data,
// length) pairs the queue neither copies nor frees: the handler owns an item's data once
// it runs, and Post's caller keeps it when Post fails. The owner keeps the queue alive
// until the pool has stopped; items still queued when the queue goes are not freed (they
// are left only when the pool never ran the turn).
#ifndef CLIENT_TRANSPORT_SERIAL_TASK_QUEUE_H_
#define CLIENT_TRANSPORT_SERIAL_TASK_QUEUE_H_

#include <cstdint>
#include <deque>
#include <functional>

#include "base/mutex.h"
#include "base/thread_annotations.h"

class SerialTaskQueue {
 public:
  // Handles one item; its result is ignored.
  using Handler = std::function<int(void* data, uint32_t length)>;
  // Queues one call of RunTurn on the pool; false when it cannot.
  using Scheduler = std::function<bool()>;

  SerialTaskQueue(Handler handler, Scheduler schedule);
  SerialTaskQueue(const SerialTaskQueue&) = delete;
  SerialTaskQueue& operator=(const SerialTaskQueue&) = delete;

  // Queues one item behind those already posted. False when it could not be queued
  // (memory, or no turn could be scheduled); the caller then keeps `data`.
  bool Post(void* data, uint32_t length);
  // Handles the queued items in order until none is left. Returns 0.
  int RunTurn();

  // Items posted and not yet handed to the handler.
  size_t Pending();

 private:
  struct Item {
    void* data;
    uint32_t length;
  };

  const Handler handler_;
  const Scheduler schedule_;
  // Taken before the pool's own lock (Post schedules while holding it), never after.
  Mutex mutex_;
  std::deque<Item> items_ GUARDED_BY(mutex_);
  // A turn is queued to the pool or running; it clears this when it finds no item.
  bool turnScheduled_ GUARDED_BY(mutex_) = false;
};

#endif  // CLIENT_TRANSPORT_SERIAL_TASK_QUEUE_H_
