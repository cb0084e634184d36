// The printer side of the client against a private CUPS scheduler: queues are added,
// changed, removed and made default between monitor passes, and a test agent on the test
// transport plugin parses every PDU the client sends.
//
// Passes: the agent's start command makes the polling thread run the first pass; its
// period is set to an hour, change events are off, and the tests run every later pass
// themselves
// (UpdatePrinterStatus on the test's thread), so each pass happens exactly between two
// changes.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/printer/printer_assistant.h"
#include "client/printer/printer_description_builder.h"
#include "client/transport/transport_manager.h"
#include "protocol/pdu.h"
#include "testing/cups_lab.h"
#include "testing/log_capture.h"
#include "testing/printer_test_util.h"
#include "testing/test_agent.h"

#ifndef MARDOVEX_DIR
#error "MARDOVEX_DIR must name the directory of the built mardovex"
#endif
#ifndef TEST_TRANSPORT_PLUGIN
#error "TEST_TRANSPORT_PLUGIN must name the built test transport plugin"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using printer_test::CountLogged;
using printer_test::Logged;
using printer_test::PathWith;
using printer_test::ReadFile;
using printer_test::ScopedEnv;
using printer_test::TempDir;
using printer_test::WaitUntil;
using printer_test::WriteFile;
using printer_test::WriteScript;
using Task = TestAgent::Task;

constexpr auto kWait = 30s;
constexpr char kColorText[] = "*ColorDevice: True\n*DefaultColorSpace: RGB\n";

// The "printer-type" CUPS reports for each queue, as the client reads it.
std::map<std::string, int32_t> PrinterTypes() {
  std::map<std::string, int32_t> types;
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests(&dests);
  for (int i = 0; i < count; ++i) {
    if (dests[i].instance != nullptr) continue;
    const char* type = cupsGetOption("printer-type", dests[i].num_options, dests[i].options);
    if (type != nullptr) types[dests[i].name] = static_cast<int32_t>(std::stoul(type));
  }
  cupsFreeDests(count, dests);
  return types;
}

std::vector<std::string> Names(const std::vector<Task>& sent, uint32_t type) {
  std::vector<std::string> names;
  for (const Task& task : sent) {
    if (task.type == type) names.push_back(task.Info().printername());
  }
  return names;
}

class PrinterMonitorCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.registered());
    ASSERT_TRUE(lab_.Start()) << lab_.last_error();
    kelvora_ = fs::path(lab_.home()) / ".kelvora";
    fs::create_directories(kelvora_);
    path_.emplace("PATH", PathWith(MARDOVEX_DIR));
    monitor().ResetForTesting();
    monitor().SetPollPeriodMs(3600 * 1000);
    // The passes here are the test's own; change events would add passes of their own.
    // (tests/printer_events_cups_test.cc has them on.)
    monitor().SetChangeEvents(false);
    monitor().SetPpdSource({});
    monitor().SetDestinationLister(nullptr);
    TransportManager::Instance().ConfigureTxRate(false, 0);
  }
  void TearDown() override {
    PrinterAssistant::Instance().TearDown();
    agent_.Stop();
    monitor().ResetForTesting();
    monitor().SetPpdSource({});
    lab_.Stop();
  }

  static PrinterMonitor& monitor() { return PrinterAssistant::Instance().monitor(); }

  // Initialises the assistant, binds the agent, exchanges versions and starts the
  // monitor; returns what the first pass sent.
  std::vector<Task> StartSession() {
    EXPECT_TRUE(PrinterAssistant::Instance().Initialize(0));
    EXPECT_TRUE(agent_.Start());
    EXPECT_TRUE(agent_.Connect());
    EXPECT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_VERSION, 0x02010002));
    EXPECT_TRUE(agent_.SendTaskWord(TASK_TYPE_EXCHANGE_PLATFORM, 1));
    EXPECT_EQ(agent_.Take().size(), 2u);  // the two answers
    const uint64_t passes = monitor().CompletedPasses();
    EXPECT_TRUE(agent_.SendTask(TASK_TYPE_START_PRINTER_MONITOR));
    EXPECT_TRUE(monitor().WaitForCommandsDone(kWait));
    EXPECT_TRUE(monitor().following());
    EXPECT_TRUE(monitor().WaitForPasses(passes + 1, kWait));
    return agent_.Take();
  }
  std::vector<Task> Pass() {
    monitor().UpdatePrinterStatus();
    return agent_.Take();
  }

  bool AddPpdQueue(const std::string& name, const std::string& ppd,
                   const CupsLab::QueueOptions& options = {}) {
    return lab_.AddQueueWithPpd(name, CupsLab::PpdPath(ppd), lab_.CapturePath("out"), options);
  }
  void WritePreferences(const std::string& text) {
    WriteFile((kelvora_ / "print-preferences").string(), text);
  }

  LogCapture log_;
  CupsLab lab_;
  fs::path kelvora_;
  std::optional<ScopedEnv> path_;
  TestAgent agent_{TEST_TRANSPORT_PLUGIN};
};

