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
// Design notes (describing many printers, and printers without a PPD):
// - DescribeAll serves a whole pass: helper runs in the batch form
//   (`mardovex --batch NAME...`, up to PpdSource::names_per_run names each) fetch the
//   PPDs of all new printers, since starting a process costs several times what fetching
//   a PPD does. With PpdSource::parallel_runs above 1 the printers are split into
//   consecutive runs (at least kMinNamesPerRun printers each) of which that many go at
//   once, each on a thread of its own; by default one run serves them all, which
//   measured as fast or faster (tests/printer_monitor_benchmark). The helper fetches one
//   PPD after the other: libcups's PPD fetching is not safe on several threads of one
//   process. A batch run that fails in any way (cannot start, malformed or missing
//   records, output past its end, timeout, size limit) is logged once and its printers
//   are described one helper run each, exactly as with names_per_run 1 (the one-name
//   form, which Describe always uses).
// - A printer whose helper reports no PPD (the batch form's "none" record, or the
//   one-name form ending with status 1 and no output: the scheduler answered 404) is
//   described from its IPP attributes: from the printer its "ipp:"/"ipps:" device URI
//   names when it answers within IppAttributeFetcher's short timeouts, else from the
//   local scheduler. driverName is "printer-make-and-model", vendorName its first word,
//   ppdContent a PPD written by IppPpdWriter. A queue the scheduler itself knows nothing
//   of (make and model "Local Raw Printer", or none) stays without them, as before.
// - A PPD the scheduler generated for an everywhere queue names every model
//   "Printer - IPP Everywhere" in *ShortNickName on some systems; for such a PPD
//   driverName and vendorName come from the device's "printer-make-and-model" when it
//   answers.
//
// Threads: Describe and DescribeAll run on the printer monitor's polling thread;
// DescribeAll runs up to PpdSource::parallel_runs helper runs and asks up to
// PpdSource::ipp_workers printers over IPP at once on short-lived threads of its own,
// joined before it returns, each filling only the descriptions of its own printers.
// The static queries run on any thread (CUPS calls on the default connection are per
// thread in libcups). A builder holds only its configuration and is owned by the
// printer monitor.
#ifndef CLIENT_PRINTER_PRINTER_DESCRIPTION_BUILDER_H_
#define CLIENT_PRINTER_PRINTER_DESCRIPTION_BUILDER_H_

#include <cups/cups.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/printer/ipp_attribute_fetcher.h"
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
  // Fewer printers than this per batch run are not worth another process.
  static constexpr size_t kMinNamesPerRun = 8;

  // Where the PPD text comes from; tests point it at a fake helper and smaller limits.
  struct PpdSource {
    PpdSource() = default;
    PpdSource(std::string program_in, PpdHelperProcess::Limits limits_in)
        : program(std::move(program_in)), limits(limits_in) {}

    std::string program = PpdHelperProcess::kDefaultProgram;
    PpdHelperProcess::Limits limits;
    // Printers per helper run in DescribeAll; 1 runs the one-name form for each, one
    // after the other (the old way).
    size_t names_per_run = 64;
    // Batch runs of one DescribeAll at the same time (each a process of its own). One:
    // several at once measured no faster, the scheduler answering one request at a time.
    size_t parallel_runs = 1;
    // Whether printers without a PPD are asked for their IPP attributes, and how many
    // of one DescribeAll at the same time.
    bool ipp_fallback = true;
    size_t ipp_workers = 4;
    IppAttributeFetcher::Timeouts device_timeouts;
  };

  // One printer of a pass to describe.
  struct Request {
    const cups_dest_t* dest;
    int32_t printer_id;
    bool is_default;
  };

  // The generic *ShortNickName of scheduler-generated everywhere PPDs.
  static constexpr std::string_view kGenericEverywhereName = "Printer - IPP Everywhere";

  PrinterDescriptionBuilder() = default;
  explicit PrinterDescriptionBuilder(PpdSource source) : source_(std::move(source)) {}

  // The description of `dest` under `printerId`, or nothing when CUPS reports the
  // destination as remote (it is then never sent). `hostId` is the task sender's host id
  // (the transport's HostUUID in the client).
  std::optional<PrintRedir::PrinterInfo> Describe(const cups_dest_t& dest, int32_t printerId,
                                                  bool isDefaultPrinter, bool firstPass,
                                                  const std::string& hostId) const;

  // The descriptions of several printers, in the order of `requests` (nothing for a
  // remote one), with as few helper runs as the source allows.
  std::vector<std::optional<PrintRedir::PrinterInfo>> DescribeAll(
      const std::vector<Request>& requests, bool firstPass, const std::string& hostId) const;

  // What the helper said about a printer's PPD.
  enum class PpdOutcome {
    kFound,     // a PPD (or at least PPD lines) came
    kNone,      // the helper reported that the printer has no PPD
    kNotKnown,  // the helper failed or printed nothing it explained
  };

  // Runs the PPD helper for `name` and sets ppdContent, vendorName and driverName of
  // `info` from what it prints (each only when found and valid).
  PpdOutcome FetchPpd(const char* name, int32_t printerId, PrintRedir::PrinterInfo& info) const;

  // Sets ppdContent, vendorName and driverName of `info` from the IPP attributes of the
  // printer behind `dest`, when it reports any (see the design notes).
  void DescribeFromIpp(const cups_dest_t& dest, int32_t printerId,
                       PrintRedir::PrinterInfo& info) const;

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
  // The fields that come from the destination alone; nothing for a remote one.
  std::optional<PrintRedir::PrinterInfo> DescribeDestination(const cups_dest_t& dest,
                                                             int32_t printerId,
                                                             bool isDefaultPrinter,
                                                             bool firstPass,
                                                             const std::string& hostId) const;
  // The PPD fields for each named printer from batch runs; false when a run failed
  // (then nothing of that run is used).
  bool FetchPpdBatch(const std::vector<const char*>& names, const std::vector<int32_t>& ids,
                     std::vector<PrintRedir::PrinterInfo*>& infos,
                     std::vector<PpdOutcome>& outcomes) const;
  // Whether a printer with this PPD outcome and these fields is asked over IPP.
  bool NeedsIpp(PpdOutcome outcome, const PrintRedir::PrinterInfo& info) const;
  // The PPD-derived fields, and the IPP ones where the outcome calls for them.
  void CompleteFromIpp(const cups_dest_t& dest, int32_t printerId, PpdOutcome outcome,
                       PrintRedir::PrinterInfo& info) const;

  PpdSource source_;
};

#endif  // CLIENT_PRINTER_PRINTER_DESCRIPTION_BUILDER_H_
