/*
 * Turns CUPS destinations into PrintRedir::PrinterInfo descriptions for the agent.
 * DescribeDestination fills the fields taken from a destination's options and drops remote queues.
 * FetchPpd, or FetchPpdBatch for several printers in one helper run, reads the PPD text a helper
 * program prints, and PpdReading turns its lines into vendor, driver and PPD content.
 * CompleteFromIpp asks the device or the scheduler over IPP when there is no PPD, or when the
 * driver name is kGenericEverywhereName. Describe runs these steps for one printer; DescribeAll
 * runs them for many, batching the helper runs and spreading the IPP questions over worker
 * threads.
 */
#include "client/printer/printer_description_builder.h"

#include <cups/ipp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "client/printer/ipp_ppd_writer.h"
#include "common/log/log.h"

namespace {

// Log prefix shared by the description code, so its lines carry the name UpdatePrinterStatus.
constexpr char kUpdateFn[] = "UpdatePrinterStatus";
constexpr uint32_t kPrinterTypeRemote = 0x2;    // CUPS_PRINTER_REMOTE
constexpr uint32_t kPrinterTypeCollate = 0x80;  // CUPS_PRINTER_COLLATE

// Statuses above successful-ok-conflicting-attributes count as failures.
constexpr int kLastAcceptedStatus = 2;

// Every C string from CUPS that may be null goes through this before a %s, so null shows as
// "(null)".
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// The cast matters: isspace on a negative char, which is any byte above 0x7F where char is signed,
// is undefined.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Takes a keyword's value from `line` unless one was found already.
void FindKeyword(const std::string& line, std::string_view keyword,
                 std::optional<std::string>& value) {
  // Once a value is found, later lines are not consulted, so the first occurrence of a keyword
  // wins. Lines that don't start with the keyword give nullopt and leave it unset.
  if (!value) value = PrinterDescriptionBuilder::GetPPDKeywordVaule(line, keyword);
}

// What the scheduler reports as make and model of a queue without a PPD.
constexpr char kLocalRawPrinter[] = "Local Raw Printer";

// The lines of one PPD as the helper printed them, turned into the PPD fields of a
// description: the header line must name a PPD, the first value of each keyword stays,
// and a PPD without "*ColorDevice:" gets the colour text after its header.
class PpdReading {
 public:
  // Only the pointer is kept, so the name must outlive the reading.
  explicit PpdReading(const char* name) : name_(name) {}

  // Every line is logged as it arrives. The first line is used only as the header: without
  // "*PPD-Adobe" it is logged as an error and dropped, but later lines are still collected and
  // searched for keywords. The header itself is never searched.
  void Line(std::string line) {
    LogVerbose("%s", line.c_str());
    if (!seen_first_) {
      seen_first_ = true;
      if (line.find("*PPD-Adobe") == std::string::npos) {
        LogError("%s - invalid ppd file %s for printer %s.\n", kUpdateFn, line.c_str(), name_);
      } else {
        first_line_ = std::move(line);
        first_line_kept_ = true;
      }
      return;
    }
    // Lines keep their newlines, so the body reproduces the helper's output byte for byte.
    body_.append(line);
    FindKeyword(line, "*Manufacturer:", manufacturer_);
    FindKeyword(line, "*ShortNickName:", short_nickname_);
    FindKeyword(line, "*ColorDevice:", color_device_);
  }

  // Every line of `text`, the last one with or without its newline.
  void Text(std::string_view text) {
    // "a\nb" gives the lines "a\n" and "b", and empty text gives no lines.
    size_t start = 0;
    while (start < text.size()) {
      size_t newline = text.find('\n', start);
      size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
      Line(std::string(text.substr(start, end - start)));
      start = end;
    }
  }

  // True after any line at all, even an invalid header. The fetchers use this to report kFound.
  bool any_line() const { return seen_first_; }

