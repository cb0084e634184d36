// Text fixes for log messages.
#include "common/log/log_text.h"

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A UTF-8 character has at most three continuation bytes.
constexpr size_t kMaxContinuation = 3;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t LogText_Utf8CutLength(const char* text, size_t length, size_t limit) {
  if (length <= limit) {
    return length;
  }
  // Cutting before text[n] is safe when text[n] starts a character.
  size_t n = limit;
  while (n > 0 && limit - n <= kMaxContinuation && IsContinuationByte(text[n])) {
    --n;
  }
  if (limit - n > kMaxContinuation) {
    return limit;  // not UTF-8: there is no boundary to look for
  }
  return n;
}

size_t LogText_CutWithNewline(char* buf, size_t length, size_t max_length) {
  if (max_length == 0) {
    buf[0] = '\0';
    return 0;
  }
  size_t n = length;
  if (n > max_length || (n == max_length && buf[n - 1] != '\n')) {
    n = LogText_Utf8CutLength(buf, length, max_length - 1);
    buf[n++] = '\n';
  }
  buf[n] = '\0';
  return n;
}

size_t LogText_EnsureNewline(char* buf, size_t length) {
  if (length == 0 || buf[length - 1] != '\n') {
    buf[length++] = '\n';
  }
  buf[length] = '\0';
  return length;
}

void LogText_MaskPdx(char* text, size_t length) {
  for (size_t i = 0; i + 3 <= length; ++i) {
    if (Lower(text[i]) == 'p' && Lower(text[i + 1]) == 'd' && Lower(text[i + 2]) == 'x') {
      text[i] = '*';
      text[i + 1] = '*';
      text[i + 2] = '*';
      i += 2;
    }
  }
}
