// IppEvePrinter: a real IPP Everywhere printer on loopback for tests and benchmarks,
// CUPS's `ippeveprinter`, with the private D-Bus bus it needs.
//
// ippeveprinter refuses to start without a D-Bus bus even with DNS-SD off, so Start()
// first runs `dbus-daemon --session --nofork --print-address=1`, reads the bus address
// from its first output line and hands it to the printer as DBUS_SYSTEM_BUS_ADDRESS. The
// printer listens on 127.0.0.1 at a free port (`-r off -n localhost -p PORT`), spools
// into a directory of its own and runs /bin/true for each job. Start() returns once a
// Get-Printer-Attributes request is answered.
//
// Threads: create, start, stop and destroy on one thread (the test's). Both children get
// SIGTERM when that thread ends, so a crashed test leaves neither behind.
// Ownership: owns both child processes and the spool directory; Stop() (and the
// destructor) ends the printer, then the bus, by their process ids.
#ifndef TESTING_IPP_EVE_PRINTER_H_
#define TESTING_IPP_EVE_PRINTER_H_

#include <string>
#include <vector>

#include "base/launched_process.h"

class IppEvePrinter {
 public:
  struct Options {
    std::string name = "Lab Eve";
    std::string make = "Maker";         // -M
    std::string model = "Model";        // -m
    bool duplex = true;                 // -2
    bool color = false;                 // -s 10,10 (a colour speed makes it a colour printer)
    std::string formats = "application/pdf,image/pwg-raster";  // -f
  };

  IppEvePrinter() = default;
  ~IppEvePrinter();
  IppEvePrinter(const IppEvePrinter&) = delete;
  IppEvePrinter& operator=(const IppEvePrinter&) = delete;

  bool Start(const Options& options);
  void Stop();

  // ipp://localhost:PORT/ipp/print
  const std::string& uri() const { return uri_; }
  int port() const { return port_; }
  const std::string& last_error() const { return last_error_; }

 private:
  bool Fail(std::string message);
  bool StartBus();
  bool WaitUntilAnswering();

  LaunchedProcess bus_;
  LaunchedProcess printer_;
  std::string bus_address_;
  std::string spool_;
  std::string uri_;
  int port_ = 0;
  std::string last_error_;
};

#endif  // TESTING_IPP_EVE_PRINTER_H_
