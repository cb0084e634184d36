/*
 * Turns IppPrinterAttributes into the text of a PostScript Printer Description. Write emits a
 * fixed header with the model and vendor and one *ippDocumentFormat line per format. It then
 * writes the page sizes with their imageable areas and paper dimensions, followed by the Duplex,
 * ColorModel and Resolution options through WriteOption. Printer-supplied text passes through
 * Quoted for quoted values or Keyword for option and choice names. One std::set named seen, shared
 * by every option, drops repeated choices: page size names go in as they are, and the others go in
 * with a prefix such as "Duplex:".
 */
#include "client/printer/ipp_ppd_writer.h"

#include <cups/cups.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

namespace {

// PPD strings: printable, no double quote; the reader already refused the rest, but the
// writer is fed by tests and fuzzers too.
std::string Quoted(std::string_view text, size_t max_length = 127) {
  // Refused characters are dropped, not escaped, so a double quote between two letters simply
  // disappears.
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"') continue;
    out.push_back(c);
  }
  if (out.size() > max_length) {
    size_t cut = max_length;
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// An option keyword or choice name: letters, digits, "-", "_", "." only.
std::string Keyword(std::string_view text) {
  // Other characters are dropped; the check after each append keeps at most 40.
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
      out.push_back(c);
    }
    if (out.size() >= 40) break;
  }
  return out;
}

// Points with two decimals, written the same in every locale.
std::string Points(double value) {
  // Rounds to hundredths before splitting. A4's 21000 hundredths of a millimetre is 595.2756
  // points, which becomes 59528 hundredths and is printed as 595.28. Integer formatting avoids the
  // locale's decimal separator that %f would use.
  long hundredths = std::lround(value * 100);
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%ld.%02ld", hundredths / 100, hundredths % 100);
  return buffer;
}

// name is the keyword after the option, text the part after the slash, and code the quoted
// PostScript.
struct Choice {
  std::string name;
  std::string text;  // the translation shown to a user
  std::string code;
};

void WriteOption(std::string& out, const char* keyword, const char* text, const char* order,
                 const std::vector<Choice>& choices, const std::string& wanted_default) {
  if (choices.empty()) return;
  // The wanted default counts only when it names one of the choices; otherwise the first choice is
  // the default. For example, a printer default of 1200dpi that is missing from its supported list
  // yields the first listed resolution.
  std::string default_choice = choices.front().name;
  for (const Choice& c : choices) {
    if (c.name == wanted_default) default_choice = c.name;
  }
  // Every option is PickOne at order 10 in AnySetup.
  out += std::string("*OpenUI *") + keyword + "/" + text + ": PickOne\n";
  out += std::string("*OrderDependency: ") + order + " AnySetup *" + keyword + "\n";
  out += std::string("*Default") + keyword + ": " + default_choice + "\n";
  for (const Choice& c : choices) {
    out += "*" + std::string(keyword) + " " + c.name + "/" + c.text + ": \"" + c.code + "\"\n";
  }
  out += std::string("*CloseUI: *") + keyword + "\n";
}

struct ColorMode {
  const char* ipp;
  const char* choice;
  const char* text;
};

// Maps IPP print-color-mode keywords to ColorModel choice names and display texts; modes not
// listed use their sanitised keyword for both.
constexpr ColorMode kColorModes[] = {
    {"monochrome", "Gray", "Grayscale"},
    {"color", "RGB", "Color"},
    {"bi-level", "BiLevel", "Black and White"},
    {"process-monochrome", "ProcessGray", "Process Grayscale"},
    {"process-bi-level", "ProcessBiLevel", "Process Black and White"},
    {"auto", "Auto", "Automatic"},
    {"auto-monochrome", "AutoGray", "Automatic Grayscale"},
    {"highlight", "Highlight", "Highlight"},
};

}  // namespace

std::string IppPpdWriter::Vendor(std::string_view make_and_model) {
  // The vendor is the first space-separated word: "Acme Jet 5" gives Acme. All spaces give an
  // empty string, which Write replaces with Unknown.
  size_t begin = make_and_model.find_first_not_of(' ');
  if (begin == std::string_view::npos) return std::string();
  size_t end = make_and_model.find(' ', begin);
  return Quoted(make_and_model.substr(begin, end == std::string_view::npos ? end : end - begin),
                63);
}

bool IppPpdWriter::IsColor(const IppPrinterAttributes& attributes) {
  // A missing color-supported counts as false; a "color" entry among the modes still makes the
  // device color.
  if (attributes.color_supported.value_or(false)) return true;
  for (const std::string& mode : attributes.color_modes) {
    if (mode == "color") return true;
  }
  return false;
}

