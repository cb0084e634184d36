/*
 * Sends one IPP Get-Printer-Attributes request and turns an accepted answer into
 * IppPrinterAttributes through IppAttributeReader::Read. NewRequest builds the request from the
 * printer URI, the libcups user name and the list that IppPrinterAttributes::Requested() gives,
 * and Accepted filters the response by status. FromQueue sends the request over the default
 * libcups connection to the local scheduler. FromDevice sends it over a connection of its own, to
 * the host and resource parsed from the device URI, and that connection is closed on return.
 */
#include "client/printer/ipp_attribute_fetcher.h"

#include <cups/cups.h>

#include <memory>
#include <vector>

#include "client/printer/ipp_attribute_reader.h"

namespace {

// Lets a unique_ptr free a response with ippDelete, so each return path after cupsDoRequest
// releases it.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

// Statuses above successful-ok-conflicting-attributes count as failures.
constexpr int kLastAcceptedStatus = 2;

ipp_t* NewRequest(const char* printer_uri) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  if (request == nullptr) return nullptr;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printer_uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  const std::vector<const char*>& names = IppPrinterAttributes::Requested();
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(names.size()), nullptr, names.data());
  return request;
}

// A null response is refused along with any status code above the accepted limit.
bool Accepted(ipp_t* response) {
  return response != nullptr && static_cast<int>(ippGetStatusCode(response)) <= kLastAcceptedStatus;
}

}  // namespace

bool IppAttributeFetcher::IsIppUri(const std::string& uri) {
  return uri.rfind("ipp://", 0) == 0 || uri.rfind("ipps://", 0) == 0;
}

std::optional<IppPrinterAttributes> IppAttributeFetcher::FromQueue(const std::string& name) {
  char uri[1024];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                   "/printers/%s", name.c_str());
  ipp_t* request = NewRequest(uri);
  if (request == nullptr) return std::nullopt;
  // cupsDoRequest frees the request.
  IppPtr response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
  if (!Accepted(response.get())) return std::nullopt;
  return IppAttributeReader::Read(response.get());
}

std::optional<IppPrinterAttributes> IppAttributeFetcher::FromDevice(const std::string& device_uri,
                                                                    Timeouts timeouts,
                                                                    std::string* why) {
  auto fail = [&](const std::string& reason) -> std::optional<IppPrinterAttributes> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  if (!IsIppUri(device_uri)) return fail("not an IPP URI");
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, device_uri.c_str(), scheme, sizeof(scheme), userpass,
                      sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK) {
    return fail("malformed URI");
  }
  // ipps always encrypts; plain ipp uses HTTP_ENCRYPTION_IF_REQUESTED.
  http_encryption_t encryption = std::string(scheme) == "ipps" ? HTTP_ENCRYPTION_ALWAYS
                                                                : HTTP_ENCRYPTION_IF_REQUESTED;
  int cancel = 0;
  // The 1 makes the connect blocking, bounded by the connect timeout in milliseconds; cancel is
  // never set here.
  std::unique_ptr<http_t, HttpCloser> http(
      httpConnect2(host, port, nullptr, AF_UNSPEC, encryption, 1,
                   static_cast<int>(timeouts.connect.count()), &cancel));
  if (http == nullptr) return fail("no connection: " + std::string(cupsLastErrorString()));
  // Without a timeout callback a read that runs past the timeout fails.
  httpSetTimeout(http.get(), static_cast<double>(timeouts.read.count()) / 1000.0, nullptr, nullptr);
  ipp_t* request = NewRequest(device_uri.c_str());
  if (request == nullptr) return fail("no memory");
  IppPtr response(cupsDoRequest(http.get(), request, resource));
  // why gets libcups's last error text for the failed exchange or the refused status.
  if (!Accepted(response.get())) return fail(cupsLastErrorString());
  return IppAttributeReader::Read(response.get());
}
