// Host information of the base library.
#include "base/hostinfo.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unload_hooks.h"

namespace {

// The value of PRETTY_NAME in an os-release file, unquoted; empty when absent.
std::string ReadPrettyName(const char* path) {
  // The "e" mode flag opens with close-on-exec, so a launched child does not inherit the
  // descriptor.
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    return {};
  }
  std::string result;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) {
    static const char kKey[] = "PRETTY_NAME=";
    // Only lines that begin exactly with the key count, and the first match ends the search at the
    // break below.
    if (strncmp(line, kKey, sizeof(kKey) - 1) != 0) {
      continue;
    }
    std::string value = line + sizeof(kKey) - 1;
    // A CRLF ending is stripped, as well as LF.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
      value.pop_back();
    }
    // Quotes are removed only when the first and last characters are the same quote: "\"Debian
    // 12\"" becomes "Debian 12", while a lone leading quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Shell-style escapes: keep the escaped character, drop the backslash. Control
    // characters are dropped so that the text is safe in a log header.
    for (size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      // A backslash as the last character has nothing to escape and stays as it is. For example,
      // A\"B becomes A"B.
      if (c == '\\' && i + 1 < value.size()) {
        c = value[++i];
      }
      // The unsigned cast lets bytes of 0x80 and above through, so UTF-8 text survives while bytes
      // below 0x20 and DEL are dropped.
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
        result += c;
      }
    }
    break;
  }
  fclose(f);
  return result;
}

const char* ComputeOSDetailedName() {
  utsname uts;
  if (uname(&uts) != 0) {
    return nullptr;
  }
  std::string name = std::string(uts.sysname) + " " + uts.release;
  std::string pretty = ReadPrettyName("/etc/os-release");
  if (pretty.empty()) {
    pretty = ReadPrettyName("/usr/lib/os-release");
  }
  if (!pretty.empty()) {
    name += " " + pretty;
  }
  // Kept for the life of the process; a library copy frees it at unload.
  char* kept = strdup(name.c_str());
  // Registering free with the unload hooks lets a library copy release the string when it is
  // unloaded.
  UnloadHooks_Register(&free, kept);
  return kept;
}

}  // namespace

uint64_t Hostinfo_SystemTimerNS() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A 64-bit value in nanoseconds covers centuries of uptime before it overflows.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t Hostinfo_GetTimeOfDayUS() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

int Hostinfo_GetSystemBitness() { return static_cast<int>(sizeof(void*) * 8); }

const char* Hostinfo_GetOSDetailedName() {
  // The function-local static runs the lambda once, and thread-safely. An exception (a failed
  // string allocation) makes the name null for good.
  static const char* const name = [] {
    try {
      return ComputeOSDetailedName();
    } catch (...) {
      return static_cast<const char*>(nullptr);
    }
  }();
  return name;
}

char* Hostinfo_GetLoginName() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, and 1024 is used then.
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
  // On ERANGE the buffer doubles, up to eight tries: 1024 grows to 131072 at most.
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    char* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) {
      return nullptr;
    }
    passwd pw;
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &pw, buf, size, &found);
    if (rc == ERANGE) {
      free(buf);
      continue;
    }
    char* name = (rc == 0 && found != nullptr) ? strdup(found->pw_name) : nullptr;
    free(buf);
    if (name == nullptr) {
      // getpwuid_r returns its error rather than setting errno. No entry maps to ENOENT, and a
      // failed strdup to ENOMEM.
      errno = rc != 0 ? rc : (found == nullptr ? ENOENT : ENOMEM);
    }
    return name;
  }
  return nullptr;
}
