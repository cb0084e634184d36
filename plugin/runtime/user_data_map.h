// Registry that hands out small opaque handles for objects of type T.
//
// Plain-function callbacks of the host carry only a void* of user data; they receive a
// handle and find the object again here without the registry keeping it alive (it stores
// weak pointers). Handles are 0xABCD0000 | (n & 0xFFF), n from one process-wide counter
// shared by every registry; a handle still in use in this registry is skipped, so two live
// entries never share one. An object that registers itself does so in its constructor and
// removes its handle in its destructor.
//
// Any thread may use it; the PxMutex guards the map and is taken before the reference lock,
// never the other way round. Registries usually live until the library is unloaded.
#ifndef PLUGIN_RUNTIME_USER_DATA_MAP_H_
#define PLUGIN_RUNTIME_USER_DATA_MAP_H_

#include <cstdint>
#include <map>
#include <utility>

#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/rc_object.h"
#include "plugin/runtime/rc_ptr.h"
#include "plugin/runtime/wk_ptr.h"

// Next value of the process-wide handle counter (atomic increment).
uint32_t NextUserDataHandleNumber();

// Logs that a registry has no free handle left (through the trace facade).
void LogUserDataMapFull(const void* map);

template <class T>
class UserDataMap : public RCObject {
 public:
  static constexpr uintptr_t kHandleBase = 0xABCD0000u;
  static constexpr uintptr_t kHandleMask = 0xFFFu;
  static constexpr uintptr_t kHandleCount = kHandleMask + 1;

  explicit UserDataMap(RefCountMode mode = RefCountMode::kCounted) : RCObject(mode) {}
  ~UserDataMap() override {
    std::map<uintptr_t, WkPtr<T>> doomed;
    {
      PxMutexGuard guard(lock_);
      doomed.swap(entries_);
    }
  }

  // Registers the object and returns its handle; null when every one of the 4,096 handles
  // is in use in this registry.
  void* Add(T* object) {
    WkPtr<T> weak(object);
    PxMutexGuard guard(lock_);
    for (uintptr_t tries = 0; tries < kHandleCount; ++tries) {
      uintptr_t handle = kHandleBase | (NextUserDataHandleNumber() & kHandleMask);
      if (entries_.count(handle) != 0) continue;
      entries_.emplace(handle, std::move(weak));
      return reinterpret_cast<void*>(handle);
    }
    LogUserDataMapFull(this);
    return nullptr;
  }

  // The object registered under the handle with a reference added, or null when the handle
  // is unknown or its object has died (even while the entry is still here).
  RCPtr<T> Find(const void* handle) {
    WkPtr<T> weak;
    {
      PxMutexGuard guard(lock_);
      auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
      if (it == entries_.end()) return nullptr;
      weak = it->second;
    }
    return weak.Lock();
  }

  // Forgets the handle; true when it was registered.
  bool Remove(const void* handle) {
    WkPtr<T> doomed;  // released after the registry lock
    PxMutexGuard guard(lock_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == entries_.end()) return false;
    doomed = std::move(it->second);
    entries_.erase(it);
    return true;
  }

  size_t Size() {
    PxMutexGuard guard(lock_);
    return entries_.size();
  }

 private:
  PxMutex lock_;                               // guards entries_
  std::map<uintptr_t, WkPtr<T>> entries_;
};

#endif  // PLUGIN_RUNTIME_USER_DATA_MAP_H_
