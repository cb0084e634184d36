/*
 * Tests PrinterDescriptionBuilder against fake PPD helper shell scripts written into a temporary
 * directory, destinations built by libcups, and a captured log. Each fixture test writes a helper
 * script and builds a builder whose PpdSource points at it. It then runs Describe, FetchPpd or
 * DescribeAll and checks three things: the PrinterInfo fields, the names the helper was run with
 * (appended to a "runs" file) and the exact log lines. GetPPDKeywordVaule and PpdCommandText are
 * checked directly against tables of cases. The CUPS query tests point CUPS_SERVER at a socket
 * path with no scheduler, and call cupsSetServer(nullptr) before and after so this thread's
 * libcups server setting is looked up again.
 */
#include "client/printer/printer_description_builder.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/printer/printer_test_util.h"
#include "testing/log_capture.h"

namespace {

using namespace std::chrono_literals;
using printer_test::CountLogged;
using printer_test::IndexOfLogged;
using printer_test::Logged;
using printer_test::ReadFile;
using printer_test::ScopedEnv;
using printer_test::TempDir;
using printer_test::WriteFile;
using printer_test::WriteScript;

// Passed as hostId to every Describe and DescribeAll call; DescribesALocalDestination checks it
// comes back unchanged in hostid.
constexpr char kHostId[] = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A destination built by libcups, so that cupsFreeDests releases it.
class Dest {
 public:
  // The array starts empty, so after cupsAddDest dests_ points at the single new destination and
  // count_ is 1; each option is then added to that destination, with cupsAddOption returning the
  // new option count.
  explicit Dest(const char* name, std::vector<std::pair<const char*, const char*>> options = {}) {
    count_ = cupsAddDest(name, nullptr, count_, &dests_);
    for (auto [option, value] : options) {
      dests_->num_options =
          cupsAddOption(option, value, dests_->num_options, &dests_->options);
    }
  }
  // Releases the array together with the names and option strings libcups allocated for it.
  ~Dest() { cupsFreeDests(count_, dests_); }
  // Tests take &*dest for Request::dest, so a Dest must outlive the DescribeAll call that reads
  // it.
  const cups_dest_t& operator*() const { return *dests_; }

 private:
  int count_ = 0;
  cups_dest_t* dests_ = nullptr;
};

// Each case gives a line, a keyword and the expected value, where nullopt means no value. Worked
// trace for "*Manufacturer: HP\"": after the keyword and blank the value is HP" and it ends in a
// quote, so the quote and the first character go, leaving "P".
TEST(GetPPDKeywordVauleTest, TakesTheValueOfAKeywordAtTheStartOfTheLine) {
  struct Case {
    const char* line;
    const char* keyword;
    std::optional<std::string> value;
  } const cases[] = {
      {"*ShortNickName: \"LabWorks PS\"\n", "*ShortNickName:", "LabWorks PS"},
      {"*ColorDevice: True\n", "*ColorDevice:", "True"},
      {"*ColorDevice:\tFalse \r\n", "*ColorDevice:", "False"},
      {"*Manufacturer:\"HP\"", "*Manufacturer:", "HP"},
      // Only a final quote is looked at; it takes the value's first character with it.
      {"*Manufacturer: HP\"\n", "*Manufacturer:", "P"},
      {"*Manufacturer: \"HP\n", "*Manufacturer:", "\"HP"},
      {"*Manufacturer: \"\"\n", "*Manufacturer:", std::nullopt},
      {"*Manufacturer: \"\n", "*Manufacturer:", std::nullopt},
      {"*Manufacturer:   \n", "*Manufacturer:", std::nullopt},
      {"*Manufacturer:", "*Manufacturer:", std::nullopt},
      {"  *Manufacturer: \"HP\"\n", "*Manufacturer:", std::nullopt},  // blanks before
      {"*% *Manufacturer: \"HP\"\n", "*Manufacturer:", std::nullopt},  // later in the line
      {"*manufacturer: \"HP\"\n", "*Manufacturer:", std::nullopt},     // case counts
      {"*ManufacturerX: \"HP\"\n", "*Manufacturer:", std::nullopt},
      {"", "*Manufacturer:", std::nullopt},
      {"*Manufacturer: \"HP\"\n", "", std::nullopt},
      {"*Manufacturer: \"H P\" \n", "*Manufacturer:", "H P"},
  };
  // The trace names the line, so a failing case in the loop can be told apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Optionals compare equal only when both are empty or both hold the same string, so an empty
    // string returned where nullopt is expected fails.
    EXPECT_EQ(PrinterDescriptionBuilder::GetPPDKeywordVaule(c.line, c.keyword), c.value);
  }
}

