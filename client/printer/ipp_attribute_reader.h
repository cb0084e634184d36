// IppAttributeReader: reads a Get-Printer-Attributes response into IppPrinterAttributes.
//
// Pure code over what libcups parsed: attributes of an unexpected type, empty or
// overlong values and values with control characters are left out (each list keeps at
// most kMaxValues values), so whatever a printer answers, the result is bounded and
// safe to put into PPD text. ReadMessage() also parses the IPP message from bytes, for
// tests and the fuzzer.
//
// Stateless; any thread.
#ifndef CLIENT_PRINTER_IPP_ATTRIBUTE_READER_H_
#define CLIENT_PRINTER_IPP_ATTRIBUTE_READER_H_

#include <cups/ipp.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "client/printer/ipp_printer_attributes.h"

class IppAttributeReader {
 public:
  static constexpr size_t kMaxValues = 256;
  static constexpr size_t kMaxValueLength = 255;

  static IppPrinterAttributes Read(ipp_t* response);
  // Parses `bytes` as one IPP message and reads it; nothing when it is not one.
  static std::optional<IppPrinterAttributes> ReadMessage(std::string_view bytes);
};

#endif  // CLIENT_PRINTER_IPP_ATTRIBUTE_READER_H_