  // Logs what was found and sets the fields; ppdContent only for a `complete` output.
  void Apply(int32_t printerId, bool complete, PrintRedir::PrinterInfo& info) {
    LogInfo("%s, Printer \"%s\" with prnId %d: vendorName=\"%s\", driverName=\"%s\n", kUpdateFn,
            name_, printerId, manufacturer_ ? manufacturer_->c_str() : "(null)",
            short_nickname_ ? short_nickname_->c_str() : "(null)");
    // Without a kept header, or when the output was cut off, ppdContent stays unset. Vendor and
    // driver are still set from what was read.
    if (first_line_kept_ && complete) {
      std::string content;
      content.reserve(first_line_.size() + PrinterDescriptionBuilder::kColorText.size() +
                      body_.size());
      content.append(first_line_);
      // With a header H, no "*ColorDevice:" and body B, the content is H, then kColorText, then B.
      if (!color_device_) content.append(PrinterDescriptionBuilder::kColorText);
      content.append(body_);
      // The body is freed as soon as it has been copied.
      body_.clear();
      info.set_ppdcontent(std::move(content));
    }
    // The keyword values are moved out, so their text is not kept for a second Apply.
    if (manufacturer_) info.set_vendorname(std::move(*manufacturer_));
    if (short_nickname_) info.set_drivername(std::move(*short_nickname_));
  }

 private:
  const char* name_;
  bool seen_first_ = false;
  bool first_line_kept_ = false;
  std::string first_line_;
  std::string body_;
  std::optional<std::string> manufacturer_;
  std::optional<std::string> short_nickname_;
  std::optional<std::string> color_device_;
};

// "ppd INDEX LENGTH\n" or "none INDEX REASON\n" of the helper's batch form.
struct BatchRecord {
  bool has_ppd = false;
  size_t index = 0;
  size_t length = 0;
  std::string reason;
};

// Accepts only 1 to 12 ASCII digits, with no sign or spaces: "042" gives 42, while "" and "4a"
// fail.
bool ParseNumber(std::string_view text, size_t& value) {
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return true;
}

// "ppd 3 1200\n" gives has_ppd, index 3 and length 1200. "none 0 no queue\n" gives index 0 and
// reason "no queue", since the reason is all the text after the second space. "ppd 3\n" fails
// because its length is empty. A line without its final newline also fails.
std::optional<BatchRecord> ParseBatchRecord(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  BatchRecord record;
  size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  std::string_view kind = line.substr(0, first_space);
  std::string_view rest = line.substr(first_space + 1);
  size_t second_space = rest.find(' ');
  // When there is no second space, the whole rest is the index and the tail is empty.
  std::string_view index = rest.substr(0, second_space);
  std::string_view tail =
      second_space == std::string_view::npos ? std::string_view() : rest.substr(second_space + 1);
  if (!ParseNumber(index, record.index)) return std::nullopt;
  if (kind == "ppd") {
    record.has_ppd = true;
    if (!ParseNumber(tail, record.length)) return std::nullopt;
  } else if (kind == "none") {
    record.reason = std::string(tail);
  } else {
    return std::nullopt;
  }
  return record;
}

}  // namespace

// Returns nullopt only for a queue DescribeDestination dropped; every other description gets the
// feature bitmap. A null name is used as "".
std::optional<PrintRedir::PrinterInfo> PrinterDescriptionBuilder::Describe(
    const cups_dest_t& dest, int32_t printerId, bool isDefaultPrinter, bool firstPass,
    const std::string& hostId) const {
  std::optional<PrintRedir::PrinterInfo> info =
      DescribeDestination(dest, printerId, isDefaultPrinter, firstPass, hostId);
  if (!info) return info;
  const char* name = dest.name != nullptr ? dest.name : "";
  PpdOutcome outcome = FetchPpd(name, printerId, *info);
  CompleteFromIpp(dest, printerId, outcome, *info);
  info->set_featurebitmap(kFeatureBitmap);
  return info;
}

