// Locks, semaphores and condition variables of the base library.
//
// Thin, named wrappers over POSIX primitives. Names and ranks are kept for diagnostics
// only; no rank checking is done. Every operation is thread safe; a handle must not be
// destroyed while another thread still uses it.
#ifndef BASE_MXUSER_H_
#define BASE_MXUSER_H_

#include <cstdint>

using MX_Rank = uint32_t;

struct MXUserExclLock;
struct MXUserRecLock;
struct MXUserSemaphore;
struct MXUserCondVar;

// Non-recursive lock. Returns null when out of memory.
MXUserExclLock* MXUser_CreateExclLock(const char* name, MX_Rank rank);
void MXUser_AcquireExclLock(MXUserExclLock* lock);
void MXUser_ReleaseExclLock(MXUserExclLock* lock);
void MXUser_DestroyExclLock(MXUserExclLock* lock);  // null is ignored

// Recursive lock: the owner may acquire it again and must release it as often.
MXUserRecLock* MXUser_CreateRecLock(const char* name, MX_Rank rank);
void MXUser_AcquireRecLock(MXUserRecLock* lock);
void MXUser_ReleaseRecLock(MXUserRecLock* lock);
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
                                     uint32_t timeout_ms);
void MXUser_DestroyCondVar(MXUserCondVar* cond);  // null is ignored

#endif  // BASE_MXUSER_H_
