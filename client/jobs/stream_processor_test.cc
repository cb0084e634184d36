// StreamProcessor on its own: streams in, commands and bytes out. A recording `lpr`
// placed first on PATH writes each call's arguments and standard input to files, so
// these tests see exactly what the client hands to lpr; test mode dumps go to a private
// directory (KELVORA_SAFE_TMPDIR_ROOT). The real lpr and scheduler are exercised in
// tests/jobs_scheduler_test.cc.
#include "client/jobs/stream_processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "client/jobs/option_block.h"
#include "client/jobs/printer_lookup.h"
#include "client/transport/posix_api_helper.h"
#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"
#include "testing/compressed_block.h"
#include "testing/job_data.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"
#include "testing/test_files.h"

namespace {

using test_support::StartData;

using Args = std::vector<std::string>;

// An ordinary job's type carries only the has-data bit; a data stream whose type lacks that bit is
// refused, as DataStreamWithoutPrintDataBit checks.
constexpr uint32_t kOrdinary = kStreamTypeHasData;  // 0x2
// A raw job is a raw type that also carries the has-data bit. With the text-only driver, its lpr
// gets -l and its end adds "\r\n" (see RawJobs).
constexpr uint32_t kRaw = kStreamTypeRaw | kStreamTypeHasData;
// Only this printer id resolves in TestLookup; any other id gets empty printer and driver names.
constexpr int32_t kPrinter = 7;

// The lines that frame an option block; the tests build blocks by placing option lines between
// them.
const std::string kBegin(OptionBlock::kBeginLine);
const std::string kEnd(OptionBlock::kEndLine);

// Printer names and the user policy answer, without a printer monitor or a scheduler.
class TestLookup : public PrinterLookup {
 public:
  // Lookups answer from the fields below only for kPrinter, so a test changes the printer or
  // driver by setting a field before the next start.
  std::string GetPrinterName(int32_t id) override { return id == kPrinter ? name : ""; }
  std::string GetDriverName(int32_t id) override { return id == kPrinter ? driver : ""; }
  // True stands for "no printer policy", which lets the owner change go ahead when changeJobOwner
  // is on; false keeps the owner, with a log line.
  bool IsPrinterUsrPolicyUnSet(const std::string&) override { return policy_unset; }

