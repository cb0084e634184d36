// Small helpers shared by the printer-side tests: executable scripts (fake PPD helpers)
// and exact log-line checks, with the shared temporary directory, file and wait helpers
// under the names these tests use. Test code only; stateless, any thread.
#ifndef TESTING_PRINTER_TEST_UTIL_H_
#define TESTING_PRINTER_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace printer_test {

using ::ScopedEnv;

using test_support::ReadFile;
using test_support::TempDir;
using test_support::WaitUntil;
using test_support::WriteFile;

// `first`, then the directories of the current PATH: a PATH under which a program in
// `first` (a built helper, a fake one) is found before the installed one.
inline std::string PathWith(const std::string& first) {
  const char* path = getenv("PATH");
  return first + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Writes a /bin/sh script and makes it executable.
inline void WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, std::string("#!/bin/sh\n") + std::string(body));
  chmod(path.c_str(), 0755);
}

inline std::string_view WithoutNewline(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// Lines at `level` equal to `message` (as the product writes it, newline included).
inline int CountLogged(const LogCapture& log, int level, std::string_view message) {
  message = WithoutNewline(message);
  int count = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level == level && line.text == message) ++count;
  }
  return count;
}

inline bool Logged(const LogCapture& log, int level, std::string_view message) {
  return CountLogged(log, level, message) > 0;
}

// Lines at `level` that begin with `prefix`.
inline int CountLoggedPrefix(const LogCapture& log, int level, std::string_view prefix) {
  int count = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level == level && std::string_view(line.text).substr(0, prefix.size()) == prefix) {
      ++count;
    }
  }
  return count;
}

// Index of the first line equal to `message` at `level`, -1 when none.
inline int IndexOfLogged(const LogCapture& log, int level, std::string_view message) {
  message = WithoutNewline(message);
  int index = 0;
  for (const LogCapture::Line& line : log.Lines()) {
    if (line.level == level && line.text == message) return index;
    ++index;
  }
  return -1;
}

}  // namespace printer_test

#endif  // TESTING_PRINTER_TEST_UTIL_H_
