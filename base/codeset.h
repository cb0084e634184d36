// Character set conversion of the base library.
//
// Free functions without state of their own, callable from any thread. The code set names
// come from nl_langinfo and stay valid until the next setlocale; nothing in the product
// calls setlocale, so they stay those of the C locale.
#ifndef BASE_CODESET_H_
#define BASE_CODESET_H_

#include <cstddef>

// Converts `bytes` bytes of UTF-16LE to a malloc'ed, terminated UTF-8 string.
// False (and *out null) on an odd byte count, an unpaired surrogate or no memory.
bool CodeSet_Utf16leToUtf8(const char* in, size_t bytes, char** out, size_t* length);

// The code set of the current locale ("UTF-8", "ANSI_X3.4-1968", ...).
const char* CodeSet_GetCurrentCodeSet();
// The encoding name the product uses for it ("UTF-8" or "US-ASCII"...).
const char* CodeSet_GetCurrentEncodingName();

#endif  // BASE_CODESET_H_
