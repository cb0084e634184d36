#include "client/jobs/option_block.h"

namespace {

// The text after a keyword: the rest of the line without its last byte, which is the "\r"
// of the "\r\n" that ends every line the agent writes.
std::string KeywordText(std::string_view line, std::string_view keyword) {
  std::string_view text = line.substr(keyword.size());
  if (!text.empty()) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

void ParseLines(std::string_view block, OptionBlock::Result& result) {
  size_t pos = 0;
  while (pos < block.size()) {
    const size_t newline = block.find('\n', pos);
    const size_t line_end = newline == std::string_view::npos ? block.size() : newline;
    const std::string_view line = block.substr(pos, line_end - pos);
    if (line.starts_with(OptionBlock::kOptionKeyword)) {
      result.entries.push_back(
          {OptionBlock::Entry::Kind::kOption, KeywordText(line, OptionBlock::kOptionKeyword)});
    } else if (line.starts_with(OptionBlock::kCopiesKeyword)) {
      result.entries.push_back(
          {OptionBlock::Entry::Kind::kCopies, KeywordText(line, OptionBlock::kCopiesKeyword)});
    } else if (line.starts_with(OptionBlock::kCollateOffKeyword)) {
      result.collate_off = true;
    }
    pos = line_end + 1;
  }
}

}  // namespace

OptionBlock::Result OptionBlock::Read(std::string_view data, bool final) {
  Result result;
  const Decision undecided = final ? Decision::kNoBlock : Decision::kWait;
  if (data.empty()) {
    result.decision = undecided;
    return result;
  }
  if (data.size() < kBeginLine.size()) {
    // Too short to hold the Begin line: wait while the bytes could still grow into it.
    // The text ends at the first zero byte, as the agent's data may be binary.
    const std::string_view text = data.substr(0, data.find('\0'));
    if (text.empty() || kBeginLine.find(text) != std::string_view::npos) {
      result.decision = undecided;
    } else {
      result.decision = Decision::kNoBlock;
    }
    return result;
  }
  if (!data.starts_with(kBeginLine)) {
    const size_t begin = data.find(kBeginLine);
    if (begin == std::string_view::npos) {
      result.decision = Decision::kNoBlock;
    } else {
      result.decision = Decision::kBeginLater;
      result.begin_offset = begin;
    }
    return result;
  }
  // The End line must end within the first kMaxBlockBytes bytes, however the data was cut
  // into pieces: a later one would make a block of the same bytes that arrived all at once
  // and drop them when they came in smaller pieces.
  const size_t end = data.substr(0, kMaxBlockBytes).find(kEndLine);
  if (end == std::string_view::npos) {
    result.decision =
        final || data.size() >= kMaxBlockBytes ? Decision::kIncomplete : Decision::kWait;
    return result;
  }
  ParseLines(data.substr(0, end), result);
  result.block_size = end + kEndLine.size();
  result.decision = Decision::kBlock;
  return result;
}

bool OptionBlock::IsPlainCopies(std::string_view text) {
  if (text.empty() || text.size() > 9) {
    return false;
  }
  bool non_zero = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    non_zero = non_zero || c != '0';
  }
  return non_zero;
}
