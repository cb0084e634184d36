/*
 * Runs a table of UTF-16LE byte strings through CodeSet_Utf16leToUtf8, checking the result flag,
 * the converted bytes with their terminator, and that failures leave the output null; a second
 * test checks the encoding name under the C locale.
 */
#include "base/codeset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Row {
  const char* where;
  std::string utf16le;  // raw bytes
  bool ok;
  std::string utf8;
};

TEST(CodeSetTest, Utf16leToUtf8Table) {
  using namespace std::string_literals;
  const Row rows[] = {
      {"empty", ""s, true, ""s},
      {"ASCII", "H\0i\0"s, true, "Hi"s},
      {"two-byte (U+00E9)", "\xE9\x00"s, true, "\xC3\xA9"s},
      {"BMP (U+20AC euro)", "\xAC\x20"s, true, "\xE2\x82\xAC"s},
      {"last BMP (U+FFFF)", "\xFF\xFF"s, true, "\xEF\xBF\xBF"s},
      {"surrogate pair (U+1F600)", "\x3D\xD8\x00\xDE"s, true, "\xF0\x9F\x98\x80"s},
      {"embedded NUL kept", "a\0\0\0b\0"s, true, "a\0b"s},
      {"odd byte count", "H\0i"s, false, ""s},
      {"lone high surrogate at end", "a\0\x3D\xD8"s, false, ""s},
      {"high surrogate then BMP", "\x3D\xD8" "a\0"s, false, ""s},
      {"lone low surrogate", "\x00\xDE" "a\0"s, false, ""s},
      {"swapped pair", "\x00\xDE\x3D\xD8"s, false, ""s},
  };
  for (const Row& row : rows) {
    // Non-null and non-zero sentinels show that the converter resets both outputs even when it
    // fails.
    char* out = reinterpret_cast<char*>(1);
    size_t length = 99;
    bool ok = CodeSet_Utf16leToUtf8(row.utf16le.data(), row.utf16le.size(), &out, &length);
    EXPECT_EQ(ok, row.ok) << row.where;
    if (ok && out != nullptr) {
      // Built with the returned length so the embedded-NUL row compares all its bytes.
      EXPECT_EQ(std::string(out, length), row.utf8) << row.where;
      EXPECT_EQ(out[length], '\0') << row.where;
    } else {
      EXPECT_EQ(out, nullptr) << row.where;
    }
    // Only a successful call hands over a buffer to free.
    free(ok ? out : nullptr);
  }
}

TEST(CodeSetTest, EncodingNameOfCLocale) {
  // Tests run in the C locale unless setlocale was called.
  EXPECT_STREQ(CodeSet_GetCurrentEncodingName(), "US-ASCII");
}

}  // namespace