// Gives one entry per request, in the same order, with nullopt where DescribeDestination dropped
// the printer. The steps are the same as in Describe, but the helper runs are grouped and the IPP
// questions are run in parallel.
std::vector<std::optional<PrintRedir::PrinterInfo>> PrinterDescriptionBuilder::DescribeAll(
    const std::vector<Request>& requests, bool firstPass, const std::string& hostId) const {
  std::vector<std::optional<PrintRedir::PrinterInfo>> infos;
  infos.reserve(requests.size());
  for (const Request& request : requests) {
    infos.push_back(DescribeDestination(*request.dest, request.printer_id, request.is_default,
                                        firstPass, hostId));
  }
  // The local ones, in order, in runs of at most names_per_run printers.
  std::vector<size_t> local;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (infos[i]) local.push_back(i);
  }
  // Dropped printers keep kNotKnown; their outcome is never read.
  std::vector<PpdOutcome> outcomes(requests.size(), PpdOutcome::kNotKnown);
  // names_per_run 0 counts as 1, and 1 means one helper run per printer, with no batch tried.
  const size_t per_run = std::max<size_t>(source_.names_per_run, 1);
  for (size_t begin = 0; begin < local.size(); begin += per_run) {
    size_t end = std::min(local.size(), begin + per_run);
    std::vector<const char*> names;
    std::vector<int32_t> ids;
    std::vector<PrintRedir::PrinterInfo*> run_infos;
    std::vector<PpdOutcome> run_outcomes;
    for (size_t k = begin; k < end; ++k) {
      const Request& request = requests[local[k]];
      names.push_back(request.dest->name != nullptr ? request.dest->name : "");
      ids.push_back(request.printer_id);
      // These pointers stay valid, because infos is not resized after the loop above.
      run_infos.push_back(&*infos[local[k]]);
    }
    // A failed batch has left every info untouched, because FetchPpdBatch checks all records
    // before using any. Rerunning per printer therefore does not mix in partial results.
    if (per_run == 1 || !FetchPpdBatch(names, ids, run_infos, run_outcomes)) {
      run_outcomes.clear();
      for (size_t k = 0; k < names.size(); ++k) {
        run_outcomes.push_back(FetchPpd(names[k], ids[k], *run_infos[k]));
      }
    }
    // With per_run 2 and local {0, 2, 5}, the runs are {0, 2} and {5}; k - begin indexes into the
    // run.
    for (size_t k = begin; k < end; ++k) outcomes[local[k]] = run_outcomes[k - begin];
  }
  // The IPP questions go out a few at a time: a printer that is switched off costs its
  // timeouts once per group, not once per printer.
  std::vector<size_t> asking;
  for (size_t i : local) {
    if (NeedsIpp(outcomes[i], *infos[i])) asking.push_back(i);
  }
  auto complete = [&](size_t i) {
    CompleteFromIpp(*requests[i].dest, requests[i].printer_id, outcomes[i], *infos[i]);
  };
  // With 5 printers to ask and ipp_workers 3, two threads start and this one joins them. Each
  // pulls the next index until all 5 are taken. With 0 or 1 worker, everything runs here in order.
  const size_t workers = std::min(asking.size(), source_.ipp_workers);
  if (workers <= 1) {
    for (size_t i : asking) complete(i);
  } else {
    std::atomic<size_t> next{0};
    auto work = [&] {
      // fetch_add hands out each index exactly once, and complete writes only its own infos[i], so
      // no two threads touch the same description.
      for (size_t k; (k = next.fetch_add(1)) < asking.size();) complete(asking[k]);
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < workers; ++t) {
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer helpers; this thread does the rest
      }
    }
    work();
    for (std::thread& thread : threads) thread.join();
  }
  // Dropped printers stay nullopt and get no bitmap.
  for (size_t i : local) infos[i]->set_featurebitmap(kFeatureBitmap);
  return infos;
}

std::optional<PrintRedir::PrinterInfo> PrinterDescriptionBuilder::DescribeDestination(
    const cups_dest_t& dest, int32_t printerId, bool isDefaultPrinter, bool firstPass,
    const std::string& hostId) const {
  const char* name = dest.name != nullptr ? dest.name : "";
  PrintRedir::PrinterInfo info;
  info.set_hostid(hostId);
  info.set_printername(name);
  info.set_printerid(printerId);
  info.set_hostversion(kHostVersion);
  info.set_isdefaultprinter(isDefaultPrinter);
  info.set_printerplatform(kPrinterPlatform);
  // isFirstRoundPrinter is set only on a first pass and is otherwise left unset, not false.
  if (firstPass) info.set_isfirstroundprinter(true);

  // The location is logged even when it is absent, and set only when it is present.
  const char* location = cupsGetOption("printer-location", dest.num_options, dest.options);
  LogVerbose("%s, printerLocation = %s\n", kUpdateFn, OrNull(location));
  if (location != nullptr) info.set_printerlocation(location);

  // "6" has the remote bit set, so it returns nullopt; "128" logs collate and stores caps 128.
  // Text that is not a number reads as 0, so neither bit is set and caps is 0.
  const char* type_text = cupsGetOption("printer-type", dest.num_options, dest.options);
  if (type_text != nullptr) {
    // Bit for bit: CUPS reports the type as an unsigned decimal number.
    uint32_t type = static_cast<uint32_t>(std::strtoul(type_text, nullptr, 10));
    if (type & kPrinterTypeCollate) {
      LogVerbose("%s, printer:\"%s\" support collate\n", kUpdateFn, name);
    } else {
      LogVerbose("%s, printer:\"%s\" doesn't support collate\n", kUpdateFn, name);
    }
    if (type & kPrinterTypeRemote) {
      LogVerbose("%s, printer:\"%s\" is in remote, ignore it\n", kUpdateFn, name);
      return std::nullopt;
    }
    info.set_cupsprintercaps(static_cast<int32_t>(type));
  }
  return info;
}

