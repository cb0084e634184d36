// Driverless printers against a private CUPS scheduler: a real IPP Everywhere printer
// (ippeveprinter on loopback) behind an everywhere queue, whose PPD the scheduler
// generates, and behind a raw queue, which has no PPD. The client describes both from
// what the printer itself reports, and a queue whose PPD appears later is sent again.
// A test agent on the test transport plugin parses what the client sends; the tests run
// every pass after the first themselves.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/printer/ipp_ppd_writer.h"
#include "client/printer/printer_assistant.h"
#include "client/printer/printer_description_builder.h"
#include "protocol/pdu.h"
#include "testing/cups_lab.h"
#include "testing/ipp_eve_printer.h"
#include "testing/log_capture.h"
#include "testing/printer_test_util.h"
#include "testing/test_agent.h"

#ifndef MARDOVEX_DIR
#error "MARDOVEX_DIR must name the directory of the built mardovex"
#endif
#ifndef TEST_TRANSPORT_PLUGIN
#error "TEST_TRANSPORT_PLUGIN must name the built test transport plugin"
#endif

// libcups marks the PPD functions deprecated; they are how a PPD consumer reads one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printer_test::PathWith;
using printer_test::ScopedEnv;
using printer_test::TempDir;
using printer_test::WriteFile;
using Task = TestAgent::Task;

constexpr auto kWait = 30s;

// What the printer reports, asked directly (not through the client's reader).
struct Reported {
  std::string make_and_model;
  bool color = false;
  std::vector<std::string> media;
  std::string media_default;
  std::vector<std::string> sides;
  std::string sides_default;
  std::vector<std::string> color_modes;
};

std::vector<std::string> Values(ipp_t* response, const char* name) {
  std::vector<std::string> values;
  ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO);
  for (int i = 0; attr != nullptr && i < ippGetCount(attr); ++i) {
    values.emplace_back(ippGetString(attr, i, nullptr));
  }
  return values;
}

std::optional<Reported> AskPrinter(const IppEvePrinter& printer) {
  http_t* http = httpConnect2("localhost", printer.port(), nullptr, AF_INET,
                              HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
  if (http == nullptr) return std::nullopt;
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer.uri().c_str());
  ipp_t* response = cupsDoRequest(http, request, "/ipp/print");
  httpClose(http);
  if (response == nullptr) return std::nullopt;
  Reported r;
  r.make_and_model = Values(response, "printer-make-and-model").at(0);
  ipp_attribute_t* color = ippFindAttribute(response, "color-supported", IPP_TAG_BOOLEAN);
  r.color = color != nullptr && ippGetBoolean(color, 0);
  r.media = Values(response, "media-supported");
  r.media_default = Values(response, "media-default").at(0);
  r.sides = Values(response, "sides-supported");
  r.sides_default = Values(response, "sides-default").at(0);
  r.color_modes = Values(response, "print-color-mode-supported");
  ippDelete(response);
  return r;
}

// A PPD text as libcups reads it.
class OpenedPpd {
 public:
  explicit OpenedPpd(const std::string& text) {
    path_ = dir_ / "printer.ppd";
    WriteFile(path_, text);
    ppd_ = ppdOpenFile(path_.c_str());
    if (ppd_ == nullptr) {
      int line = 0;
      ppd_status_t status = ppdLastError(&line);
      error_ = std::string(ppdErrorString(status)) + " at line " + std::to_string(line);
    }
  }
  ~OpenedPpd() {
    if (ppd_ != nullptr) ppdClose(ppd_);
  }
  ppd_file_t* get() const { return ppd_; }
  const std::string& error() const { return error_; }

  // The choices of an option, in order; empty without the option.
  std::vector<std::string> Choices(const char* option) const {
    std::vector<std::string> names;
    ppd_option_t* o = ppdFindOption(ppd_, option);
    for (int i = 0; o != nullptr && i < o->num_choices; ++i) names.push_back(o->choices[i].choice);
    return names;
  }
  std::string Default(const char* option) const {
    ppd_option_t* o = ppdFindOption(ppd_, option);
    return o != nullptr ? o->defchoice : "";
  }

 private:
  TempDir dir_;
  std::string path_;
  ppd_file_t* ppd_ = nullptr;
  std::string error_;
};

class PrinterDriverlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.registered());
    ASSERT_TRUE(lab_.Start()) << lab_.last_error();
    fs::create_directories(fs::path(lab_.home()) / ".kelvora");
    path_.emplace("PATH", PathWith(MARDOVEX_DIR));
    monitor().ResetForTesting();
    monitor().SetPollPeriodMs(3600 * 1000);
    monitor().SetPpdSource({});
    monitor().SetDestinationLister(nullptr);
    IppEvePrinter::Options options;
    options.make = "Maker";
    options.model = "Model X";
    options.color = true;
    ASSERT_TRUE(printer_.Start(options)) << printer_.last_error();
  }
  void TearDown() override {
    PrinterAssistant::Instance().TearDown();
    agent_.Stop();
    monitor().ResetForTesting();
    monitor().SetPpdSource({});
    printer_.Stop();
    lab_.Stop();
  }

  static PrinterMonitor& monitor() { return PrinterAssistant::Instance().monitor(); }

  std::vector<Task> StartSession() {
    EXPECT_TRUE(PrinterAssistant::Instance().Initialize(0));
    EXPECT_TRUE(agent_.Start());
    EXPECT_TRUE(agent_.Connect());
    EXPECT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, 0x02010002));
    EXPECT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_PLATFORM, 1));
    EXPECT_EQ(agent_.Take().size(), 2u);
    const uint64_t passes = monitor().CompletedPasses();
    EXPECT_TRUE(agent_.SendTask(TASK_TYPE_START_PRINTER_MONITOR));
    EXPECT_TRUE(monitor().WaitForCommandsDone(kWait));
    EXPECT_TRUE(monitor().WaitForPasses(passes + 1, kWait));
    return agent_.Take();
  }
  std::vector<Task> Pass() {
    monitor().UpdatePrinterStatus();
    return agent_.Take();
  }

  bool Lpadmin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"lpadmin"};
    argv.insert(argv.end(), args.begin(), args.end());
    CupsLab::CommandResult result = CupsLab::Run(argv);
    EXPECT_TRUE(result.ok()) << result.err << result.out;
    return result.ok();
  }
  bool AddEverywhereQueue(const std::string& name) {
    return Lpadmin({"-p", name, "-E", "-v", printer_.uri(), "-m", "everywhere"});
  }
  bool AddRawIppQueue(const std::string& name, const std::string& uri) {
    return Lpadmin({"-p", name, "-E", "-v", uri});
  }

  std::map<std::string, PrintRedir::PrinterInfo> Described(const std::vector<Task>& sent) {
    std::map<std::string, PrintRedir::PrinterInfo> infos;
    for (const Task& task : sent) {
      if (task.type == TASK_TYPE_PRINTER_INFO) infos[task.Info().printername()] = task.Info();
    }
    return infos;
  }

  LogCapture log_;
  CupsLab lab_;
  IppEvePrinter printer_;
  std::optional<ScopedEnv> path_;
  TestAgent agent_{TEST_TRANSPORT_PLUGIN};
};

// The queue's "printer-make-and-model" as cupsGetDests lists it.
std::string MakeAndModel(const char* queue) {
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests(&dests);
  std::string value;
  if (cups_dest_t* dest = cupsGetDest(queue, nullptr, count, dests)) {
    const char* text = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
    if (text != nullptr) value = text;
  }
  cupsFreeDests(count, dests);
  return value;
}

// Page sizes of a PPD as (width, length) in whole hundredths of a point.
std::multiset<std::pair<long, long>> PpdSizes(ppd_file_t* ppd) {
  std::multiset<std::pair<long, long>> sizes;
  for (int i = 0; i < ppd->num_sizes; ++i) {
    sizes.insert({std::lround(ppd->sizes[i].width * 100), std::lround(ppd->sizes[i].length * 100)});
  }
  return sizes;
}

std::pair<long, long> PwgSize(const std::string& media) {
  pwg_media_t* pwg = pwgMediaForPWG(media.c_str());
  if (pwg == nullptr) return {0, 0};
  return {std::lround(pwg->width * 72.0 / 2540.0 * 100), std::lround(pwg->length * 72.0 / 2540.0 * 100)};
}