void ExpectAdded(const Task& task, const std::string& name, int32_t id) {
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_INFO) << name;
  EXPECT_EQ(task.Info().printername(), name);
  EXPECT_EQ(task.Info().printerid(), id) << name;
}

void ExpectRemoved(const Task& task, const std::string& name, int32_t id) {
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_REMOVED) << name;
  PrintRedir::PrinterInfo only;
  only.set_printername(name);
  only.set_printerid(id);
  EXPECT_EQ(task.data, only.SerializeAsString()) << name;
}

void ExpectDefault(const Task& task, const std::string& name) {
  ASSERT_EQ(task.type, TASK_TYPE_SET_DEFAULT_PRINTER);
  EXPECT_EQ(task.data, name + std::string(1, '\0'));
}

TEST_F(PrinterMonitorCupsTest, FirstPassThenChangesBetweenPasses) {
  ASSERT_TRUE(AddPpdQueue("Color", "generic-ps-color.ppd",
                          {{"printer-info", "Colour laser"}, {"printer-location", "Floor 2"}}));
  ASSERT_TRUE(AddPpdQueue("Mono", "generic-ps-nocolor.ppd", {{"printer-info", "Mono laser"}}));
  ASSERT_TRUE(lab_.AddRawQueue("Raw", lab_.CapturePath("raw")));
  ASSERT_TRUE(AddPpdQueue("Text", "text-only.ppd"));
  ASSERT_TRUE(lab_.SetDefault("Mono"));
  const std::map<std::string, int32_t> types = PrinterTypes();

  std::vector<Task> sent = StartSession();
  ASSERT_EQ(sent.size(), 6u);
  const std::vector<std::string> order = {"Color", "Mono", "Raw", "Text"};  // CUPS order
  const std::string host = TransportManager::Instance().HostUUID();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(order[i]);
    ExpectAdded(sent[i], order[i], i + 1);
    PrintRedir::PrinterInfo info = sent[i].Info();
    EXPECT_EQ(info.hostid(), host);
    EXPECT_EQ(info.hostversion(), 0x03020001u);
    EXPECT_EQ(info.printerplatform(), 2);
    EXPECT_EQ(info.featurebitmap(), 8u);
    EXPECT_TRUE(info.has_isfirstroundprinter() && info.isfirstroundprinter());
    EXPECT_EQ(info.isdefaultprinter(), order[i] == "Mono");
    EXPECT_EQ(info.cupsprintercaps(), types.at(order[i]));
    EXPECT_EQ(info.cupsprintercaps() & 0x2, 0);
  }
  ASSERT_EQ(sent[4].type, TASK_TYPE_PRINTER_COUNT);
  EXPECT_EQ(sent[4].data, std::string("\x04\0\0\0", 4));
  ExpectDefault(sent[5], "Mono");

  // The real PPD text, colour lines added where the PPD has none.
  const std::string color_ppd = ReadFile(CupsLab::PpdPath("generic-ps-color.ppd"));
  const std::string mono_ppd = ReadFile(CupsLab::PpdPath("generic-ps-nocolor.ppd"));
  const std::string text_ppd = ReadFile(CupsLab::PpdPath("text-only.ppd"));
  auto with_colour = [](const std::string& ppd) {
    size_t first = ppd.find('\n') + 1;
    return ppd.substr(0, first) + kColorText + ppd.substr(first);
  };
  PrintRedir::PrinterInfo color = sent[0].Info();
  EXPECT_EQ(color.ppdcontent(), color_ppd);
  EXPECT_EQ(color.drivername(), "LabWorks PS Color 100");
  EXPECT_EQ(color.vendorname(), "LabWorks");
  EXPECT_EQ(color.printerlocation(), "Floor 2");
  PrintRedir::PrinterInfo mono = sent[1].Info();
  EXPECT_EQ(mono.ppdcontent(), with_colour(mono_ppd));
  EXPECT_EQ(mono.drivername(), "LabWorks PS Mono 200");
  EXPECT_EQ(mono.vendorname(), "LabWorks");
  PrintRedir::PrinterInfo raw = sent[2].Info();  // no PPD: the helper prints nothing
  EXPECT_FALSE(raw.has_ppdcontent() || raw.has_drivername() || raw.has_vendorname());
  PrintRedir::PrinterInfo text = sent[3].Info();
  EXPECT_EQ(text.ppdcontent(), with_colour(text_ppd));
  EXPECT_EQ(text.drivername(), "Generic Text-Only Printer");
  EXPECT_EQ(text.vendorname(), "Generic");

  PrinterAssistant& assistant = PrinterAssistant::Instance();
  EXPECT_EQ(assistant.GetPrinterName(2), "Mono");
  EXPECT_EQ(assistant.GetDriverName(2), "LabWorks PS Mono 200");
  EXPECT_EQ(assistant.GetDriverName(3), "");
  EXPECT_EQ(assistant.GetPrinterName(9), "");
  EXPECT_TRUE(Logged(log_, kLogInfo, "SetRemoteDefaultPrinter - set default printer as \"Mono\"\n"));

  // Nothing changed: nothing sent.
  EXPECT_TRUE(Pass().empty());

  // A new description: the old id goes, the new one comes, once.
  ASSERT_TRUE(lab_.SetPrinterInfo("Color", "Colour laser, duplex"));
  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectRemoved(sent[0], "Color", 1);
  ExpectAdded(sent[1], "Color", 5);
  EXPECT_FALSE(sent[1].Info().has_isfirstroundprinter());
  EXPECT_EQ(sent[1].Info().ppdcontent(), color_ppd);
  EXPECT_EQ(assistant.GetPrinterName(5), "Color");
  EXPECT_EQ(assistant.GetPrinterName(1), "");
  EXPECT_TRUE(Pass().empty());

  // A removed queue.
  ASSERT_TRUE(lab_.RemoveQueue("Raw"));
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectRemoved(sent[0], "Raw", 3);
  EXPECT_EQ(assistant.GetPrinterName(3), "");
  EXPECT_TRUE(Logged(log_, kLogInfo, "RemoveDanglingPrinters - printer \"Raw\" to be removed.\n"));

  // A new default: only its name.
  ASSERT_TRUE(lab_.SetDefault("Text"));
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectDefault(sent[0], "Text");
  EXPECT_TRUE(Pass().empty());

  // A new queue: the next id.
  ASSERT_TRUE(lab_.AddRawQueue("Zed", lab_.CapturePath("zed")));
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectAdded(sent[0], "Zed", 6);
  EXPECT_FALSE(sent[0].Info().isdefaultprinter());

  // Stop sends nothing and keeps the tables.
  ASSERT_TRUE(agent_.SendTask(TASK_TYPE_STOP_PRINTER_MONITOR));
  ASSERT_TRUE(monitor().WaitForCommandsDone(kWait));
  EXPECT_FALSE(monitor().following());
  EXPECT_TRUE(agent_.Take().empty());
  EXPECT_EQ(assistant.GetPrinterName(6), "Zed");
}

