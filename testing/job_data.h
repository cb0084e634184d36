// Job data for tests and benchmarks of the print path: start-stream payloads as the agent
// sends them, and repeatable document bytes (binary, and text that compresses like a
// real document). Header-only; every function is pure.
#ifndef TESTING_JOB_DATA_H_
#define TESTING_JOB_DATA_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/printRedir.pb.h"

namespace test_support {

// A PBStartStream for `doc`; `user` set only when given (an empty text is set as such).
inline std::string StartData(const std::string& doc, const char* user = nullptr) {
  PrintRedir::PBStartStream start;
  start.set_docname(doc);
  if (user != nullptr) start.set_username(user);
  return start.SerializeAsString();
}

// `size` bytes of xorshift noise; the same seed gives the same bytes.
inline std::string Binary(size_t size, uint32_t seed = 0) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u + seed;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// `size` bytes of PostScript-like words, which compress about as well as a real page.
inline std::string TextLike(size_t size) {
  static const char* const kWords[] = {
      "moveto ",     "lineto ",   "stroke\n", "0.5 ",        "setgray ",
      "/Helvetica ", "findfont ", "12 ",      "scalefont\n", "(Quarterly report) ",
      "show\n",      "showpage\n"};
  std::string text;
  text.reserve(size);
  uint32_t x = 12345;
  while (text.size() < size) {
    x = x * 1103515245 + 12345;
    text += kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
  }
  text.resize(size);
  return text;
}

}  // namespace test_support

#endif  // TESTING_JOB_DATA_H_
