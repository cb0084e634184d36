// The IPP attribute reading of driverless printers: a Get-Printer-Attributes response as
// a printer on the network may send it, parsed by libcups and read by IppAttributeReader,
// then written as PPD text by IppPpdWriter.
//
// Checked: whatever the printer answers, the attributes read are bounded (at most
// kMaxValues values per list, each at most kMaxValueLength bytes, no control
// characters), and the PPD written from them starts as a PPD does and holds no control
// character but line ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/printer/ipp_attribute_reader.h"
#include "client/printer/ipp_ppd_writer.h"

namespace {

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

void CheckValue(const std::string& value) {
  Require(value.size() <= IppAttributeReader::kMaxValueLength);
  for (char c : value) Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

template <typename List>
void CheckList(const List& values) {
  Require(values.size() <= IppAttributeReader::kMaxValues);
  for (const auto& value : values) CheckValue(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const auto attributes =
      IppAttributeReader::ReadMessage(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (!attributes) return 0;
  CheckValue(attributes->make_and_model);
  CheckValue(attributes->color_mode_default);
  CheckValue(attributes->media_default);
  CheckValue(attributes->sides_default);
  CheckList(attributes->color_modes);
  CheckList(attributes->media);
  CheckList(attributes->sides);
  CheckList(attributes->document_formats);
  Require(attributes->resolutions.size() <= IppAttributeReader::kMaxValues);

  const std::string ppd = IppPpdWriter::Write(*attributes);
  Require(ppd.starts_with("*PPD-Adobe:"));
  for (char c : ppd) {
    Require(c == '\n' || c == '\r' || c == '\t' ||
            (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
  }
  return 0;
}