// Instances ("Mono/draft" from lpoptions) are views of a printer already sent: they are
// never sent, in no pass, also when an instance is the user's default.
TEST_F(PrinterMonitorCupsTest, InstancesAreNotSent) {
  ASSERT_TRUE(AddPpdQueue("Mono", "generic-ps-nocolor.ppd"));
  ASSERT_TRUE(lab_.SetDefault("Mono"));
  ASSERT_TRUE(CupsLab::Run({"lpoptions", "-p", "Mono/draft", "-o", "number-up=2"}).ok());
  ASSERT_TRUE(CupsLab::Run({"lpoptions", "-p", "Mono/proof", "-o", "number-up=4"}).ok());
  std::vector<Task> sent = StartSession();
  ASSERT_EQ(sent.size(), 3u);
  ExpectAdded(sent[0], "Mono", 1);
  ASSERT_EQ(sent[1].type, TASK_TYPE_PRINTER_COUNT);
  EXPECT_EQ(sent[1].Word(), 1u);
  ExpectDefault(sent[2], "Mono");
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(Pass().empty());

  ASSERT_TRUE(CupsLab::Run({"lpoptions", "-d", "Mono/draft"}).ok());
  EXPECT_TRUE(Pass().empty());  // the default is still the printer "Mono"
}

