// Reader of one section of the settings files.
//
// Settings files hold lines of the form `section.name = value`. A `SettingsSection` reads
// its files once, at construction, and keeps the values of the wanted section. There is no
// cache across instances: every reader of a setting builds its own `SettingsSection`, so an
// edited file takes effect at the next call of that reader.
//
// Threads: an instance is a local object of one call on one thread; instances share no
// state, so any number of threads may read settings at the same time.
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
  // the first non-digit, no digits gives 0). The all-ones result counts as absent.
  bool GetUnsigned(const std::string& name, uint64_t& out) const;
  // "true" or "false" without regard to case; anything else counts as absent.
  bool GetBool(const std::string& name, bool& out) const;

  bool loaded() const { return loaded_; }

 private:
  void Load();
  // Reads one file; false when it could not be opened or is not a regular file.
  bool LoadFile(const std::string& path);
  void AddLine(std::string_view line);

  std::string section_;
  std::vector<std::string> files_;
  bool loaded_ = false;
  std::map<std::string, std::string> values_;  // name -> trimmed value
};

#endif  // COMMON_SETTINGS_SETTINGS_SECTION_H_