// Only dollars are escaped and the name is not otherwise quoted, because the text only appears in
// log lines.
TEST(PpdCommandTextTest, QuotesTheNameAndEscapesDollars) {
  EXPECT_EQ(PrinterDescriptionBuilder::PpdCommandText("Office"), "mardovex \"Office\"");
  // Three dollars give three backslash escapes; the C++ literal doubles each backslash.
  EXPECT_EQ(PrinterDescriptionBuilder::PpdCommandText("a$b$$c"), "mardovex \"a\\$b\\$\\$c\"");
  // Double quotes and backquotes pass through unchanged.
  EXPECT_EQ(PrinterDescriptionBuilder::PpdCommandText("q\"`x`"), "mardovex \"q\"`x`\"");
  // The 10-character prefix plus 600 name characters exceed 511, so the text is cut to exactly 511
  // characters, one less than kCommandBufferSize.
  std::string long_name(600, 'n');
  std::string text = PrinterDescriptionBuilder::PpdCommandText(long_name.c_str());
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(text.substr(0, 10), "mardovex \"");
}

// Every test gets a fresh temporary directory and a fresh log capture.
class PrinterDescriptionBuilderTest : public ::testing::Test {
 protected:
  // Without a registered capture every Logged check would see an empty log.
  void SetUp() override { ASSERT_TRUE(log_.registered()); }

  // A fake helper that records each name it is run for and prints the file `ppd`.
  PrinterDescriptionBuilder BuilderPrinting(const std::string& ppd_text,
                                            PpdHelperProcess::Limits limits = {}) {
    // The PPD text goes into a file so the script can print it with cat, whatever characters it
    // contains.
    WriteFile(dir_ / "ppd", ppd_text);
    // The script appends its first argument to "runs", so Runs() lists one line per helper run;
    // for the batch form that line would be only "--batch".
    return BuilderRunning("printf '%s\\n' \"$1\" >> '" + (dir_ / "runs") + "'\ncat '" +
                              (dir_ / "ppd") + "'\n",
                          limits);
  }
  // Only program and limits are set; the other PpdSource fields keep their defaults, so the IPP
  // fallback stays on.
  PrinterDescriptionBuilder BuilderRunning(const std::string& script,
                                           PpdHelperProcess::Limits limits = {}) {
    WriteScript(dir_ / "helper", script);
    return PrinterDescriptionBuilder({dir_ / "helper", limits});
  }
  std::string Runs() { return ReadFile(dir_ / "runs"); }

  // Calls FetchPpd directly and ignores its PpdOutcome; the returned message holds only the
  // PPD-derived fields, since no destination is involved.
  PrintRedir::PrinterInfo Fetch(const PrinterDescriptionBuilder& builder, const char* name = "P",
                                int32_t id = 7) {
    PrintRedir::PrinterInfo info;
    builder.FetchPpd(name, id, info);
    return info;
  }

  TempDir dir_;
  LogCapture log_;
};

// The PPD already has a *ColorDevice line, so ppdContent must equal the helper's output byte for
// byte.
TEST_F(PrinterDescriptionBuilderTest, DescribesALocalDestination) {
  const std::string ppd =
      "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"LabWorks\"\n*ShortNickName: \"Lab PS\"\n"
      "*ColorDevice: True\n";
  PrinterDescriptionBuilder builder = BuilderPrinting(ppd);
  Dest dest("Office", {{"printer-info", "Office printer"},
                       {"printer-location", "Room 4"},
                       {"printer-type", "8392788"}});  // 0x801054: collate bit clear
  // isDefaultPrinter and firstPass are both true, so both optional flags must be present and set.
  std::optional<PrintRedir::PrinterInfo> info = builder.Describe(*dest, 7, true, true, kHostId);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->printername(), "Office");
  EXPECT_EQ(info->printerid(), 7);
  EXPECT_EQ(info->hostid(), kHostId);
  EXPECT_EQ(info->hostversion(), 0x03020001u);
  EXPECT_TRUE(info->has_isdefaultprinter());
  EXPECT_TRUE(info->isdefaultprinter());
  EXPECT_EQ(info->printerplatform(), 2);
  EXPECT_TRUE(info->has_isfirstroundprinter());
  EXPECT_TRUE(info->isfirstroundprinter());
  EXPECT_EQ(info->printerlocation(), "Room 4");
  // printer-type is parsed as a number and stored as cupsprintercaps: "8392788" becomes 8392788.
  EXPECT_EQ(info->cupsprintercaps(), 8392788);
  EXPECT_EQ(info->featurebitmap(), 8u);
  EXPECT_EQ(info->ppdcontent(), ppd);
  EXPECT_EQ(info->vendorname(), "LabWorks");
  EXPECT_EQ(info->drivername(), "Lab PS");
  // Nothing the client does not set.
  EXPECT_FALSE(info->has_defdevmode() || info->has_processor() || info->has_ip() ||
               info->has_port() || info->has_opt() || info->has_enabledrvdataquery() ||
               info->has_ispostscriptsupported() || info->has_printercomment());
  // One helper run, with the queue name as its only argument.
  EXPECT_EQ(Runs(), "Office\n");

  EXPECT_TRUE(Logged(log_, kLogVerbose, "UpdatePrinterStatus, printerLocation = Room 4\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "UpdatePrinterStatus, printer:\"Office\" doesn't support collate\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "UpdatePrinterStatus - dump PPD content for printer mardovex \"Office\"\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose, "*ShortNickName: \"Lab PS\"\n"));
  // The exact text is pinned, including the driver name having no closing quote.
  EXPECT_TRUE(Logged(log_, kLogInfo,
                     "UpdatePrinterStatus, Printer \"Office\" with prnId 7: "
                     "vendorName=\"LabWorks\", driverName=\"Lab PS\n"));
}

