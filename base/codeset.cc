// Character set conversion of the base library.
#include "base/codeset.h"

#include <langinfo.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Appends the UTF-8 form of code point cp at out, returning the bytes written (1-4).
size_t EncodeUtf8(uint32_t cp, char* out) {
  // Code points below 0x80 are stored as the byte itself; each later branch marks the lead byte
  // with the sequence length (110, 1110, 11110) and puts six bits into each 10xxxxxx continuation
  // byte.
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  // U+00E9 gives 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  // The converter reaches this only with a code point built from a surrogate pair, at most
  // 0x10FFFF.
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

bool CodeSet_Utf16leToUtf8(const char* in, size_t bytes, char** out, size_t* length) {
  if (out == nullptr) {
    return false;
  }
  *out = nullptr;
  if (length != nullptr) {
    *length = 0;
  }
  // An odd count cannot hold whole units; a null input is accepted only with zero bytes, which
  // gives an empty string.
  if (bytes % 2 != 0 || (in == nullptr && bytes != 0)) {
    return false;
  }
  const size_t units = bytes / 2;
  // Each UTF-16 unit gives at most 3 UTF-8 bytes (a surrogate pair: 2 units, 4 bytes).
  if (units > (SIZE_MAX - 1) / 3) {
    return false;
  }
  // Sized for the worst case plus the terminator, so the loop never checks for space.
  char* result = static_cast<char*>(malloc(units * 3 + 1));
  if (result == nullptr) {
    return false;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  size_t used = 0;
  for (size_t i = 0; i < units; ++i) {
    // Little-endian: the first byte of each pair is the low half of the unit.
    uint32_t unit = p[2 * i] | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) {
        free(result);
        return false;
      }
      uint32_t low = p[2 * i + 2] | (static_cast<uint32_t>(p[2 * i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) {
        free(result);
        return false;
      }
      // 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // A low surrogate reached here had no high surrogate before it.
      free(result);
      return false;
    }
    used += EncodeUtf8(cp, result + used);
  }
  result[used] = '\0';
  *out = result;
  if (length != nullptr) {
    *length = used;
  }
  return true;
}

const char* CodeSet_GetCurrentCodeSet() {
  const char* codeset = nl_langinfo(CODESET);
  // A null or empty answer falls back to the C locale's name, so callers never get null.
  return codeset != nullptr && codeset[0] != '\0' ? codeset : "ANSI_X3.4-1968";
}

const char* CodeSet_GetCurrentEncodingName() {
  const char* codeset = CodeSet_GetCurrentCodeSet();
  if (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0) {
    return "UTF-8";
  }
  // ANSI_X3.4-1968 is matched case-sensitively, the ASCII spellings in any case; any other code
  // set passes through unchanged.
  if (strcmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0 ||
      strcasecmp(codeset, "US-ASCII") == 0) {
    return "US-ASCII";
  }
  return codeset;
}
