/*
 * Checks OptionBlock::Read and IsPlainCopies against fixed inputs: a table of data and final flags
 * with the decision each must give, the entries and flags parsed from one whole block, the byte
 * each entry's text loses, and data fed in growing pieces, where the decision must come at an
 * exact byte count and match the one for the whole data. Decisions are compared by name so that a
 * failure prints them readably.
 */
#include "client/jobs/option_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Decision = OptionBlock::Decision;
using Kind = OptionBlock::Entry::Kind;

// String copies of the Begin and End lines, so that cases can join them to other text with +;
// kBegin is 29 bytes and kEnd is 27.
const std::string kBegin(OptionBlock::kBeginLine);
const std::string kEnd(OptionBlock::kEndLine);

// Builds a whole block: the Begin line, each given line followed by "\r\n", then the End line;
// Block({}) is just the 56 bytes of those two lines.
std::string Block(const std::vector<std::string>& lines) {
  std::string block = kBegin;
  for (const std::string& line : lines) block += line + "\r\n";
  return block + kEnd;
}

// Gives a decision as text, so that a failed EXPECT_EQ shows names instead of enum values; "?" is
// only for a value outside the enum.
const char* Name(Decision decision) {
  switch (decision) {
    case Decision::kWait:
      return "wait";
    case Decision::kNoBlock:
      return "no block";
    case Decision::kBeginLater:
      return "begin later";
    case Decision::kBlock:
      return "block";
    case Decision::kIncomplete:
      return "incomplete";
  }
  return "?";
}

struct DecisionCase {
  const char* where;
  std::string data;
  bool final;
  Decision expected;
};

TEST(OptionBlockTest, DecidesFromTheFirstBytes) {
  const std::string nul_first("\0PDX", 4);
  // All of the Begin line except its final "\n": one byte short of the 29 that take Read past its
  // short-data branch.
  const std::string prefix = kBegin.substr(0, 28);
  // In the limit cases the data is 29 + n + 27 bytes. With n = 65536 - 56, the End line ends at
  // byte 65536, inside the searched prefix. One more 'o' puts its last byte outside, so Read sees
  // no End line and, the data being at the limit, gives kIncomplete instead of waiting.
  const std::vector<DecisionCase> cases = {
      {"no data yet", "", false, Decision::kWait},
      {"no data at the end of the job", "", true, Decision::kNoBlock},
      {"one byte of the Begin line", "P", false, Decision::kWait},
      {"28 bytes of the Begin line", prefix, false, Decision::kWait},
      {"28 bytes of the Begin line, job ended", prefix, true, Decision::kNoBlock},
      {"short text found inside the Begin line, not at its start", "Options", false,
       Decision::kWait},
      {"short text found inside the Begin line, job ended", "Options", true, Decision::kNoBlock},
      {"short data whose text before a zero byte is empty", nul_first, false, Decision::kWait},
      {"short text that is not in the Begin line", "%!PS-Adobe", false, Decision::kNoBlock},
      {"one byte that is not in the Begin line", "h", false, Decision::kNoBlock},
      {"29 bytes or more without a Begin line", std::string(100, 'x'), false, Decision::kNoBlock},
      {"Begin line at byte 0 without an End line", kBegin + "Option:media=A4\r\n", false,
       Decision::kWait},
      {"Begin line at byte 0 without an End line, job ended", kBegin + "Option:a=b\r\n", true,
       Decision::kIncomplete},
      {"Begin line at byte 0, no End line within the limit",
       kBegin + std::string(OptionBlock::kMaxBlockBytes, 'o'), false, Decision::kIncomplete},
      // Found by fuzz/option_block_fuzzer: the decision must not depend on how the data
      // was cut into pieces, so an End line past the limit never makes a block.
      {"End line past the limit, all the data in one piece",
       kBegin + std::string(OptionBlock::kMaxBlockBytes, 'o') + kEnd, false,
       Decision::kIncomplete},
      {"End line past the limit, job ended",
       kBegin + std::string(OptionBlock::kMaxBlockBytes, 'o') + kEnd, true,
       Decision::kIncomplete},
      {"End line ending exactly at the limit",
       kBegin + std::string(OptionBlock::kMaxBlockBytes - kBegin.size() - kEnd.size(), 'o') +
           kEnd + "data",
       false, Decision::kBlock},
      {"limit reached one byte before the End line ends",
       kBegin + std::string(OptionBlock::kMaxBlockBytes - kBegin.size() - kEnd.size() + 1, 'o') +
           kEnd,
       false, Decision::kIncomplete},
      {"Begin line later than byte 0", "xy" + Block({"Option:a=b"}) + "data", false,
       Decision::kBeginLater},
      {"whole block", Block({"Option:a=b"}) + "data", false, Decision::kBlock},
      {"whole block with nothing after it", Block({}), false, Decision::kBlock},
  };
  for (const DecisionCase& c : cases) {
    OptionBlock::Result result = OptionBlock::Read(c.data, c.final);
    EXPECT_EQ(Name(result.decision), std::string(Name(c.expected))) << c.where;
  }
  // The Begin line follows the two bytes "xy", so begin_offset is 2.
  EXPECT_EQ(OptionBlock::Read("xy" + Block({}), false).begin_offset, 2u);
}

