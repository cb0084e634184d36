/*
 * Keeps announced ids in a set and removed ids with their removal time in a map, with every change
 * made under one mutex. StateOf checks the set first, then whether a removal is younger than
 * grace_.
 */
#include "client/jobs/announced_printers.h"

#include "base/mutex_lock.h"

AnnouncedPrinters& AnnouncedPrinters::Instance() {
  // Never destroyed: workers and the monitor may still ask while statics go away.
  static AnnouncedPrinters* const instance = new AnnouncedPrinters();
  return *instance;
}

void AnnouncedPrinters::Announce(int32_t id) {
  MutexLock lock(mutex_);
  announced_.insert(id);
  // Announcing again cancels a pending removal, so the id reads kAnnounced, not kRemoved.
  removed_.erase(id);
}

void AnnouncedPrinters::Forget(int32_t id) {
  MutexLock lock(mutex_);
  announced_.erase(id);
  removed_.erase(id);
}

void AnnouncedPrinters::Remove(int32_t id) {
  MutexLock lock(mutex_);
  const Clock::time_point now = Clock::now();
  PurgeLocked(now);
  // Only an announced id gets a removal time; removing an id never announced leaves it kUnknown.
  if (announced_.erase(id) > 0) {
    removed_[id] = now;
  }
}

void AnnouncedPrinters::Clear() {
  MutexLock lock(mutex_);
  announced_.clear();
  removed_.clear();
}

AnnouncedPrinters::State AnnouncedPrinters::StateOf(int32_t id) const {
  MutexLock lock(mutex_);
  if (announced_.count(id) > 0) {
    return State::kAnnounced;
  }
  auto it = removed_.find(id);
  // No purge here: an expired entry reads kUnknown by its age alone and is erased at the next
  // Remove. With a grace of 0 no entry ever passes.
  if (it != removed_.end() && Clock::now() - it->second < grace_) {
    return State::kRemoved;
  }
  return State::kUnknown;
}

size_t AnnouncedPrinters::AnnouncedCount() const {
  MutexLock lock(mutex_);
  return announced_.size();
}

void AnnouncedPrinters::PurgeLocked(Clock::time_point now) {
  for (auto it = removed_.begin(); it != removed_.end();) {
    it = now - it->second >= grace_ ? removed_.erase(it) : std::next(it);
  }
}