// With firstPass false, isfirstroundprinter must be absent. With no printer-location or
// printer-type options those fields are absent too, and an empty helper output sets no PPD field.
TEST_F(PrinterDescriptionBuilderTest, OptionalPartsStayUnsetOutsideAFirstPass) {
  PrinterDescriptionBuilder builder = BuilderPrinting("");
  Dest dest("Bare", {{"printer-info", "x"}});
  std::optional<PrintRedir::PrinterInfo> info = builder.Describe(*dest, 3, false, false, kHostId);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_isfirstroundprinter());  // absent, not false
  EXPECT_TRUE(info->has_isdefaultprinter());
  EXPECT_FALSE(info->isdefaultprinter());
  EXPECT_FALSE(info->has_printerlocation());
  EXPECT_FALSE(info->has_cupsprintercaps());
  EXPECT_FALSE(info->has_ppdcontent() || info->has_vendorname() || info->has_drivername());
  // A missing location is logged as "(null)".
  EXPECT_TRUE(Logged(log_, kLogVerbose, "UpdatePrinterStatus, printerLocation = (null)\n"));
  // The round trip shows that a message with only some fields set still serialises and parses.
  PrintRedir::PrinterInfo parsed;
  ASSERT_TRUE(parsed.ParseFromString(info->SerializeAsString()));
}

// Each case gives the printer-type option text, the expected stored caps and whether the collate
// line says supported.
TEST_F(PrinterDescriptionBuilderTest, PrinterTypeIsStoredBitForBit) {
  PrinterDescriptionBuilder builder = BuilderPrinting("");
  struct Case {
    const char* type;
    int32_t caps;
    bool collate;
  } const cases[] = {
      {"132", 132, true},               // 0x84
      {"4294967292", -4, true},         // 0xFFFFFFFC: remote bit clear
      {"not a number", 0, false},
      {"2097156", 2097156, false},      // a local raw queue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Cleared per case so the collate check sees only this destination's lines.
    log_.Clear();
    Dest dest("T", {{"printer-info", "x"}, {"printer-type", c.type}});
    std::optional<PrintRedir::PrinterInfo> info = builder.Describe(*dest, 1, false, false, kHostId);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cupsprintercaps(), c.caps);
    EXPECT_TRUE(Logged(log_, kLogVerbose,
                       c.collate ? "UpdatePrinterStatus, printer:\"T\" support collate\n"
                                 : "UpdatePrinterStatus, printer:\"T\" doesn't support collate\n"));
  }
}

// A remote destination is reported after its location was logged, and its PPD is never
// asked for.
TEST_F(PrinterDescriptionBuilderTest, RemoteDestinationIsNotDescribed) {
  PrinterDescriptionBuilder builder = BuilderPrinting("*PPD-Adobe: \"4.3\"\n");
  // Each of these printer-type values makes Describe return nothing for the destination.
  for (const char* type : {"2", "134", "4294967295"}) {
    SCOPED_TRACE(type);
    log_.Clear();
    Dest dest("Far", {{"printer-info", "x"}, {"printer-location", "Elsewhere"},
                      {"printer-type", type}});
    EXPECT_FALSE(builder.Describe(*dest, 9, false, true, kHostId));
    // IndexOfLogged gives a line's position in the capture; the location must appear, and must
    // come before the remote line, since it is logged before the destination is dropped.
    int location = IndexOfLogged(log_, kLogVerbose,
                                 "UpdatePrinterStatus, printerLocation = Elsewhere\n");
    int remote = IndexOfLogged(log_, kLogVerbose,
                               "UpdatePrinterStatus, printer:\"Far\" is in remote, ignore it\n");
    EXPECT_GE(location, 0);
    EXPECT_GT(remote, location);
  }
  // The helper never ran for any of the three remote destinations.
  EXPECT_EQ(Runs(), "");
}

