#include "client/printer/ipp_attribute_reader.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Printable, no double quote (PPD strings cannot hold one), within the length bound.
bool IsSafeText(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  size_t length = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '"') return false;
    if (++length > IppAttributeReader::kMaxValueLength) return false;
  }
  return true;
}

ipp_attribute_t* Find(ipp_t* response, const char* name) {
  return ippFindAttribute(response, name, IPP_TAG_ZERO);
}

bool IsTextTag(ipp_tag_t tag) {
  switch (tag) {
    case IPP_TAG_KEYWORD:
    case IPP_TAG_TEXT:
    case IPP_TAG_NAME:
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG:
    case IPP_TAG_MIMETYPE:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> Strings(ipp_t* response, const char* name) {
  std::vector<std::string> values;
  ipp_attribute_t* attr = Find(response, name);
  if (attr == nullptr || !IsTextTag(ippGetValueTag(attr))) return values;
  int count = ippGetCount(attr);
  for (int i = 0; i < count && values.size() < IppAttributeReader::kMaxValues; ++i) {
    const char* value = ippGetString(attr, i, nullptr);
    if (IsSafeText(value)) values.emplace_back(value);
  }
  return values;
}

std::string String(ipp_t* response, const char* name) {
  std::vector<std::string> values = Strings(response, name);
  return values.empty() ? std::string() : values.front();
}

std::optional<IppPrinterAttributes::Resolution> ResolutionAt(ipp_attribute_t* attr, int i) {
  // libcups keeps the units byte as the printer sent it: read it as a number, since an
  // ipp_res_t holding a value outside its enumeration cannot be read as one. Units that
  // are neither per inch nor per centimetre make the value no resolution.
  ipp_res_t units_field;
  int y = 0;
  int x = ippGetResolution(attr, i, &y, &units_field);
  std::underlying_type_t<ipp_res_t> units;
  memcpy(&units, &units_field, sizeof(units));
  // Beyond any real printer: such a value is a broken answer, not a resolution.
  constexpr int kMaxDpi = 100000;
  if (units == IPP_RES_PER_CM) {
    // Converted only once known to fit: a huge value per centimetre overflows an int.
    const double dx = x * 2.54 + 0.5;
    const double dy = y * 2.54 + 0.5;
    if (!(dx >= 1 && dx < kMaxDpi + 1) || !(dy >= 1 && dy < kMaxDpi + 1)) return std::nullopt;
    x = static_cast<int>(dx);
    y = static_cast<int>(dy);
  } else if (units != IPP_RES_PER_INCH) {
    return std::nullopt;
  }
  if (x <= 0 || y <= 0 || x > kMaxDpi || y > kMaxDpi) return std::nullopt;
  return IppPrinterAttributes::Resolution{x, y};
}

// The margin of an ordinary page: the largest a printer offers (a 0 among the values is
// its borderless printing, an extra); 0 when it reports none or only nonsense.
int PageMargin(ipp_t* response, const char* name) {
  ipp_attribute_t* attr = Find(response, name);
  if (attr == nullptr || ippGetValueTag(attr) != IPP_TAG_INTEGER) return 0;
  int largest = 0;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    int value = ippGetInteger(attr, i);
    // Over five centimetres is no margin of a real page.
    if (value > largest && value <= 5000) largest = value;
  }
  return largest;
}

}  // namespace

const std::vector<const char*>& IppPrinterAttributes::Requested() {
  static const std::vector<const char*> kNames = {
      "printer-make-and-model",     "color-supported",           "print-color-mode-supported",
      "print-color-mode-default",   "media-supported",           "media-default",
      "sides-supported",            "sides-default",             "printer-resolution-supported",
      "printer-resolution-default", "document-format-supported",
      "media-bottom-margin-supported", "media-left-margin-supported",
      "media-right-margin-supported", "media-top-margin-supported",
  };
  return kNames;
}

IppPrinterAttributes IppAttributeReader::Read(ipp_t* response) {
  IppPrinterAttributes out;
  if (response == nullptr) return out;
  out.make_and_model = String(response, "printer-make-and-model");
  if (ipp_attribute_t* color = Find(response, "color-supported");
      color != nullptr && ippGetValueTag(color) == IPP_TAG_BOOLEAN && ippGetCount(color) >= 1) {
    out.color_supported = ippGetBoolean(color, 0) != 0;
  }
  out.color_modes = Strings(response, "print-color-mode-supported");
  out.color_mode_default = String(response, "print-color-mode-default");
  out.media = Strings(response, "media-supported");
  out.media_default = String(response, "media-default");
  out.sides = Strings(response, "sides-supported");
  out.sides_default = String(response, "sides-default");
  if (ipp_attribute_t* res = Find(response, "printer-resolution-supported");
      res != nullptr && ippGetValueTag(res) == IPP_TAG_RESOLUTION) {
    int count = ippGetCount(res);
    for (int i = 0; i < count && out.resolutions.size() < kMaxValues; ++i) {
      if (auto r = ResolutionAt(res, i)) out.resolutions.push_back(*r);
    }
  }
  if (ipp_attribute_t* res = Find(response, "printer-resolution-default");
      res != nullptr && ippGetValueTag(res) == IPP_TAG_RESOLUTION && ippGetCount(res) >= 1) {
    out.resolution_default = ResolutionAt(res, 0);
  }
  out.document_formats = Strings(response, "document-format-supported");
  out.margin_bottom = PageMargin(response, "media-bottom-margin-supported");
  out.margin_left = PageMargin(response, "media-left-margin-supported");
  out.margin_right = PageMargin(response, "media-right-margin-supported");
  out.margin_top = PageMargin(response, "media-top-margin-supported");
  return out;
}

namespace {

struct ByteSource {
  std::string_view bytes;
  size_t offset = 0;
};

ssize_t ReadBytes(void* context, ipp_uchar_t* buffer, size_t length) {
  auto* source = static_cast<ByteSource*>(context);
  size_t left = source->bytes.size() - source->offset;
  size_t n = length < left ? length : left;
  std::memcpy(buffer, source->bytes.data() + source->offset, n);
  source->offset += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

std::optional<IppPrinterAttributes> IppAttributeReader::ReadMessage(std::string_view bytes) {
  ByteSource source{bytes};
  ipp_t* message = ippNew();
  if (message == nullptr) return std::nullopt;
  ipp_state_t state = ippReadIO(&source, ReadBytes, 1, nullptr, message);
  std::optional<IppPrinterAttributes> result;
  if (state == IPP_STATE_DATA) result = Read(message);
  ippDelete(message);
  return result;
}
