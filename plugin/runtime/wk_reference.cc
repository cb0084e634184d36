#include "plugin/runtime/wk_reference.h"

#include <mutex>

#include "plugin/runtime/reference_lock.h"

WkReference::WkReference(RCObject* target) : target_(target) {}

RCObject* WkReference::LockTarget() {
  std::lock_guard<std::mutex> lock(ReferenceLock());
  RCObject* target = target_;
  if (target == nullptr || target->mode_ != RefCountMode::kCounted) return target;
  // A target still set here has not had its last release (that clears target_ under this
  // same lock). A count of 0 means nobody owns it yet (it is still being constructed, or is
  // a member or stack object): adding a reference would make our release delete it.
  if (target->count_ == 0) return nullptr;
  ++target->count_;
  return target;
}