// Each case runs a new helper printing `output` through FetchPpd; expectations of nullopt mean the
// field must be absent, not empty.
TEST_F(PrinterDescriptionBuilderTest, PpdTextAndKeywords) {
  const std::string color = std::string(PrinterDescriptionBuilder::kColorText);
  // "*ColorDevice: True\n" is 19 characters and "*DefaultColorSpace: RGB\n" is 24, giving 43; the
  // assert stops the table if the constant changes.
  ASSERT_EQ(color.size(), 43u);
  struct Case {
    const char* where;
    std::string output;
    std::optional<std::string> ppd;  // expected ppdContent
    std::optional<std::string> vendor;
    std::optional<std::string> driver;
  } const cases[] = {
      {"colour device: sent as printed",
       "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"HP\"\n*ShortNickName: \"HP One\"\n"
       "*ColorDevice: True\n",
       "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"HP\"\n*ShortNickName: \"HP One\"\n"
       "*ColorDevice: True\n",
       "HP", "HP One"},
      {"no *ColorDevice: colour text after the header line",
       "*PPD-Adobe: \"4.3\"\n*Manufacturer: \"HP\"\n*%end\n",
       "*PPD-Adobe: \"4.3\"\n" + color + "*Manufacturer: \"HP\"\n*%end\n", "HP", std::nullopt},
      {"*ColorDevice: False counts as present",
       "*PPD-Adobe: \"4.3\"\n*ColorDevice: False\n", "*PPD-Adobe: \"4.3\"\n*ColorDevice: False\n",
       std::nullopt, std::nullopt},
      {"a *ColorDevice: without value does not count",
       "*PPD-Adobe: \"4.3\"\n*ColorDevice:\n", "*PPD-Adobe: \"4.3\"\n" + color + "*ColorDevice:\n",
       std::nullopt, std::nullopt},
      {"the first value of a keyword stays",
       "*PPD-Adobe: \"4.3\"\n*ShortNickName: \"First\"\n*ShortNickName: \"Second\"\n"
       "*ColorDevice: True\n",
       "*PPD-Adobe: \"4.3\"\n*ShortNickName: \"First\"\n*ShortNickName: \"Second\"\n"
       "*ColorDevice: True\n",
       std::nullopt, "First"},
      {"keywords after blanks do not count",
       "*PPD-Adobe: \"4.3\"\n  *Manufacturer: \"Indented\"\n *ColorDevice: True\n",
       "*PPD-Adobe: \"4.3\"\n" + color + "  *Manufacturer: \"Indented\"\n *ColorDevice: True\n",
       std::nullopt, std::nullopt},
      {"not a PPD header: no content, keywords of later lines still taken",
       "*Manufacturer: \"OnFirstLine\"\n*ShortNickName: \"Later\"\n*Manufacturer: \"Second\"\n",
       std::nullopt, "Second", "Later"},
      {"last line without newline",
       "*PPD-Adobe: \"4.3\"\n*ColorDevice: True\n*ShortNickName: \"Tail\"",
       "*PPD-Adobe: \"4.3\"\n*ColorDevice: True\n*ShortNickName: \"Tail\"", std::nullopt, "Tail"},
      {"the helper printed nothing", "", std::nullopt, std::nullopt, std::nullopt},
      {"only a header line", "*PPD-Adobe: \"4.3\"\n", "*PPD-Adobe: \"4.3\"\n" + color,
       std::nullopt, std::nullopt},
  };
  // Notable traces: kColorText goes right after the header line only when no *ColorDevice line
  // carries a value. In the no-header case the first line is not scanned, so vendor is "Second",
  // not "OnFirstLine".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // BuilderPrinting rewrites the ppd file, so each case needs its own builder.
    PrintRedir::PrinterInfo info = Fetch(BuilderPrinting(c.output));
    // The has_ check turns an absent field into nullopt, so an absent field and an empty one are
    // told apart.
    EXPECT_EQ(info.has_ppdcontent() ? std::optional<std::string>(info.ppdcontent()) : std::nullopt,
              c.ppd);
    EXPECT_EQ(info.has_vendorname() ? std::optional<std::string>(info.vendorname()) : std::nullopt,
              c.vendor);
    EXPECT_EQ(info.has_drivername() ? std::optional<std::string>(info.drivername()) : std::nullopt,
              c.driver);
  }
}

