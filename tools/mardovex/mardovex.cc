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
// reported on standard error. Exit status 0 when every record was written. The PPDs are
// fetched a few at a time (see RunBatch); the records still come in the names' order.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// What the batch form learnt about one printer: its PPD, or why there is none.
struct BatchResult {
  std::string ppd;
  std::string reason;  // empty when `ppd` holds the PPD
};

BatchResult FetchForBatch(const std::string& printer) {
  BatchResult result;
  if (!IsValidPrinterName(printer)) {
    result.reason = "invalid printer name";
    return result;
  }
  PpdFetcher fetcher(printer);
  if (!fetcher.Fetch(&result.ppd)) {
    result.ppd.clear();
    result.reason = fetcher.error();
    for (char& c : result.reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
  }
  return result;
}

bool WriteBatchRecord(size_t index, const BatchResult& result) {
  if (!result.reason.empty()) {
    return WriteAll(STDOUT_FILENO, "none " + std::to_string(index) + " " + result.reason + "\n");
  }
  return WriteAll(STDOUT_FILENO, "ppd " + std::to_string(index) + " " +
                                     std::to_string(result.ppd.size()) + "\n") &&
         WriteAll(STDOUT_FILENO, result.ppd);
}

// The batch form fetches a few PPDs at once (libcups keeps one scheduler connection per
// thread), so the round trips of one printer overlap those of the next; the records are
// still written in the order of the names. At most kBatchWindow PPDs are held in memory
// beyond the one being written.
constexpr size_t kBatchThreads = 3;
constexpr size_t kBatchWindow = 8;

int RunBatch(int count, char** names) {
  const size_t total = static_cast<size_t>(count);
  std::vector<std::optional<BatchResult>> results(total);
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;     // the next name a fetcher takes
  size_t written = 0;  // records written so far
  bool stop = false;   // output failed: fetch nothing more

  auto fetcher = [&] {
    for (;;) {
      size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || next >= total || next < written + kBatchWindow; });
        if (stop || next >= total) return;
        index = next++;
      }
      BatchResult result = FetchForBatch(names[index]);
      {
        std::lock_guard<std::mutex> lock(mutex);
        results[index] = std::move(result);
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(kBatchThreads, total); ++t) {
    try {
      threads.emplace_back(fetcher);
    } catch (const std::system_error&) {
      break;
    }
  }
  int status = 0;
  for (size_t i = 0; i < total; ++i) {
    BatchResult result;
    if (threads.empty()) {
      result = FetchForBatch(names[i]);  // no thread to be had: one after the other
    } else {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return results[i].has_value(); });
      result = std::move(*results[i]);
      results[i].reset();
      written = i + 1;
    }
    changed.notify_all();
    if (!WriteBatchRecord(i, result)) {
      fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgram, strerror(errno));
      status = 1;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  return status;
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
