// Reader of one section of the settings files.
//
// Settings files hold lines of the form `section.name = value`. A `SettingsSection` reads
// its files once, at construction, and keeps the values of the wanted section. There is no
// cache across instances: every reader of a setting builds its own `SettingsSection`, so an
// edited file takes effect at the next call of that reader.
//
// Values that do not read as their type are reported: a number without digits, a number
// followed by other text, an on/off value that is neither. Each such report is a warning
// naming the key, the file and the value, written once per process for each distinct
// report (readers run at every pass or job, and a log full of repeats hides the first).
//
// Threads: an instance is a local object of one call on one thread; instances share
// nothing but the set of reports already written (under its own lock), so any number of
// threads may read settings at the same time.
#ifndef COMMON_SETTINGS_SETTINGS_SECTION_H_
#define COMMON_SETTINGS_SETTINGS_SECTION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line of a settings file split into its parts. The views point into the parsed line.
struct SettingsLine {
  std::string_view section;  // as written (case kept); compared without regard to case
  std::string_view name;     // trimmed; compared exactly
  std::string_view value;    // trimmed
};

// Removes one leading and one trailing run of white space (space, \t, \n, \v, \f, \r),
// double quotes and single quotes. Quotes inside the text stay.
std::string_view TrimSettingsText(std::string_view text);

// Splits one line (without its "\n") into section, name and value. Empty when the line
// has no "=", when its trimmed key has no ".", or when the name or the value is empty.
// Pure: no I/O, no allocation.
std::optional<SettingsLine> ParseSettingsLine(std::string_view line);

// ASCII comparison without regard to case; embedded NUL bytes compare like any byte.
bool SettingsSectionNameEquals(std::string_view a, std::string_view b);

// One value as read, with the file it came from (for messages that point the user at it).
struct SettingsValue {
  std::string value;  // trimmed
  std::string file;
};

class SettingsSection {
 public:
  // Lines longer than this are skipped whole: no legitimate setting comes near it, and it
  // bounds the memory a damaged or hostile file can make a reader take.
  static constexpr size_t kMaxLineBytes = 16u << 20;

  // Copies both and reads the files, in list order; a file that cannot be opened (or is
  // not a regular file) is skipped. For a name present several times the first occurrence
  // wins: the earlier line of a file, the earlier file of the list. With an empty list the
  // section stays unloaded and every getter returns false.
  SettingsSection(std::string section, std::vector<std::string> files);

  SettingsSection(const SettingsSection&) = delete;
  SettingsSection& operator=(const SettingsSection&) = delete;

  // Each returns false, leaving `out` unchanged, when the section is not loaded, the name
  // is absent, or the value does not parse.
  bool GetString(const std::string& name, std::string& out) const;
  // Parsed as strtoul parses in base 10 (leading blanks and a sign allowed, digits up to
  // the first non-digit). The all-ones result counts as absent. A value without digits
  // counts as absent too, with a warning: read as 0 it would silently switch a feature
  // off or set a limit of nothing. Text after the digits is ignored, with a warning.
  bool GetUnsigned(const std::string& name, uint64_t& out) const;
  // An on/off value: "true", "yes", "on" (1) or "false", "no", "off" (0) without regard to
  // case, or a number read as GetUnsigned reads it (its value as it stands). A value that
  // is neither counts as absent, with a warning.
  bool GetSwitch(const std::string& name, uint64_t& out) const;
  // GetSwitch as a bool: a number is on when it is not 0.
  bool GetBool(const std::string& name, bool& out) const;
  // The file the value of `name` came from; "" when the name is absent.
  std::string SourceOf(const std::string& name) const;

  bool loaded() const { return loaded_; }

 private:
  void Load();
  // Reads one file; false when it could not be opened or is not a regular file.
  bool LoadFile(const std::string& path);
  void AddLine(std::string_view line, const std::string& path);
  // The entry of `name`, or null when the section is not loaded or has no such name.
  const SettingsValue* Find(const std::string& name) const;
  // The number in entry's value (see GetUnsigned); `not_a_number` says what is wrong with
  // a value without digits.
  bool ReadNumberValue(const std::string& name, const SettingsValue& entry,
                       const char* not_a_number, uint64_t& out) const;
  // Logs, once per process, that the value of `name` is not usable as read.
  void WarnOnce(const std::string& name, const SettingsValue& entry, const char* problem) const;

  std::string section_;
  std::vector<std::string> files_;
  bool loaded_ = false;
  std::map<std::string, SettingsValue> values_;  // name -> value and its file
};

#endif  // COMMON_SETTINGS_SETTINGS_SECTION_H_