// A first line that is not a PPD header drops ppdContent, but keywords on later lines still set
// driverName.
TEST_F(PrinterDescriptionBuilderTest, InvalidFirstLineIsLoggedAndDropped) {
  PrinterDescriptionBuilder builder = BuilderPrinting("<html>\n*ShortNickName: \"D\"\n");
  PrintRedir::PrinterInfo info = Fetch(builder, "Q", 5);
  EXPECT_FALSE(info.has_ppdcontent());
  EXPECT_EQ(info.drivername(), "D");
  // The line keeps its newline, so the message spans two log lines.
  EXPECT_TRUE(Logged(log_, kLogError, "UpdatePrinterStatus - invalid ppd file <html>"));
  EXPECT_TRUE(Logged(log_, kLogError, " for printer Q.\n"));
  // The missing vendor is logged as "(null)".
  EXPECT_TRUE(Logged(log_, kLogInfo,
                     "UpdatePrinterStatus, Printer \"Q\" with prnId 5: vendorName=\"(null)\", "
                     "driverName=\"D\n"));
}

TEST_F(PrinterDescriptionBuilderTest, MissingHelperLeavesThePpdFieldsUnset) {
  // A program path that does not exist, with default limits.
  PrinterDescriptionBuilder builder({(dir_ / "no-such-helper"), {}});
  // The "$" in the queue name shows the escaping in the logged command text.
  Dest dest("a$b", {{"printer-info", "x"}, {"printer-type", "4"}});
  std::optional<PrintRedir::PrinterInfo> info = builder.Describe(*dest, 2, false, false, kHostId);
  // Destination fields are still filled in, for example caps 4 and feature bitmap 8, even though
  // the helper never started.
  ASSERT_TRUE(info);  // still described and sent
  EXPECT_FALSE(info->has_ppdcontent() || info->has_vendorname() || info->has_drivername());
  EXPECT_EQ(info->cupsprintercaps(), 4);
  EXPECT_EQ(info->featurebitmap(), 8u);
  EXPECT_TRUE(Logged(log_, kLogError,
                     "UpdatePrinterStatus - failed to open ppd stream for printer "
                     "mardovex \"a\\$b\"\n"));
}

// A helper printing megabytes is cut at the limit: nothing of a cut PPD is sent, and
// keywords read before the cut still count.
TEST_F(PrinterDescriptionBuilderTest, OversizedOutputIsDropped) {
  PpdHelperProcess::Limits limits;
  // 256 * 1024 is 262144, the number the error line reports.
  limits.max_output_bytes = 256 * 1024;
  // After two PPD lines, `yes` prints filler forever, so the output only stops at the size limit.
  PrinterDescriptionBuilder builder = BuilderRunning(
      "printf '*PPD-Adobe: \"4.3\"\\n*Manufacturer: \"Big\"\\n'\nexec yes '*% filler line'\n",
      limits);
  PrintRedir::PrinterInfo info = Fetch(builder, "Huge", 4);
  EXPECT_FALSE(info.has_ppdcontent());
  // Manufacturer came before the cut, so vendorName is still set while ppdContent is dropped.
  EXPECT_EQ(info.vendorname(), "Big");
  EXPECT_TRUE(Logged(log_, kLogError,
                     "UpdatePrinterStatus - PPD of printer Huge is larger than 262144 bytes, its "
                     "content is dropped\n"));
}

TEST_F(PrinterDescriptionBuilderTest, HelperThatHangsIsAbandoned) {
  PpdHelperProcess::Limits limits;
  // The read timeout is shortened to 300 ms, the figure the error line reports.
  limits.read_timeout = 300ms;
  PrinterDescriptionBuilder builder =
      BuilderRunning("printf '*PPD-Adobe: \"4.3\"\\n'\nexec sleep 60\n", limits);
  auto start = std::chrono::steady_clock::now();
  PrintRedir::PrinterInfo info = Fetch(builder, "Slow", 4);
  // The 20 s bound is far below the 60 s sleep, so it passes only if the timeout ended the fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A header arrived before the timeout, yet the content is dropped.
  EXPECT_FALSE(info.has_ppdcontent());
  EXPECT_TRUE(Logged(log_, kLogError,
                     "UpdatePrinterStatus - PPD helper for printer Slow did not finish within "
                     "300 ms, its content is dropped\n"));
}

