// How an RCObject's lifetime is managed.
#ifndef PLUGIN_RUNTIME_REF_COUNT_MODE_H_
#define PLUGIN_RUNTIME_REF_COUNT_MODE_H_

// Callers always name the mode; the numeric values only keep the historic encoding
// (1 = counted) and nothing may depend on them.
enum class RefCountMode : int {
  // The object is owned by its owner (a static, a member, a stack object); AddRef and
  // Release only report the count and never delete it.
  kUncounted = 0,
  // The object lives on the heap and is deleted when its last reference is released.
  kCounted = 1,
};

#endif  // PLUGIN_RUNTIME_REF_COUNT_MODE_H_