  std::string name = "Office";
  std::string driver = "Generic PostScript Printer";
  bool policy_unset = true;
};

// AllocateStreamPdu returns the payload, so the payload pointer is what FreePdu takes back.
struct PduDeleter {
  void operator()(void* payload) const { FreePdu(payload); }
};
using Pdu = std::unique_ptr<void, PduDeleter>;

// Builds one stream PDU whose data lies right behind its header. jobId is always 42, which is why
// the abandon log lines name "print job 42". size matches the data here; MalformedStreams
// overwrites it afterwards.
Pdu MakeStream(uint32_t flag, uint32_t type, const std::string& data = "",
               int32_t printer = kPrinter) {
  void* payload = AllocateStreamPdu(static_cast<uint32_t>(data.size()));
  auto* header = static_cast<StreamHeader*>(payload);
  header->flag = flag;
  header->type = type;
  header->prnId = printer;
  header->jobId = 42;
  header->size = static_cast<uint32_t>(data.size());
  memcpy(header + 1, data.data(), data.size());
  return Pdu(payload);
}

// The header view that ProcessData takes, without giving up ownership of the PDU.
const StreamHeader* H(const Pdu& pdu) { return static_cast<const StreamHeader*>(pdu.get()); }

// Builds the 520-byte legacy start: each code unit is written low byte first (UTF-16LE), and the
// rest stays zero. Units past 260 are cut. For example, u"AB" gives 'A',0,'B',0 followed by 516
// zero bytes.
std::string LegacyName(const std::u16string& name) {
  std::string bytes(StreamProcessor::kLegacyDocumentNameSize, '\0');
  // The 2*i+1 bound stops at the last whole unit, so a 260-unit name fills the buffer exactly.
  for (size_t i = 0; i < name.size() && 2 * i + 1 < bytes.size(); ++i) {
    bytes[2 * i] = static_cast<char>(name[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(name[i] >> 8);
  }
  return bytes;
}

using test_support::ReadFile;
using test_support::WriteFile;

// Each test gets its own root directory holding home, config, a fake lpr, a record directory and
// the dump root; all of it is removed in TearDown.
class StreamProcessorTest : public ::testing::Test {
 protected:
  struct LprCall {
    Args args;
    std::string data;
  };

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so dir_template then holds the created path.
    char dir_template[] = "/tmp/stream_processor_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    root_ = dir_template;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    for (const char* sub : {"/home", "/home/.kelvora", "/bin", "/record", "/tmp"}) {
      ASSERT_EQ(mkdir((root_ + sub).c_str(), 0700), 0);
    }
    // The fake lpr appends its pid to "order" and writes every argument ending in a NUL. When
    // LPR_FAKE_FAIL is set, it exits with status 3 without reading its input. Otherwise it copies
    // stdin to .part and renames that to .data only after cat succeeds. An lpr ended before its
    // input closed therefore leaves no .data, and the tests expect empty data for it.
    WriteFile(root_ + "/bin/lpr",
              "#!/bin/sh\n"
              "dir=\"$LPR_RECORD_DIR\"\n"
              "printf '%s\\n' $$ >> \"$dir/order\"\n"
              "printf '%s\\0' \"$@\" > \"$dir/$$.args\"\n"
              "if [ -n \"$LPR_FAKE_FAIL\" ]; then echo 'lpr: fake failure' >&2; exit 3; fi\n"
              // Like lpr, the document counts only once its input has ended.
              "cat > \"$dir/$$.part\" && mv \"$dir/$$.part\" \"$dir/$$.data\"\n");
    ASSERT_EQ(chmod((root_ + "/bin/lpr").c_str(), 0755), 0);
    // HOME decides where SetConfig's file lies, so the processor reads the test's config and not
    // the user's.
    SaveAndSet("HOME", root_ + "/home");
    // Test-mode dumps go below root/tmp; TestModeWritesTheJobToTheUsersDirectory checks that the
    // dump directory starts with root/tmp/kelvora-.
    SaveAndSet("KELVORA_SAFE_TMPDIR_ROOT", root_ + "/tmp");
    SaveAndSet("LPR_RECORD_DIR", root_ + "/record");
    // No scheduler: cancelling what an ended lpr left behind finds none to ask.
    SaveAndSet("CUPS_SERVER", root_ + "/no-scheduler.sock");
    // root/bin comes first so that the fake lpr is found before any real one. A fallback is used
    // when PATH is unset.
    SaveAndSet("PATH", root_ + "/bin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
    // A value left in the environment would make every lpr fail.
    unsetenv("LPR_FAKE_FAIL");
    // Default config: no test mode and no owner change. Tests that need either rewrite the file
    // before their start.
    SetConfig(false, false);
    ASSERT_TRUE(log_.registered());
  }

  // The processor is destroyed first, so any open job is cancelled and its lpr ended while the
  // environment and root still exist. The environment is then restored, and the root removed.
  void TearDown() override {
    processor_.reset();
    unsetenv("LPR_FAKE_FAIL");
    while (!env_.empty()) {
      env_.pop_back();  // restore in reverse order
    }
    std::filesystem::remove_all(root_);
  }

  // ScopedEnv sets the variable now and restores its old value when destroyed, which TearDown does
  // in reverse order.
  void SaveAndSet(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
  }

  // Rewrites the client config. StartBuildsTheCommandLine changes it between starts on one
  // processor and expects each start to use the new values.
  void SetConfig(bool ci_mode, bool change_owner) {
    WriteFile(root_ + "/home/.kelvora/config",
              std::string("printRedirection.CIMode = ") + (ci_mode ? "true" : "false") +
                  "\nprintRedirection.changeJobOwner = " + (change_owner ? "true" : "false") +
                  "\n");
  }

  // File_GetSafeTmpDir returns a buffer this code frees; a null result becomes "".
  std::string DumpDir() {
    char* dir = File_GetSafeTmpDir(false);
    std::string path = dir ? dir : "";
    free(dir);
    return path;
  }

  // Created lazily, after SetUp has set the environment, with no StopSignal and no
  // DecompressionBudget. After processor_.reset(), the next call makes a fresh one.
  StreamProcessor& processor() {
    if (!processor_) {
      processor_ = std::make_unique<StreamProcessor>(lookup_, PosixApiHelper::Instance());
    }
    return *processor_;
  }

  // The PDU is freed when this returns, so the processor gets the stream data only for the length
  // of the call.
  bool Process(uint32_t flag, uint32_t type, const std::string& data = "",
               int32_t printer = kPrinter) {
    Pdu pdu = MakeStream(flag, type, data, printer);
    return processor().ProcessData(H(pdu));
  }
  bool Start(const std::string& start_data, uint32_t type = kOrdinary) {
    return Process(STREAM_FLAG_START, type, start_data);
  }
  bool Data(const std::string& data, uint32_t type = kOrdinary) {
    return Process(STREAM_FLAG_DATA, type, data);
  }
  bool End(uint32_t type = kOrdinary) { return Process(STREAM_FLAG_END, type); }

  // Every lpr call so far, in start order; complete once the job's end was processed.
  std::vector<LprCall> LprCalls() {
    // "order" holds one lpr pid per line, in the order the calls began.
    std::vector<LprCall> calls;
    std::istringstream order(ReadFile(root_ + "/record/order"));
    std::string pid;
    while (std::getline(order, pid)) {
      LprCall call;
      const std::string args = ReadFile(root_ + "/record/" + pid + ".args");
      size_t start = 0;
      // Every argument ends in a NUL, so each one, the last included, is cut at its own NUL; an
      // empty args file gives no arguments.
      for (size_t zero; (zero = args.find('\0', start)) != std::string::npos; start = zero + 1) {
        call.args.push_back(args.substr(start, zero - start));
      }
      // .data appears only once cat has copied the whole input, so a cut-off or failed lpr shows
      // empty data.
      call.data = ReadFile(root_ + "/record/" + pid + ".data");
      calls.push_back(call);
    }
    return calls;
  }

  std::string root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TestLookup lookup_;
  LogCapture log_;
  std::unique_ptr<StreamProcessor> processor_;
};

// --- Start streams: the command line. ---

TEST_F(StreamProcessorTest, StartBuildsTheCommandLine) {
  // One start stream with its config and lookup settings, the command text it must prepare, and a
  // log line it must produce.
  struct Case {
    const char* where;
    std::string printer;
    std::string start;
    bool change_owner;
    bool policy_unset;
    std::string command;
    std::string log_line;  // a line that must appear ("" for none)
  };
  const std::vector<Case> cases = {
      {"title with quote and dollar, owner changed", "Office", StartData("a \"b\" $c", "bob"), true,
       true, "lpr -P \"Office\" -T \"a \\\"b\\\" \\$c\" -U \"bob\"", ""},
      {"policy on the printer keeps the owner", "Office", StartData("doc", "bob"), true, false,
       "lpr -P \"Office\" -T \"doc\"",
       "ChangeJobOwnerIfNeeded - there is printer policy setting in client, so do not change "
       "job owner."},
      {"feature off keeps the owner", "Office", StartData("doc", "bob"), false, true,
       "lpr -P \"Office\" -T \"doc\"",
       "ChangeJobOwnerIfNeeded - changeJobOwner feature is disabled"},
      {"empty user name", "Office", StartData("doc", ""), true, true,
       "lpr -P \"Office\" -T \"doc\"", ""},
      {"printer name with dollar and backquote", "P$x`y", StartData(""), false, true,
       "lpr -P \"P\\$x`y\"", ""},
      {"owner with every escaped character", "Office", StartData("t", "a\"$`\\\nb"), true, true,
       "lpr -P \"Office\" -T \"t\" -U \"a\\\"\\$\\`\\\\\\\nb\"", ""},
      {"legacy name", "Office", LegacyName(u"Quarterly report"), true, true,
       "lpr -P \"Office\" -T \"Quarterly report\"", ""},
      {"legacy name filling all 260 units", "Office", LegacyName(std::u16string(260, u'x')), false,
       true, "lpr -P \"Office\" -T \"" + std::string(260, 'x') + "\"", ""},
      {"legacy name with an unpaired surrogate", "Office",
       LegacyName(std::u16string(u"A") + char16_t(0xD800) + u"B"), false, true,
       "lpr -P \"Office\" -T \"A\xEF\xBF\xBD"
       "B\"",
       "ProcessStreamStart - the document name is not valid UTF-16LE"},
  };
  // The same processor takes every case. Each start comes with no data, so no output opens, and
  // the next start replaces the command.
  for (const Case& c : cases) {
    SetConfig(false, c.change_owner);
    lookup_.name = c.printer;
    lookup_.policy_unset = c.policy_unset;
    log_.Clear();
    EXPECT_TRUE(Start(c.start)) << c.where;
    EXPECT_EQ(processor().command(), c.command) << c.where;
    if (!c.log_line.empty()) {
      EXPECT_TRUE(log_.Contains(c.log_line)) << c.where << log_.Dump();
    }
    // Every accepted start logs this line, whatever its owner handling.
    EXPECT_TRUE(log_.Contains("ProcessData - started the print job.")) << c.where;
  }
}

// A start shorter than the 520-byte legacy name is refused, and no job stays prepared. Its data
// must not go to the first job's command, which already ended.
TEST_F(StreamProcessorTest, ShortLegacyStartIsRefusedAndItsDataDropped) {
  ASSERT_TRUE(Start(StartData("first")));
  ASSERT_TRUE(Data("first job\n"));
  ASSERT_TRUE(End());

  log_.Clear();
  EXPECT_FALSE(Start(std::string(100, 'x')));
  EXPECT_TRUE(log_.Contains(
      "ProcessStreamStart - stream dataSize (100) less than expected document name size (520)."));
  EXPECT_FALSE(Data("must not print under the first job's command\n"));
  EXPECT_FALSE(Data("nor this\n"));
  // Two dropped data streams in one run give a single log line.
  EXPECT_EQ(log_.Count("ProcessStreamData - no print job is prepared for this data"), 1)
      << log_.Dump();
  // An end with no job is still accepted.
  EXPECT_TRUE(End());
  ASSERT_EQ(LprCalls().size(), 1u);
  EXPECT_EQ(LprCalls()[0].data, "first job\n");
}

// PDFMeta orientation and duplex become -o options; the other fields stay off the command.
TEST_F(StreamProcessorTest, PdfStartAddsOrientationAndSides) {
  struct Case {
    const char* where;
    PrintRedir::PDFMeta meta;
    std::string command;
  };
  // Every case has docName set, so each command has -T "doc.pdf" before the options.
  auto meta = [](auto fill) {
    PrintRedir::PDFMeta m;
    m.set_docname("doc.pdf");
    fill(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"reverse portrait, vertical", meta([](auto& m) {
         m.set_orientation(PrintRedir::reverse_portrait);
         m.set_duplex(PrintRedir::vertical);
       }),
       "lpr -P \"Office\" -T \"doc.pdf\" -o landscape -o sides=two-sided-long-edge"},
      {"portrait, simple", meta([](auto& m) {
         m.set_orientation(PrintRedir::portrait);
         m.set_duplex(PrintRedir::simple);
       }),
       "lpr -P \"Office\" -T \"doc.pdf\" -o portrait -o sides=one-sided"},
      {"landscape, horizontal", meta([](auto& m) {
         m.set_orientation(PrintRedir::landscape);
         m.set_duplex(PrintRedir::horizontal);
       }),
       "lpr -P \"Office\" -T \"doc.pdf\" -o landscape -o sides=two-sided-short-edge"},
      {"copies, colour and collate only", meta([](auto& m) {
         m.set_copies(3);
         m.set_color(PrintRedir::monochrome);
         m.set_collate(true);
       }),
       "lpr -P \"Office\" -T \"doc.pdf\""},
  };
  // Each start replaces the one before it, since no data opened an output.
  for (const Case& c : cases) {
    EXPECT_TRUE(Start(c.meta.SerializeAsString(), kStreamTypePdf)) << c.where;
    EXPECT_EQ(processor().command(), c.command) << c.where;
  }
  // Fields that are not put on the command still show in the start's log line.
  EXPECT_TRUE(
      log_.Contains("copies: 3, xres_yres: -1x-1,paperwidth_paperheight: -1x-1, "
                    "orientation: -1,color: 1, duplex: -1, collate: 1."))
      << log_.Dump();
}

TEST_F(StreamProcessorTest, PdfStartEdgeCases) {
  // An empty payload parses: printer part only, -1 for every number.
  EXPECT_TRUE(Start("", kStreamTypePdf));
  EXPECT_EQ(processor().command(), "lpr -P \"Office\"");
  EXPECT_TRUE(log_.Contains(
      "ProcessPDFStreamStart, user selected properties - paperName: , userName: ,docName: , "
      "fileSize: -1, copies: -1, xres_yres: -1x-1,paperwidth_paperheight: -1x-1, orientation: "
      "-1,color: -1, duplex: -1, collate: -1."))
      << log_.Dump();

  // A job without docName after one with a title gets no title.
  PrintRedir::PDFMeta titled;
  // A title from an earlier job must not carry over to a later PDF job without docName.
  titled.set_docname("first.pdf");
  EXPECT_TRUE(Start(titled.SerializeAsString(), kStreamTypePdf));
  EXPECT_EQ(processor().document_name(), "first.pdf");
  PrintRedir::PDFMeta untitled;
  untitled.set_orientation(PrintRedir::landscape);
  EXPECT_TRUE(Start(untitled.SerializeAsString(), kStreamTypePdf));
  // No -T at all, not the previous title.
  EXPECT_EQ(processor().command(), "lpr -P \"Office\" -o landscape");

  // A duplex value outside the enumeration adds nothing. Field 9 (duplex), varint 7.
  EXPECT_TRUE(Start(std::string("\x48\x07", 2), kStreamTypePdf));
  // An out-of-range duplex value gives neither a sides option nor a failure.
  EXPECT_EQ(processor().command(), "lpr -P \"Office\"");

  // Metadata that does not parse: logged, and the job's data is dropped.
  log_.Clear();
  // The start still returns true, but nothing is prepared, so the data that follows is dropped and
  // no lpr is run.
  EXPECT_TRUE(Start("\xff\xff\xff", kStreamTypePdf));
  EXPECT_TRUE(log_.Contains("ProcessPDFStreamStart - failed to parse PDF stream metadata."));
  EXPECT_FALSE(Data("%PDF-1.4", kStreamTypePdf));
  EXPECT_TRUE(End(kStreamTypePdf));
  EXPECT_TRUE(LprCalls().empty());
}

// --- Data: the option block and what lpr receives. ---

TEST_F(StreamProcessorTest, OptionBlockBecomesOptionsAndIsNotPrinted) {
  // An option block that leads the data, and the lpr arguments it must become after -P and -T.
  struct Case {
    const char* where;
    std::string block;
    Args options;
  };
  // Collate=0 becomes Collate=False unless an Option:Collate line of its own comes later. Option
  // texts reach lpr as single arguments, never through a shell, so "$(touch …)" must create
  // nothing (checked by the access call below).
  const std::vector<Case> cases = {
      {"media, copies, collate off",
       kBegin + "Option:media=A4\r\ncopies=2\r\nCollate=0\r\n" + kEnd,
       {"-o", "media=A4", "-#", "2", "-o", "Collate=False"}},
      {"a collate option of its own wins",
       kBegin + "Option:media=A4\r\ncopies=2\r\nCollate=0\r\nOption:Collate=True\r\n" + kEnd,
       {"-o", "media=A4", "-#", "2", "-o", "Collate=True"}},
      {"copies that are not a plain number are ignored",
       kBegin + "copies=2;id\r\ncopies=0\r\ncopies=3\r\n" + kEnd,
       {"-#", "3"}},
      {"hostile option texts stay single arguments",
       kBegin + "Option:$(touch " + root_ + "/x)\r\nOption:a;b|c`d`\r\n" + kEnd,
       {"-o", "$(touch " + root_ + "/x)", "-o", "a;b|c`d`"}},
  };
  // Data of several kilobytes after the block; lpr must receive exactly these bytes, without the
  // block.
  const std::string print_bytes = "%!PS-Adobe-3.0\n" + std::string(5000, 'p') + "\n%%EOF\n";
  for (const Case& c : cases) {
    ASSERT_TRUE(Start(StartData("doc")));
    // Block and print data come in one data stream, so the decision is made and the output opened
    // at once.
    EXPECT_TRUE(Data(c.block + print_bytes)) << c.where;
    EXPECT_TRUE(End());
  }
  std::vector<LprCall> calls = LprCalls();
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Args expected = {"-P", "Office", "-T", "doc"};
    expected.insert(expected.end(), cases[i].options.begin(), cases[i].options.end());
    EXPECT_EQ(calls[i].args, expected) << cases[i].where;
    EXPECT_EQ(calls[i].data, print_bytes) << cases[i].where;
  }
  // A copies value that is not a plain number is logged and skipped; the later copies=3 is the one
  // used.
  EXPECT_TRUE(log_.Contains("GetFeaturesOption, ignoring the copies line \"2;id\""));
  EXPECT_NE(access((root_ + "/x").c_str(), F_OK), 0);
  // The logged command shows the block's options after the title, in block order.
  EXPECT_TRUE(
      log_.Contains("ProcessStreamData - about to execute command - lpr -P \"Office\" -T "
                    "\"doc\" -o media=A4 -# 2 -o Collate=False"))
      << log_.Dump();
}

// Whatever way the block is cut across data streams, each call has the same options and prints
// only the bytes after the block.
TEST_F(StreamProcessorTest, OptionBlockInPieces) {
  const std::string block = kBegin + "Option:media=Letter\r\ncopies=4\r\n" + kEnd;
  const std::string print_bytes = "printed once, whole\n";
  const std::string all = block + print_bytes;
  struct Case {
    const char* where;
    std::vector<size_t> cuts;  // piece sizes; the rest is the last piece
  };
  const std::vector<Case> cases = {
      {"block split over two data streams", {40}},
      {"first 10 bytes of the Begin line, then the rest", {10}},
      {"empty and one-byte pieces through the block", std::vector<size_t>(block.size(), 1)},
      {"empty piece first, then one byte short of the End line", {0, block.size() - 1}},
  };
  // Alternates empty and one-byte pieces, so an empty piece never moves the decision forward.
  std::vector<size_t> with_empty;
  for (size_t i = 0; i < block.size(); ++i) {
    with_empty.push_back(0);
    with_empty.push_back(1);
  }
  std::vector<Case> all_cases = cases;
  all_cases.push_back({"alternating empty and one-byte pieces", with_empty});
  for (const Case& c : all_cases) {
    ASSERT_TRUE(Start(StartData("pieces")));
    size_t pos = 0;
    for (size_t cut : c.cuts) {
      // Until the End line has arrived, the job is undecided, and Data returns false to ask for
      // more.
      EXPECT_FALSE(Data(all.substr(pos, cut))) << c.where << " at byte " << pos;
      pos += cut;
    }
    EXPECT_TRUE(Data(all.substr(pos))) << c.where;
    EXPECT_TRUE(End());
  }
  std::vector<LprCall> calls = LprCalls();
  ASSERT_EQ(calls.size(), all_cases.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].args,
              (Args{"-P", "Office", "-T", "pieces", "-o", "media=Letter", "-#", "4"}))
        << all_cases[i].where;
    EXPECT_EQ(calls[i].data, print_bytes) << all_cases[i].where;
  }
}

