// The start of a print job: a start stream read by StreamProcessor - a PBStartStream, a
// PDFMeta for a PDF job, or the legacy layout whose document name is 260 UTF-16LE code
// units - and the lpr command it prepares. Nothing is printed: a start only prepares.
//
// The first input byte picks the stream type (ordinary, PDF, or legacy: the rest of the
// input is placed after a document name area built from its first bytes); the rest is the
// stream data. The settings turn the job owner feature on, so the user name is used too.
// Checked: the command is "lpr -P <printer>" followed by whole arguments; the document
// name, when there is one, is the one argument after "-T"; a legacy name (one whose bytes
// are not a PBStartStream) is valid UTF-8.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/jobs/printer_lookup.h"
#include "client/jobs/stream_processor.h"
#include "client/transport/print_redir_messages.h"
#include "client/transport/posix_api_helper.h"
#include "protocol/pdu.h"

namespace {

constexpr int32_t kPrinterId = 7;
const std::string kPrinterName = "Office \"2\" $PATH";

class FixedLookup : public PrinterLookup {
 public:
  std::string GetPrinterName(int32_t id) override { return id == kPrinterId ? kPrinterName : ""; }
  std::string GetDriverName(int32_t) override { return "Generic PostScript Printer"; }
  bool IsPrinterUsrPolicyUnSet(const std::string&) override { return true; }
};

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (point < kMin[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

void SetUpSettings() {
  static bool done = false;
  if (done) return;
  done = true;
  static char root[] = "/tmp/job-start-fuzzer-XXXXXX";
  if (mkdtemp(root) == nullptr) return;
  atexit([] { std::filesystem::remove_all(root); });
  const std::string home = std::string(root) + "/home";
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.kelvora").c_str(), 0700);
  std::ofstream(home + "/.kelvora/config") << "printRedirection.changeJobOwner = true\n";
  setenv("HOME", home.c_str(), 1);
  setenv("KELVORA_SAFE_TMPDIR_ROOT", root, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  SetUpSettings();
  if (size == 0) return 0;
  const uint8_t mode = bytes[0] % 3;
  std::string data(reinterpret_cast<const char*>(bytes + 1), size - 1);
  uint32_t type = kStreamTypeHasData;
  if (mode == 1) {
    type = kStreamTypePdf;
  } else if (mode == 2) {
    // A legacy start: the name area from the first bytes, zero-padded.
    std::string area = data.substr(0, StreamProcessor::kLegacyDocumentNameSize);
    area.resize(StreamProcessor::kLegacyDocumentNameSize, '\0');
    data = area;
  }

  void* payload = AllocateStreamPdu(static_cast<uint32_t>(data.size()));
  if (payload == nullptr) return 0;
  auto* header = static_cast<StreamHeader*>(payload);
  header->flag = STREAM_FLAG_START;
  header->type = type;
  header->prnId = kPrinterId;
  header->jobId = 1;
  header->size = static_cast<uint32_t>(data.size());
  if (!data.empty()) memcpy(header + 1, data.data(), data.size());

  FixedLookup lookup;
  {
    StreamProcessor processor(lookup, PosixApiHelper::Instance());
    processor.ProcessData(header);
    const std::vector<std::string>& argv = processor.lpr_command().argv();
    if (!argv.empty()) {
      Require(argv.size() >= 3 && argv[0] == "lpr" && argv[1] == "-P" && argv[2] == kPrinterName);
      Require(argv.size() % 2 == 1);
      bool titled = false;
      for (size_t i = 3; i + 1 < argv.size(); i += 2) {
        Require(argv[i].size() == 2 && argv[i][0] == '-');
        if (argv[i] == "-T") {
          Require(!titled && argv[i + 1] == processor.document_name());
          titled = true;
        }
      }
      Require(titled == !processor.document_name().empty());
    }
    Require(!processor.output_open());
    // A legacy name is read only when the bytes are not a PBStartStream: a name area can
    // happen to parse as one, and a PBStartStream's name is taken as it is.
    PrintRedir::PBStartStream start;
    if (mode == 2 && !ParseStartStream(header, start)) {
      Require(IsValidUtf8(processor.document_name()));
    }
  }
  FreePdu(payload);
  return 0;
}
