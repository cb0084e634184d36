// The module table of the log facility.
#include "common/log/log_module_table.h"

#include <array>
#include <cstddef>

namespace {

// The subsystems that have names of their own; the rest of the table is reserved and
// named "module<N>" after their number.
constexpr const char* kNamedModules[] = {
    "print",   "transport", "plugin", "channel", "pipe",     "socket",   "cups",    "job",
    "printer", "settings",  "log",    "thread",  "lock",     "sema",     "condvar", "slab",
    "dict",    "config",    "pref",   "file",    "fileio",   "hostinfo", "codeset", "unicode",
    "uuid",    "panic",     "str",    "util",    "timer",    "poll",     "signal",  "process",
    "rpc",     "pdu",       "slice",  "stream",  "compress", "cleaner",  "monitor", "product",
};
// Forty names, so table entry 40 (module 41) is the first reserved one.
constexpr size_t kNamedCount = sizeof(kNamedModules) / sizeof(kNamedModules[0]);
// Keeps at least one reserved entry after the named ones.
static_assert(kNamedCount < kLogModuleCount);

// Holds "module314" (9 characters) and the longest given name, each with its terminator.
constexpr size_t kNameSize = 16;

struct ModuleNames {
  std::array<std::array<char, kNameSize>, kLogModuleCount> names{};
};

// Runs at compile time through kModules, so the names are constant data without run-time
// initialization.
constexpr ModuleNames BuildNames() {
  ModuleNames table;
  for (int i = 0; i < kLogModuleCount; ++i) {
    auto& out = table.names[static_cast<size_t>(i)];
    size_t len = 0;
    if (static_cast<size_t>(i) < kNamedCount) {
      for (const char* p = kNamedModules[i]; *p != '\0'; ++p) {
        out[len++] = *p;
      }
    } else {
      for (const char* p = "module"; *p != '\0'; ++p) {
        out[len++] = *p;
      }
      // Module numbers are one-based. The digits are collected lowest first and then copied back
      // in reverse: i 40 gives number 41, digits "14", and the name "module41".
      const int number = i + 1;
      char digits[4] = {};
      int n = 0;
      for (int v = number; v > 0; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
      }
      while (n > 0) {
        out[len++] = digits[--n];
      }
    }
    out[len] = '\0';
  }
  return table;
}

// Constant initialization, so LogModule_Name works even during static initialization of other
// files.
constexpr ModuleNames kModules = BuildNames();

}  // namespace

const char* LogModule_Name(int number) {
  if (number < 1 || number > kLogModuleCount) {
    return nullptr;
  }
  // Numbers are one-based; index 0 holds module 1.
  return kModules.names[static_cast<size_t>(number - 1)].data();
}
