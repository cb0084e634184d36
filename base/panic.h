// Fatal errors of the base library.
//
// Callable from any thread; it does not return, so nothing is cleaned up.
#ifndef BASE_PANIC_H_
#define BASE_PANIC_H_

// Writes the message to standard error and aborts the process.
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // BASE_PANIC_H_
