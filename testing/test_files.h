// Whole-file reads and writes for tests.
//
// Test code only; plain functions without state, safe on any thread.
#ifndef TESTING_TEST_FILES_H_
#define TESTING_TEST_FILES_H_

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace test_support {

// The whole content of a file, "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with `content`, byte for byte; false when it could not.
inline bool WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace test_support

#endif  // TESTING_TEST_FILES_H_