// Both kinds of queue in front of the printer carry its make and model, its maker as
// vendor, its colour and a PPD that libcups opens; the one the client wrote has exactly
// the printer's page sizes and sides, and its defaults.
TEST_F(PrinterDriverlessTest, QueuesInFrontOfAnIppPrinterAreDescribedFromIt) {
  std::optional<Reported> reported = AskPrinter(printer_);
  ASSERT_TRUE(reported);
  ASSERT_TRUE(AddEverywhereQueue("Eve"));
  // The scheduler may finish the queue's PPD after lpadmin returns; a first pass before
  // that describes the queue from the printer and the next one rightly sends it again.
  ASSERT_TRUE(printer_test::WaitUntil([] {
    const std::string make_and_model = MakeAndModel("Eve");
    return !make_and_model.empty() && make_and_model != "Local Raw Printer";
  }));
  ASSERT_TRUE(AddRawIppQueue("EveRaw", printer_.uri()));
  std::map<std::string, PrintRedir::PrinterInfo> infos = Described(StartSession());
  ASSERT_EQ(infos.size(), 2u);

  for (const char* name : {"Eve", "EveRaw"}) {
    SCOPED_TRACE(name);
    const PrintRedir::PrinterInfo& info = infos[name];
    EXPECT_EQ(info.drivername(), reported->make_and_model);
    EXPECT_EQ(info.vendorname(), "Maker");
    EXPECT_EQ(monitor().GetDriverName(info.printerid()), reported->make_and_model);
    ASSERT_TRUE(info.has_ppdcontent());
    OpenedPpd ppd(info.ppdcontent());
    ASSERT_NE(ppd.get(), nullptr) << ppd.error() << "\n" << info.ppdcontent();
    EXPECT_EQ(ppd.get()->color_device != 0, reported->color);
    // Every size the printer reports is in the PPD, and its duplex choices are there.
    std::multiset<std::pair<long, long>> sizes = PpdSizes(ppd.get());
    for (const std::string& media : reported->media) {
      EXPECT_EQ(sizes.count(PwgSize(media)), 1u) << media;
    }
    EXPECT_GE(ppd.Choices("Duplex").size(), reported->sides.size());
  }

  // The PPD the client wrote for the raw queue: one for one.
  OpenedPpd written(infos["EveRaw"].ppdcontent());
  ASSERT_NE(written.get(), nullptr) << written.error();
  std::multiset<std::pair<long, long>> expected_sizes;
  for (const std::string& media : reported->media) expected_sizes.insert(PwgSize(media));
  EXPECT_EQ(PpdSizes(written.get()), expected_sizes);
  EXPECT_EQ(written.Default("PageSize"), IppPpdWriter::PageSizeFor(reported->media_default)->name);
  std::vector<std::string> expected_duplex;
  for (const std::string& sides : reported->sides) {
    expected_duplex.push_back(*IppPpdWriter::DuplexChoice(sides));
  }
  EXPECT_EQ(written.Choices("Duplex"), expected_duplex);
  EXPECT_EQ(written.Default("Duplex"), *IppPpdWriter::DuplexChoice(reported->sides_default));
  std::vector<std::string> expected_modes;
  for (const std::string& mode : reported->color_modes) {
    expected_modes.push_back(IppPpdWriter::ColorModelChoice(mode));
  }
  EXPECT_EQ(written.Choices("ColorModel"), expected_modes);
  EXPECT_TRUE(std::count(expected_modes.begin(), expected_modes.end(), "RGB"));

  // A pass over the unchanged queues runs no helper and asks no printer.
  log_.Clear();
  EXPECT_TRUE(Pass().empty());
  EXPECT_EQ(printer_test::CountLoggedPrefix(log_, kLogVerbose,
                                            "UpdatePrinterStatus - dump PPD content for printer"),
            0);
  EXPECT_EQ(printer_test::CountLoggedPrefix(log_, kLogInfo, "UpdatePrinterStatus, Printer \""), 0);
  EXPECT_TRUE(printer_test::Logged(log_, kLogVerbose,
                                   "UpdatePrinterStatus - find no default printer\n"));
}

