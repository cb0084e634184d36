// mardovex PRINTER: writes the PPD of one local CUPS queue to standard output.
//
// The print redirection client runs this program for every printer it describes and
// takes whatever it prints as the printer's PPD text, header line first. The PPD comes
// from the scheduler of the default connection (so CUPS_SERVER, CUPS_SERVERROOT and
// client.conf apply) through cupsGetPPD3, which leaves it in a temporary file, or in a
// temporary symbolic link to the scheduler's own copy when that copy is readable here.
// The temporary file is removed before the program ends.
//
// The output is all or nothing as far as this program can tell: the PPD is read whole
// before the first byte is written, so a queue without a PPD, an unknown queue, a
// scheduler that does not answer or an unreadable file leave standard output empty.
//
// Exit status: 0 the PPD was written (or --help, --version answered), 1 no PPD or any
// failure (a message on standard error), 2 wrong usage.
//
// mardovex --batch PRINTER...: the PPDs of several queues in one run, so that a client
// describing many printers starts one process instead of one per printer. For each
// name, in the order given, one record on standard output:
//   "ppd INDEX LENGTH\n" followed by exactly LENGTH bytes of PPD text, or
//   "none INDEX REASON\n" when that queue has no PPD (or any failure for it),
// INDEX counting the names from 0. A queue without a PPD is normal here and is not
// reported on standard error. Exit status 0 when every record was written.
// The PPDs are fetched one after the other: libcups's cupsGetPPD3 resolves the local
// host name with gethostbyname, which is not safe on several threads at once, so a
// client that wants more at once runs several of these processes.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "generated/install_layout.h"

namespace {

constexpr char kProgram[] = "mardovex";
// Real PPDs stay well below a megabyte; anything this large is not one.
constexpr size_t kMaxPpdBytes = 64u << 20;
// CUPS caps queue names at 127 bytes.
constexpr size_t kMaxPrinterNameLength = 127;

// The scheduler libcups asks, as a person would write it: a socket path, or host:port.
std::string SchedulerAddress() {
  const char* server = cupsServer();
  if (server[0] == '/') return server;
  return std::string(server) + ":" + std::to_string(ippPort());
}

// Whether anything answers at the scheduler's address (libcups reports an unreachable
// scheduler as "Service Unavailable" with whatever errno was left behind).
bool SchedulerAnswers() {
  http_t* http =
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000, nullptr);
  if (http == nullptr) return false;
  httpClose(http);
  return true;
}

// True for a name CUPS accepts for a queue: printable, no blank, none of / \ ? ' " #.
// The name also becomes part of a local file path inside libcups, so nothing that could
// walk out of the PPD directory gets through.
bool IsValidPrinterName(const std::string& name) {
  if (name.empty() || name.size() > kMaxPrinterNameLength) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' ||
        c == '#') {
      return false;
    }
  }
  return true;
}

// Fetches the PPD of one queue from the scheduler into memory. Lives on the main thread
// for the run of the program; owns the temporary file that libcups creates and removes
// it when destroyed (unlink removes a symbolic link itself, never the PPD it points to).
class PpdFetcher {
 public:
  explicit PpdFetcher(std::string printer) : printer_(std::move(printer)) {}
  ~PpdFetcher() {
    if (!temp_path_.empty()) unlink(temp_path_.c_str());
  }
  PpdFetcher(const PpdFetcher&) = delete;
  PpdFetcher& operator=(const PpdFetcher&) = delete;

