// Locks, semaphores and condition variables of the base library.
//
// Thin, named wrappers over POSIX primitives. Names and ranks are kept for diagnostics
// only; no rank checking is done. Every operation is thread safe; a handle must not be
// destroyed while another thread still uses it.
//
// The two lock types are capabilities for Clang's thread-safety analysis: a field can be
// GUARDED_BY a lock pointer member, and the acquire and release functions say what they
// do. Take them through ExclLockGuard and RecLockGuard (mxuser_lock_guard.h) rather than
// by hand. The analysis does not know recursion: a recursive lock taken again by its
// holder inside one function is reported.
#ifndef BASE_MXUSER_H_
#define BASE_MXUSER_H_

#include <cstdint>

#include "base/thread_annotations.h"

using MX_Rank = uint32_t;

struct CAPABILITY("mutex") MXUserExclLock;
struct CAPABILITY("mutex") MXUserRecLock;
struct MXUserSemaphore;
struct MXUserCondVar;

// Non-recursive lock. Returns null when out of memory.
MXUserExclLock* MXUser_CreateExclLock(const char* name, MX_Rank rank);
void MXUser_AcquireExclLock(MXUserExclLock* lock) ACQUIRE(lock);
void MXUser_ReleaseExclLock(MXUserExclLock* lock) RELEASE(lock);
void MXUser_DestroyExclLock(MXUserExclLock* lock);  // null is ignored

// Recursive lock: the owner may acquire it again and must release it as often.
MXUserRecLock* MXUser_CreateRecLock(const char* name, MX_Rank rank);
void MXUser_AcquireRecLock(MXUserRecLock* lock) ACQUIRE(lock);
void MXUser_ReleaseRecLock(MXUserRecLock* lock) RELEASE(lock);
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock* lock);
void MXUser_DestroyRecLock(MXUserRecLock* lock);  // null is ignored

// Counting semaphore; a new one has count 0.
MXUserSemaphore* MXUser_CreateSemaphore(const char* name, MX_Rank rank);
void MXUser_UpSemaphore(MXUserSemaphore* sema);
void MXUser_DownSemaphore(MXUserSemaphore* sema);
// True when a count was taken within timeout_ms milliseconds.
bool MXUser_TimedDownSemaphore(MXUserSemaphore* sema, uint32_t timeout_ms);
// True when a count was taken without waiting.
bool MXUser_TryDownSemaphore(MXUserSemaphore* sema);
void MXUser_DestroySemaphore(MXUserSemaphore* sema);  // null is ignored

// Condition variable bound to one exclusive lock.
MXUserCondVar* MXUser_CreateCondVarExclLock(MXUserExclLock* lock);
void MXUser_SignalCondVar(MXUserCondVar* cond);
void MXUser_BroadcastCondVar(MXUserCondVar* cond);
// Called holding `lock`; releases it while waiting and holds it again on return.
// Waits at most timeout_ms milliseconds; spurious wake-ups are possible.
void MXUser_TimedWaitCondVarExclLock(MXUserExclLock* lock, MXUserCondVar* cond,
                                     uint32_t timeout_ms) REQUIRES(lock);
void MXUser_DestroyCondVar(MXUserCondVar* cond);  // null is ignored

#endif  // BASE_MXUSER_H_
