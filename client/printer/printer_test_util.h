// Small helpers shared by the printer-side tests: scoped environment variables, a
// temporary directory, executable scripts (fake PPD helpers), exact log-line checks.
// Test code only.
#ifndef CLIENT_PRINTER_PRINTER_TEST_UTIL_H_
#define CLIENT_PRINTER_PRINTER_TEST_UTIL_H_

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

namespace printer_test {

using ::ScopedEnv;

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pr-printer.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    // Reachable by the lp user: the private scheduler's filters may need to look in.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

// Polls `condition` until it holds or `timeout` passes.
template <typename Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace printer_test

#endif  // CLIENT_PRINTER_PRINTER_TEST_UTIL_H_
