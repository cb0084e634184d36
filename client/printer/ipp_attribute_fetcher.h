// IppAttributeFetcher: asks for a printer's IPP attributes (Get-Printer-Attributes,
// through libcups), either from the local scheduler for one of its queues or from the
// IPP printer a queue's device URI names.
//
// A device is asked on a connection of its own with short connect and read timeouts,
// so a printer that is switched off costs a pass at most those timeouts and never
// stops it. Only "ipp:" and "ipps:" device URIs are asked.
//
// Threads: the describing thread (the printer monitor's polling thread); the local
// scheduler is asked on that thread's default libcups connection. Stateless.
#ifndef CLIENT_PRINTER_IPP_ATTRIBUTE_FETCHER_H_
#define CLIENT_PRINTER_IPP_ATTRIBUTE_FETCHER_H_

#include <chrono>
#include <optional>
#include <string>

#include "client/printer/ipp_printer_attributes.h"

class IppAttributeFetcher {
 public:
  struct Timeouts {
    std::chrono::milliseconds connect{1000};
    std::chrono::milliseconds read{2000};
  };

  // The attributes of the local queue `name`; nothing when the scheduler has none.
  static std::optional<IppPrinterAttributes> FromQueue(const std::string& name);
  // The attributes of the printer at `device_uri`; nothing when it is no IPP URI or the
  // printer does not answer in time. `why` (when given) says what failed.
  static std::optional<IppPrinterAttributes> FromDevice(const std::string& device_uri,
                                                        Timeouts timeouts,
                                                        std::string* why = nullptr);
  static bool IsIppUri(const std::string& uri);
};

#endif  // CLIENT_PRINTER_IPP_ATTRIBUTE_FETCHER_H_
