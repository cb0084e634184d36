// Text form of a binary UUID.
//
// Stateless, callable from any thread; the caller frees the malloc'ed text.
#ifndef BASE_UUID_TEXT_H_
#define BASE_UUID_TEXT_H_

#include <cstdint>

// Malloc'ed text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case hex, in byte order),
// or null when out of memory.
char* UUID_ConvertToText(const uint8_t uuid[16]);

#endif  // BASE_UUID_TEXT_H_
