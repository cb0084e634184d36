// Exact log-line checks over a LogCapture, for the transport tests.
//
// Product messages end in "\n", which the capture strips; these helpers take the message
// as the product writes it and compare whole lines at one level.
#ifndef TESTING_LOG_LINES_FOR_TEST_H_
#define TESTING_LOG_LINES_FOR_TEST_H_

#include <string_view>

#include "testing/log_capture.h"

inline std::string_view WithoutNewline(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// Lines at `level` that begin with `prefix` (equal to it when `whole`).
inline int CountLines(const LogCapture& log, int level, std::string_view prefix,
                      bool whole = false) {
  prefix = WithoutNewline(prefix);
  int count = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    std::string_view text = line.text;
    if (line.level == level && (whole ? text == prefix : text.substr(0, prefix.size()) == prefix)) {
      ++count;
    }
  }
  return count;
}

// Whether `message` was logged at `level`, as a whole line.
inline bool Logged(const LogCapture& log, int level, std::string_view message) {
  return CountLines(log, level, message, true) > 0;
}

// Whether a line at `level` begins with `prefix`.
inline bool LoggedPrefix(const LogCapture& log, int level, std::string_view prefix) {
  return CountLines(log, level, prefix) > 0;
}

#endif  // TESTING_LOG_LINES_FOR_TEST_H_
