// TempDir: a fresh directory under the temporary directory for one test, removed with
// everything in it when the object goes.
//
// Test code only. Not thread-safe; create and destroy it on the test's thread. The
// directory is made readable by others (0755): the private scheduler's filters run as
// the lp user and may need to look in.
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/test_files.h"

namespace test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pr-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of `name` inside the directory.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes `content` byte for byte to `name` inside the directory, gives the file `mode`
  // and returns its full path. A test that cannot write into its own directory cannot
  // run: the process stops with the path rather than go on without the file.
  std::string Write(const std::string& name, std::string_view content, mode_t mode = 0644) const {
    const std::string full = *this / name;
    if (!WriteFile(full, content)) {
      std::fprintf(stderr, "TempDir: cannot write %s\n", full.c_str());
      std::abort();
    }
    chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support

#endif  // TESTING_TEMP_DIR_H_