// Data that does not begin with the Begin line is decided at once and printed from its first byte.
TEST_F(StreamProcessorTest, DataWithoutBlockPrintsWhole) {
  const std::string data(100, 'd');
  ASSERT_TRUE(Start(StartData("plain")));
  EXPECT_TRUE(Data(data));
  // The log facility masks the letters "pdx" in every line.
  EXPECT_EQ(log_.Count("GetFeaturesOption, data stream not begin with \"***PRPS Extra Options "
                       "Begin"),
            1)
      << log_.Dump();
  // Once the output is open, later data goes straight to lpr.
  EXPECT_TRUE(Data("more"));
  EXPECT_TRUE(End());
  ASSERT_EQ(LprCalls().size(), 1u);
  EXPECT_EQ(LprCalls()[0].data, data + "more");
}

// Three undecided endings: a Begin line after byte 0, data too short to decide, and a block
// without its End line.
TEST_F(StreamProcessorTest, UndecidedJobsDoNotWaitForever) {
  const std::string later_block = "xx" + kBegin + "Option:media=A4\r\n" + kEnd + "rest";
  // Begin line later than byte 0: printed whole at once, without options.
  ASSERT_TRUE(Start(StartData("later")));
  EXPECT_TRUE(Data(later_block));
  EXPECT_TRUE(log_.Contains("GetFeaturesOption, an option block begins at byte 2"));
  EXPECT_TRUE(End());
  // A whole job shorter than the Begin line, whose text is inside it: printed at the end.
  ASSERT_TRUE(Start(StartData("tiny")));
  // Five bytes cannot settle the question, so the job is still undecided when its end comes and
  // prints what it cached.
  EXPECT_FALSE(Data("Extra"));
  EXPECT_TRUE(End());
  // A Begin line whose End line never comes: dropped at the end with a line.
  ASSERT_TRUE(Start(StartData("broken")));
  // Undecided, since no End line has come yet.
  EXPECT_FALSE(Data(kBegin + "Option:media=A4\r\n"));
  EXPECT_FALSE(Data("still no end line"));
  EXPECT_TRUE(End());
  EXPECT_TRUE(log_.Contains("GetFeaturesOption, the option block has no end line")) << log_.Dump();

  std::vector<LprCall> calls = LprCalls();
  // The broken job never opened an lpr, so only two calls exist.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Args{"-P", "Office", "-T", "later"}));
  EXPECT_EQ(calls[0].data, later_block);
  EXPECT_EQ(calls[1].args, (Args{"-P", "Office", "-T", "tiny"}));
  EXPECT_EQ(calls[1].data, "Extra");
}

