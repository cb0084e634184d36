// Text form of a binary UUID.
#include "base/uuid_text.h"

#include <cstdint>
#include <cstdlib>

char* UUID_ConvertToText(const uint8_t uuid[16]) {
  if (uuid == nullptr) {
    return nullptr;
  }
  static const char kHex[] = "0123456789abcdef";
  // Room for 32 hex digits, 4 dashes and the terminator.
  char* text = static_cast<char*>(malloc(37));
  if (text == nullptr) {
    return nullptr;
  }
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text[pos++] = '-';
    }
    // The high nibble is written first.
    text[pos++] = kHex[uuid[i] >> 4];
    text[pos++] = kHex[uuid[i] & 0x0F];
  }
  text[pos] = '\0';
  return text;
}
