// The reference lock: one process-wide mutex guarding every RCObject count, every object's
// weak-reference pointer and every WkReference's target. Held only for a few instructions;
// never held while a destructor, OnLastRelease() or a registry mutex runs. Internal to the
// runtime library.
#ifndef PLUGIN_RUNTIME_REFERENCE_LOCK_H_
#define PLUGIN_RUNTIME_REFERENCE_LOCK_H_

#include <mutex>

std::mutex& ReferenceLock();

#endif  // PLUGIN_RUNTIME_REFERENCE_LOCK_H_