// One helper run with "--batch" and every name. For each printer, in order, the output must have a
// record whose index matches its position, and each "ppd" record must be followed by exactly that
// many bytes. Then the output must end and the helper must exit with status 0. Any deviation logs
// a warning and returns false, leaving infos and outcomes untouched.
bool PrinterDescriptionBuilder::FetchPpdBatch(const std::vector<const char*>& names,
                                              const std::vector<int32_t>& ids,
                                              std::vector<PrintRedir::PrinterInfo*>& infos,
                                              std::vector<PpdOutcome>& outcomes) const {
  static const char kFn[] = "DescribeAll";
  // The output limit is multiplied by the number of names, saturating at SIZE_MAX: 3 names with a
  // 1 MiB limit allow 3 MiB. names must not be empty, since the check divides by its size;
  // DescribeAll always passes at least one.
  PpdHelperProcess::Limits limits = source_.limits;
  // The size limit holds per printer.
  limits.max_output_bytes = limits.max_output_bytes > SIZE_MAX / names.size()
                                ? SIZE_MAX
                                : limits.max_output_bytes * names.size();
  PpdHelperProcess helper(source_.program, limits);
  std::vector<std::string> args;
  args.reserve(names.size() + 1);
  args.emplace_back("--batch");
  for (const char* name : names) args.emplace_back(name);
  // Returning false from here makes each failure a single "return fail(...)".
  auto fail = [&](const std::string& why) {
    LogWarning("%s - PPD helper %s could not describe %zu printers in one run (%s); running it "
               "once per printer\n",
               kFn, source_.program.c_str(), names.size(), why.c_str());
    return false;
  };
  if (!helper.Start(args)) return fail(helper.error());

  // Every record is read and checked before any of it is used.
  std::vector<std::optional<std::string>> texts(names.size());
  std::string line;
  for (size_t i = 0; i < names.size(); ++i) {
    PpdHelperProcess::ReadStatus status = helper.ReadLine(line);
    if (status != PpdHelperProcess::ReadStatus::kLine) {
      return fail("record " + std::to_string(i) + " is missing");
    }
    std::optional<BatchRecord> record = ParseBatchRecord(line);
    if (!record || record->index != i) return fail("record " + std::to_string(i) + " is malformed");
    if (!record->has_ppd) {
      LogVerbose("%s - no PPD for printer %s: %s\n", kFn, names[i], record->reason.c_str());
      continue;
    }
    // Each PPD on its own is held to the per-printer limit, not to the multiplied one.
    if (record->length > source_.limits.max_output_bytes) {
      return fail("the PPD of printer " + std::string(names[i]) + " is too large");
    }
    std::string text;
    // ReadBytes reports a full read of the requested length as kLine.
    if (helper.ReadBytes(record->length, text) != PpdHelperProcess::ReadStatus::kLine) {
      return fail("the PPD of printer " + std::string(names[i]) + " was cut off");
    }
    texts[i] = std::move(text);
  }
  // Output past the last expected record fails the whole batch.
  if (helper.ReadLine(line) != PpdHelperProcess::ReadStatus::kEnd) {
    return fail("output continues past the last record");
  }
  helper.Finish();
  // The exit status is read after Finish. A nonzero status fails the batch even when every record
  // was good.
  if (helper.exit_code() != 0) return fail("exit status " + std::to_string(helper.exit_code()));

  // "none" records stay kNone. A "ppd" record of length 0 produces no lines and becomes kNotKnown.
  outcomes.assign(names.size(), PpdOutcome::kNone);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!texts[i]) continue;
    LogVerbose("%s - dump PPD content for printer %s\n", kUpdateFn,
               PpdCommandText(names[i]).c_str());
    PpdReading reading(names[i]);
    reading.Text(*texts[i]);
    // The raw text is freed as soon as its lines are in the reading.
    texts[i].reset();
    // Every PPD here is complete, because its byte count was checked above.
    reading.Apply(ids[i], true, *infos[i]);
    outcomes[i] = reading.any_line() ? PpdOutcome::kFound : PpdOutcome::kNotKnown;
  }
  return true;
}

