// LogTestEnv: a clean log facility and a private log directory for one test.
//
// Test-only. On construction it takes every output out of the facility, forgets early
// messages and product information, empties the configuration store and points the
// per-user safe directory at a fresh temporary root (KELVORA_SAFE_TMPDIR_ROOT, HOME), so
// that no test writes below the real /tmp/kelvora-<user>. The destructor undoes all of it.
#ifndef TESTING_LOG_TEST_ENV_H_
#define TESTING_LOG_TEST_ENV_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/dictionary.h"
#include "base/file_util.h"
#include "common/log/log.h"
#include "common/log/log_state.h"
#include "testing/test_files.h"

class LogTestEnv {
 public:
  LogTestEnv() {
    Log_Exit();
    LogState::Get().ResetForTesting();
    Preference_Exit();
    Preference_Init();
    char pattern[] = "/tmp/prlog-test-XXXXXX";
    root_ = mkdtemp(pattern);
    SaveEnv("KELVORA_SAFE_TMPDIR_ROOT", &saved_root_, &had_root_);
    SaveEnv("HOME", &saved_home_, &had_home_);
    setenv("KELVORA_SAFE_TMPDIR_ROOT", root_.c_str(), 1);
    setenv("HOME", root_.c_str(), 1);
    char* dir = File_GetSafeTmpDir(true);
    if (dir != nullptr) {
      log_dir_ = dir;
      free(dir);
    }
  }

  ~LogTestEnv() {
    Log_Exit();
    LogState::Get().ResetForTesting();
    Preference_Exit();
    RestoreEnv("KELVORA_SAFE_TMPDIR_ROOT", saved_root_, had_root_);
    RestoreEnv("HOME", saved_home_, had_home_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  LogTestEnv(const LogTestEnv&) = delete;
  LogTestEnv& operator=(const LogTestEnv&) = delete;

  // The temporary root and the safe log directory below it.
  const std::string& root() const { return root_; }
  const std::string& log_dir() const { return log_dir_; }

  // The file's lines without their newlines.
  static std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string content = test_support::ReadFile(path);
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      if (end == std::string::npos) {
        lines.push_back(content.substr(start));
        break;
      }
      lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  static void SaveEnv(const char* name, std::string* value, bool* had) {
    const char* v = getenv(name);
    *had = v != nullptr;
    if (v != nullptr) {
      *value = v;
    }
  }
  static void RestoreEnv(const char* name, const std::string& value, bool had) {
    if (had) {
      setenv(name, value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  std::string root_;
  std::string log_dir_;
  std::string saved_root_;
  std::string saved_home_;
  bool had_root_ = false;
  bool had_home_ = false;
};

// A dictionary for Log_InitWithFileInt, freed with the object.
class LogDictionary {
 public:
  LogDictionary() : dict_(Dictionary_Create()) {}
  ~LogDictionary() { Dictionary_Free(dict_); }
  LogDictionary(const LogDictionary&) = delete;
  LogDictionary& operator=(const LogDictionary&) = delete;

  LogDictionary& Set(const char* key, const char* value) {
    Dict_SetString(dict_, value, key);
    return *this;
  }
  LogDictionary& SetLong(const char* key, int64_t value) {
    Dict_SetLong(dict_, value, key);
    return *this;
  }
  LogDictionary& SetBool(const char* key, bool value) {
    Dict_SetBool(dict_, value, key);
    return *this;
  }
  Dictionary* get() const { return dict_; }

 private:
  Dictionary* dict_;
};

#endif  // TESTING_LOG_TEST_ENV_H_
