// Counting the occurrences of a text, for tests that read a log or an output file whole.
//
// Test code only; a plain function without state, safe on any thread.
#ifndef TESTING_TEXT_COUNT_H_
#define TESTING_TEXT_COUNT_H_

#include <string_view>

namespace test_support {

// How many times `what` occurs in `text`, overlapping occurrences included.
inline int CountOccurrences(std::string_view text, std::string_view what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace test_support

#endif  // TESTING_TEXT_COUNT_H_
