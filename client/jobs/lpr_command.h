// The lpr command of one print job, kept in two forms built from the same parts in the
// same order:
//   - the argument vector that the job is started with (no shell is involved, so every
//     value, however it came from the remote side, stays one argument and runs nothing);
//   - the command line text that users read in the log, written as a shell command line
//     with the printer name, title and owner in double quotes and escaped, e.g.
//       lpr -P "Office" -T "Report \"Q3\"" -U "alice" -o media=A4 -# 2 -o Collate=False
//
// A value object, used by one StreamProcessor on its worker thread.
#ifndef CLIENT_JOBS_LPR_COMMAND_H_
#define CLIENT_JOBS_LPR_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

class LprCommand {
 public:
  static constexpr char kProgram[] = "lpr";

  // An empty command: nothing prepared, text() is "" and argv() is empty.
  LprCommand() = default;

  // Starts a new command: "lpr".
  void Reset();
  // Forgets the command (back to empty).
  void Clear();
  bool empty() const { return argv_.empty(); }

  // -P name; in the text: ' -P "' + EscapeName(name) + '"'.
  void AddPrinter(std::string_view name);
  // -T title; in the text: ' -T "' + EscapeText(title) + '"'.
  void AddTitle(std::string_view title);
  // -U owner; in the text: ' -U "' + EscapeText(owner) + '"'.
  void AddOwner(std::string_view owner);
  // -l (the data is printed as it is, with no filtering).
  void AddRaw();
  // -o text; in the text: " -o " + text, unquoted, as the agent wrote it.
  void AddOption(std::string_view text);
  // -# number; the caller passes only a plain decimal number.
  void AddCopies(std::string_view number);

  // True when an -o option setting "Collate=" was added.
  bool HasCollateOption() const;

  const std::string& text() const { return text_; }
  const std::vector<std::string>& argv() const { return argv_; }

  // Every "$" becomes "\$"; nothing else changes (printer names).
  static std::string EscapeName(std::string_view name);
  // A backslash before every line feed, double quote, "$", backslash and backquote
  // (document titles, user names).
  static std::string EscapeText(std::string_view text);

 private:
  void AddQuoted(const char* flag, std::string_view value, const std::string& escaped);
  void AddPlain(const char* flag, std::string_view value);

  std::string text_;
  std::vector<std::string> argv_;
};

#endif  // CLIENT_JOBS_LPR_COMMAND_H_