// A job whose end never came is cancelled, never printed in part: its lpr is ended
// before it sees the end of its input.
TEST_F(StreamProcessorTest, StartWhileTheOutputIsOpenCancelsThePreviousJob) {
  // The output is opened by this data, and the first job has no end stream.
  ASSERT_TRUE(Start(StartData("one")));
  ASSERT_TRUE(Data("first job's data\n"));
  // No end stream for the first job.
  ASSERT_TRUE(Start(StartData("two")));
  EXPECT_TRUE(
      log_.Contains("AbandonJob - the print job 42 (\"one\") for printer \"Office\" has no end "
                    "stream (a new job started on the printer); it is cancelled and nothing of "
                    "it is printed."))
      << log_.Dump();
  ASSERT_TRUE(Data("second job's data\n"));
  ASSERT_TRUE(End());
  // The first lpr may have been ended before it even recorded its arguments; it never
  // submitted anything.
  std::vector<LprCall> calls = LprCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().args, (Args{"-P", "Office", "-T", "two"}));
  EXPECT_EQ(calls.back().data, "second job's data\n");
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].data, "") << "the cut-off job was submitted";
  }
}

// Data before any start and data after an end are each a separate dropped run, so each one logs
// once.
TEST_F(StreamProcessorTest, DataOutsideAJobIsDropped) {
  EXPECT_FALSE(Data("before any start"));
  ASSERT_TRUE(Start(StartData("job")));
  ASSERT_TRUE(Data("job data"));
  ASSERT_TRUE(End());
  EXPECT_FALSE(Data("after the end"));
  EXPECT_TRUE(End());
  ASSERT_EQ(LprCalls().size(), 1u);
  EXPECT_EQ(LprCalls()[0].data, "job data");
  EXPECT_EQ(log_.Count("no print job is prepared for this data"), 2) << log_.Dump();
}