// The auto-redirect option and list come from the preference file, which the monitor
// watches: an edit takes effect at the next pass.
TEST_F(PrinterMonitorCupsTest, AutoRedirectSettingFollowsThePreferenceFile) {
  ASSERT_TRUE(lab_.AddRawQueue("P", lab_.CapturePath("p")));
  ASSERT_TRUE(lab_.AddRawQueue("P_2", lab_.CapturePath("p2")));
  ASSERT_TRUE(lab_.AddRawQueue("Q", lab_.CapturePath("q")));
  ASSERT_TRUE(lab_.SetDefault("P"));
  const std::string prefs = (kelvora_ / "print-preferences").string();
  ASSERT_FALSE(fs::exists(prefs));

  std::vector<Task> sent = StartSession();  // option 0: all
  EXPECT_EQ(Names(sent, TASK_TYPE_PRINTER_INFO), (std::vector<std::string>{"P", "P_2", "Q"}));
  // The watch created the missing file, for its owner only.
  ASSERT_TRUE(fs::exists(prefs));
  EXPECT_EQ(fs::status(prefs).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  struct Step {
    const char* where;
    const char* file;
    int64_t option;
    std::set<std::string> list;
    std::vector<std::string> removed;
    std::vector<std::string> added;
  } const steps[] = {
      {"2: the default only", "printRedirection.auto-redirect-option=2\n", 2, {}, {"P_2", "Q"},
       {}},
      {"3: the listed names", "printRedirection.auto-redirect-option=3\n"
                              "printRedirection.auto-redirect-printer-list= Q # P_2 #\n",
       3, {"P_2", "Q"}, {"P"}, {"P_2", "Q"}},
      {"3: a name taken out of the list", "printRedirection.auto-redirect-option=3\n"
                                          "printRedirection.auto-redirect-printer-list=Q\n",
       3, {"Q"}, {"P_2"}, {}},
      {"1: nothing", "printRedirection.auto-redirect-option=1\n", 1, {}, {"Q"}, {}},
      {"0: all again", "printRedirection.auto-redirect-option=0\n", 0, {}, {}, {"P", "P_2", "Q"}},
      {"another value: nothing", "printRedirection.auto-redirect-option=12\n", 12, {},
       {"P", "P_2", "Q"}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.where);
    WritePreferences(step.file);
    // The watch re-reads the file on its own thread; the next pass uses what it read.
    ASSERT_TRUE(WaitUntil([&] {
      return monitor().AutoRedirectOption() == step.option &&
             monitor().AutoRedirectList() == step.list;
    }));
    sent = Pass();
    EXPECT_EQ(Names(sent, TASK_TYPE_PRINTER_REMOVED), step.removed);
    EXPECT_EQ(Names(sent, TASK_TYPE_PRINTER_INFO), step.added);
    EXPECT_TRUE(Pass().empty());
  }
  EXPECT_TRUE(Logged(log_, kLogVerbose, "Monitor, detect file change!\n"));
}

// With "redirectDefPrinter" off there is no default printer: option 2 redirects nothing
// and no default is ever sent.
TEST_F(PrinterMonitorCupsTest, DefaultPrinterRedirectionOff) {
  WriteFile((kelvora_ / "config").string(), "printRedirection.redirectDefPrinter=false\n");
  WritePreferences("printRedirection.auto-redirect-option=2\n");
  ASSERT_TRUE(lab_.AddRawQueue("P", lab_.CapturePath("p")));
  ASSERT_TRUE(lab_.SetDefault("P"));
  std::vector<Task> sent = StartSession();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].type, TASK_TYPE_PRINTER_COUNT);
  EXPECT_EQ(sent[0].Word(), 0u);

  WritePreferences("printRedirection.auto-redirect-option=0\n");
  ASSERT_TRUE(WaitUntil([&] { return monitor().AutoRedirectOption() == 0; }));
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectAdded(sent[0], "P", 1);
  EXPECT_FALSE(sent[0].Info().isdefaultprinter());
}

