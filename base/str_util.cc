// Text helpers of the base library.
#include "base/str_util.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hostinfo.h"

namespace {

// Moves a cut made at `len` back so that it does not split a UTF-8 sequence. Text that
// is not UTF-8 keeps the byte cut.
size_t Utf8SafeCut(const char* buf, size_t len) {
  // Bytes are read as unsigned so that the 0xC0 and 0x80 masks test the bit pattern and not a
  // sign-extended char.
  auto byte = [buf](size_t i) { return static_cast<unsigned char>(buf[i]); };
  size_t start = len;
  size_t continuation = 0;
  // Walks back over at most 3 continuation bytes (10xxxxxx), which is the most any UTF-8 sequence
  // has after its lead byte.
  while (start > 0 && continuation < 3 && (byte(start - 1) & 0xC0) == 0x80) {
    start--;
    continuation++;
  }
  // There are only continuation bytes before the cut and no lead byte to judge by, so the byte cut
  // stays.
  if (start == 0) {
    return len;
  }
  const unsigned char lead = byte(start - 1);
  size_t need;
  if (lead < 0x80) {
    return len;
  } else if ((lead & 0xE0) == 0xC0) {
    need = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4;
  } else {
    return len;
  }
  // Cuts before the lead byte unless the sequence is complete. Example: "abcde" followed by the
  // 3-byte sequence E2 82 AC, written into 8 bytes, gives len 7 ending in E2 82. One continuation
  // byte plus the lead makes 2 of the 3 needed, so the cut moves to 5, leaving "abcde".
  return continuation + 1 >= need ? len : start - 1;
}

}  // namespace

int Str_Vsnprintf(char* buf, size_t size, const char* format, va_list args) {
  if (buf == nullptr || size == 0) {
    return -1;
  }
  // vsnprintf returns the length the full text would need, so n >= size means only size - 1 bytes
  // were written.
  int n = vsnprintf(buf, size, format, args);
  // A formatting error leaves buf empty instead of holding whatever vsnprintf wrote.
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  if (static_cast<size_t>(n) >= size) {
    // Truncated: do not leave half a character at the end.
    size_t cut = Utf8SafeCut(buf, size - 1);
    buf[cut] = '\0';
    return -1;
  }
  return n;
}

int Str_Sprintf(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = Str_Vsnprintf(buf, size, format, args);
  va_end(args);
  return n;
}

char* Str_SafeAsprintf(size_t* length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* out = nullptr;
  // vasprintf mallocs a result of exactly the needed size, and the caller frees it.
  int n = vasprintf(&out, format, args);
  va_end(args);
  if (n < 0) {
    if (length != nullptr) {
      *length = 0;
    }
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(n);
  }
  return out;
}

char* Str_Strcpy(char* dst, const char* src, size_t size) {
  if (dst == nullptr || size == 0) {
    return dst;
  }
  if (src == nullptr) {
    dst[0] = '\0';
    return dst;
  }
  // strnlen stops at size - 1, so src need not be terminated within that range. For example, size
  // 4 and "abcdef" copy 3 bytes, giving "abc".
  size_t len = strnlen(src, size - 1);
  // memmove also copies correctly when dst and src overlap.
  memmove(dst, src, len);
  dst[len] = '\0';
  return dst;
}

char* UtilSafeStrdup0(const char* s) { return s == nullptr ? nullptr : strdup(s); }

char* Unicode_Duplicate(const char* s) { return UtilSafeStrdup0(s); }

char* Util_ExpandString(const char* s) {
  if (s == nullptr) {
    return nullptr;
  }
  // Growing a std::string can throw; catching everything turns that into the null result the
  // header promises.
  try {
    std::string out;
    std::string user;
    bool have_user = false;
    for (const char* p = s; *p != '\0';) {
      if (strncmp(p, "$PID", 4) == 0) {
        out += std::to_string(getpid());
        p += 4;
      } else if (strncmp(p, "$USER", 5) == 0) {
        // The login name is looked up once per call and reused for every later "$USER".
        if (!have_user) {
          // A name that could change the path's shape is replaced by the numeric id.
          char* name = Hostinfo_GetLoginName();
          if (name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
              strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            user = name;
          } else {
            user = std::to_string(geteuid());
          }
          free(name);
          have_user = true;
        }
        out += user;
        p += 5;
      } else {
        // Any other byte is copied unchanged, including a "$" that starts no known token.
        out += *p++;
      }
    }
    // If strdup returns null on allocation failure, that null is passed on.
    return strdup(out.c_str());
  } catch (...) {
    return nullptr;
  }
}