// Any line read gives kFound, even an invalid header or output that was cut off. No output, a
// clean end and exit status 1 give kNone. Every other case gives kNotKnown, such as a helper that
// could not start, no output with exit status 0, or a timeout before the first line.
PrinterDescriptionBuilder::PpdOutcome PrinterDescriptionBuilder::FetchPpd(
    const char* name, int32_t printerId, PrintRedir::PrinterInfo& info) const {
  const std::string command = PpdCommandText(name);
  PpdHelperProcess helper(source_.program, source_.limits);
  if (!helper.Start(name)) {
    LogError("%s - failed to open ppd stream for printer %s\n", kUpdateFn, command.c_str());
    LogVerbose("%s - cannot start %s: %s\n", kUpdateFn, source_.program.c_str(),
               helper.error().c_str());
    return PpdOutcome::kNotKnown;
  }
  LogVerbose("%s - dump PPD content for printer %s\n", kUpdateFn, command.c_str());

  PpdReading reading(name);
  std::string line;
  PpdHelperProcess::ReadStatus status;
  // Reading stops at the first status other than kLine; that status decides below whether the
  // content is kept.
  while ((status = helper.ReadLine(line)) == PpdHelperProcess::ReadStatus::kLine) {
    reading.Line(std::move(line));
  }

  // An output that was cut off is not a PPD the agent could use; the keywords read
  // before the cut are still good.
  bool complete = status == PpdHelperProcess::ReadStatus::kEnd;
  switch (status) {
    case PpdHelperProcess::ReadStatus::kLimit:
      LogError("%s - PPD of printer %s is larger than %zu bytes, its content is dropped\n",
               kUpdateFn, name, helper.limits().max_output_bytes);
      break;
    case PpdHelperProcess::ReadStatus::kTimeout:
      LogError("%s - PPD helper for printer %s did not finish within %lld ms, its content is "
               "dropped\n",
               kUpdateFn, name, static_cast<long long>(helper.limits().read_timeout.count()));
      break;
    case PpdHelperProcess::ReadStatus::kError:
      LogError("%s - failed to read the PPD of printer %s: %s, its content is dropped\n",
               kUpdateFn, name, helper.error().c_str());
      break;
    default:
      break;
  }
  // The exit status is only read after Finish.
  helper.Finish();
  reading.Apply(printerId, complete, info);
  if (reading.any_line()) return PpdOutcome::kFound;
  // The helper's way of saying "this queue has no PPD": nothing printed, status 1.
  return complete && helper.exit_code() == 1 ? PpdOutcome::kNone : PpdOutcome::kNotKnown;
}

// kNotKnown never leads to IPP, so a helper that failed does not trigger questions to the device.
// With ipp_fallback off, nothing does.
bool PrinterDescriptionBuilder::NeedsIpp(PpdOutcome outcome,
                                         const PrintRedir::PrinterInfo& info) const {
  if (!source_.ipp_fallback) return false;
  if (outcome == PpdOutcome::kNone) return true;
  return outcome == PpdOutcome::kFound && info.has_drivername() &&
         info.drivername() == kGenericEverywhereName;
}