TEST_F(PrinterMonitorCupsTest, UserPolicyOfAQueue) {
  for (const char* name : {"Open", "Allow", "Deny"}) {
    ASSERT_TRUE(lab_.AddRawQueue(name, lab_.CapturePath(name)));
  }
  ASSERT_TRUE(lab_.SetUsersAllowed("Allow", {"alice", "bob"}));
  ASSERT_TRUE(lab_.SetUsersDenied("Deny", {"mallory"}));
  EXPECT_TRUE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet("Open"));
  EXPECT_FALSE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet("Allow"));
  EXPECT_FALSE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet("Deny"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "IsPrinterUsrPolicyUnSet - allowed value: alice set for printer: Allow\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "IsPrinterUsrPolicyUnSet - allowed value: bob set for printer: Allow\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "IsPrinterUsrPolicyUnSet - denied value: mallory set for printer: Deny\n"));

  // Cleared lists count as unset again.
  ASSERT_TRUE(lab_.SetUsersAllowed("Allow", {}));
  EXPECT_TRUE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet("Allow"));

  // An unknown queue is a failed query: counted as set.
  log_.Clear();
  EXPECT_FALSE(PrinterDescriptionBuilder::IsPrinterUsrPolicyUnSet("Nope"));
  EXPECT_EQ(printer_test::CountLoggedPrefix(
                log_, kLogError,
                "IsPrinterUsrPolicyUnSet - failed to GET_PRINTER_ATTRIBUTES for printer: Nope with "
                "error: "),
            1);
}

// Queue names a shell would have run commands from: the PPD helper receives each as one
// argument, nothing runs, and the log shows the command as the shell form wrote it.
// (The one-name form, one helper run per printer; the batch form has its own test.)
TEST_F(PrinterMonitorCupsTest, ShellCharactersInQueueNamesRunNothing) {
  PrinterDescriptionBuilder::PpdSource one_name;
  one_name.names_per_run = 1;
  monitor().SetPpdSource(one_name);
  TempDir work;
  const std::string record = work / "names";
  // A helper on PATH that records its argument, then prints the real PPD.
  WriteScript(work / "mardovex", "printf '%s\\0' \"$#\" \"$1\" >> '" + record + "'\nexec '" +
                                     std::string(MARDOVEX_DIR) + "/mardovex' \"$@\"\n");
  ScopedEnv path("PATH", PathWith(work.path().string()));
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work.path());  // where a relative `touch` would land

  // (CUPS queue names have no blanks.) The backquoted one is what the shell form runs.
  const std::vector<std::string> names = {"dollar$HOME", "back`id>pwned1`q", "paren$(id>pwned2)",
                                          "semi;id>pwned3"};
  for (const std::string& name : names) {
    ASSERT_TRUE(AddPpdQueue(name, "generic-ps-nocolor.ppd")) << lab_.last_error();
  }
  // CUPS itself refuses a double quote in a queue name (the helper's own test covers it).
  EXPECT_FALSE(lab_.AddRawQueue("quote\"x", lab_.CapturePath("q")));

  std::vector<Task> sent = StartSession();
  fs::current_path(old_cwd);
  const std::string mono_ppd = ReadFile(CupsLab::PpdPath("generic-ps-nocolor.ppd"));
  std::set<std::string> described;
  for (const Task& task : sent) {
    if (task.type != TASK_TYPE_PRINTER_INFO) continue;
    PrintRedir::PrinterInfo info = task.Info();
    described.insert(info.printername());
    // The helper found the queue by its exact name.
    EXPECT_EQ(info.drivername(), "LabWorks PS Mono 200") << info.printername();
    EXPECT_EQ(info.ppdcontent().size(), mono_ppd.size() + strlen(kColorText));
  }
  EXPECT_EQ(described, std::set<std::string>(names.begin(), names.end()));

  std::string recorded = ReadFile(record);
  std::set<std::string> arguments;
  for (size_t start = 0, nul; (nul = recorded.find('\0', start)) != std::string::npos;) {
    EXPECT_EQ(recorded.substr(start, nul - start), "1");  // one argument each time
    start = nul + 1;
    nul = recorded.find('\0', start);
    ASSERT_NE(nul, std::string::npos);
    arguments.insert(recorded.substr(start, nul - start));
    start = nul + 1;
  }
  EXPECT_EQ(arguments, described);
  for (const char* canary : {"pwned1", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(work.path() / canary)) << canary;
  }
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "UpdatePrinterStatus - dump PPD content for printer "
                     "mardovex \"dollar\\$HOME\"\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "UpdatePrinterStatus - dump PPD content for printer "
                     "mardovex \"paren\\$(id>pwned2)\"\n"));
}