// With the text-only driver, a raw job gets -l, and its option block is printed as it is, never
// read.
TEST_F(StreamProcessorTest, RawJobs) {
  lookup_.driver = StreamProcessor::kTextOnlyDriver;
  const std::string raw_data = kBegin + "Option:not-read\r\n" + kEnd + "raw\x00\x01\xff";
  ASSERT_TRUE(Start(StartData("raw"), kRaw));
  EXPECT_TRUE(Data(raw_data, kRaw));
  EXPECT_TRUE(End(kRaw));
  // A raw job on another driver gets no "\r\n" at its end, which the data check below shows.
  lookup_.driver = "Generic PostScript Printer";
  ASSERT_TRUE(Start(StartData("raw2"), kRaw));
  EXPECT_TRUE(Data("ps", kRaw));
  EXPECT_TRUE(End(kRaw));

  std::vector<LprCall> calls = LprCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (Args{"-P", "Office", "-T", "raw", "-l"}));
  // The end adds "\r\n" to the text-only job's data.
  EXPECT_EQ(calls[0].data, raw_data + "\r\n");
  EXPECT_EQ(calls[1].data, "ps");
  EXPECT_EQ(log_.Count("ProcessStreamEnd - add eof for text-only data job."), 1);
}

// 200000 bytes in a 23-letter cycle are sent as two compressed blocks of 70000 and 130000 bytes.
// This is done for ordinary, raw and PDF jobs, and lpr must get the original bytes back.
TEST_F(StreamProcessorTest, CompressedDataPrintsTheSameBytes) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 23);
  for (uint32_t type : {kOrdinary, kRaw, kStreamTypePdf}) {
    // A PDF start with an empty payload parses, as PdfStartEdgeCases shows.
    ASSERT_TRUE(Start(type == kStreamTypePdf ? std::string() : StartData("z"), type));
    EXPECT_TRUE(Data(MakeCompressedBlock(data.substr(0, 70000)), type | kStreamTypeCompressed));
    EXPECT_TRUE(Data(MakeCompressedBlock(data.substr(70000)), type | kStreamTypeCompressed));
    EXPECT_TRUE(End(type));
  }
  // A damaged block is refused; the job goes on with the next data.
  ASSERT_TRUE(Start(StartData("z")));
  EXPECT_TRUE(Data("ok"));
  // A block that does not unpack is refused and logged, but the job stays open for the data that
  // follows.
  EXPECT_FALSE(Data(std::string(20, '\x7f'), kOrdinary | kStreamTypeCompressed));
  EXPECT_TRUE(log_.Contains("ProcessStreamData, Failed to decompress print data."));
  EXPECT_TRUE(End());

  std::vector<LprCall> calls = LprCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].data, data) << "job " << i;
  EXPECT_EQ(calls[3].data, "ok");
}

