#include "client/printer/printer_description_builder.h"

#include <cups/ipp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "common/log/log.h"

namespace {

constexpr char kUpdateFn[] = "UpdatePrinterStatus";
constexpr uint32_t kPrinterTypeRemote = 0x2;    // CUPS_PRINTER_REMOTE
constexpr uint32_t kPrinterTypeCollate = 0x80;  // CUPS_PRINTER_COLLATE

// Statuses above successful-ok-conflicting-attributes count as failures.
constexpr int kLastAcceptedStatus = 2;

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Takes a keyword's value from `line` unless one was found already.
void FindKeyword(const std::string& line, std::string_view keyword,
                 std::optional<std::string>& value) {
  if (!value) value = PrinterDescriptionBuilder::GetPPDKeywordVaule(line, keyword);
}

}  // namespace

std::optional<PrintRedir::PrinterInfo> PrinterDescriptionBuilder::Describe(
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
  if (firstPass) info.set_isfirstroundprinter(true);

  const char* location = cupsGetOption("printer-location", dest.num_options, dest.options);
  LogVerbose("%s, printerLocation = %s\n", kUpdateFn, OrNull(location));
  if (location != nullptr) info.set_printerlocation(location);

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

  FetchPpd(name, printerId, info);
  info.set_featurebitmap(kFeatureBitmap);
  return info;
}

void PrinterDescriptionBuilder::FetchPpd(const char* name, int32_t printerId,
                                         PrintRedir::PrinterInfo& info) const {
  const std::string command = PpdCommandText(name);
  PpdHelperProcess helper(source_.program, source_.limits);
  if (!helper.Start(name)) {
    LogError("%s - failed to open ppd stream for printer %s\n", kUpdateFn, command.c_str());
    LogVerbose("%s - cannot start %s: %s\n", kUpdateFn, source_.program.c_str(),
               helper.error().c_str());
    return;
  }
  LogVerbose("%s - dump PPD content for printer %s\n", kUpdateFn, command.c_str());

  std::string first_line;
  bool first_line_kept = false;
  std::string body;
  std::optional<std::string> manufacturer;
  std::optional<std::string> short_nickname;
  std::optional<std::string> color_device;

  std::string line;
  PpdHelperProcess::ReadStatus status = helper.ReadLine(line);
  if (status == PpdHelperProcess::ReadStatus::kLine) {
    LogVerbose("%s", line.c_str());
    if (line.find("*PPD-Adobe") == std::string::npos) {
      LogError("%s - invalid ppd file %s for printer %s.\n", kUpdateFn, line.c_str(), name);
    } else {
      first_line = std::move(line);
      first_line_kept = true;
    }
    while ((status = helper.ReadLine(line)) == PpdHelperProcess::ReadStatus::kLine) {
      LogVerbose("%s", line.c_str());
      body.append(line);
      FindKeyword(line, "*Manufacturer:", manufacturer);
      FindKeyword(line, "*ShortNickName:", short_nickname);
      FindKeyword(line, "*ColorDevice:", color_device);
    }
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
  helper.Finish();

  LogInfo("%s, Printer \"%s\" with prnId %d: vendorName=\"%s\", driverName=\"%s\n", kUpdateFn,
          name, printerId, manufacturer ? manufacturer->c_str() : "(null)",
          short_nickname ? short_nickname->c_str() : "(null)");

  if (first_line_kept && complete) {
    std::string content;
    content.reserve(first_line.size() + kColorText.size() + body.size());
    content.append(first_line);
    if (!color_device) content.append(kColorText);
    content.append(body);
    body.clear();
    info.set_ppdcontent(std::move(content));
  }
  if (manufacturer) info.set_vendorname(std::move(*manufacturer));
  if (short_nickname) info.set_drivername(std::move(*short_nickname));
}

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

bool PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet(const char* name) {
  static const char kFn[] = "IsPrinterUsrPolicyUnSet";
  if (name == nullptr || *name == '\0') return false;

  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  if (request == nullptr) {
    LogError("%s - failed to GET_PRINTER_ATTRIBUTES for printer: %s\n", kFn, name);
    return false;
  }
  char uri[1024];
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
  if (status == IPP_STATUS_ERROR_BAD_REQUEST || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
      static_cast<int>(status) > kLastAcceptedStatus) {
    ippDelete(response);
    LogError("%s - failed to GET_PRINTER_ATTRIBUTES for printer: %s with error: %s\n", kFn, name,
             OrNull(cupsLastErrorString()));
    return false;
  }

  bool unset = true;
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
