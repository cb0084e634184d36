// Reads the option block that the agent may put in front of a job's print data.
//
// The block sits at byte 0 of the job's data, between the lines
// "PDXPRPS Extra Options Begin\r\n" and "PDXPRPS Extra Options End\r\n". Its "Option:"
// and "copies=" lines become lpr options, a "Collate=0" line asks for uncollated copies,
// every other line is ignored. The data of a job arrives in pieces, so the reader also
// decides whether the bytes seen so far are enough to know if there is a block.
//
// Pure functions over the bytes they are given; no state, any thread.
#ifndef CLIENT_JOBS_OPTION_BLOCK_H_
#define CLIENT_JOBS_OPTION_BLOCK_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class OptionBlock {
 public:
  static constexpr std::string_view kBeginLine = "PDXPRPS Extra Options Begin\r\n";
  static constexpr std::string_view kEndLine = "PDXPRPS Extra Options End\r\n";
  static constexpr std::string_view kOptionKeyword = "Option:";
  static constexpr std::string_view kCopiesKeyword = "copies=";
  static constexpr std::string_view kCollateOffKeyword = "Collate=0";
  // A block is a few hundred bytes; a Begin line with no End line ending within the first
  // this many bytes is broken, and waiting further would only hold the job's data in
  // memory (and search it again for every piece that arrives).
  static constexpr size_t kMaxBlockBytes = 64 * 1024;

  enum class Decision {
    kWait,        // not enough bytes yet to tell
    kNoBlock,     // the data has no block: print it all
    kBeginLater,  // a Begin line, but not at byte 0: no block, print it all
    kBlock,       // a whole block at byte 0: entries, collate_off and block_size are set
    kIncomplete,  // a Begin line at byte 0 whose End line never came
  };

  struct Entry {
    enum class Kind { kOption, kCopies };
    Kind kind;
    std::string text;  // the rest of the line after the keyword, without its last byte
  };

  struct Result {
    Decision decision = Decision::kWait;
    std::vector<Entry> entries;  // "Option:" and "copies=" lines, in line order
    bool collate_off = false;    // some line begins with "Collate=0"
    size_t block_size = 0;       // bytes from 0 up to and including the End line
    size_t begin_offset = 0;     // kBeginLater: where the Begin line starts
  };

  // Decides from the first bytes of a job's data. `final` says no more data will come
  // (the job ended or a new one starts): a decision that would wait becomes kNoBlock,
  // except a Begin line at byte 0 without its End line, which is kIncomplete.
  static Result Read(std::string_view data, bool final);

  // True for the text of a "copies=" line that lpr can take as a copy count: 1 to 9
  // decimal digits, no sign, no blanks, not zero.
  static bool IsPlainCopies(std::string_view text);
};

#endif  // CLIENT_JOBS_OPTION_BLOCK_H_