void PrinterDescriptionBuilder::CompleteFromIpp(const cups_dest_t& dest, int32_t printerId,
                                                PpdOutcome outcome,
                                                PrintRedir::PrinterInfo& info) const {
  if (!NeedsIpp(outcome, info)) return;
  // With no PPD at all, the whole description comes from IPP. With only the generic driver, just
  // the driver and vendor names are replaced, and only from an IPP device; the PPD content stays.
  if (outcome == PpdOutcome::kNone) {
    DescribeFromIpp(dest, printerId, info);
    return;
  }
  const char* device = cupsGetOption("device-uri", dest.num_options, dest.options);
  if (device == nullptr || !IppAttributeFetcher::IsIppUri(device)) return;
  std::string why;
  std::optional<IppPrinterAttributes> attributes =
      IppAttributeFetcher::FromDevice(device, source_.device_timeouts, &why);
  if (!attributes || attributes->make_and_model.empty()) {
    LogInfo("%s - printer %s does not say its make and model (%s); its generic driver name "
            "stays\n",
            kUpdateFn, OrNull(dest.name), why.c_str());
    return;
  }
  info.set_drivername(attributes->make_and_model);
  std::string vendor = IppPpdWriter::Vendor(attributes->make_and_model);
  if (!vendor.empty()) info.set_vendorname(vendor);
  LogInfo("%s, Printer \"%s\" with prnId %d: generic PPD, from IPP vendorName=\"%s\", "
          "driverName=\"%s\"\n",
          kUpdateFn, OrNull(dest.name), printerId, vendor.c_str(),
          attributes->make_and_model.c_str());
}

// The device is asked first. The scheduler's queue is asked when the device has no IPP URI, does
// not answer, or gives an empty make and model. Only a usable make and model sets the driver,
// vendor and the PPD written from the attributes.
void PrinterDescriptionBuilder::DescribeFromIpp(const cups_dest_t& dest, int32_t printerId,
                                                PrintRedir::PrinterInfo& info) const {
  const char* name = dest.name != nullptr ? dest.name : "";
  std::optional<IppPrinterAttributes> attributes;
  const char* device = cupsGetOption("device-uri", dest.num_options, dest.options);
  if (device != nullptr && IppAttributeFetcher::IsIppUri(device)) {
    std::string why;
    attributes = IppAttributeFetcher::FromDevice(device, source_.device_timeouts, &why);
    if (!attributes) {
      LogInfo("%s - IPP printer of queue %s does not answer (%s)\n", kUpdateFn, name,
              why.c_str());
    }
  }
  if (!attributes || attributes->make_and_model.empty()) {
    attributes = IppAttributeFetcher::FromQueue(name);
  }
  // A queue the scheduler knows nothing about has nothing to describe.
  if (!attributes || attributes->make_and_model.empty() ||
      attributes->make_and_model == kLocalRawPrinter) {
    LogVerbose("%s - printer %s has no PPD and no IPP description\n", kUpdateFn, name);
    return;
  }
  std::string vendor = IppPpdWriter::Vendor(attributes->make_and_model);
  info.set_drivername(attributes->make_and_model);
  if (!vendor.empty()) info.set_vendorname(vendor);
  info.set_ppdcontent(IppPpdWriter::Write(*attributes));
  LogInfo("%s, Printer \"%s\" with prnId %d: no PPD, from IPP vendorName=\"%s\", "
          "driverName=\"%s\", %zu page sizes, color %s\n",
          kUpdateFn, name, printerId, vendor.c_str(), attributes->make_and_model.c_str(),
          attributes->media.size(), IppPpdWriter::IsColor(*attributes) ? "yes" : "no");
}

// Builds the text that the log lines show for a helper run. Each '$' gets a backslash, so "a$b" is
// shown inside quotes as a\$b. snprintf cuts the result to kCommandBufferSize - 1 characters.
std::string PrinterDescriptionBuilder::PpdCommandText(const char* name) {
  std::string escaped;
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
    if (*p == '$') escaped.push_back('\\');
    escaped.push_back(*p);
  }
  char buffer[kCommandBufferSize];
  std::snprintf(buffer, sizeof(buffer), "%s \"%s\"", PpdHelperProcess::kDefaultProgram,
                escaped.c_str());
  return buffer;
}

// A null name asks CUPS for the default destination. The result is nullopt when there is none,
// when its name is null, or when the copy cannot be allocated. The destination is freed on every
// path once it was returned.
std::optional<std::string> PrinterDescriptionBuilder::GetDefaultPrinter() {
  static const char kFn[] = "GetDefaultPrinter";
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (dest == nullptr) return std::nullopt;
  if (dest->name == nullptr) {
    LogError("%s(): failed to get default printer name.\n", kFn);
    cupsFreeDests(1, dest);
    return std::nullopt;
  }
  std::optional<std::string> copy;
  try {
    copy.emplace(dest->name);
  } catch (const std::bad_alloc&) {
    LogError("%s(): failed to allocate buffer.\n", kFn);
  }
  cupsFreeDests(1, dest);
  return copy;
}

