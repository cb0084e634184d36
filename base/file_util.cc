// Files and directories of the base library.
#include "base/file_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/hostinfo.h"

namespace {

constexpr char kSafeTmpRootEnv[] = "KELVORA_SAFE_TMPDIR_ROOT";

// Width of the time stamp in fast-rotation names: fixed so that names sort by age.
constexpr int kFastStampDigits = 16;

char* Dup(const std::string& s) { return strdup(s.c_str()); }

// Checks that dir is a private directory of the effective user. Sets errno on refusal.
bool IsPrivateDirectory(const char* dir) {
  struct stat st;
  if (lstat(dir, &st) != 0) {
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

// True when name is a fast-rotation copy of base: base + "." + kFastStampDigits digits.
bool IsFastCopyOf(const char* name, const std::string& base) {
  size_t len = strlen(name);
  if (len != base.size() + 1 + kFastStampDigits ||
      strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.') {
    return false;
  }
  for (size_t i = base.size() + 1; i < len; ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return false;
    }
  }
  return true;
}

bool RotateNumbered(const std::string& path, int keep_old) {
  // Copies at and beyond keep_old would be pushed out: remove them first (also the ones a
  // larger keep_old left behind).
  for (int n = keep_old > 0 ? keep_old : 1;; ++n) {
    std::string old = path + "." + std::to_string(n);
    struct stat st;
    if (lstat(old.c_str(), &st) != 0) {
      break;
    }
    unlink(old.c_str());
  }
  if (keep_old <= 0) {
    // No copy is kept: the file itself goes.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  for (int n = keep_old; n >= 2; --n) {
    std::string from = path + "." + std::to_string(n - 1);
    std::string to = path + "." + std::to_string(n);
    if (rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return false;
    }
  }
  return rename(path.c_str(), (path + ".1").c_str()) == 0;
}

bool RotateFast(const std::string& path, int keep_old) {
  char* dir_part = nullptr;
  char* base_part = nullptr;
  File_GetPathName(path.c_str(), &dir_part, &base_part);
  if (dir_part == nullptr || base_part == nullptr) {
    free(dir_part);
    free(base_part);
    return false;
  }
  const std::string dir = dir_part[0] != '\0' ? dir_part : ".";
  const std::string base = base_part;
  free(dir_part);
  free(base_part);

  // The time stamp makes the name unique and orders the copies; a clash (two rotations
  // in one microsecond) moves on to the next value.
  uint64_t stamp = Hostinfo_GetTimeOfDayUS();
  bool moved = false;
  for (int attempt = 0; attempt < 100 && !moved; ++attempt, ++stamp) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), ".%0*" PRIu64, kFastStampDigits, stamp);
    std::string target = path + suffix;
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
      continue;
    }
    if (rename(path.c_str(), target.c_str()) != 0) {
      return false;
    }
    moved = true;
  }
  if (!moved) {
    errno = EEXIST;
    return false;
  }

  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return true;  // rotated; the old copies stay until the next time
  }
  std::vector<std::string> copies;
  while (dirent* entry = readdir(d)) {
    if (IsFastCopyOf(entry->d_name, base)) {
      copies.emplace_back(entry->d_name);
    }
  }
  closedir(d);
  std::sort(copies.begin(), copies.end());
  const size_t keep = keep_old > 0 ? static_cast<size_t>(keep_old) : 0;
  for (size_t i = 0; i + keep < copies.size(); ++i) {
    unlink((dir + "/" + copies[i]).c_str());
  }
  return true;
}

}  // namespace

char* File_GetSafeTmpDir(bool use_config) {
  char* login = Hostinfo_GetLoginName();
  if (login == nullptr) {
    return nullptr;  // errno set by the look-up
  }
  // The name becomes one path component: anything that could leave /tmp is refused.
  if (login[0] == '\0' || strchr(login, '/') != nullptr || strcmp(login, ".") == 0 ||
      strcmp(login, "..") == 0) {
    free(login);
    errno = EINVAL;
    return nullptr;
  }
  const char* root = getenv(kSafeTmpRootEnv);
  if (root == nullptr || root[0] == '\0') {
    root = "/tmp";
  }
  std::string dir;
  try {
    dir = std::string(root) + "/kelvora-" + login;
  } catch (...) {
    free(login);
    errno = ENOMEM;
    return nullptr;
  }
  free(login);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return nullptr;
  }
  if (!IsPrivateDirectory(dir.c_str())) {
    return nullptr;
  }
  char* result = Dup(dir);
  if (result == nullptr) {
    errno = ENOMEM;
  }
  return result;
}

bool File_CreateDirectoryHierarchy(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    return false;
  }
  std::string p;
  try {
    p = path;
  } catch (...) {
    return false;
  }
  for (size_t pos = 1; pos <= p.size(); ++pos) {
    if (pos != p.size() && p[pos] != '/') {
      continue;
    }
    if (p[pos - 1] == '/') {
      continue;  // doubled or trailing "/"
    }
    std::string prefix = p.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void File_GetPathName(const char* path, char** dir, char** base) {
  if (dir != nullptr) {
    *dir = nullptr;
  }
  if (base != nullptr) {
    *base = nullptr;
  }
  if (path == nullptr) {
    return;
  }
  const char* slash = strrchr(path, '/');
  std::string dir_part;
  std::string base_part;
  try {
    if (slash == nullptr) {
      base_part = path;
    } else {
      base_part = slash + 1;
      dir_part.assign(path, static_cast<size_t>(slash - path));
      while (!dir_part.empty() && dir_part.back() == '/') {
        dir_part.pop_back();
      }
      if (dir_part.empty()) {
        dir_part = "/";  // a file in the root directory
      }
    }
  } catch (...) {
    return;
  }
  if (dir != nullptr) {
    *dir = Dup(dir_part);
  }
  if (base != nullptr) {
    *base = Dup(base_part);
  }
}

char* File_PathJoin(const char* dir, const char* base) {
  if (dir == nullptr || base == nullptr) {
    return nullptr;
  }
  try {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') {
      d.pop_back();
    }
    const char* b = base;
    while (*b == '/') {
      ++b;
    }
    if (d.empty()) {
      return Dup(b);
    }
    if (d != "/") {
      d += '/';
    }
    return Dup(d + b);
  } catch (...) {
    return nullptr;
  }
}

bool File_Rotate(const char* path, int keep_old, bool fast_rotation) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return false;
  }
  try {
    return fast_rotation ? RotateFast(path, keep_old) : RotateNumbered(path, keep_old);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
}

bool File_Exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

bool File_IsSymLink(const char* path) {
  struct stat st;
  return path != nullptr && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}
