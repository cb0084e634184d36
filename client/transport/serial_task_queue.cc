#include "client/transport/serial_task_queue.h"

#include <new>
#include <utility>

#include "base/mutex_lock.h"
#include "common/log/log.h"

SerialTaskQueue::SerialTaskQueue(Handler handler, Scheduler schedule)
    : handler_(std::move(handler)), schedule_(std::move(schedule)) {}

bool SerialTaskQueue::Post(void* data, uint32_t length) {
  MutexLock lock(mutex_);
  try {
    items_.push_back({data, length});
  } catch (const std::bad_alloc&) {
    LogError("%s, out of memory for a queued task, dropping it.\n", "Post");
    return false;
  }
  if (turnScheduled_) {
    return true;  // the turn that is queued or running takes this item too
  }
  // Scheduled under the lock: a failure must take back this very item, and no other Post
  // may have added one behind it meanwhile. (No turn was scheduled, so the queue held
  // nothing before this item.)
  if (!schedule_()) {
    items_.pop_back();
    return false;
  }
  turnScheduled_ = true;
  return true;
}

int SerialTaskQueue::RunTurn() {
  for (;;) {
    Item item;
    {
      MutexLock lock(mutex_);
      if (items_.empty()) {
        turnScheduled_ = false;
        return 0;
      }
      item = items_.front();
      items_.pop_front();
    }
    handler_(item.data, item.length);
  }
}

size_t SerialTaskQueue::Pending() {
  MutexLock lock(mutex_);
  return items_.size();
}