  // The whole PPD text in *text; false with error() set when there is none.
  bool Fetch(std::string* text) {
    char path[1024] = "";
    time_t modified = 0;
    // cupsGetPPD3 is deprecated in favour of IPP-only queues, but it is still the one
    // call that returns a queue's PPD file, and the product needs the PPD text itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    http_status_t status =
        cupsGetPPD3(CUPS_HTTP_DEFAULT, printer_.c_str(), &modified, path, sizeof(path));
#pragma GCC diagnostic pop
    if (path[0] != '\0' && (status == HTTP_STATUS_OK || status == HTTP_STATUS_NOT_MODIFIED)) {
      temp_path_ = path;
    }
    if (status == HTTP_STATUS_NOT_FOUND) {
      return Fail("no PPD for printer \"" + printer_ +
                  "\" (no such queue, or a queue without a PPD)");
    }
    if (status == HTTP_STATUS_SERVICE_UNAVAILABLE && !SchedulerAnswers()) {
      return Fail("cannot reach the CUPS scheduler at " + SchedulerAddress());
    }
    if (status != HTTP_STATUS_OK && status != HTTP_STATUS_NOT_MODIFIED) {
      return Fail("cannot get the PPD of printer \"" + printer_ + "\": " + httpStatus(status) +
                  " (" + cupsLastErrorString() + ")");
    }
    if (temp_path_.empty()) return Fail("libcups returned no PPD file name");
    return ReadWhole(text);
  }

  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool ReadWhole(std::string* text) {
    int fd = open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open " + temp_path_ + ": " + strerror(errno));
    text->clear();
    char buffer[65536];
    while (true) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::string reason = strerror(errno);
        close(fd);
        return Fail("cannot read " + temp_path_ + ": " + reason);
      }
      if (n == 0) break;
      if (text->size() + static_cast<size_t>(n) > kMaxPpdBytes) {
        close(fd);
        return Fail("the PPD of printer \"" + printer_ + "\" is larger than " +
                    std::to_string(kMaxPpdBytes) + " bytes");
      }
      text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (text->empty()) return Fail("the PPD of printer \"" + printer_ + "\" is empty");
    return true;
  }

  std::string printer_;
  std::string temp_path_;  // the file libcups created; removed by the destructor
  std::string error_;
};

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One record of the batch form for the printer at `index`.
bool WriteBatchRecord(size_t index, const std::string& printer) {
  std::string ppd;
  std::string reason;
  if (!IsValidPrinterName(printer)) {
    reason = "invalid printer name";
  } else {
    PpdFetcher fetcher(printer);
    if (!fetcher.Fetch(&ppd)) reason = fetcher.error();
  }
  if (!reason.empty()) {
    for (char& c : reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return WriteAll(STDOUT_FILENO, "none " + std::to_string(index) + " " + reason + "\n");
  }
  return WriteAll(STDOUT_FILENO,
                  "ppd " + std::to_string(index) + " " + std::to_string(ppd.size()) + "\n") &&
         WriteAll(STDOUT_FILENO, ppd);
}

int RunBatch(int count, char** names) {
  for (int i = 0; i < count; ++i) {
    if (!WriteBatchRecord(static_cast<size_t>(i), names[i])) {
      fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgram, strerror(errno));
      return 1;
    }
  }
  return 0;
}

}  // namespace

constexpr char kUsage[] =
    "usage: %s PRINTER\n"
    "       %s --batch PRINTER...\n"
    "       %s --help | --version\n"
    "Writes the PPD of the CUPS queue PRINTER to standard output, as the CUPS scheduler\n"
    "serves it (CUPS_SERVER and client.conf choose the scheduler). With --batch, one\n"
    "record per PRINTER: \"ppd INDEX LENGTH\" and the PPD, or \"none INDEX REASON\".\n"
    "See mardovex(1).\n";

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf(kUsage, kProgram, kProgram, kProgram);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", kProgram, PR_VERSION_STRING);
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "--batch") == 0) return RunBatch(argc - 2, argv + 2);
  if (argc != 2) {
    fprintf(stderr, kUsage, kProgram, kProgram, kProgram);
    return 2;
  }
  std::string printer = argv[1];
  if (!IsValidPrinterName(printer)) {
    fprintf(stderr, "%s: invalid printer name\n", kProgram);
    return 1;
  }
  std::string ppd;
  {
    PpdFetcher fetcher(printer);
    if (!fetcher.Fetch(&ppd)) {
      fprintf(stderr, "%s: %s\n", kProgram, fetcher.error().c_str());
      return 1;
    }
  }  // the temporary file is gone before anything is written
  if (!WriteAll(STDOUT_FILENO, ppd)) {
    fprintf(stderr, "%s: cannot write the PPD to standard output: %s\n", kProgram, strerror(errno));
    return 1;
  }
  return 0;
}
