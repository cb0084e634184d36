#include "plugin/runtime/reference_lock.h"

std::mutex& ReferenceLock() {
  // Constant-initialised and trivially destructible: usable from static initialisation on
  // and during process exit.
  static constinit std::mutex lock;
  return lock;
}
