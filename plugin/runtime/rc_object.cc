#include "plugin/runtime/rc_object.h"

#include <mutex>

#include "plugin/runtime/reference_lock.h"
#include "plugin/runtime/wk_reference.h"


RCObject::RCObject(RefCountMode mode) : mode_(mode) {}

RCObject::~RCObject() {
  // Normally the last Release already detached the weak reference. It is still here when
  // the object dies some other way (an uncounted object, a counted member or stack object
  // that was never released): weak pointers must then see it as dead, and the object's
  // own reference to the WkReference goes with it.
  WkReference* ref = nullptr;
  {
    std::lock_guard<std::mutex> lock(ReferenceLock());
    ref = wk_reference_;
    wk_reference_ = nullptr;
    if (ref != nullptr) ref->target_ = nullptr;
  }
  if (ref != nullptr) ref->Release();
}

bool RCObject::OnLastRelease() { return false; }

WkReference* RCObject::CreateWkReference() { return new WkReference(this); }

int64_t RCObject::AddRef() {
  std::lock_guard<std::mutex> lock(ReferenceLock());
  if (mode_ == RefCountMode::kCounted) ++count_;
  return count_;
}

int64_t RCObject::Release() {
  WkReference* ref = nullptr;
  {
    std::lock_guard<std::mutex> lock(ReferenceLock());
    if (mode_ != RefCountMode::kCounted || count_ == 0) return count_;
    if (--count_ >= 1) return count_;
    count_ = kDestroyingMarker;
    ref = wk_reference_;
    wk_reference_ = nullptr;
    if (ref != nullptr) ref->target_ = nullptr;
  }
  if (ref != nullptr) ref->Release();
  if (!OnLastRelease()) {
    delete this;
    return 0;
  }
  std::lock_guard<std::mutex> lock(ReferenceLock());
  count_ -= kDestroyingMarker;
  return count_;
}

WkReference* RCObject::GetWkReferenceLocked() {
  if (count_ > kDestroyingMarker - 1) return nullptr;
  if (wk_reference_ == nullptr) {
    wk_reference_ = CreateWkReference();
    if (wk_reference_ == nullptr) return nullptr;
    if (wk_reference_->mode_ == RefCountMode::kCounted) ++wk_reference_->count_;
  }
  return wk_reference_;
}

WkReference* RCObject::GetWkReference() {
  std::lock_guard<std::mutex> lock(ReferenceLock());
  return GetWkReferenceLocked();
}

WkReference* RCObject::AcquireWkReference() {
  std::lock_guard<std::mutex> lock(ReferenceLock());
  WkReference* ref = GetWkReferenceLocked();
  if (ref != nullptr && ref->mode_ == RefCountMode::kCounted) ++ref->count_;
  return ref;
}

int64_t RCObject::ref_count() const {
  std::lock_guard<std::mutex> lock(ReferenceLock());
  return count_;
}