// Data stops reaching lpr once a data stream lacks the has-data bit; the job's other data still
// prints.
TEST_F(StreamProcessorTest, DataStreamWithoutPrintDataBit) {
  ASSERT_TRUE(Start(StartData("bits")));
  ASSERT_TRUE(Data("first"));
  EXPECT_FALSE(Data("not print data", kStreamTypeRaw));  // lacks 0x2
  EXPECT_TRUE(End());
  ASSERT_EQ(LprCalls().size(), 1u);
  EXPECT_EQ(LprCalls()[0].data, "first");
}

TEST_F(StreamProcessorTest, LprThatEndsEarlyLosesOnlyItsJob) {
  // The fake lpr exits with status 3 without reading its input.
  setenv("LPR_FAKE_FAIL", "1", 1);
  ASSERT_TRUE(Start(StartData("lost")));
  ASSERT_TRUE(Data("buffered"));
  // Write until the pipe notices that lpr is gone; the process survives.
  const std::string chunk(256 * 1024, 'x');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) failed = !Data(chunk);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(log_.Contains("SendData - fwrite() failed with err = 'Broken pipe'")) << log_.Dump();
  EXPECT_TRUE(log_.Contains("SendStream - failed to send print data stream."));
  // After a failed write, the rest of the job's data is dropped until its end.
  EXPECT_FALSE(Data("dropped until the end"));
  EXPECT_TRUE(End());
  // On cleanup, the exit status and lpr's error output are logged.
  EXPECT_TRUE(log_.Contains("CleanupPipes - lpr exited with status 3: lpr: fake failure"))
      << log_.Dump();
  unsetenv("LPR_FAKE_FAIL");

  ASSERT_TRUE(Start(StartData("next")));
  EXPECT_TRUE(Data("next job"));
  EXPECT_TRUE(End());
  std::vector<LprCall> calls = LprCalls();
  // The failed lpr recorded its arguments before exiting, so it counts as a call with no data.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (Args{"-P", "Office", "-T", "next"}));
  EXPECT_EQ(calls[1].data, "next job");
}

