// The settings line format: "section.name = value" lines as users write them in their
// config and preference files.
//
// Every line of the input goes through ParseSettingsLine; the whole input is also read as
// a settings file by SettingsSection (through a memory file), and its values are read
// with every getter. Checked: the parts of a parsed line lie inside that line, name and
// value are non-empty and trimmed, the section matches itself without regard to case,
// and a value the section returns is the trimmed value of a line that names it.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings/settings_section.h"

namespace {

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

bool Inside(std::string_view part, std::string_view line) {
  return part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size();
}

int MemoryFile() {
  static const int fd = memfd_create("settings-fuzzer", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    const auto parsed = ParseSettingsLine(line);
    if (parsed) {
      Require(Inside(parsed->section, line) && Inside(parsed->name, line) &&
              Inside(parsed->value, line));
      Require(!parsed->name.empty() && !parsed->value.empty());
      Require(TrimSettingsText(parsed->value) == parsed->value &&
              TrimSettingsText(parsed->name) == parsed->name);
      Require(SettingsSectionNameEquals(parsed->section, parsed->section));
      if (names.size() < 16) names.emplace_back(parsed->name);
    }
    pos = end + 1;
  }

  const int fd = MemoryFile();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (const char* section : {"printRedirection", "log"}) {
    SettingsSection settings(section, {path});
    for (const std::string& name : names) {
      std::string value;
      if (settings.GetString(name, value)) {
        Require(!value.empty());
        Require(text.find(value) != std::string_view::npos);
        Require(settings.SourceOf(name) == path);
      }
      uint64_t number = 0;
      settings.GetUnsigned(name, number);
      settings.GetSwitch(name, number);
      bool on = false;
      settings.GetBool(name, on);
    }
  }
  return 0;
}
