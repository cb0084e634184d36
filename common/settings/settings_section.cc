#include "common/settings/settings_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "common/log/log.h"

namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

bool IsTrimmed(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// The value as a warning shows it: at most kShownValueBytes bytes, anything but printable
// ASCII as \xNN, so a damaged file cannot break the log line or flood it.
constexpr size_t kShownValueBytes = 64;

std::string ShownValue(std::string_view value) {
  std::string shown;
  for (size_t i = 0; i < value.size() && i < kShownValueBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kHex[c >> 4]);
      shown.push_back(kHex[c & 0xf]);
    }
  }
  if (value.size() > kShownValueBytes) {
    shown += "...";
  }
  return shown;
}

// The reports already written in this process. Bounded: once it holds kMaxReports
// distinct reports (a file rewritten again and again with new bad values) it starts
// afresh, so its memory stays small and an old report may then come once more.
class ReportedOnce {
 public:
  static constexpr size_t kMaxReports = 1024;

  // True the first time `report` is seen.
  bool First(const std::string& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (seen_.size() >= kMaxReports) {
      seen_.clear();
    }
    return seen_.insert(report).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;  // guarded by mutex_
};

ReportedOnce& Reported() {
  static ReportedOnce reported;
  return reported;
}

// What a number's text holds, read as strtoul reads it in base 10.
enum class NumberText { kNumber, kNoDigits, kTrailingText };

NumberText ReadNumber(const std::string& value, unsigned long long& parsed) {
  // c_str() stops the parse at an embedded NUL, as it would for a C string.
  const char* begin = value.c_str();
  char* end = nullptr;
  parsed = strtoull(begin, &end, 10);
  if (end == begin) {
    return NumberText::kNoDigits;  // not even a sign was taken
  }
  return static_cast<size_t>(end - begin) == value.size() ? NumberText::kNumber
                                                          : NumberText::kTrailingText;
}

// Closes a descriptor when the reading of one file ends, whichever way it ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string_view TrimSettingsText(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsTrimmed(text[begin])) {
    ++begin;
  }
  size_t end = text.size();
  while (end > begin && IsTrimmed(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

std::optional<SettingsLine> ParseSettingsLine(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view key = TrimSettingsText(line.substr(0, equals));
  const size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  SettingsLine parsed;
  parsed.section = key.substr(0, dot);
  parsed.name = TrimSettingsText(key.substr(dot + 1));
  parsed.value = TrimSettingsText(line.substr(equals + 1));
  if (parsed.name.empty() || parsed.value.empty()) {
    return std::nullopt;
  }
  return parsed;
}

bool SettingsSectionNameEquals(std::string_view a, std::string_view b) {
  return AsciiEqualsIgnoreCase(a, b);
}

SettingsSection::SettingsSection(std::string section, std::vector<std::string> files)
    : section_(std::move(section)), files_(std::move(files)) {
  Load();
}

void SettingsSection::Load() {
  if (loaded_ || files_.empty()) {
    return;
  }
  try {
    for (const std::string& path : files_) {
      LoadFile(path);
    }
    loaded_ = true;
  } catch (const std::bad_alloc&) {
    // A file too large for the memory left: behave as if no file had been readable, so
    // every reader falls back on its default rather than on half a file.
    values_.clear();
    LogWarning("%s, out of memory while reading section %s.\n", "SettingsSection",
               section_.c_str());
  }
}

bool SettingsSection::LoadFile(const std::string& path) {
  // O_NONBLOCK keeps a FIFO planted at a settings path from blocking the open; anything
  // but a regular file is then skipped like a missing one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return false;
  }
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }

  std::string line;
  bool line_too_long = false;
  auto finish_line = [&]() {
    if (line_too_long) {
      LogWarning("%s, skipped a line longer than %zu bytes in %s.\n", "SettingsSection",
                 kMaxLineBytes, path.c_str());
    } else {
      AddLine(line, path);
    }
    line.clear();
    line_too_long = false;
  };

  std::unique_ptr<char[]> chunk(new char[kReadChunkBytes]);
  bool pending = false;  // bytes of an unfinished line have been seen
  for (;;) {
    const ssize_t got = read(fd, chunk.get(), kReadChunkBytes);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A read error ends the file; the unfinished line is dropped as possibly cut.
      return true;
    }
    if (got == 0) {
      break;
    }
    std::string_view data(chunk.get(), static_cast<size_t>(got));
    while (!data.empty()) {
      const size_t newline = data.find('\n');
      const std::string_view piece = data.substr(0, newline);
      if (!line_too_long) {
        if (line.size() + piece.size() > kMaxLineBytes) {
          line_too_long = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      pending = true;
      if (newline == std::string_view::npos) {
        break;
      }
      finish_line();
      pending = false;
      data.remove_prefix(newline + 1);
    }
  }
  if (pending) {
    finish_line();  // last line without a final newline
  }
  return true;
}

void SettingsSection::AddLine(std::string_view line, const std::string& path) {
  const std::optional<SettingsLine> parsed = ParseSettingsLine(line);
  if (!parsed || !SettingsSectionNameEquals(parsed->section, section_)) {
    return;
  }
  // emplace keeps the existing entry: the first occurrence wins.
  values_.emplace(std::string(parsed->name), SettingsValue{std::string(parsed->value), path});
}

const SettingsValue* SettingsSection::Find(const std::string& name) const {
  if (!loaded_) {
    return nullptr;
  }
  const auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void SettingsSection::WarnOnce(const std::string& name, const SettingsValue& entry,
                               const char* problem) const {
  std::string report = section_ + "." + name + " = \"" + ShownValue(entry.value) + "\" in " +
                       entry.file + " " + problem;
  if (Reported().First(report)) {
    LogWarning("%s, %s.\n", "SettingsSection", report.c_str());
  }
}

bool SettingsSection::GetString(const std::string& name, std::string& out) const {
  const SettingsValue* entry = Find(name);
  if (entry == nullptr) {
    return false;
  }
  out = entry->value;
  return true;
}

bool SettingsSection::ReadNumberValue(const std::string& name, const SettingsValue& entry,
                                      const char* not_a_number, uint64_t& out) const {
  unsigned long long parsed = 0;
  switch (ReadNumber(entry.value, parsed)) {
    case NumberText::kNoDigits:
      WarnOnce(name, entry, not_a_number);
      return false;
    case NumberText::kTrailingText:
      if (parsed != static_cast<unsigned long long>(-1)) {
        WarnOnce(name, entry,
                 ("has text after the number; it is read as " + std::to_string(parsed)).c_str());
      }
      break;
    case NumberText::kNumber:
      break;
  }
  if (parsed == static_cast<unsigned long long>(-1)) {
    return false;  // all ones counts as absent
  }
  out = static_cast<uint64_t>(parsed);
  return true;
}

bool SettingsSection::GetUnsigned(const std::string& name, uint64_t& out) const {
  const SettingsValue* entry = Find(name);
  return entry != nullptr &&
         ReadNumberValue(name, *entry, "is not a number; the line is ignored", out);
}

bool SettingsSection::GetSwitch(const std::string& name, uint64_t& out) const {
  const SettingsValue* entry = Find(name);
  if (entry == nullptr) {
    return false;
  }
  for (const char* on : {"true", "yes", "on"}) {
    if (AsciiEqualsIgnoreCase(entry->value, on)) {
      out = 1;
      return true;
    }
  }
  for (const char* off : {"false", "no", "off"}) {
    if (AsciiEqualsIgnoreCase(entry->value, off)) {
      out = 0;
      return true;
    }
  }
  return ReadNumberValue(name, *entry,
                         "is not an on/off value (true/false, yes/no, on/off or a number); "
                         "the line is ignored",
                         out);
}

bool SettingsSection::GetBool(const std::string& name, bool& out) const {
  uint64_t value = 0;
  if (!GetSwitch(name, value)) {
    return false;
  }
  out = value != 0;
  return true;
}

std::string SettingsSection::SourceOf(const std::string& name) const {
  const SettingsValue* entry = Find(name);
  return entry == nullptr ? std::string() : entry->file;
}
