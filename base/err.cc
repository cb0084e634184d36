// Error texts of the base library.
#include "base/err.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

thread_local char tls_buffer[256];

// glibc with _GNU_SOURCE gives the GNU strerror_r (returns the text, which may or may
// not be in the buffer); other C libraries give the XSI form (returns an error code).
[[maybe_unused]] const char* PickText(char* result, const char* /*buf*/) { return result; }
[[maybe_unused]] const char* PickText(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}

}  // namespace

const char* Err_Errno2String(int error_number) {
  const int saved = errno;
  tls_buffer[0] = '\0';
  const char* text = PickText(strerror_r(error_number, tls_buffer, sizeof(tls_buffer)),
                              tls_buffer);
  if (text == nullptr || text[0] == '\0') {
    snprintf(tls_buffer, sizeof(tls_buffer), "Unknown error %d", error_number);
  } else if (text != tls_buffer) {
    snprintf(tls_buffer, sizeof(tls_buffer), "%s", text);
  }
  errno = saved;
  return tls_buffer;
}

const char* Err_ErrString() { return Err_Errno2String(errno); }
