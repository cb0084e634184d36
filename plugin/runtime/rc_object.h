// Base class of the plugin's intrusively reference-counted objects.
//
// An RCObject carries its own count and, once a weak pointer has been asked for, one
// WkReference shared by all weak pointers to it. Every count, every object's weak-reference
// pointer and every WkReference's target is guarded by one process-wide mutex, the
// reference lock. That lock is held only for a few instructions and never while a
// destructor, OnLastRelease() or a registry mutex runs, so code running during destruction
// may add and release references freely.
//
// Counted objects (the default) must live on the heap: they are deleted when the count
// returns to zero. Never hold a counted member or stack object in an RCPtr or lock a WkPtr
// to it: the count would fall back to zero and delete it. Such objects either stay
// unreferenced or are built with RefCountMode::kUncounted, whose weak pointers become null
// when the object dies.
//
// Thread safety: AddRef, Release and GetWkReference may be called from any thread.
#ifndef PLUGIN_RUNTIME_RC_OBJECT_H_
#define PLUGIN_RUNTIME_RC_OBJECT_H_

#include <cstdint>

#include "plugin/runtime/ref_count_mode.h"

class WkReference;

class RCObject {
 public:
  // While the last release runs the count holds this marker, so references added and
  // released during destruction never bring it back to zero.
  static constexpr int64_t kDestroyingMarker = 0xDEAD00;

  explicit RCObject(RefCountMode mode = RefCountMode::kCounted);
  RCObject(const RCObject&) = delete;
  RCObject& operator=(const RCObject&) = delete;

  // Virtual operations, in this order: destructor, OnLastRelease, CreateWkReference.
  virtual ~RCObject();

  // Called when a counted object's count has reached zero, before it is deleted. Returning
  // true keeps the object alive (a pooled object goes back to its pool); its count is then
  // the number of references taken during the call.
  virtual bool OnLastRelease();

  // Makes the object's WkReference; called once, under the reference lock, so an override
  // must not add or release references itself. The default targets this object.
  virtual WkReference* CreateWkReference();

  // Returns the new count. For an uncounted object both return the count unchanged.
  int64_t AddRef();
  int64_t Release();

  // The object's WkReference (created on first use), or null while the object is being
  // destroyed. The pointer is borrowed: it stays valid only while the object lives.
  WkReference* GetWkReference();

  // Like GetWkReference, but adds one reference to the WkReference for the caller (taken
  // under the reference lock, so the object's death cannot free it in between). The
  // caller owns that reference; null while the object is being destroyed.
  WkReference* AcquireWkReference();

  RefCountMode ref_count_mode() const { return mode_; }

  // Current count, for diagnostics and tests; may change at once on other threads.
  int64_t ref_count() const;

 private:
  friend class WkReference;

  WkReference* GetWkReferenceLocked();

  int64_t count_ = 0;                   // guarded by the reference lock
  const RefCountMode mode_;
  WkReference* wk_reference_ = nullptr;  // guarded by the reference lock; one reference held
};

#endif  // PLUGIN_RUNTIME_RC_OBJECT_H_