TEST(OptionBlockTest, ParsesLinesInOrder) {
  // Only lines that begin at byte 0 with a keyword count. The indented Option line, xcopies and
  // Other:line give nothing, and the bare "copies=" and "Option:" lines give empty text.
  // "Collate=0 and more" still sets collate_off.
  const std::string data = Block({"Option:media=A4", "copies=2", "Collate=0", "Option:sides=x",
                                  "copies=", "Option:", " Option:indented", "xcopies=9",
                                  "Other:line", "Collate=0 and more"}) +
                           "%!PS\n";
  OptionBlock::Result result = OptionBlock::Read(data, false);
  ASSERT_EQ(result.decision, Decision::kBlock);
  struct Expected {
    Kind kind;
    std::string text;
  };
  const std::vector<Expected> expected = {{Kind::kOption, "media=A4"},
                                          {Kind::kCopies, "2"},
                                          {Kind::kOption, "sides=x"},
                                          {Kind::kCopies, ""},
                                          {Kind::kOption, ""}};
  ASSERT_EQ(result.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.entries[i].kind, expected[i].kind) << "entry " << i;
    EXPECT_EQ(result.entries[i].text, expected[i].text) << "entry " << i;
  }
  EXPECT_TRUE(result.collate_off);
  // block_size ends just past the End line, so what follows is the print data.
  EXPECT_EQ(data.substr(result.block_size), "%!PS\n");
}

TEST(OptionBlockTest, TextDropsTheLastByteOfTheLine) {
  // The agent ends lines with "\r\n"; a line without "\r" still loses its last byte.
  OptionBlock::Result result =
      OptionBlock::Read(kBegin + "Option:$(touch /tmp/x);a|b`c`\r\nOption:bare\n" + kEnd, false);
  ASSERT_EQ(result.decision, Decision::kBlock);
  ASSERT_EQ(result.entries.size(), 2u);
  // Shell characters pass through unchanged: the reader neither strips nor escapes them.
  EXPECT_EQ(result.entries[0].text, "$(touch /tmp/x);a|b`c`");
  // This line ends in "\n" alone, so the "e" of "bare" is the byte removed.
  EXPECT_EQ(result.entries[1].text, "bar");
  EXPECT_FALSE(result.collate_off);
}

// The data of a job arrives in pieces, some of them empty or a single byte: the decision
// waits exactly until the bytes settle it, and then gives the same result as for the
// whole data.
struct PieceCase {
  const char* where;
  std::string data;
  std::vector<size_t> piece_sizes;  // repeated until the data is used up
  size_t decided_at;                // bytes seen when the decision stops waiting
  Decision decision;
};

TEST(OptionBlockTest, PiecesOfZeroAndOneByte) {
  const std::string block = Block({"Option:media=A4", "copies=2", "Collate=0"});
  const std::string no_block = "Extra pages: " + std::string(87, 'x');  // 100 bytes
  // In the zero-byte case Read waits while fewer than 29 bytes are seen, because the text before
  // the first zero is empty. At 29 bytes it searches for the Begin line, finds none and decides.
  // The block cases wait until the last byte of the End line arrives.
  const std::vector<PieceCase> cases = {
      {"block, one byte at a time", block + "DATA", {1}, block.size(), Decision::kBlock},
      {"block, empty pieces between single bytes",
       block + "DATA",
       {0, 1, 0},
       block.size(),
       Decision::kBlock},
      // "Extra " is inside the Begin line, "Extra p" is not.
      {"no block, first bytes look like the Begin line", no_block, {1, 0}, 7, Decision::kNoBlock},
      {"no block, zero bytes first",
       std::string("\0\0", 2) + std::string(40, 'z'),
       {1},
       29,
       Decision::kNoBlock},
  };
  for (const PieceCase& c : cases) {
    std::string seen;
    size_t next = 0;
    size_t piece = 0;
    bool decided = false;
    // Piece sizes are taken in turn, cycling, and cut to what is left. An empty piece calls Read
    // again on the same bytes, which must still wait.
    while (next < c.data.size() && !decided) {
      const size_t size =
          std::min(c.piece_sizes[piece++ % c.piece_sizes.size()], c.data.size() - next);
      seen += c.data.substr(next, size);
      next += size;
      OptionBlock::Result result = OptionBlock::Read(seen, false);
      if (result.decision != Decision::kWait) {
        decided = true;
        EXPECT_EQ(seen.size(), c.decided_at) << c.where;
        EXPECT_EQ(Name(result.decision), std::string(Name(c.decision))) << c.where;
        // The decision reached piece by piece must equal the decision for all the data at once.
        EXPECT_EQ(Name(OptionBlock::Read(c.data, false).decision),
                  std::string(Name(result.decision)))
            << c.where;
      }
    }
    EXPECT_TRUE(decided) << c.where;
  }
}

TEST(OptionBlockTest, PlainCopies) {
  struct Case {
    const char* text;
    bool plain;
  };
  // Leading zeros pass as long as some digit is non-zero ("02"); nine digits pass, ten do not.
  const Case cases[] = {{"2", true},      {"02", true},        {"123456789", true},
                        {"0", false},     {"00", false},       {"", false},
                        {"-1", false},    {"+2", false},       {" 2", false},
                        {"2 ", false},    {"1e3", false},      {"1234567890", false},
                        {"$(id)", false}, {"2;reboot", false}, {"`2`", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(OptionBlock::IsPlainCopies(c.text), c.plain) << "\"" << c.text << "\"";
  }
}

}  // namespace
