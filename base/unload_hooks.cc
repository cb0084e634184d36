/*
 * Keeps a fixed table of free callbacks under a statically initialised mutex. Register appends to
 * the table; FreeAll empties it and calls the callbacks newest first, but only when no VThread is
 * running.
 */
#include "base/unload_hooks.h"

#include <pthread.h>

#include "base/vthread.h"

namespace {

struct Hook {
  UnloadFreeFn free_fn;
  void* object;
};

// Static initialisation: usable before main, from any thread, and without allocating.
pthread_mutex_t hooks_mutex = PTHREAD_MUTEX_INITIALIZER;
Hook hooks[kMaxUnloadHooks];
size_t hook_count = 0;

}  // namespace

void UnloadHooks_Register(UnloadFreeFn free_fn, void* object) {
  if (free_fn == nullptr || object == nullptr) {
    return;
  }
  pthread_mutex_lock(&hooks_mutex);
  if (hook_count < kMaxUnloadHooks) {
    hooks[hook_count++] = {free_fn, object};
  }
  pthread_mutex_unlock(&hooks_mutex);
}

int UnloadHooks_FreeAll() {
  if (VThread_RunningCount() != 0) {
    return -1;
  }
  pthread_mutex_lock(&hooks_mutex);
  const size_t count = hook_count;
  // The entries are copied out so the callbacks run without the mutex held; a callback that
  // registers again then cannot deadlock on it.
  Hook taken[kMaxUnloadHooks];
  for (size_t i = 0; i < count; ++i) {
    taken[i] = hooks[i];
  }
  hook_count = 0;
  pthread_mutex_unlock(&hooks_mutex);
  for (size_t i = count; i > 0; --i) {
    taken[i - 1].free_fn(taken[i - 1].object);
  }
  return static_cast<int>(count);
}
