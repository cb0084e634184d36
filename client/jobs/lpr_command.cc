/*
 * Keeps one lpr invocation in two forms, log text and argument vector, which every Add method
 * extends together in the same order. Reset must come before the first Add so that argv_ starts
 * with the program name. Escaping changes only the text.
 */
#include "client/jobs/lpr_command.h"

void LprCommand::Reset() {
  text_ = kProgram;
  // A single element, so empty() turns false.
  argv_.assign(1, kProgram);
}

void LprCommand::Clear() {
  text_.clear();
  argv_.clear();
}

void LprCommand::AddPrinter(std::string_view name) { AddQuoted("-P", name, EscapeName(name)); }

void LprCommand::AddTitle(std::string_view title) { AddQuoted("-T", title, EscapeText(title)); }

void LprCommand::AddOwner(std::string_view owner) { AddQuoted("-U", owner, EscapeText(owner)); }

void LprCommand::AddRaw() {
  text_ += " -l";
  argv_.emplace_back("-l");
}

void LprCommand::AddOption(std::string_view text) { AddPlain("-o", text); }

void LprCommand::AddCopies(std::string_view number) { AddPlain("-#", number); }

bool LprCommand::HasCollateOption() const {
  // Starting at 1 skips the program name, and i + 1 keeps the lookahead in range. A title holding
  // "-o Collate=" is one argv_ element and never matches.
  for (size_t i = 1; i + 1 < argv_.size(); ++i) {
    if (argv_[i] == "-o" && argv_[i + 1].starts_with("Collate=")) {
      return true;
    }
  }
  return false;
}

std::string LprCommand::EscapeName(std::string_view name) {
  std::string escaped;
  escaped.reserve(name.size());
  for (char c : name) {
    // Only "$" is escaped, e.g. "a$b" becomes "a\$b".
    if (c == '$') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

std::string LprCommand::EscapeText(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '"' || c == '$' || c == '\\' || c == '`') {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

void LprCommand::AddQuoted(const char* flag, std::string_view value, const std::string& escaped) {
  text_ += ' ';
  text_ += flag;
  text_ += " \"";
  text_ += escaped;
  text_ += '"';
  argv_.emplace_back(flag);
  // argv_ gets the unescaped value, so only the text shows backslashes.
  argv_.emplace_back(value);
}

void LprCommand::AddPlain(const char* flag, std::string_view value) {
  text_ += ' ';
  text_ += flag;
  text_ += ' ';
  text_ += value;
  argv_.emplace_back(flag);
  argv_.emplace_back(value);
}
