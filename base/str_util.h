// Text helpers of the base library. None of them throws; allocation failures give null.
//
// Stateless and callable from any thread. Malloc'ed results belong to the caller, who
// frees them.
#ifndef BASE_STR_UTIL_H_
#define BASE_STR_UTIL_H_

#include <cstdarg>
#include <cstddef>

// Formats into buf (always terminated when size > 0). Returns the length written, or -1
// when the text did not fit (buf then holds the truncated text).
int Str_Sprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int Str_Vsnprintf(char* buf, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// Malloc'ed formatted text; *length (when given) receives its length. Null on failure.
char* Str_SafeAsprintf(size_t* length, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Copies at most size - 1 bytes and terminates. Returns dst.
char* Str_Strcpy(char* dst, const char* src, size_t size);
// Malloc'ed copy; null stays null.
char* UtilSafeStrdup0(const char* s);
char* Unicode_Duplicate(const char* s);
// Malloc'ed copy of s with "$PID" replaced by the process id and "$USER" by the login name.
char* Util_ExpandString(const char* s);

#endif  // BASE_STR_UTIL_H_
