// POSIX implementation of the base library's locks, semaphores and condition variables.
//
// Every primitive that waits with a timeout measures it on CLOCK_MONOTONIC so that a
// change of the wall clock neither shortens nor stretches a wait.
#include "base/mxuser.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "base/panic.h"

struct MXUserExclLock {
  pthread_mutex_t mutex;
  const char* name;
  MX_Rank rank;
};

// A recursive lock that remembers its owner and depth so that
// MXUser_IsCurThreadHoldingRecLock can answer without touching the mutex. owner and
// depth are written only by the thread that holds the mutex; owner is read by others
// only to compare it with their own id, hence the atomic access.
struct MXUserRecLock {
  pthread_mutex_t mutex;
  pthread_t owner;  // written under mutex; read atomically
  bool owned;       // written under mutex; read atomically
  uint32_t depth;  // guarded by mutex
  const char* name;
  MX_Rank rank;
};

struct MXUserSemaphore {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // signalled when count becomes positive
  uint64_t count;       // guarded by mutex
  const char* name;
  MX_Rank rank;
};

struct MXUserCondVar {
  pthread_cond_t cond;
  MXUserExclLock* lock;
};

namespace {

void Check(int rc, const char* what) {
  if (rc != 0) {
    Panic("%s failed: error %d\n", what, rc);
  }
}

bool InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    return false;
  }
  bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
            pthread_cond_init(cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
  return ok;
}

// Absolute CLOCK_MONOTONIC deadline timeout_ms from now.
timespec DeadlineAfter(uint32_t timeout_ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

MXUserExclLock* MXUser_CreateExclLock(const char* name, MX_Rank rank) {
  auto* lock = new (std::nothrow) MXUserExclLock;
  if (lock == nullptr) {
    return nullptr;
  }
  if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
    delete lock;
    return nullptr;
  }
  lock->name = name;
  lock->rank = rank;
  return lock;
}

// The lock functions themselves are where the analysis's model meets pthreads: it cannot
// see a pthread mutex, so they are taken on trust.
void MXUser_AcquireExclLock(MXUserExclLock* lock) NO_THREAD_SAFETY_ANALYSIS {
  Check(pthread_mutex_lock(&lock->mutex), "MXUser_AcquireExclLock");
}

void MXUser_ReleaseExclLock(MXUserExclLock* lock) NO_THREAD_SAFETY_ANALYSIS {
  Check(pthread_mutex_unlock(&lock->mutex), "MXUser_ReleaseExclLock");
}

