// The option block at the head of a job's data and the lpr command it builds.
//
// The input is the job's data; it arrives here in pieces, as it does from the agent (the
// cut points come from the input's own bytes). Checked:
//   - a decision taken on the bytes seen so far never changes as more bytes arrive:
//     "print whole" (no block, or a Begin line later than byte 0), "block" (with the
//     same lines and size) or "drop" stay what they were;
//   - with all the data (final) there is always a decision;
//   - a block lies inside the data, begins with the Begin line and ends with the End line;
//   - the command built from it holds every "Option:" text as one argument after "-o",
//     only plain copy counts after "-#", and "Collate=False" only when asked for and not
//     set already; the printer name stays one argument.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/jobs/lpr_command.h"
#include "client/jobs/option_block.h"

namespace {

using Decision = OptionBlock::Decision;

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

// What the decision does to the job: 0 print whole, 1 print with options, 2 drop.
int Effect(Decision decision) {
  switch (decision) {
    case Decision::kNoBlock:
    case Decision::kBeginLater:
      return 0;
    case Decision::kBlock:
      return 1;
    case Decision::kIncomplete:
      return 2;
    case Decision::kWait:
      break;
  }
  return -1;
}

bool SameBlock(const OptionBlock::Result& a, const OptionBlock::Result& b) {
  if (a.block_size != b.block_size || a.collate_off != b.collate_off ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].kind != b.entries[i].kind || a.entries[i].text != b.entries[i].text) {
      return false;
    }
  }
  return true;
}

void CheckCommand(const OptionBlock::Result& block) {
  static const std::string kPrinter = "Office $HOME \"x\"";
  LprCommand command;
  command.Reset();
  command.AddPrinter(kPrinter);
  size_t expected_args = 3;
  for (const OptionBlock::Entry& entry : block.entries) {
    if (entry.kind == OptionBlock::Entry::Kind::kOption) {
      command.AddOption(entry.text);
      expected_args += 2;
    } else if (OptionBlock::IsPlainCopies(entry.text)) {
      Require(entry.text.find_first_not_of("0123456789") == std::string::npos);
      command.AddCopies(entry.text);
      expected_args += 2;
    }
  }
  const bool had_collate = command.HasCollateOption();
  if (block.collate_off && !had_collate) {
    command.AddOption("Collate=False");
    expected_args += 2;
  }
  const auto& argv = command.argv();
  Require(argv.size() == expected_args);
  Require(argv[0] == LprCommand::kProgram && argv[1] == "-P" && argv[2] == kPrinter);
  size_t arg = 3;
  for (const OptionBlock::Entry& entry : block.entries) {
    if (entry.kind == OptionBlock::Entry::Kind::kOption) {
      Require(argv[arg] == "-o" && argv[arg + 1] == entry.text);
      arg += 2;
    } else if (OptionBlock::IsPlainCopies(entry.text)) {
      Require(argv[arg] == "-#" && argv[arg + 1] == entry.text);
      arg += 2;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  const OptionBlock::Result whole = OptionBlock::Read(data, true);
  Require(whole.decision != Decision::kWait);
  const OptionBlock::Result open = OptionBlock::Read(data, false);

  if (whole.decision == Decision::kBlock) {
    Require(whole.block_size <= data.size());
    Require(data.starts_with(OptionBlock::kBeginLine));
    Require(data.substr(0, whole.block_size).ends_with(OptionBlock::kEndLine));
    CheckCommand(whole);
  }

  // Pieces: cut points taken from the data's own bytes, growing with what was seen (each
  // piece is read from byte 0 again, as the stream processor does).
  size_t seen = 0;
  for (size_t i = 0; seen < size; ++i) {
    seen += 1 + seen / 4 + (i < size ? bytes[i] : 0) % 64;
    if (seen > size) seen = size;
    const OptionBlock::Result part = OptionBlock::Read(data.substr(0, seen), false);
    if (part.decision == Decision::kWait) continue;
    // Once decided, the rest of the data changes nothing (the stream processor acts on
    // the first decision).
    Require(Effect(part.decision) == Effect(whole.decision));
    Require(Effect(part.decision) == Effect(open.decision) || open.decision == Decision::kWait);
    if (part.decision == Decision::kBlock) Require(SameBlock(part, whole));
    break;
  }
  return 0;
}
