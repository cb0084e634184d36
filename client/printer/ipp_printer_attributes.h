// IppPrinterAttributes: what a printer says about itself over IPP, reduced to the few
// attributes a printer description needs. A plain value: IppAttributeReader fills it
// from a Get-Printer-Attributes response, IppPpdWriter turns it into PPD text, and tests
// and fuzzers build it directly. No thread or ownership concerns.
#ifndef CLIENT_PRINTER_IPP_PRINTER_ATTRIBUTES_H_
#define CLIENT_PRINTER_IPP_PRINTER_ATTRIBUTES_H_

#include <optional>
#include <string>
#include <vector>

struct IppPrinterAttributes {
  struct Resolution {
    int x = 0;  // dots per inch
    int y = 0;
    bool operator==(const Resolution&) const = default;
  };

  std::string make_and_model;                // printer-make-and-model
  std::optional<bool> color_supported;       // color-supported
  std::vector<std::string> color_modes;      // print-color-mode-supported
  std::string color_mode_default;            // print-color-mode-default
  std::vector<std::string> media;            // media-supported (PWG media names)
  std::string media_default;                 // media-default
  std::vector<std::string> sides;            // sides-supported
  std::string sides_default;                 // sides-default
  std::vector<Resolution> resolutions;       // printer-resolution-supported
  std::optional<Resolution> resolution_default;  // printer-resolution-default
  std::vector<std::string> document_formats;     // document-format-supported
  // Unprintable edges of an ordinary page in hundredths of millimetres: the largest
  // value of each media-{bottom,left,right,top}-margin-supported.
  int margin_bottom = 0;
  int margin_left = 0;
  int margin_right = 0;
  int margin_top = 0;

  // The attributes a description asks the printer for.
  static const std::vector<const char*>& Requested();

  bool operator==(const IppPrinterAttributes&) const = default;
};

#endif  // CLIENT_PRINTER_IPP_PRINTER_ATTRIBUTES_H_
