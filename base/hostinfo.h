// Host information of the base library.
//
// Callable from any thread: the detailed OS name is computed once (a function-local
// static) and the login name is looked up with getpwuid_r; the other values are read on
// every call.
#ifndef BASE_HOSTINFO_H_
#define BASE_HOSTINFO_H_

#include <cstdint>

// Monotonic clock in nanoseconds.
uint64_t Hostinfo_SystemTimerNS();
// Wall clock: microseconds since the epoch.
uint64_t Hostinfo_GetTimeOfDayUS();
// Pointer width of this build in bits (32 or 64).
int Hostinfo_GetSystemBitness();
// A detailed description of the operating system ("Linux 6.1.0 Debian GNU/Linux 12
// (bookworm)"), or null when unknown. Static storage; computed once.
const char* Hostinfo_GetOSDetailedName();
// Malloc'ed login name of the effective user (from the password database), or null when
// the user has no entry or memory is short.
char* Hostinfo_GetLoginName();

#endif  // BASE_HOSTINFO_H_
