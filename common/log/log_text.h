// Text fixes applied to every message before it is delivered: UTF-8-safe cutting, the
// closing newline and the masking of "pdx". Pure functions on caller-owned buffers.
#ifndef COMMON_LOG_LOG_TEXT_H_
#define COMMON_LOG_LOG_TEXT_H_

#include <cstddef>

// Largest n <= limit such that text[0, n) does not end inside a UTF-8 character, for a
// text of `length` bytes. Text that is not valid UTF-8 is cut at the limit.
size_t LogText_Utf8CutLength(const char* text, size_t length, size_t limit);

// Shortens the text held in buf (length bytes) so that, with a closing newline, it fits
// in max_length bytes, cutting at a character boundary, then ends it with a newline and a
// terminator. buf must have room for max_length + 1 bytes. Returns the new length.
size_t LogText_CutWithNewline(char* buf, size_t length, size_t max_length);

// Appends a newline when the text does not end with one (an empty text becomes "\n").
// buf must have room for length + 2 bytes. Returns the new length.
size_t LogText_EnsureNewline(char* buf, size_t length);

// Replaces every occurrence of "pdx", in any mix of case, by "***".
void LogText_MaskPdx(char* text, size_t length);

#endif  // COMMON_LOG_LOG_TEXT_H_