TEST_F(StreamProcessorTest, LprThatCannotStart) {
  // PATH now names a directory without lpr, so the command cannot start; TearDown's ScopedEnv
  // restores PATH.
  setenv("PATH", (root_ + "/record").c_str(), 1);  // no lpr there
  ASSERT_TRUE(Start(StartData("nowhere")));
  EXPECT_FALSE(Data("data"));
  EXPECT_TRUE(
      log_.Contains("ProcessStreamData - open cmd: lpr -P \"Office\" -T \"nowhere\" with "
                    "type w failed, err = 'No such file or directory'"))
      << log_.Dump();
  // Once opening lpr has failed, the job's later data is dropped.
  EXPECT_FALSE(Data("more"));
  EXPECT_TRUE(End());
  setenv("PATH", (root_ + "/bin:/usr/bin:/bin").c_str(), 1);
  ASSERT_TRUE(Start(StartData("found")));
  EXPECT_TRUE(Data("data"));
  EXPECT_TRUE(End());
  // The failed attempt never ran the fake lpr, so only the second job shows.
  ASSERT_EQ(LprCalls().size(), 1u);
  EXPECT_EQ(LprCalls()[0].data, "data");
}

TEST_F(StreamProcessorTest, MalformedStreams) {
  // A size beyond the PDU's payload is refused before anything reads the data.
  Pdu pdu = MakeStream(STREAM_FLAG_START, kOrdinary, std::string(10, 'x'));
  // The declared size goes far beyond the 10 data bytes in the PDU; the log line below names the
  // payload size.
  static_cast<StreamHeader*>(pdu.get())->size = 1000;
  EXPECT_FALSE(processor().ProcessData(H(pdu)));
  EXPECT_TRUE(
      log_.Contains("ProcessData - stream data size 1000 runs past its PDU payload of 30 "
                    "bytes, dropping the stream."));
  // Flags 0 and 3 are neither start, data nor end, so both streams are refused and logged.
  EXPECT_FALSE(Process(0, kOrdinary));
  EXPECT_FALSE(Process(3, kOrdinary));
  EXPECT_TRUE(log_.Contains("ProcessData - unknown stream flag 0."));
  EXPECT_TRUE(log_.Contains("ProcessData - unknown stream flag 3."));
}