void MXUser_DestroyExclLock(MXUserExclLock* lock) {
  if (lock == nullptr) {
    return;
  }
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

MXUserRecLock* MXUser_CreateRecLock(const char* name, MX_Rank rank) {
  auto* lock = new (std::nothrow) MXUserRecLock;
  if (lock == nullptr) {
    return nullptr;
  }
  pthread_mutexattr_t attr;
  bool ok = pthread_mutexattr_init(&attr) == 0;
  ok = ok && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
       pthread_mutex_init(&lock->mutex, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  if (!ok) {
    delete lock;
    return nullptr;
  }
  lock->owner = pthread_t();
  lock->owned = false;
  lock->depth = 0;
  lock->name = name;
  lock->rank = rank;
  return lock;
}

void MXUser_AcquireRecLock(MXUserRecLock* lock) NO_THREAD_SAFETY_ANALYSIS {
  Check(pthread_mutex_lock(&lock->mutex), "MXUser_AcquireRecLock");
  if (lock->depth++ == 0) {
    __atomic_store_n(&lock->owner, pthread_self(), __ATOMIC_RELAXED);
    __atomic_store_n(&lock->owned, true, __ATOMIC_RELEASE);
  }
}

void MXUser_ReleaseRecLock(MXUserRecLock* lock) NO_THREAD_SAFETY_ANALYSIS {
  if (!MXUser_IsCurThreadHoldingRecLock(lock)) {
    Panic("MXUser_ReleaseRecLock: lock %s released by a thread that does not hold it\n",
          lock->name != nullptr ? lock->name : "(unnamed)");
  }
  if (--lock->depth == 0) {
    __atomic_store_n(&lock->owned, false, __ATOMIC_RELEASE);
  }
  Check(pthread_mutex_unlock(&lock->mutex), "MXUser_ReleaseRecLock");
}

bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock* lock) {
  // Only the owner can see owned == true together with its own id: another thread may
  // read a stale owner, but never its own id unless it set it itself.
  if (!__atomic_load_n(&lock->owned, __ATOMIC_ACQUIRE)) {
    return false;
  }
  pthread_t owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
  return pthread_equal(owner, pthread_self()) != 0;
}

void MXUser_DestroyRecLock(MXUserRecLock* lock) {
  if (lock == nullptr) {
    return;
  }
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

MXUserSemaphore* MXUser_CreateSemaphore(const char* name, MX_Rank rank) {
  auto* sema = new (std::nothrow) MXUserSemaphore;
  if (sema == nullptr) {
    return nullptr;
  }
  if (pthread_mutex_init(&sema->mutex, nullptr) != 0) {
    delete sema;
    return nullptr;
  }
  if (!InitMonotonicCond(&sema->cond)) {
    pthread_mutex_destroy(&sema->mutex);
    delete sema;
    return nullptr;
  }
  sema->count = 0;
  sema->name = name;
  sema->rank = rank;
  return sema;
}

void MXUser_UpSemaphore(MXUserSemaphore* sema) {
  Check(pthread_mutex_lock(&sema->mutex), "MXUser_UpSemaphore");
  sema->count++;
  pthread_cond_signal(&sema->cond);
  pthread_mutex_unlock(&sema->mutex);
}

void MXUser_DownSemaphore(MXUserSemaphore* sema) {
  Check(pthread_mutex_lock(&sema->mutex), "MXUser_DownSemaphore");
  while (sema->count == 0) {
    pthread_cond_wait(&sema->cond, &sema->mutex);
  }
  sema->count--;
  pthread_mutex_unlock(&sema->mutex);
}

bool MXUser_TimedDownSemaphore(MXUserSemaphore* sema, uint32_t timeout_ms) {
  const timespec deadline = DeadlineAfter(timeout_ms);
  Check(pthread_mutex_lock(&sema->mutex), "MXUser_TimedDownSemaphore");
  while (sema->count == 0) {
    int rc = pthread_cond_timedwait(&sema->cond, &sema->mutex, &deadline);
    if (rc == ETIMEDOUT) {
      break;
    }
  }
  bool taken = false;
  if (sema->count > 0) {
    sema->count--;
    taken = true;
  }
  pthread_mutex_unlock(&sema->mutex);
  return taken;
}

bool MXUser_TryDownSemaphore(MXUserSemaphore* sema) {
  Check(pthread_mutex_lock(&sema->mutex), "MXUser_TryDownSemaphore");
  bool taken = false;
  if (sema->count > 0) {
    sema->count--;
    taken = true;
  }
  pthread_mutex_unlock(&sema->mutex);
  return taken;
}

void MXUser_DestroySemaphore(MXUserSemaphore* sema) {
  if (sema == nullptr) {
    return;
  }
  pthread_cond_destroy(&sema->cond);
  pthread_mutex_destroy(&sema->mutex);
  delete sema;
}

MXUserCondVar* MXUser_CreateCondVarExclLock(MXUserExclLock* lock) {
  auto* cond = new (std::nothrow) MXUserCondVar;
  if (cond == nullptr) {
    return nullptr;
  }
  if (!InitMonotonicCond(&cond->cond)) {
    delete cond;
    return nullptr;
  }
  cond->lock = lock;
  return cond;
}

void MXUser_SignalCondVar(MXUserCondVar* cond) { pthread_cond_signal(&cond->cond); }

void MXUser_BroadcastCondVar(MXUserCondVar* cond) { pthread_cond_broadcast(&cond->cond); }

void MXUser_TimedWaitCondVarExclLock(MXUserExclLock* lock, MXUserCondVar* cond,
                                     uint32_t timeout_ms) {
  if (cond->lock != lock) {
    Panic("MXUser_TimedWaitCondVarExclLock: condition variable used with another lock\n");
  }
  const timespec deadline = DeadlineAfter(timeout_ms);
  int rc = pthread_cond_timedwait(&cond->cond, &lock->mutex, &deadline);
  if (rc != 0 && rc != ETIMEDOUT) {
    Panic("MXUser_TimedWaitCondVarExclLock failed: error %d\n", rc);
  }
}

void MXUser_DestroyCondVar(MXUserCondVar* cond) {
  if (cond == nullptr) {
    return;
  }
  pthread_cond_destroy(&cond->cond);
  delete cond;
}
