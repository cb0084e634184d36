#include "common/settings/settings_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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
      AddLine(line);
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

void SettingsSection::AddLine(std::string_view line) {
  const std::optional<SettingsLine> parsed = ParseSettingsLine(line);
  if (!parsed || !SettingsSectionNameEquals(parsed->section, section_)) {
    return;
  }
  // emplace keeps the existing entry: the first occurrence wins.
  values_.emplace(std::string(parsed->name), std::string(parsed->value));
}

bool SettingsSection::GetString(const std::string& name, std::string& out) const {
  if (!loaded_) {
    return false;
  }
  const auto it = values_.find(name);
  if (it == values_.end()) {
    return false;
  }
  out = it->second;
  return true;
}

bool SettingsSection::GetUnsigned(const std::string& name, uint64_t& out) const {
  if (!loaded_) {
    return false;
  }
  const auto it = values_.find(name);
  if (it == values_.end()) {
    return false;
  }
  // c_str() stops the parse at an embedded NUL, as it would for a C string.
  const unsigned long long parsed = strtoull(it->second.c_str(), nullptr, 10);
  if (parsed == static_cast<unsigned long long>(-1)) {
    return false;
  }
  out = static_cast<uint64_t>(parsed);
  return true;
}

bool SettingsSection::GetBool(const std::string& name, bool& out) const {
  if (!loaded_) {
    return false;
  }
  const auto it = values_.find(name);
  if (it == values_.end()) {
    return false;
  }
  if (AsciiEqualsIgnoreCase(it->second, "true")) {
    out = true;
    return true;
  }
  if (AsciiEqualsIgnoreCase(it->second, "false")) {
    out = false;
    return true;
  }
  return false;
}
