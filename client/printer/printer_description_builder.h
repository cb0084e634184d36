// Turns one local CUPS destination into the PrintRedir::PrinterInfo the printer monitor
// sends to the agent: its CUPS options, its PPD text read from the PPD helper program
// and three PPD keywords. Also holds the small CUPS queries the other components need:
// the local default printer's name, a log dump of a destination, and whether the local
// scheduler restricts which users may print on a printer.
//
// The PPD helper runs through PpdHelperProcess: the printer name is one argument of an
// argument vector and never passes through a shell. The command text
// `mardovex "NAME"` (with "$" written as "\$", at most 511 characters) is only formatted
// for the log lines, so they read the same as for a shell command line.
//
// Threads: Describe runs on the printer monitor's polling thread; the static queries run
// on any thread (CUPS calls on the default connection are per thread in libcups). A
// builder holds only its configuration and is owned by the printer monitor.
#ifndef CLIENT_PRINTER_PRINTER_DESCRIPTION_BUILDER_H_
#define CLIENT_PRINTER_PRINTER_DESCRIPTION_BUILDER_H_

#include <cups/cups.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/printer/ppd_helper_process.h"
#include "protocol/printRedir.pb.h"

class PrinterDescriptionBuilder {
 public:
  static constexpr uint32_t kHostVersion = 0x03020001;
  static constexpr int32_t kPrinterPlatform = 2;
  static constexpr uint64_t kFeatureBitmap = 8;
  // Put in front of the PPD body when the PPD has no "*ColorDevice:" line.
  static constexpr std::string_view kColorText = "*ColorDevice: True\n*DefaultColorSpace: RGB\n";
  static constexpr size_t kCommandBufferSize = 512;

  // Where the PPD text comes from; tests point it at a fake helper and smaller limits.
  struct PpdSource {
    std::string program = PpdHelperProcess::kDefaultProgram;
    PpdHelperProcess::Limits limits;
  };

  PrinterDescriptionBuilder() = default;
  explicit PrinterDescriptionBuilder(PpdSource source) : source_(std::move(source)) {}

  // The description of `dest` under `printerId`, or nothing when CUPS reports the
  // destination as remote (it is then never sent). `hostId` is the transport's HostUUID.
  std::optional<PrintRedir::PrinterInfo> Describe(const cups_dest_t& dest, int32_t printerId,
                                                  bool isDefaultPrinter, bool firstPass,
                                                  const std::string& hostId) const;

  // Runs the PPD helper for `name` and sets ppdContent, vendorName and driverName of
  // `info` from what it prints (each only when found and valid).
  void FetchPpd(const char* name, int32_t printerId, PrintRedir::PrinterInfo& info) const;

  // `mardovex "NAME"` with each "$" of the name as "\$", cut to 511 characters.
  static std::string PpdCommandText(const char* name);

  // The local default destination's name (cupsGetNamedDest with no name: the
  // environment and lpoptions files count as CUPS counts them), or nothing.
  static std::optional<std::string> GetDefaultPrinter();

  // Writes the destination and its options to the log (verbose).
  static void DumpPrinterInfo(const cups_dest_t& dest);

  // The value of `keyword` when `line` starts with it: blanks after the keyword and at
  // the end are dropped, and a value ending in a double quote loses that quote and its
  // first character. Nothing when the line does not start with the keyword or the value
  // is empty.
  static std::optional<std::string> GetPPDKeywordVaule(std::string_view line,
                                                       std::string_view keyword);

  // True when the local scheduler sets neither an allow list nor a deny list of users
  // for the printer. Any failure of the query counts as "set" (false).
  static bool IsPrinterUsrPolicyUnSet(const char* name);

  const PpdSource& source() const { return source_; }

 private:
  PpdSource source_;
};

#endif  // CLIENT_PRINTER_PRINTER_DESCRIPTION_BUILDER_H_