std::optional<IppPpdWriter::PageSize> IppPpdWriter::PageSizeFor(std::string_view pwg_media) {
  std::string name(pwg_media);
  // A range for custom sizes is no page size of its own.
  if (name.rfind("custom_min_", 0) == 0 || name.rfind("custom_max_", 0) == 0) return std::nullopt;
  // pwgMediaForPWG gives sizes in hundredths of a millimetre, which are converted to points by *
  // 72 / 2540.
  pwg_media_t* media = pwgMediaForPWG(name.c_str());
  if (media == nullptr || media->width <= 0 || media->length <= 0) return std::nullopt;
  PageSize size;
  size.width = media->width * 72.0 / 2540.0;
  size.length = media->length * 72.0 / 2540.0;
  // Without a PPD name from libcups, the name comes from the rounded points, e.g. 595.28 x 841.89
  // gives w595h842.
  size.name = media->ppd != nullptr ? Keyword(media->ppd) : std::string();
  if (size.name.empty()) {
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "w%ldh%ld", std::lround(size.width),
                  std::lround(size.length));
    size.name = buffer;
  }
  return size;
}

std::string IppPpdWriter::ColorModelChoice(std::string_view color_mode) {
  for (const ColorMode& mode : kColorModes) {
    if (color_mode == mode.ipp) return mode.choice;
  }
  // An unlisted mode becomes its own choice name; one with no allowed character gives an empty
  // name, which Write skips.
  return Keyword(color_mode);
}

std::optional<std::string> IppPpdWriter::DuplexChoice(std::string_view sides) {
  // Any other sides value gives no Duplex choice.
  if (sides == "one-sided") return std::string("None");
  if (sides == "two-sided-long-edge") return std::string("DuplexNoTumble");
  if (sides == "two-sided-short-edge") return std::string("DuplexTumble");
  return std::nullopt;
}

std::string IppPpdWriter::ResolutionChoice(const IppPrinterAttributes::Resolution& resolution) {
  char buffer[48];
  // Square resolutions print as 600dpi, others as 600x1200dpi.
  if (resolution.x == resolution.y) {
    std::snprintf(buffer, sizeof(buffer), "%ddpi", resolution.x);
  } else {
    std::snprintf(buffer, sizeof(buffer), "%dx%ddpi", resolution.x, resolution.y);
  }
  return buffer;
}

