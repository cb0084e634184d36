#include "plugin/runtime/px_event.h"

#include <chrono>
#include <exception>
#include <mutex>

#include "base/unload_hooks.h"
#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/trace.h"

// One thread's wait on one event: a single waiter (group == null) or one entry of a group.
// Lives on the waiting thread's stack (or in its group) while it is hooked into the
// event's waiter list. Single waiters: fields written under the event's mutex and the
// multi-wait lock. Group entries: only the group's fields are used.
struct PxEventWaiter {
  bool enabled = false;
  bool done = false;
  int result = kPxWaitTimeout;
  PxEventData* data = nullptr;
  PxWaiterGroup* group = nullptr;
};

// One thread's wait for any or all of several events. Its fields are guarded by the
// multi-wait lock; the waiting thread sleeps on the private event, which whoever ends the
// group sets after leaving the multi-wait lock but while still holding the mutex of the
// event it was working on, so the group (unhooked under that mutex) outlives the Set.
struct PxWaiterGroup {
  explicit PxWaiterGroup(bool all) : wait_all(all) {}
  bool enabled = false;
  bool done = false;
  int result = kPxWaitTimeout;
  const bool wait_all;
  std::vector<RCPtr<PxEventData>> data;
  std::vector<PxEventWaiter> entries;
  PxEvent wake{true, false};
};

namespace {

// The multi-wait lock; taken after an event's own mutex, never before. Never destroyed, so
// events may be used during process exit; the library frees it at unload
// (base/unload_hooks.h).
PxMutex& MultiWaitLock() {
  static PxMutex* lock = [] {
    auto* created = new PxMutex(false, "multiWaitLock");
    UnloadHooks_Register([](void* object) { delete static_cast<PxMutex*>(object); }, created);
    return created;
  }();
  return *lock;
}

using Clock = std::chrono::steady_clock;

}  // namespace

PxEvent::PxEvent(bool manual_reset, bool initially_signaled)
    : data_(new PxEventData(!manual_reset, initially_signaled)) {}

PxEvent::PxEvent(const PxEvent& other) : RCObject(), data_(other.data_) {
  if (!data_) return;
  std::lock_guard<std::mutex> lock(data_->mu_);
  PxMutexGuard mw(MultiWaitLock());
  ++data_->open_count_;
}

PxEvent::~PxEvent() {
  RCPtr<PxEventData> data = std::move(data_);
  if (!data) return;
  std::vector<PxWaiterGroup*> ended;
  std::lock_guard<std::mutex> lock(data->mu_);
  {
    PxMutexGuard mw(MultiWaitLock());
    if (--data->open_count_ > 0) return;
    for (PxEventWaiter* w : data->waiters_) {
      if (w->group != nullptr) {
        if (EvaluateGroupLocked(w->group)) ended.push_back(w->group);
      } else if (w->enabled && !w->done) {
        w->done = true;
        w->result = kPxWaitFailed;
      }
    }
  }
  data->cv_.notify_all();
  WakeGroups(ended);
}

bool PxEvent::Set() {
  PxEventData* data = data_.get();
  if (data == nullptr) return false;
  std::vector<PxWaiterGroup*> ended;
  std::lock_guard<std::mutex> lock(data->mu_);
  if (data->open_count_ <= 0) return false;
  {
    PxMutexGuard mw(MultiWaitLock());
    data->signaled_ = true;
    for (PxEventWaiter* w : data->waiters_) {
      if (w->group != nullptr) {
        if (EvaluateGroupLocked(w->group)) ended.push_back(w->group);
      } else if (w->enabled && !w->done) {
        if (data->auto_reset_) data->signaled_ = false;
        w->done = true;
        w->result = kPxWaitSignaled;
      }
      // One Set releases at most one waiter of an auto-reset event.
      if (data->auto_reset_ && !data->signaled_) break;
    }
  }
  data->cv_.notify_all();
  WakeGroups(ended);
  return true;
}

bool PxEvent::Reset() {
  PxEventData* data = data_.get();
  if (data == nullptr) return false;
  std::lock_guard<std::mutex> lock(data->mu_);
  if (data->open_count_ <= 0) return false;
  PxMutexGuard mw(MultiWaitLock());
  data->signaled_ = false;
  return true;
}

