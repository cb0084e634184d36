// Weak pointer to an RCObject-derived T: finds the object again without keeping it alive.
//
// Holds a reference to the object's shared WkReference. A weak pointer made from an object
// that is being destroyed is null. Lock() yields a strong pointer, or null once the object
// has died (or when it is not a T). Value type; a WkPtr may outlive its object.
#ifndef PLUGIN_RUNTIME_WK_PTR_H_
#define PLUGIN_RUNTIME_WK_PTR_H_

#include "plugin/runtime/rc_object.h"
#include "plugin/runtime/rc_ptr.h"
#include "plugin/runtime/wk_reference.h"

template <class T>
class WkPtr {
 public:
  WkPtr() = default;
  explicit WkPtr(T* object) {
    if (object != nullptr) ref_ = RCPtr<WkReference>::Adopt(object->AcquireWkReference());
  }
  explicit WkPtr(const RCPtr<T>& object) : WkPtr(object.get()) {}

  // The object with a reference added, or null when it has died or is not a T.
  RCPtr<T> Lock() const {
    if (!ref_) return nullptr;
    RCObject* target = ref_->LockTarget();
    if (target == nullptr) return nullptr;
    T* typed = dynamic_cast<T*>(target);
    if (typed == nullptr) {
      target->Release();
      return nullptr;
    }
    return RCPtr<T>::Adopt(typed);
  }

  // True when this pointer was never bound to an object (or the object was already dying).
  bool IsEmpty() const { return !ref_; }
  void Reset() { ref_.reset(); }

 private:
  RCPtr<WkReference> ref_;
};

#endif  // PLUGIN_RUNTIME_WK_PTR_H_