std::string IppPpdWriter::Write(const IppPrinterAttributes& a) {
  // The model is cut to 127 characters, and an empty one becomes IPP Printer.
  const std::string model = Quoted(a.make_and_model.empty() ? "IPP Printer" : a.make_and_model);
  std::string vendor = Vendor(model);
  if (vendor.empty()) vendor = "Unknown";
  const bool color = IsColor(a);

  std::string out;
  out += "*PPD-Adobe: \"4.3\"\n";
  out += "*% Written from the printer's IPP attributes\n";
  out += "*FormatVersion: \"4.3\"\n";
  out += "*FileVersion: \"1.0\"\n";
  out += "*LanguageVersion: English\n";
  out += "*LanguageEncoding: ISOLatin1\n";
  out += "*PCFileName: \"IPPPRNTR.PPD\"\n";
  out += "*Manufacturer: \"" + vendor + "\"\n";
  out += "*ModelName: \"" + model + "\"\n";
  out += "*Product: \"(" + Quoted(model, 120) + ")\"\n";
  out += "*NickName: \"" + model + "\"\n";
  out += "*ShortNickName: \"" + Quoted(model, 31) + "\"\n";
  out += "*PSVersion: \"(3010.000) 0\"\n";
  out += "*LanguageLevel: \"3\"\n";
  out += std::string("*ColorDevice: ") + (color ? "True" : "False") + "\n";
  out += std::string("*DefaultColorSpace: ") + (color ? "RGB" : "Gray") + "\n";
  out += "*FileSystem: False\n";
  out += "*Throughput: \"1\"\n";
  out += "*LandscapeOrientation: Plus90\n";
  out += "*TTRasterizer: Type42\n";
  for (const std::string& format : a.document_formats) {
    std::string text = Quoted(format, 80);
    // A format left empty after quoting gets no line.
    if (!text.empty()) out += "*ippDocumentFormat: \"" + text + "\"\n";
  }

  // Page sizes: one choice per distinct size name, in the printer's order.
  std::vector<PageSize> sizes;
  std::set<std::string> seen;
  std::string default_size;
  for (const std::string& media : a.media) {
    std::optional<PageSize> size = PageSizeFor(media);
    // Unknown media, and later media that map to a name already used, are skipped, so the first in
    // the printer's order wins.
    if (!size || !seen.insert(size->name).second) continue;
    // The default is matched by the IPP media keyword, not by the PPD name.
    if (media == a.media_default) default_size = size->name;
    sizes.push_back(*size);
  }
  if (!sizes.empty()) {
    std::vector<Choice> page_sizes;
    std::vector<Choice> regions;
    for (const PageSize& s : sizes) {
      std::string dims = Points(s.width) + " " + Points(s.length);
      page_sizes.push_back({s.name, s.name, "<</PageSize[" + dims + "]>>setpagedevice"});
      regions.push_back({s.name, s.name, "<</PageSize[" + dims + "]>>setpagedevice"});
    }
    WriteOption(out, "PageSize", "Media Size", "10", page_sizes, default_size);
    WriteOption(out, "PageRegion", "Media Size", "10", regions, default_size);
    // This name is the default for both the imageable area and the paper dimension; without a
    // matched media default it is the first size, the same one WriteOption falls back to.
    std::string chosen = default_size.empty() ? sizes.front().name : default_size;
    out += "*DefaultImageableArea: " + chosen + "\n";
    // Margins the printer reports, bounded so that every page keeps a printable area.
    auto points = [](int hundredths_mm) { return hundredths_mm * 72.0 / 2540.0; };
    for (const PageSize& s : sizes) {
      double left = points(a.margin_left), bottom = points(a.margin_bottom);
      double right = s.width - points(a.margin_right), top = s.length - points(a.margin_top);
      // When the margins leave no width or height, e.g. 50 mm left and right margins on an 80 mm
      // wide page, the whole page becomes the imageable area.
      if (right <= left || top <= bottom) {
        left = bottom = 0;
        right = s.width;
        top = s.length;
      }
      out += "*ImageableArea " + s.name + ": \"" + Points(left) + " " + Points(bottom) + " " +
             Points(right) + " " + Points(top) + "\"\n";
    }
    out += "*DefaultPaperDimension: " + chosen + "\n";
    for (const PageSize& s : sizes) {
      out += "*PaperDimension " + s.name + ": \"" + Points(s.width) + " " + Points(s.length) +
             "\"\n";
    }
  }

  std::vector<Choice> duplex;
  std::string default_duplex;
  for (const std::string& sides : a.sides) {
    std::optional<std::string> choice = DuplexChoice(sides);
    // The prefix keeps Duplex keys apart from page size names in the shared set, and a repeated
    // sides value is skipped.
    if (!choice || !seen.insert("Duplex:" + *choice).second) continue;
    if (sides == a.sides_default) default_duplex = *choice;
    // None turns duplex off, DuplexNoTumble is long-edge and DuplexTumble is short-edge.
    const char* text = *choice == "None" ? "Off" : *choice == "DuplexNoTumble" ? "Long-Edge"
                                                                                 : "Short-Edge";
    std::string code = *choice == "None"             ? "<</Duplex false>>setpagedevice"
                       : *choice == "DuplexNoTumble" ? "<</Duplex true/Tumble false>>setpagedevice"
                                                     : "<</Duplex true/Tumble true>>setpagedevice";
    duplex.push_back({*choice, text, code});
  }
  // Writes nothing when no sides value mapped to a choice.
  WriteOption(out, "Duplex", "2-Sided Printing", "10", duplex, default_duplex);

  std::vector<Choice> modes;
  std::string default_mode;
  for (const std::string& mode : a.color_modes) {
    std::string choice = ColorModelChoice(mode);
    // When two IPP modes map to the same choice, only the first is kept.
    if (choice.empty() || !seen.insert("ColorModel:" + choice).second) continue;
    if (mode == a.color_mode_default) default_mode = choice;
    std::string text = Keyword(mode);
    for (const ColorMode& known : kColorModes) {
      if (mode == known.ipp) text = known.text;
    }
    // Modes that name monochrome or bi-level, including the process- and auto- variants, select
    // DeviceGray; all others, unknown ones included, select DeviceRGB.
    bool gray = mode.find("monochrome") != std::string::npos || mode.find("bi-level") != std::string::npos;
    modes.push_back({choice, text,
                     gray ? "<</ProcessColorModel/DeviceGray>>setpagedevice"
                          : "<</ProcessColorModel/DeviceRGB>>setpagedevice"});
  }
  WriteOption(out, "ColorModel", "Color Mode", "10", modes, default_mode);

  std::vector<Choice> resolutions;
  // The default is formatted the same way, so WriteOption can match it by name.
  std::string default_resolution =
      a.resolution_default ? ResolutionChoice(*a.resolution_default) : std::string();
  for (const IppPrinterAttributes::Resolution& r : a.resolutions) {
    std::string choice = ResolutionChoice(r);
    // Resolutions with the same formatted name, such as two 600x600 values, give a single choice.
    if (!seen.insert("Resolution:" + choice).second) continue;
    resolutions.push_back({choice, choice,
                           "<</HWResolution[" + std::to_string(r.x) + " " + std::to_string(r.y) +
                               "]>>setpagedevice"});
  }
  WriteOption(out, "Resolution", "Resolution", "10", resolutions, default_resolution);

  out += "*DefaultFont: Courier\n";
  out += "*Font Courier: Standard \"(002.004S)\" Standard ROM\n";
  out += "*% End of the PPD\n";
  return out;
}
