// Named threads of the base library.
//
// A thread's name is what the log line prefix shows. Threads that were not started
// or registered here have no name (`VThreadBase_CurName` returns null).
#ifndef BASE_VTHREAD_H_
#define BASE_VTHREAD_H_

#include <cstdint>

struct VThreadRecord;
using VThread = VThreadRecord*;

using VThreadFunction = void (*)(void* data);

// Names the calling thread (at most 31 characters are kept).
void VThread_Init(const char* name);

// Starts fn(data) on a new thread with the given name (may be null for no name).
// On success stores the handle in *thread and returns true.
bool VThread_CreateThread(VThreadFunction fn, void* data, const char* name, VThread* thread);

// How many threads started by VThread_CreateThread are still running their function.
int VThread_RunningCount();

// Waits for the thread to end and frees its handle. Null is ignored.
void VThread_DestroyThread(VThread thread);

// A small numeric id of the thread (the kernel thread id), for log lines. Known as soon
// as VThread_CreateThread returns and still valid after the thread ended. Null gives the
// calling thread's id.
uint32_t VThread_GetId(VThread thread);

// The calling thread's name, or null when it has none. Valid while the thread lives.
const char* VThreadBase_CurName();

// True while the calling thread runs inside a signal handler that announced itself.
// A signal handler that may log calls VThreadBase_SetIsInSignal(true) on entry and
// (false) on exit; the flag is per thread.
bool VThreadBase_IsInSignal();
void VThreadBase_SetIsInSignal(bool in_signal);

#endif  // BASE_VTHREAD_H_