// The helper's batch form: one record per name in the order given, each PPD exactly as
// the one-name form prints it, "none" for a queue without one, nothing on standard error.
TEST_F(PrinterMonitorCupsTest, MardovexBatchFormAnswersForEachName) {
  ASSERT_TRUE(AddPpdQueue("WithPpd", "generic-ps-color.ppd"));
  ASSERT_TRUE(lab_.AddRawQueue("Raw", lab_.CapturePath("raw")));
  const std::string mardovex = std::string(MARDOVEX_DIR) + "/mardovex";
  CupsLab::CommandResult one = CupsLab::Run({mardovex, "WithPpd"});
  ASSERT_TRUE(one.ok()) << one.err;
  CupsLab::CommandResult batch =
      CupsLab::Run({mardovex, "--batch", "WithPpd", "Raw", "no-such", "a/b", "WithPpd"});
  EXPECT_EQ(batch.exit_status, 0);
  EXPECT_EQ(batch.err, "");
  const std::string ppd_record = "ppd 0 " + std::to_string(one.out.size()) + "\n" + one.out;
  const std::string expected_start =
      ppd_record + "none 1 no PPD for printer \"Raw\" (no such queue, or a queue without a PPD)\n"
                   "none 2 no PPD for printer \"no-such\" (no such queue, or a queue without a "
                   "PPD)\nnone 3 invalid printer name\nppd 4 ";
  EXPECT_EQ(batch.out.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(batch.out.size(), expected_start.size() + std::to_string(one.out.size()).size() + 1 +
                                  one.out.size());

  // Many names: every record in the names' order.
  std::vector<std::string> args = {mardovex, "--batch"};
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    const bool with_ppd = i % 3 != 1;
    const std::string name = with_ppd ? "WithPpd" : "Raw";
    args.push_back(name);
    expected += with_ppd ? "ppd " + std::to_string(i) + " " + std::to_string(one.out.size()) +
                               "\n" + one.out
                         : "none " + std::to_string(i) +
                               " no PPD for printer \"Raw\" (no such queue, or a queue without "
                               "a PPD)\n";
  }
  CupsLab::CommandResult many = CupsLab::Run(args);
  EXPECT_EQ(many.exit_status, 0);
  EXPECT_TRUE(many.out == expected) << many.out.size() << " bytes instead of " << expected.size();
}

// Queue names a shell would have run commands from, in the batch form: one helper run,
// each name one whole argument after "--batch", nothing runs, every printer described.
TEST_F(PrinterMonitorCupsTest, ShellCharactersInQueueNamesRunNothingInOneBatchRun) {
  TempDir work;
  const std::string record = work / "argv";
  WriteScript(work / "mardovex", "printf '%s\\0' \"$#\" \"$@\" >> '" + record + "'\nexec '" +
                                     std::string(MARDOVEX_DIR) + "/mardovex' \"$@\"\n");
  ScopedEnv path("PATH", PathWith(work.path().string()));
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work.path());
  const std::vector<std::string> names = {"back`id>pwned1`q", "dollar$HOME", "paren$(id>pwned2)",
                                          "semi;id>pwned3"};
  for (const std::string& name : names) {
    ASSERT_TRUE(AddPpdQueue(name, "generic-ps-nocolor.ppd")) << lab_.last_error();
  }
  std::vector<Task> sent = StartSession();
  fs::current_path(old_cwd);
  std::vector<std::string> described;
  for (const Task& task : sent) {
    if (task.type != TASK_TYPE_PRINTER_INFO) continue;
    described.push_back(task.Info().printername());
    EXPECT_EQ(task.Info().drivername(), "LabWorks PS Mono 200") << described.back();
  }
  EXPECT_EQ(std::set<std::string>(described.begin(), described.end()),
            std::set<std::string>(names.begin(), names.end()));
  std::vector<std::string> expected_argv = {std::to_string(names.size() + 1), "--batch"};
  expected_argv.insert(expected_argv.end(), described.begin(), described.end());
  std::string expected;
  for (const std::string& arg : expected_argv) expected += arg + std::string(1, '\0');
  EXPECT_EQ(ReadFile(record), expected);  // one run, in the order of the pass
  for (const char* canary : {"pwned1", "pwned2", "pwned3"}) {
    EXPECT_FALSE(fs::exists(work.path() / canary)) << canary;
  }
}

