// The user's auto-redirect setting, as the printer monitor reads it from the preference
// file: "auto-redirect-option" (which printers are redirected) and
// "auto-redirect-printer-list" (the printer names for option 3, separated by "#").
//
// Besides reading and splitting the values, it tells the user, once, about a setting
// that would otherwise do something they did not mean without a word: an option outside
// the known values (no printer is redirected), a list with commas but no "#" (it is one
// long name), a listed name that matches no local queue (that printer never appears).
// Each warning is written once per process for each distinct value or name: the setting
// is read again at every save of the file and used at every pass, and the same warning
// every five seconds would bury the rest of the log.
//
// Threads: Read() runs on the printer monitor's owner thread at Initialize and on the
// "fileMonitor" thread afterwards; ReportUnmatched() on the polling thread. The record of
// warnings already written is guarded by mutex_. Owned by the printer monitor.
#ifndef CLIENT_PRINTER_AUTO_REDIRECT_SETTING_H_
#define CLIENT_PRINTER_AUTO_REDIRECT_SETTING_H_

#include <cups/cups.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class AutoRedirectSetting {
 public:
  // Values of "auto-redirect-option"; any other value redirects no printer.
  static constexpr int64_t kAll = 0;
  static constexpr int64_t kDefaultOnly = 2;
  static constexpr int64_t kListed = 3;

  // Past this many distinct warnings the record starts afresh (memory stays bounded).
  static constexpr size_t kMaxRecorded = 1024;

  struct Value {
    std::optional<int64_t> option;  // absent when the file has none (or no number)
    std::set<std::string> names;    // empty when the file has no list
  };

  AutoRedirectSetting() = default;
  AutoRedirectSetting(const AutoRedirectSetting&) = delete;
  AutoRedirectSetting& operator=(const AutoRedirectSetting&) = delete;

  // Reads both keys from the preference file. Logs what it found under
  // "GetAutoPrinterRedirectSetting" (verbose), and warns about an unknown option and a
  // list separated by commas.
  Value Read();

  // Warns about each name of `listed` that is not the name of one of the `count`
  // destinations. Called by a pass that redirects the listed printers.
  void ReportUnmatched(const std::set<std::string>& listed, const cups_dest_t* dests,
                       int count) const;

  // The names of a list value: split at "#", each trimmed of blanks, empty pieces dropped.
  static std::set<std::string> ParsePrinterList(std::string_view value);

 private:
  // True the first time `report` is seen.
  bool FirstTime(const std::string& report) const;

  mutable std::mutex mutex_;
  mutable std::set<std::string> recorded_;  // warnings written; guarded by mutex_
};

#endif  // CLIENT_PRINTER_AUTO_REDIRECT_SETTING_H_