// The shell form would have run `touch` for these names; the helper gets each name whole.
TEST_F(PrinterDescriptionBuilderTest, NameWithShellCharactersRunsNothing) {
  // Any shell that interpreted one of the names would create this file.
  const std::string canary = dir_ / "ran";
  PrinterDescriptionBuilder builder = BuilderPrinting("*PPD-Adobe: \"4.3\"\n");
  // Each name tries to run touch in a different way: closing the quote and chaining with ";",
  // backquotes, and "$(...)".
  const std::vector<std::string> names = {"q\"; touch " + canary + "; \"",
                                          "b`touch " + canary + "`", "d$(touch " + canary + ")"};
  std::string expected_runs;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    PrintRedir::PrinterInfo info = Fetch(builder, name.c_str(), 1);
    // Each name still got its PPD, so the whole name reached the helper as one argument.
    EXPECT_TRUE(info.has_ppdcontent());
    expected_runs += name + "\n";
    // The log line is built with PpdCommandText for the same name, so the escaped form must match.
    EXPECT_TRUE(Logged(log_, kLogVerbose,
                       "UpdatePrinterStatus - dump PPD content for printer " +
                           PrinterDescriptionBuilder::PpdCommandText(name.c_str()) + "\n"));
  }
  // "runs" must hold each name verbatim, one per line, in call order.
  EXPECT_EQ(Runs(), expected_runs);
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(PrinterDescriptionBuilderTest, DumpPrinterInfoWritesEveryOption) {
  Dest dest("Office", {{"printer-info", "Front desk"}, {"printer-type", "4"}});
  PrinterDescriptionBuilder::DumpPrinterInfo(*dest);
  // The summary line's fields are taken from the destination's name, default flag and printer-info
  // option.
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "DumpPrinterInfo - info value: Front desk, printer name: Office, "
                     "is_default: no, support postscript: yes.\n"));
  // libcups keeps options sorted by name.
  EXPECT_TRUE(Logged(log_, kLogVerbose, "   option: printer-info value: Front desk\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose, "   option: printer-type value: 4\n"));
  // The option lines follow libcups's sorted option order.
  EXPECT_LT(IndexOfLogged(log_, kLogVerbose, "   option: printer-info value: Front desk\n"),
            IndexOfLogged(log_, kLogVerbose, "   option: printer-type value: 4\n"));

  log_.Clear();
  Dest no_info("Bare", {{"printer-type", "4"}});
  PrinterDescriptionBuilder::DumpPrinterInfo(*no_info);
  // A destination without printer-info logs this error and no option lines, so the printer-type
  // line appears zero times.
  EXPECT_TRUE(Logged(log_, kLogError, "DumpPrinterInfo - printer get name property failed\n"));
  EXPECT_EQ(CountLogged(log_, kLogVerbose, "   option: printer-type value: 4\n"), 0);
}

// A fake helper that understands both forms: the batch form prints a record per name
// ("none" for names starting with "raw", which have no PPD) and records its whole
// command line in `runs`, one line per run; the one-name form prints a PPD naming the
// driver "One NAME". `batch_tail` is shell text run after the batch records.
std::string BothFormsHelper(const std::string& runs, const std::string& batch_tail = "") {
  // The batch form prints "ppd INDEX LENGTH\n" followed by exactly LENGTH bytes, or a "none INDEX"
  // line. Command substitution drops t's trailing newline, so each PPD ends at its closing quote.
  // In the one-name form, a raw name exits 1 with no output, which the builder reads as no PPD.
  return "echo \"$*\" >> '" + runs + "'\n"
         "if [ \"$1\" = --batch ]; then\n"
         "  shift; i=0\n"
         "  for n in \"$@\"; do\n"
         "    case $n in\n"
         "      raw*) printf 'none %d no PPD for printer\\n' $i ;;\n"
         "      *) t=$(printf '*PPD-Adobe: \"4.3\"\\n*Manufacturer: \"Batch\"\\n"
         "*ShortNickName: \"Batch %s\"' \"$n\")\n"
         "         printf 'ppd %d %d\\n%s' $i ${#t} \"$t\" ;;\n"
         "    esac\n"
         "    i=$((i+1))\n"
         "  done\n" +
         batch_tail +
         "  exit 0\n"
         "fi\n"
         "case $1 in raw*) exit 1 ;; esac\n"
         "printf '*PPD-Adobe: \"4.3\"\\n*ShortNickName: \"One %s\"\\n' \"$1\"\n";
}

// One helper run describes every local printer of a pass, in order; a remote one is not
// asked for; "none" leaves a printer without PPD fields (no IPP printer behind it here).
TEST_F(PrinterDescriptionBuilderTest, OneBatchRunDescribesSeveralPrinters) {
  // echo "$*" joins the arguments with spaces, so "B c$d" shows up in "runs" without its argument
  // boundary.
  WriteScript(dir_ / "helper", BothFormsHelper(dir_ / "runs"));
  PrinterDescriptionBuilder::PpdSource source(dir_ / "helper", {});
  // With the IPP fallback off, the "none" printer stays without PPD fields instead of being asked
  // over IPP.
  source.ipp_fallback = false;
  PrinterDescriptionBuilder builder(source);
  Dest a("A", {{"printer-type", "4"}});
  Dest far("Far", {{"printer-type", "6"}});
  Dest raw("rawq", {{"printer-type", "4"}});
  Dest b("B c$d", {{"printer-type", "4"}});
  std::vector<std::optional<PrintRedir::PrinterInfo>> infos = builder.DescribeAll(
      {{&*a, 1, false}, {&*far, 2, false}, {&*raw, 3, true}, {&*b, 4, false}}, true, kHostId);
  ASSERT_EQ(infos.size(), 4u);
  // A single run with the local names in request order.
  EXPECT_EQ(Runs(), "--batch A rawq B c$d\n");
  ASSERT_TRUE(infos[0] && infos[2] && infos[3]);
  EXPECT_FALSE(infos[1]);
  EXPECT_EQ(infos[0]->drivername(), "Batch A");
  EXPECT_EQ(infos[0]->vendorname(), "Batch");
  // The batch PPD has no *ColorDevice line, so kColorText follows the header; there is no trailing
  // newline, because the record length ends at the quote.
  EXPECT_EQ(infos[0]->ppdcontent(),
            std::string("*PPD-Adobe: \"4.3\"\n") + std::string(PrinterDescriptionBuilder::kColorText) +
                "*Manufacturer: \"Batch\"\n*ShortNickName: \"Batch A\"");
  EXPECT_EQ(infos[0]->printerid(), 1);
  EXPECT_TRUE(infos[0]->isfirstroundprinter());
  // rawq got "none", so it has no PPD fields, but the destination flags from its request still
  // hold.
  EXPECT_FALSE(infos[2]->has_ppdcontent() || infos[2]->has_drivername());
  EXPECT_TRUE(infos[2]->isdefaultprinter());
  EXPECT_EQ(infos[3]->drivername(), "Batch B c$d");
  EXPECT_EQ(infos[3]->featurebitmap(), 8u);
  EXPECT_TRUE(Logged(log_, kLogInfo,
                     "UpdatePrinterStatus, Printer \"B c$d\" with prnId 4: vendorName=\"Batch\", "
                     "driverName=\"Batch B c$d\n"));
  // No warning means the batch output was used rather than replaced.
  EXPECT_EQ(printer_test::CountLoggedPrefix(log_, kLogWarning, "DescribeAll - "), 0);

  // names_per_run splits the printers into runs of that many.
  source.names_per_run = 2;
  // Removed so Runs() shows only the second call's runs.
  std::filesystem::remove(dir_ / "runs");
  PrinterDescriptionBuilder(source).DescribeAll(
      {{&*a, 1, false}, {&*raw, 3, false}, {&*b, 4, false}}, false, kHostId);
  EXPECT_EQ(Runs(), "--batch A rawq\n--batch B c$d\n");
}

// A batch run that goes wrong in any way is not used at all: its printers are described
// one helper run each, as the one-name form describes them, after one warning.
TEST_F(PrinterDescriptionBuilderTest, BrokenBatchRunFallsBackToOneRunPerPrinter) {
  // "A record missing" replaces the loop's counter step with exit 0, so the helper stops after the
  // first record. "No batch form" prints a one-name PPD even when called with --batch.
  struct Case {
    const char* where;
    std::string helper;
  } const cases[] = {
      {"no batch form at all", "printf '*PPD-Adobe: \"4.3\"\\n*ShortNickName: \"One %s\"\\n' "
                               "\"$1\"\n"},
      {"a record missing", BothFormsHelper(dir_ / "runs", "  exit 0\n")
                               .replace(BothFormsHelper(dir_ / "runs").find("i=$((i+1))"), 10,
                                        "exit 0")},
      {"output after the last record", BothFormsHelper(dir_ / "runs", "  echo junk\n")},
      {"a failing exit status", BothFormsHelper(dir_ / "runs", "  exit 3\n")},
      {"a length beyond the output", BothFormsHelper(dir_ / "runs", "  printf 'ppd 9 99\\n'\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    log_.Clear();
    // Each script first appends its whole command line to "runs"; the checks below search for
    // substrings, so a line recorded twice still matches.
    WriteScript(dir_ / "helper", "echo \"$*\" >> '" + (dir_ / "runs") + "'\n" + c.helper);
    std::filesystem::remove(dir_ / "runs");
    PrinterDescriptionBuilder::PpdSource source(dir_ / "helper", {});
    source.ipp_fallback = false;
    Dest a("A", {{"printer-type", "4"}});
    Dest b("B", {{"printer-type", "4"}});
    std::vector<std::optional<PrintRedir::PrinterInfo>> infos =
        PrinterDescriptionBuilder(source).DescribeAll({{&*a, 1, false}, {&*b, 2, false}}, false,
                                                      kHostId);
    ASSERT_EQ(infos.size(), 2u);
    // "One A" rather than "Batch A" shows that the one-name form ran and the batch output was
    // thrown away.
    EXPECT_EQ(infos[0]->drivername(), "One A");
    EXPECT_EQ(infos[1]->drivername(), "One B");
    // Exactly one warning per failed batch run, not one per printer.
    EXPECT_EQ(printer_test::CountLoggedPrefix(log_, kLogWarning, "DescribeAll - PPD helper "), 1);
    // Each printer's info line appears once, so nothing from the discarded batch was logged.
    EXPECT_EQ(CountLogged(log_, kLogInfo,
                          "UpdatePrinterStatus, Printer \"A\" with prnId 1: vendorName=\"(null)\", "
                          "driverName=\"One A\n"),
              1);
    // Both the failed batch run and the one-name runs that followed it are in "runs".
    EXPECT_NE(Runs().find("--batch A B\n"), std::string::npos);
    EXPECT_NE(Runs().find("\nA\nB\n"), std::string::npos);
  }
}

// Only a helper that says "no PPD" (status 1 and no output) sends the builder to the
// printer's IPP attributes; a helper that fails otherwise does not.
TEST_F(PrinterDescriptionBuilderTest, OnlyAMissingPpdAsksThePrinter) {
  // No scheduler answers at this path, so the scheduler fallback fails as well and the description
  // stays without a driver.
  ScopedEnv server("CUPS_SERVER", dir_ / "no-scheduler.sock");
  // Clears this thread's libcups server setting so the environment variable set above is read
  // again.
  cupsSetServer(nullptr);
  const char* kDevice = "ipp://127.0.0.1:1/ipp/print";  // nothing listens there
  struct Case {
    const char* where;
    std::string helper;
    bool asked;
  } const cases[] = {
      {"no PPD", "exit 1\n", true},
      {"silent success", "exit 0\n", false},
      {"a PPD", "echo '*PPD-Adobe: \"4.3\"'\n", false},
      {"killed by a signal", "kill -9 $$\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    log_.Clear();
    PrinterDescriptionBuilder builder = BuilderRunning(c.helper);
    Dest dest("Q", {{"printer-type", "4"}, {"device-uri", kDevice}});
    std::optional<PrintRedir::PrinterInfo> info = builder.Describe(*dest, 1, false, false, kHostId);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->has_drivername());
    // The "does not answer" line is logged only when the device was actually asked, so its count
    // tells whether IPP was tried.
    EXPECT_EQ(printer_test::CountLoggedPrefix(
                  log_, kLogInfo, "UpdatePrinterStatus - IPP printer of queue Q does not answer"),
              c.asked ? 1 : 0);
  }
  // Clears the server setting again so later code on this thread does not keep the unreachable
  // socket.
  cupsSetServer(nullptr);
}

// Without a scheduler there is no default printer, and the user policy counts as set.
TEST_F(PrinterDescriptionBuilderTest, QueriesWithoutASchedulerFailSafely) {
  ScopedEnv server("CUPS_SERVER", dir_ / "no-scheduler.sock");
  // The server root and HOME point at the empty temporary directory, and LPDEST and PRINTER are
  // unset, so no lpoptions file or variable can name a default.
  ScopedEnv root("CUPS_SERVERROOT", dir_.path().string());
  ScopedEnv home("HOME", dir_.path().string());
  ScopedEnv lpdest("LPDEST", std::nullopt);
  ScopedEnv printer("PRINTER", std::nullopt);
  cupsSetServer(nullptr);  // forget what this thread used before
  EXPECT_FALSE(PrinterDescriptionBuilder::GetDefaultPrinter());
  // The failed attribute query counts as a policy being set, so the result is false, with exactly
  // one error line.
  EXPECT_FALSE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet("Office"));
  EXPECT_TRUE(printer_test::CountLoggedPrefix(
                  log_, kLogError, "IsPrinterUsrPolicyUnSet - failed to GET_PRINTER_ATTRIBUTES "
                                   "for printer: Office") == 1);
  // Null and empty names also give false.
  EXPECT_FALSE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet(nullptr));
  EXPECT_FALSE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet(""));
  cupsSetServer(nullptr);
}

}  // namespace
