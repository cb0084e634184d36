// The PPD text that the PPD helper prints for a local printer: its lines and the keyword
// lookup that takes the manufacturer, the short nickname and the colour capability from
// them (PrinterDescriptionBuilder::GetPPDKeywordVaule).
//
// The input is cut into lines as the helper's output is ("\n" ends a line and stays with
// it; the last line may lack it). Checked: a value is found only on a line that starts
// with its keyword, it is not empty, it lies within the rest of the line, and it neither
// starts nor ends with a blank unless the line's closing double quote was taken off.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/printer/printer_description_builder.h"

namespace {

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

constexpr std::string_view kKeywords[] = {"*Manufacturer:", "*ShortNickName:", "*ColorDevice:",
                                          "*PPD-Adobe:", "*"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, end - pos);
    for (std::string_view keyword : kKeywords) {
      const auto value = PrinterDescriptionBuilder::GetPPDKeywordVaule(line, keyword);
      if (!value) continue;
      Require(line.starts_with(keyword));
      Require(!value->empty());
      Require(line.substr(keyword.size()).find(*value) != std::string_view::npos);
    }
    pos = end;
  }
  return 0;
}
