// The weak handle of one RCObject, shared by every WkPtr to it.
//
// Counted and heap-allocated; the object holds one reference to it and every WkPtr holds
// one. Its target is cleared, under the reference lock, when the object's last reference
// goes (or when an object that is not deleted through Release dies), so a WkReference may
// outlive its target.
#ifndef PLUGIN_RUNTIME_WK_REFERENCE_H_
#define PLUGIN_RUNTIME_WK_REFERENCE_H_

#include "plugin/runtime/rc_object.h"

class WkReference : public RCObject {
 public:
  explicit WkReference(RCObject* target);

  // The target with one reference added for the caller (taken under the reference lock),
  // or null once the target has died. The caller releases that reference.
  RCObject* LockTarget();

 private:
  friend class RCObject;

  RCObject* target_;  // guarded by the reference lock; null once the target died
};

#endif  // PLUGIN_RUNTIME_WK_REFERENCE_H_
