// IppPpdWriter: writes a small PPD that states what a driverless printer reports over
// IPP, for printers that have no PPD of their own (a raw queue in front of an IPP
// printer, an everywhere queue before the scheduler generated its PPD).
//
// The text follows PPD 4.3 and opens with libcups's ppdOpenFile: the printer's make and
// model as *Manufacturer/*ModelName/*NickName/*ShortNickName, *ColorDevice, and one UI
// option per reported attribute, each choice standing for one reported value:
//   PageSize (with PageRegion, ImageableArea, PaperDimension)  media-supported, media-default
//              (the imageable area inside the smallest reported margins)
//   Duplex      sides-supported, sides-default
//   ColorModel  print-color-mode-supported, print-color-mode-default
//   Resolution  printer-resolution-supported, printer-resolution-default
// and one *ippDocumentFormat line per document-format-supported value. Values that
// cannot be expressed (an unknown media name, a custom size range, an unknown sides
// keyword) are left out; an option without values is left out; a default that is not
// among the values falls back to the first value.
//
// libcups 2.4 keeps its own PPD generator private, so this one is ours. Pure code over
// the attribute struct: stateless, any thread.
#ifndef CLIENT_PRINTER_IPP_PPD_WRITER_H_
#define CLIENT_PRINTER_IPP_PPD_WRITER_H_

#include <optional>
#include <string>
#include <string_view>

#include "client/printer/ipp_printer_attributes.h"

class IppPpdWriter {
 public:
  // The PPD's size in points (1/72 inch) for a PWG media name.
  struct PageSize {
    std::string name;  // the PPD choice name
    double width = 0;
    double length = 0;
  };

  static std::string Write(const IppPrinterAttributes& attributes);

  // The maker part of a make-and-model text: its first word ("HP LaserJet" -> "HP").
  static std::string Vendor(std::string_view make_and_model);
  // Whether the printer prints colour: color-supported, or a "color" mode.
  static bool IsColor(const IppPrinterAttributes& attributes);
  // Choice names: PageSize for a PWG media name (nothing for one that is not a size),
  // ColorModel for a print-color-mode, Duplex for a sides keyword (nothing when unknown).
  static std::optional<PageSize> PageSizeFor(std::string_view pwg_media);
  static std::string ColorModelChoice(std::string_view color_mode);
  static std::optional<std::string> DuplexChoice(std::string_view sides);
  static std::string ResolutionChoice(const IppPrinterAttributes::Resolution& resolution);
};

#endif  // CLIENT_PRINTER_IPP_PPD_WRITER_H_
