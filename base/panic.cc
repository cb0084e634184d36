// Fatal error report of the base library.
#include "base/panic.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void Panic(const char* format, ...) {
  // Formatted into a local buffer and written with one write() so that the report is
  // not interleaved with other threads' output and needs no allocation.
  char buf[1024];
  static const char kPrefix[] = "PANIC: ";
  size_t used = sizeof(kPrefix) - 1;
  __builtin_memcpy(buf, kPrefix, used);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf + used, sizeof(buf) - used, format, args);
  va_end(args);
  if (n > 0) {
    used += static_cast<size_t>(n) < sizeof(buf) - used ? static_cast<size_t>(n)
                                                        : sizeof(buf) - used - 1;
  }
  if (used > 0 && buf[used - 1] != '\n' && used < sizeof(buf)) {
    buf[used++] = '\n';
  }
  ssize_t ignored = write(STDERR_FILENO, buf, used);
  (void)ignored;
  abort();
}