TEST_F(StreamProcessorTest, DestroyingTheProcessorCancelsAnOpenJob) {
  ASSERT_TRUE(Start(StartData("open")));
  ASSERT_TRUE(Data("cut short"));
  // Destroying the processor with the output open cancels the job; it must not print what it had
  // received.
  processor_.reset();
  for (const LprCall& call : LprCalls()) {
    EXPECT_EQ(call.data, "") << "the cut-off job was submitted";
  }
  EXPECT_TRUE(
      log_.Contains("AbandonJob - the print job 42 (\"open\") for printer \"Office\" "
                    "has no end stream (the printer worker ended)"))
      << log_.Dump();

  // In test mode the partial dump is removed; an undecided job is dropped.
  SetConfig(true, false);
  ASSERT_TRUE(Start(StartData("open-dump")));
  ASSERT_TRUE(Data("cut short"));
  // This start abandons "open-dump" and removes its partial dump; "undecided" then caches five
  // bytes of the Begin line.
  ASSERT_TRUE(Start(StartData("undecided")));
  EXPECT_FALSE(Data(kBegin.substr(0, 5)));
  // The undecided job is dropped with the processor, so neither dump file exists.
  processor_.reset();
  EXPECT_NE(access((DumpDir() + "/open-dump").c_str(), F_OK), 0);
  EXPECT_NE(access((DumpDir() + "/undecided").c_str(), F_OK), 0);
  EXPECT_TRUE(log_.Contains("removed the partial dump")) << log_.Dump();
}

// The dump folder also holds the live logs: a document named like an existing file gets
// a numbered name and the file keeps its content.
TEST_F(StreamProcessorTest, TestModeDumpNeverOverwritesAFile) {
  SetConfig(true, false);
  const std::string dir = DumpDir();
  ASSERT_FALSE(dir.empty());
  // A file already in the dump directory with the document's name; its content must stay as it is.
  const std::string log_name = "trevune-print-client-1234.log";
  WriteFile(dir + "/" + log_name, "live log\n");
  ASSERT_TRUE(Start(StartData(log_name)));
  EXPECT_TRUE(Data("job"));
  EXPECT_TRUE(End());
  EXPECT_EQ(ReadFile(dir + "/" + log_name), "live log\n");
  // The job goes to the first free numbered name.
  EXPECT_EQ(ReadFile(dir + "/" + log_name + ".1"), "job");
  EXPECT_TRUE(log_.Contains("exists already; the job is written to")) << log_.Dump();
}

// --- Test mode: dumps instead of print jobs. ---

TEST_F(StreamProcessorTest, TestModeWritesTheJobToTheUsersDirectory) {
  SetConfig(true, false);
  // In test mode the option block is not taken out: the dump holds the data as sent.
  const std::string block = kBegin + "Option:media=A4\r\n" + kEnd;
  ASSERT_TRUE(Start(StartData("dump.ps")));
  EXPECT_TRUE(Data(block + "page one"));
  EXPECT_TRUE(Data(" and two"));
  EXPECT_TRUE(End());
  const std::string dir = DumpDir();
  ASSERT_EQ(dir.rfind(root_ + "/tmp/kelvora-", 0), 0u) << dir;
  // The block stays in a dump: it shows what the agent sent.
  EXPECT_EQ(ReadFile(dir + "/dump.ps"), block + "page one and two");

  PrintRedir::PDFMeta meta;
  meta.set_docname("doc.pdf");
  ASSERT_TRUE(Start(meta.SerializeAsString(), kStreamTypePdf));
  EXPECT_TRUE(Data("%PDF-1.7", kStreamTypePdf));
  EXPECT_TRUE(End(kStreamTypePdf));
  // A PDF dump is named after docName.
  EXPECT_EQ(ReadFile(dir + "/doc.pdf"), "%PDF-1.7");

  // Raw jobs still go to lpr in test mode.
  ASSERT_TRUE(Start(StartData("raw"), kRaw));
  EXPECT_TRUE(Data("raw bytes", kRaw));
  EXPECT_TRUE(End(kRaw));
  ASSERT_EQ(LprCalls().size(), 1u);
  EXPECT_EQ(LprCalls()[0].data, "raw bytes");
  EXPECT_NE(access((dir + "/raw").c_str(), F_OK), 0);
}

TEST_F(StreamProcessorTest, TestModeRefusesNamesThatLeaveTheDirectory) {
  SetConfig(true, false);
  const std::string dir = DumpDir();
  ASSERT_FALSE(dir.empty());
  // Any name containing ".." or "/" is refused for a dump. The job's data is then dropped, and
  // nothing is written or printed.
  for (const std::string name : {"../escape", "..", "a/b", "/etc/passwd-copy", "x..y"}) {
    log_.Clear();
    ASSERT_TRUE(Start(StartData(name)));
    EXPECT_FALSE(Data("data")) << name;
    EXPECT_TRUE(
        log_.Contains("ProcessStreamData - mDocumentName contains path traversal "
                      "sequences, rejecting CI mode dump."))
        << name;
    EXPECT_FALSE(Data("more")) << name;
    EXPECT_TRUE(End());
  }
  EXPECT_NE(access((root_ + "/tmp/escape").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/a").c_str(), F_OK), 0);
  EXPECT_TRUE(LprCalls().empty());
}

}  // namespace