void PrinterDescriptionBuilder::DumpPrinterInfo(const cups_dest_t& dest) {
  static const char kFn[] = "DumpPrinterInfo";
  const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
  // Logs nothing but the error unless the queue has both a name and a printer-info option.
  if (info == nullptr || dest.name == nullptr) {
    LogError("%s - printer get name property failed\n", kFn);
    return;
  }
  LogVerbose("%s - info value: %s, printer name: %s, is_default: %s, support postscript: %s.\n",
             kFn, info, dest.name, dest.is_default ? "yes" : "no", "yes");
  for (int i = 0; i < dest.num_options; ++i) {
    LogVerbose("   option: %s value: %s\n", OrNull(dest.options[i].name),
               OrNull(dest.options[i].value));
  }
}

// The line must start with the keyword exactly. Blanks after it and trailing blanks, newline
// included, are skipped. When the value ends in a quote, one character is cut from each end:
// '*Manufacturer: "HP"' gives HP. A lone '"' trims to nothing and gives nullopt, as does a keyword
// with no value.
std::optional<std::string> PrinterDescriptionBuilder::GetPPDKeywordVaule(std::string_view line,
                                                                       std::string_view keyword) {
  if (line.empty() || keyword.empty() || line.substr(0, keyword.size()) != keyword) {
    return std::nullopt;
  }
  size_t begin = keyword.size();
  while (begin < line.size() && IsBlank(line[begin])) ++begin;
  if (begin == line.size()) return std::nullopt;
  size_t end = line.size();
  while (end > begin && IsBlank(line[end - 1])) --end;
  if (line[end - 1] == '"') {
    --end;
    if (end > begin) ++begin;
  }
  if (end <= begin) return std::nullopt;
  try {
    return std::string(line.substr(begin, end - begin));
  } catch (const std::bad_alloc&) {
    LogError("%s - failed to allocate memory\n", "GetPPDKeywordVaule");
    return std::nullopt;
  }
}

// Returns true only when the scheduler answers and neither requesting-user-name-allowed nor
// requesting-user-name-denied is set. A null or empty name, a failed request, a failing status, or
// either list present gives false.
bool PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet(const char* name) {
  static const char kFn[] = "IsPrinterUsrPolicyUnSet";
  if (name == nullptr || *name == '\0') return false;

  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  if (request == nullptr) {
    LogError("%s - failed to GET_PRINTER_ATTRIBUTES for printer: %s\n", kFn, name);
    return false;
  }
  char uri[1024];
  // HTTP_URI_CODING_ALL encodes the name into the resource path /printers/NAME on localhost.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  static const char* const kRequested[] = {"requesting-user-name-allowed",
                                           "requesting-user-name-denied"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                kRequested);

  // cupsDoRequest frees the request.
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  if (response == nullptr) {
    LogError("%s - failed to GET_PRINTER_ATTRIBUTES for printer: %s\n", kFn, name);
    return false;
  }
  ipp_status_t status = cupsLastError();
  // Statuses above kLastAcceptedStatus count as failures, as do the two named error codes.
  if (status == IPP_STATUS_ERROR_BAD_REQUEST || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
      static_cast<int>(status) > kLastAcceptedStatus) {
    ippDelete(response);
    LogError("%s - failed to GET_PRINTER_ATTRIBUTES for printer: %s with error: %s\n", kFn, name,
             OrNull(cupsLastErrorString()));
    return false;
  }

  bool unset = true;
  // The allowed list is checked first; when it is present, the denied list is never looked at.
  if (ipp_attribute_t* allowed =
          ippFindAttribute(response, "requesting-user-name-allowed", IPP_TAG_NAME)) {
    for (int i = 0; i < ippGetCount(allowed); ++i) {
      LogVerbose("%s - allowed value: %s set for printer: %s\n", kFn,
                 OrNull(ippGetString(allowed, i, nullptr)), name);
    }
    unset = false;
  } else if (ipp_attribute_t* denied =
                 ippFindAttribute(response, "requesting-user-name-denied", IPP_TAG_NAME)) {
    for (int i = 0; i < ippGetCount(denied); ++i) {
      LogVerbose("%s - denied value: %s set for printer: %s\n", kFn,
                 OrNull(ippGetString(denied, i, nullptr)), name);
    }
    unset = false;
  }
  ippDelete(response);
  return unset;
}