// A raw queue in front of the printer is described from the printer; when it becomes an
// everywhere queue the scheduler gives it a PPD, and the next pass sends it again, as a
// changed printer, with that PPD.
TEST_F(PrinterDriverlessTest, QueueWhosePpdAppearsLaterIsSentAgain) {
  ASSERT_TRUE(AddRawIppQueue("Late", printer_.uri()));
  std::vector<Task> sent = StartSession();
  std::map<std::string, PrintRedir::PrinterInfo> infos = Described(sent);
  ASSERT_EQ(infos.count("Late"), 1u);
  const std::string written = infos["Late"].ppdcontent();
  EXPECT_NE(written.find("*% Written from the printer's IPP attributes"), std::string::npos);
  EXPECT_TRUE(Pass().empty());

  ASSERT_TRUE(Lpadmin({"-p", "Late", "-m", "everywhere"}));
  // The scheduler generates the PPD after lpadmin returns.
  ASSERT_TRUE(printer_test::WaitUntil([] { return MakeAndModel("Late") != "Local Raw Printer"; }));
  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, TASK_TYPE_PRINTER_REMOVED);
  EXPECT_EQ(sent[0].Info().printerid(), 1);
  ASSERT_EQ(sent[1].type, TASK_TYPE_PRINTER_INFO);
  PrintRedir::PrinterInfo info = sent[1].Info();
  EXPECT_EQ(info.printerid(), 2);
  EXPECT_EQ(info.ppdcontent().find("*% Written from the printer's IPP attributes"),
            std::string::npos);
  EXPECT_EQ(info.drivername(), "Maker Model X");
  EXPECT_TRUE(Pass().empty());
}

// Several printers without a PPD in one pass are asked at the same time; each queue gets
// the description of its own printer.
TEST_F(PrinterDriverlessTest, SeveralRawQueuesEachGetTheirOwnPrinter) {
  IppEvePrinter other;
  IppEvePrinter::Options options;
  options.name = "Other Eve";
  options.make = "Othermaker";
  options.model = "Mono 2";
  options.duplex = false;
  ASSERT_TRUE(other.Start(options)) << other.last_error();
  const std::vector<std::pair<std::string, const IppEvePrinter*>> queues = {
      {"R1", &printer_}, {"R2", &other}, {"R3", &printer_}, {"R4", &other}, {"R5", &other}};
  for (const auto& [queue, printer] : queues) ASSERT_TRUE(AddRawIppQueue(queue, printer->uri()));
  std::map<std::string, PrintRedir::PrinterInfo> infos = Described(StartSession());
  ASSERT_EQ(infos.size(), queues.size());
  for (const auto& [queue, printer] : queues) {
    SCOPED_TRACE(queue);
    const PrintRedir::PrinterInfo& info = infos[queue];
    const bool first = printer == &printer_;
    EXPECT_EQ(info.drivername(), first ? "Maker Model X" : "Othermaker Mono 2");
    EXPECT_EQ(info.vendorname(), first ? "Maker" : "Othermaker");
    OpenedPpd ppd(info.ppdcontent());
    ASSERT_NE(ppd.get(), nullptr) << ppd.error();
    EXPECT_EQ(ppd.Choices("Duplex").size(), first ? 3u : 1u);
  }
}

// A raw queue whose IPP printer does not answer is sent as before, without driver, vendor
// or PPD, and the pass goes on with the other printers.
TEST_F(PrinterDriverlessTest, PrinterThatDoesNotAnswerLeavesThePassAlone) {
  const std::string nowhere = "ipp://localhost:" + std::to_string(printer_.port()) + "/ipp/print";
  printer_.Stop();  // the port is now closed
  ASSERT_TRUE(AddRawIppQueue("Gone", nowhere));
  ASSERT_TRUE(lab_.AddRawQueue("Plain", lab_.CapturePath("plain")));
  std::map<std::string, PrintRedir::PrinterInfo> infos = Described(StartSession());
  ASSERT_EQ(infos.size(), 2u);
  for (const char* name : {"Gone", "Plain"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(infos[name].has_drivername() || infos[name].has_vendorname() ||
                 infos[name].has_ppdcontent());
  }
  EXPECT_EQ(printer_test::CountLoggedPrefix(
                log_, kLogInfo, "UpdatePrinterStatus - IPP printer of queue Gone does not answer"),
            1);
}

}  // namespace
