/*
 * Reads the two auto-redirect preference keys into a Value and warns about settings that would
 * quietly redirect nothing or the wrong printers. Read() takes both keys from the settings readers
 * and splits the list with ParsePrinterList(). ReportUnmatched() compares a listed set with the
 * destinations of a pass. Every warning first passes FirstTime(), whose mutex-guarded record is
 * the only state the calling threads share.
 */
#include "client/printer/auto_redirect_setting.h"

#include <cctype>
#include <string>
#include <utility>

#include "common/log/log.h"
#include "common/settings/settings.h"

namespace {

constexpr char kReadFn[] = "GetAutoPrinterRedirectSetting";
constexpr char kPassFn[] = "UpdatePrinterStatus";

std::string_view TrimBlanks(std::string_view text) {
  // The cast to unsigned char is needed because std::isspace on a negative char is undefined.
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::set<std::string> AutoRedirectSetting::ParsePrinterList(std::string_view value) {
  std::set<std::string> names;
  while (true) {
    // With no '#' left, hash is npos and substr takes the rest, so the last piece is handled
    // before the loop stops; "A# B ##C #  " gives {"A", "B", "C"}.
    size_t hash = value.find('#');
    std::string_view piece = TrimBlanks(value.substr(0, hash));
    if (!piece.empty()) names.emplace(piece);
    if (hash == std::string_view::npos) break;
    value.remove_prefix(hash + 1);
  }
  return names;
}

AutoRedirectSetting::Value AutoRedirectSetting::Read() {
  Value value;
  uint64_t option = 0;
  std::string file;
  // The settings readers log the values found under "GetAutoPrinterRedirectSetting".
  if (GetAutoRedirectOption(option, &file)) {
    value.option = static_cast<int64_t>(option);
    // The key holds value and file, so rereads stay silent but a new bad value, or one in another
    // file, warns again; the option is returned as read either way.
    if (*value.option != kAll && *value.option != kDefaultOnly && *value.option != kListed &&
        FirstTime("option " + std::to_string(option) + " " + file)) {
      LogWarning(
          "%s, printRedirection.auto-redirect-option = %lld in %s is not one of 0 (every "
          "printer), 2 (the default printer) or 3 (the printers of "
          "auto-redirect-printer-list): no printer is redirected.\n",
          kReadFn, static_cast<long long>(*value.option), file.c_str());
    }
  }
  std::string list;
  if (GetAutoRedirectPrinterList(list, &file)) {
    value.names = ParsePrinterList(list);
    // Only a list with no '#' at all is suspect: "A,1#B" is two names, one holding a comma.
    if (list.find(',') != std::string::npos && list.find('#') == std::string::npos &&
        FirstTime("commas " + list + " " + file)) {
      LogWarning(
          "%s, printRedirection.auto-redirect-printer-list = %s in %s has commas but no "
          "\"#\": printer names are separated by \"#\" (a comma may be part of a queue name), "
          "so this is read as one printer name.\n",
          kReadFn, list.c_str(), file.c_str());
    }
  }
  return value;
}

void AutoRedirectSetting::ReportUnmatched(const std::set<std::string>& listed,
                                          const cups_dest_t* dests, int count) const {
  for (const std::string& name : listed) {
    bool found = false;
    // The match is exact and case-sensitive, and a null name never matches; with count 0 every
    // listed name is unmatched.
    for (int i = 0; i < count && !found; ++i) {
      found = dests[i].name != nullptr && name == dests[i].name;
    }
    if (!found && FirstTime("unmatched " + name)) {
      LogWarning(
          "%s, printer \"%s\" of printRedirection.auto-redirect-printer-list matches no local "
          "printer (names must be the CUPS queue names, exactly).\n",
          kPassFn, name.c_str());
    }
  }
}

bool AutoRedirectSetting::FirstTime(const std::string& report) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing bounds memory at the cost of old warnings coming once more.
  if (recorded_.size() >= kMaxRecorded) recorded_.clear();
  return recorded_.insert(report).second;
}