// PPD helpers that misbehave: each printer is still sent with what could be had, the
// monitor goes on with its next printer and pass, and each case is logged.
TEST_F(PrinterMonitorCupsTest, MisbehavingPpdHelper) {
  TempDir work;
  ScopedEnv path("PATH", work.path().string() + ":/usr/bin:/bin");  // only the fake helper
  PrinterDescriptionBuilder::PpdSource source;
  source.limits.max_output_bytes = 1 << 20;
  monitor().SetPpdSource(source);
  const std::string real = std::string(MARDOVEX_DIR) + "/mardovex";
  ASSERT_TRUE(AddPpdQueue("First", "generic-ps-nocolor.ppd"));
  // The real helper for the first session.
  WriteScript(work / "mardovex", "exec '" + real + "' \"$@\"\n");
  std::vector<Task> sent = StartSession();
  ASSERT_EQ(Names(sent, TASK_TYPE_PRINTER_INFO), std::vector<std::string>{"First"});

  struct Case {
    const char* queue;
    std::string script;  // empty: no helper on PATH at all
    bool content;
    bool driver;
    const char* logged;  // an error line, prefix
  } const cases[] = {
      {"Silent", "exit 0\n", false, false, nullptr},
      {"NotPpd", "echo '<html>'\nexec '" + real + "' \"$@\"\n", false, true,
       "UpdatePrinterStatus - invalid ppd file <html>"},
      {"Huge", "'" + real + "' \"$@\"\nexec yes '*% padding padding padding'\n", false, true,
       "UpdatePrinterStatus - PPD of printer Huge is larger than 1048576 bytes"},
      {"Missing", "", false, false,
       "UpdatePrinterStatus - failed to open ppd stream for printer mardovex \"Missing\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    fs::remove(work / "mardovex");
    if (!c.script.empty()) WriteScript(work / "mardovex", c.script);
    ASSERT_TRUE(AddPpdQueue(c.queue, "generic-ps-nocolor.ppd"));
    log_.Clear();
    sent = Pass();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].type, TASK_TYPE_PRINTER_INFO);
    PrintRedir::PrinterInfo info = sent[0].Info();
    EXPECT_EQ(info.printername(), c.queue);
    EXPECT_EQ(info.has_ppdcontent(), c.content);
    EXPECT_EQ(info.has_drivername(), c.driver);
    if (c.driver) {
      EXPECT_EQ(info.drivername(), "LabWorks PS Mono 200");
    }
    EXPECT_EQ(info.featurebitmap(), 8u);
    if (c.logged != nullptr) {
      EXPECT_EQ(printer_test::CountLoggedPrefix(log_, kLogError, c.logged), 1) << log_.Dump();
    }
    EXPECT_TRUE(Pass().empty());  // and the monitor carries on
  }
}

// A scheduler that does not answer lists no printers: the agent is told they went away,
// no count and no default follow, and they come back when the scheduler does.
TEST_F(PrinterMonitorCupsTest, SchedulerThatDoesNotAnswer) {
  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  ASSERT_TRUE(lab_.AddRawQueue("B", lab_.CapturePath("b")));
  ASSERT_TRUE(lab_.SetDefault("A"));
  std::vector<Task> sent = StartSession();
  ASSERT_EQ(sent.size(), 4u);

  TempDir nowhere;
  cupsSetServer((nowhere / "cups.sock").c_str());  // for this thread's passes only
  log_.Clear();
  sent = Pass();
  cupsSetServer(nullptr);
  ASSERT_EQ(sent.size(), 2u);
  ExpectRemoved(sent[0], "A", 1);
  ExpectRemoved(sent[1], "B", 2);
  EXPECT_TRUE(Logged(log_, kLogInfo, "UpdatePrinterStatus - cannot find any installed printers\n"));

  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);  // no count: the first pass is long over; same default
  ExpectAdded(sent[0], "A", 3);
  ExpectAdded(sent[1], "B", 4);
  EXPECT_TRUE(Pass().empty());
}

}  // namespace