int PxEvent::Wait(uint32_t timeout_ms) {
  // The wait holds its own reference: the PxEvent may be destroyed (closing the event)
  // by another thread while we sleep.
  RCPtr<PxEventData> data = data_;
  if (!data) return kPxWaitFailed;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  PxEventWaiter waiter;
  waiter.data = data.get();
  int result = kPxWaitTimeout;

  std::unique_lock<std::mutex> lock(data->mu_);
  if (data->open_count_ <= 0) return kPxWaitFailed;
  data->waiters_.push_back(&waiter);
  {
    PxMutexGuard mw(MultiWaitLock());
    waiter.enabled = true;
    if (data->signaled_) {
      if (data->auto_reset_) data->signaled_ = false;
      waiter.done = true;
      waiter.result = kPxWaitSignaled;
    }
  }
  try {
    // done is written under the event's mutex (and the multi-wait lock): safe to read here.
    while (!waiter.done) {
      if (timeout_ms == kPxInfinite) {
        data->cv_.wait(lock);
      } else if (data->cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
  } catch (const std::exception& e) {
    PR_TRACE(kTraceError, "Exception while waiting: %s", e.what());
    result = kPxWaitFailed;
  }
  {
    PxMutexGuard mw(MultiWaitLock());
    waiter.enabled = false;
    if (waiter.done) result = waiter.result;
  }
  data->waiters_.remove(&waiter);
  return result;
}

int PxEvent::WaitForEvents(const std::vector<PxEvent*>& events, bool wait_all,
                           uint32_t timeout_ms) {
  if (events.empty()) return kPxWaitFailed;
  PxWaiterGroup group(wait_all);
  group.data.reserve(events.size());
  for (PxEvent* event : events) {
    if (event == nullptr || !event->data_) return kPxWaitFailed;
    group.data.push_back(event->data_);
  }
  // Sized once: the waiter lists point into this vector.
  group.entries.resize(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    PxEventWaiter& entry = group.entries[i];
    entry.data = group.data[i].get();
    entry.group = &group;
    std::lock_guard<std::mutex> lock(entry.data->mu_);
    entry.data->waiters_.push_back(&entry);
  }

  bool ended_at_once;
  {
    PxMutexGuard mw(MultiWaitLock());
    group.enabled = true;
    for (PxEventWaiter& entry : group.entries) entry.enabled = true;
    EvaluateGroupLocked(&group);
    ended_at_once = group.done;
  }
  if (!ended_at_once) group.wake.Wait(timeout_ms);

  int result;
  {
    PxMutexGuard mw(MultiWaitLock());
    group.enabled = false;
    for (PxEventWaiter& entry : group.entries) entry.enabled = false;
    result = group.result;
  }
  // Unhooking takes each event's mutex, so a Set or close that is about to wake this group
  // finishes before the group goes away.
  for (PxEventWaiter& entry : group.entries) {
    std::lock_guard<std::mutex> lock(entry.data->mu_);
    entry.data->waiters_.remove(&entry);
  }
  return result;
}

size_t PxEvent::WaiterCount() const {
  PxEventData* data = data_.get();
  if (data == nullptr) return 0;
  std::lock_guard<std::mutex> lock(data->mu_);
  return data->waiters_.size();
}

// Called with the multi-wait lock held. Returns true when this call ended the group.
bool PxEvent::EvaluateGroupLocked(PxWaiterGroup* group) {
  if (!group->enabled || group->done) return false;
  int result = kPxWaitTimeout;
  for (const RCPtr<PxEventData>& d : group->data) {
    if (d->open_count_ <= 0) {
      result = kPxWaitFailed;
      break;
    }
  }
  if (result == kPxWaitTimeout && !group->wait_all) {
    for (size_t i = 0; i < group->data.size(); ++i) {
      PxEventData* d = group->data[i].get();
      if (!d->signaled_) continue;
      if (d->auto_reset_) d->signaled_ = false;
      result = static_cast<int>(i);
      break;
    }
  } else if (result == kPxWaitTimeout) {
    bool all = true;
    for (const RCPtr<PxEventData>& d : group->data) all = all && d->signaled_;
    if (all) {
      for (const RCPtr<PxEventData>& d : group->data) {
        if (d->auto_reset_) d->signaled_ = false;
      }
      result = kPxWaitSignaled;
    }
  }
  if (result == kPxWaitTimeout) return false;
  group->done = true;
  group->result = result;
  return true;
}

void PxEvent::WakeGroups(const std::vector<PxWaiterGroup*>& groups) {
  for (PxWaiterGroup* group : groups) group->wake.Set();
}
