/*
 * Checks the log text helpers against tables of inputs and expected outputs: masking, UTF-8-aware
 * cutting, cutting with a closing newline, and adding a newline.
 */
#include "common/log/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes the string by value, so each case masks its own copy; the size passed leaves out the
// terminator.
std::string Masked(std::string text) {
  LogText_MaskPdx(text.data(), text.size());
  return text;
}

// The scan runs left to right and skips past each masked match. "ppdxx" masks from the second
// byte, "pdxpdx" gives two matches, and "pdpdx" shows that a partial "pd" does not stop a match
// starting two bytes later.
TEST(LogTextTest, MasksPdxInAnyCase) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"pdx", "***"},
      {"PDX", "***"},
      {"pDx PdX pdX", "*** *** ***"},
      {"xPDXx", "x***x"},
      {"ppdxx", "p***x"},
      {"pdxpdx", "******"},
      {"pdpdx", "pd***"},
      {"pd x", "pd x"},
      {"pd", "pd"},
      {"PDXPRPS Extra Options Begin", "***PRPS Extra Options Begin"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Masked(c.in), c.out) << "input: " << c.in;
  }
}

TEST(LogTextTest, Utf8CutNeverSplitsACharacter) {
  // "aé€😀": 1 + 2 + 3 + 4 bytes; character starts at offsets 0, 1, 3, 6 and the end is 10.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // There is one expected length per limit from 0 through 10, each the largest character start not
  // above the limit; limit 5 falls inside the three-byte euro sign that starts at 3, so it gives
  // 3.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10};
  for (size_t limit = 0; limit <= text.size(); ++limit) {
    EXPECT_EQ(LogText_Utf8CutLength(text.data(), text.size(), limit), expected[limit])
        << "limit " << limit;
  }
}

TEST(LogTextTest, Utf8CutOfBytesThatAreNotUtf8CutsAtTheLimit) {
  // Sixteen continuation bytes: the walk back runs past three of them without finding a start, so
  // the limit itself comes back.
  const std::string text(16, '\x80');
  EXPECT_EQ(LogText_Utf8CutLength(text.data(), text.size(), 10), 10u);
}

TEST(LogTextTest, CutWithNewlineEndsWithNewlineInsideTheLimit) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"short\n", 10, "short\n"},
      {"exactly9\n", 9, "exactly9\n"},
      {"exactly9x", 9, "exactly9\n"},
      {"much too long", 6, "much \n"},
      {"ab\xE2\x82\xAC"
       "cd",
       5, "ab\n"},  // the euro sign would be split
      {"ab\xE2\x82\xAC"
       "cd",
       6, "ab\xE2\x82\xAC\n"},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    // Leaves one byte beyond the text for the terminator; in each case the result is no longer
    // than the input.
    buf.resize(c.in.size() + 1);
    size_t n = LogText_CutWithNewline(buf.data(), c.in.size(), c.max);
    EXPECT_EQ(std::string(buf.data(), n), c.out) << "input: " << c.in << " max " << c.max;
    EXPECT_EQ(buf[n], '\0');
  }
}

TEST(LogTextTest, EnsureNewline) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", "\n"}, {"a", "a\n"}, {"a\n", "a\n"}, {"a\nb", "a\nb\n"}};
  for (const auto& c : cases) {
    // Zeroed and larger than every input, so there is room for the added newline and the
    // terminator.
    char buf[16] = {};
    size_t len = strlen(c.in);
    memcpy(buf, c.in, len);
    size_t n = LogText_EnsureNewline(buf, len);
    EXPECT_EQ(std::string(buf, n), c.out);
  }
}

}  // namespace
