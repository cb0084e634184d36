// What a print job needs to know about the local printer behind a printer id: its CUPS
// name, its driver name, and whether the local scheduler restricts which users may print
// on it.
//
// The client's answers come from the printer assistant (the printer monitor's tables)
// and the local scheduler: Assistant(). Tests of the job processor put a table of their
// own in its place (FixedPrinterLookup), so that streams for a printer id reach a queue
// of a private scheduler without a printer monitor pass.
//
// Implementations are called from the printer workers, several at once.
#ifndef CLIENT_JOBS_PRINTER_LOOKUP_H_
#define CLIENT_JOBS_PRINTER_LOOKUP_H_

#include <cstdint>
#include <string>

class PrinterLookup {
 public:
  virtual ~PrinterLookup() = default;

  // The local printer name sent to the agent under `printerId`, "" when none.
  virtual std::string GetPrinterName(int32_t printerId) = 0;
  // The driver name recorded for `printerId`, "" when none.
  virtual std::string GetDriverName(int32_t printerId) = 0;
  // True when the local scheduler sets neither an allow list nor a deny list of users
  // for the printer `name`.
  virtual bool IsPrinterUsrPolicyUnSet(const std::string& name) = 0;

  // The process-wide lookup through PrinterAssistant::Instance() and the local scheduler.
  // Never destroyed.
  static PrinterLookup& Assistant();
};

#endif  // CLIENT_JOBS_PRINTER_LOOKUP_H_
