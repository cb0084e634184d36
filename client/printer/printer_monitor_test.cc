#include "client/printer/printer_monitor.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/pdu.h"
#include "testing/log_capture.h"
#include "testing/printer_test_util.h"
#include "testing/test_agent.h"

#ifndef TEST_TRANSPORT_PLUGIN
#error "TEST_TRANSPORT_PLUGIN must name the built test transport plugin"
#endif

namespace {

using namespace std::chrono_literals;
using printer_test::CountLogged;
using printer_test::CountLoggedPrefix;
using printer_test::Logged;
using printer_test::ScopedEnv;
using printer_test::TempDir;
using printer_test::WaitUntil;
using printer_test::WriteFile;
using printer_test::WriteScript;
using Task = TestAgent::Task;

constexpr auto kWait = 30s;

// A destination as a test describes it; turned into a libcups list at every pass.
struct FakeDest {
  std::string name;
  std::string instance;  // "" for the printer itself
  std::vector<std::pair<std::string, std::string>> options;
};

FakeDest Local(const std::string& name, const std::string& info) {
  return {name, "", {{"printer-info", info}, {"printer-type", "4"}}};
}

// The destinations the monitor's passes see; the test changes them between passes, and
// can hold a pass inside the listing until it lets go.
class FakeScheduler {
 public:
  void Set(std::vector<FakeDest> dests) {
    std::lock_guard<std::mutex> lock(mutex_);
    dests_ = std::move(dests);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool WaitUntilAPassIsHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return waiting_ > 0; });
  }
  PrinterMonitor::DestinationLister Lister() {
    return [this](cups_dest_t** out) { return List(out); };
  }

 private:
  int List(cups_dest_t** out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
    int count = 0;
    cups_dest_t* dests = nullptr;
    for (const FakeDest& fake : dests_) {
      const char* instance = fake.instance.empty() ? nullptr : fake.instance.c_str();
      count = cupsAddDest(fake.name.c_str(), instance, count, &dests);
      cups_dest_t* dest = cupsGetDest(fake.name.c_str(), instance, count, dests);
      for (const auto& [option, value] : fake.options) {
        dest->num_options =
            cupsAddOption(option.c_str(), value.c_str(), dest->num_options, &dest->options);
      }
    }
    *out = dests;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FakeDest> dests_;
  bool held_ = false;
  int waiting_ = 0;
};

class PrinterMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.registered());
    std::filesystem::create_directories(home_.path() / ".kelvora");
    std::filesystem::create_directories(home_.path() / "cups-root");
    // A fake PPD helper: prints a small PPD naming the printer in its driver.
    WriteScript(home_ / "helper",
                "printf '*PPD-Adobe: \"4.3\"\\n*ShortNickName: \"Driver of %s\"\\n' \"$1\"\n");
    monitor_.SetPpdSource({home_ / "helper", {}});
    monitor_.SetDestinationLister(scheduler_.Lister());
    monitor_.SetTaskSender(&TestAgent::TransportSender());
    ASSERT_TRUE(agent_.Start());
  }
  void TearDown() override {
    monitor_.TearDown();
    agent_.Stop();
  }

  void WritePreferences(const std::string& text) {
    WriteFile(home_ / ".kelvora/print-preferences", text);
  }
  void WriteConfig(const std::string& text) { WriteFile(home_ / ".kelvora/config", text); }

  // One pass on the test's thread; returns what it sent.
  std::vector<Task> Pass() {
    monitor_.UpdatePrinterStatus();
    return agent_.Take();
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // No scheduler: the default printer lookup finds none.
  ScopedEnv server_{"CUPS_SERVER", (home_.path() / "no-scheduler.sock").string()};
  ScopedEnv root_{"CUPS_SERVERROOT", (home_.path() / "cups-root").string()};
  ScopedEnv lpdest_{"LPDEST", std::nullopt};
  ScopedEnv printer_{"PRINTER", std::nullopt};
  LogCapture log_;
  TestAgent agent_{TEST_TRANSPORT_PLUGIN};
  FakeScheduler scheduler_;
  PrinterMonitor monitor_;
};

void ExpectAdded(const Task& task, const std::string& name, int32_t id, bool first_round) {
  SCOPED_TRACE(name);
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_INFO);
  PrintRedir::PrinterInfo info;
  ASSERT_TRUE(info.ParseFromString(task.data));
  EXPECT_EQ(info.printername(), name);
  EXPECT_EQ(info.printerid(), id);
  EXPECT_EQ(info.has_isfirstroundprinter(), first_round);
  EXPECT_EQ(info.drivername(), "Driver of " + name);
  EXPECT_EQ(info.hostid(), TransportManager::Instance().HostUUID());
}

void ExpectRemoved(const Task& task, const std::string& name, int32_t id) {
  SCOPED_TRACE(name);
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_REMOVED);
  PrintRedir::PrinterInfo info;
  ASSERT_TRUE(info.ParseFromString(task.data));
  EXPECT_EQ(info.printername(), name);
  EXPECT_EQ(info.printerid(), id);
  // Only the two required fields travel.
  PrintRedir::PrinterInfo expected;
  expected.set_printername(name);
  expected.set_printerid(id);
  EXPECT_EQ(task.data, expected.SerializeAsString());
}

void ExpectCount(const Task& task, uint32_t count) {
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_COUNT);
  ASSERT_EQ(task.data.size(), 4u);
  EXPECT_EQ(task.Word(), count);
}

// The rules for what a pass sends: new and changed printers, vanished ones, the count
// after the first pass, destinations without "printer-info", remote ones, instances.
TEST_F(PrinterMonitorTest, PassesSendAdditionsChangesAndRemovals) {
  scheduler_.Set({
      Local("Alpha", "alpha v1"),
      {"Alpha", "draft", {{"printer-info", "alpha v1"}, {"printer-type", "4"}}},  // instance
      {"Beta", "", {{"printer-type", "4"}}},  // no printer-info: never redirected
      {"Far", "", {{"printer-info", "far"}, {"printer-type", "6"}}},  // remote
      Local("Gamma", "gamma"),
  });
  std::vector<Task> sent = Pass();
  ASSERT_EQ(sent.size(), 3u);
  ExpectAdded(sent[0], "Alpha", 1, true);
  ExpectAdded(sent[1], "Gamma", 3, true);  // the remote printer took id 2
  ExpectCount(sent[2], 2);
  EXPECT_EQ(CountLogged(log_, kLogError, "UpdatePrinterStatus - get null printer info\n"), 1);
  EXPECT_TRUE(Logged(log_, kLogVerbose, "UpdatePrinterStatus - find no default printer\n"));
  EXPECT_TRUE(Logged(log_, kLogInfo, "UpdatePrinterStatus - printer \"Alpha\" to be added\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "DumpPrinterInfo - info value: alpha v1, printer name: Alpha, is_default: "
                     "no, support postscript: yes.\n"));
  EXPECT_EQ(monitor_.Printers(), (PrinterMonitor::PrinterTable{{"Alpha", {"alpha v1", 1}},
                                                               {"Far", {"far", 2}},
                                                               {"Gamma", {"gamma", 3}}}));
  EXPECT_EQ(monitor_.GetPrinterName(3), "Gamma");
  EXPECT_EQ(monitor_.GetDriverName(3), "Driver of Gamma");
  EXPECT_EQ(monitor_.GetPrinterName(2), "Far");
  EXPECT_EQ(monitor_.GetDriverName(2), "");
  EXPECT_EQ(monitor_.GetPrinterName(42), "");

  // Unchanged, instances included: nothing at all, twice.
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(Pass().empty());

  // Alpha's description changes and the remote printer goes away.
  scheduler_.Set({Local("Alpha", "alpha v2"), Local("Gamma", "gamma")});
  log_.Clear();
  sent = Pass();
  ASSERT_EQ(sent.size(), 3u);
  ExpectRemoved(sent[0], "Alpha", 1);  // the old id goes first ...
  ExpectAdded(sent[1], "Alpha", 4, false);  // ... then the new one
  ExpectRemoved(sent[2], "Far", 2);
  EXPECT_EQ(CountLogged(log_, kLogInfo,
                        "RemoveDanglingPrinters - printer \"Alpha\" to be removed.\n"), 1);
  EXPECT_EQ(CountLogged(log_, kLogInfo, "RemoveDanglingPrinters - printer \"Far\" to be removed.\n"),
            1);
  EXPECT_EQ(monitor_.GetPrinterName(1), "");
  EXPECT_EQ(monitor_.GetPrinterName(4), "Alpha");
  EXPECT_EQ(monitor_.GetPrinterName(2), "");
  EXPECT_TRUE(Pass().empty());

  // Everything goes.
  scheduler_.Set({});
  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectRemoved(sent[0], "Alpha", 4);
  ExpectRemoved(sent[1], "Gamma", 3);
  EXPECT_TRUE(Logged(log_, kLogInfo, "UpdatePrinterStatus - cannot find any installed printers\n"));
  EXPECT_TRUE(monitor_.Printers().empty());
  EXPECT_TRUE(Pass().empty());
}

// The count follows the first pass that found printers; an empty pass sends nothing.
TEST_F(PrinterMonitorTest, CountWaitsForAPassWithPrinters) {
  scheduler_.Set({});
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(Logged(log_, kLogInfo, "UpdatePrinterStatus - cannot find any installed printers\n"));
  scheduler_.Set({Local("Solo", "s")});
  std::vector<Task> sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectAdded(sent[0], "Solo", 1, true);
  ExpectCount(sent[1], 1);
  // Only one count per start; a later addition is no first-round printer.
  scheduler_.Set({Local("Solo", "s"), Local("Two", "t")});
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectAdded(sent[0], "Two", 2, false);
}

// A first pass whose printers are all filtered out still sends the count, of zero.
TEST_F(PrinterMonitorTest, FirstPassCountsOnlyWhatWasSent) {
  scheduler_.Set({{"Far", "", {{"printer-info", "f"}, {"printer-type", "2"}}}});
  std::vector<Task> sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectCount(sent[0], 0);
  EXPECT_EQ(monitor_.GetPrinterName(1), "Far");  // recorded, never sent
  scheduler_.Set({});
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectRemoved(sent[0], "Far", 1);
}

// A description that could not be sent is not recorded: the next pass sends it again,
// under a new id, and the agent ends with every printer. The first-pass count counts
// only what reached it.
TEST_F(PrinterMonitorTest, AFailedSendIsTriedAgainAtTheNextPass) {
  scheduler_.Set({Local("A", "a"), Local("B", "b")});
  agent_.peer()->SetSendResult(1);  // the channel refuses every frame of this pass
  Pass();  // the plugin keeps even the frames it refused
  EXPECT_EQ(CountLogged(log_, kLogError,
                        "UpdatePrinterStatus - printer \"A\" was not sent, the next pass tries "
                        "again\n"),
            1);
  EXPECT_TRUE(monitor_.Printers().empty());
  EXPECT_EQ(monitor_.GetDriverName(1), "");

  agent_.peer()->SetSendResult(0);
  std::vector<Task> sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectAdded(sent[0], "A", 3, false);
  ExpectAdded(sent[1], "B", 4, false);
  EXPECT_EQ(monitor_.GetPrinterName(3), "A");
  EXPECT_EQ(monitor_.GetDriverName(4), "Driver of B");
  EXPECT_TRUE(Pass().empty());

  // A changed printer whose new description fails once: its old id was withdrawn, and
  // the next pass adds it.
  scheduler_.Set({Local("A", "a2"), Local("B", "b")});
  agent_.peer()->SetSendResult(1);
  Pass();
  EXPECT_EQ(monitor_.GetPrinterName(3), "");
  agent_.peer()->SetSendResult(0);
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectAdded(sent[0], "A", 6, false);
  EXPECT_TRUE(Pass().empty());
}

// A printer whose make and model changes (as when the scheduler gives a queue its PPD)
// is sent again like one whose description changed; other options do not count.
TEST_F(PrinterMonitorTest, MakeAndModelChangeSendsThePrinterAgain) {
  auto dest = [](const char* model, const char* state) {
    return FakeDest{"A", "", {{"printer-info", "a"}, {"printer-type", "4"},
                              {"printer-make-and-model", model}, {"printer-state", state}}};
  };
  scheduler_.Set({dest("Local Raw Printer", "3"), Local("B", "b")});
  std::vector<Task> sent = Pass();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(monitor_.Printers().at("A").makeAndModel, "Local Raw Printer");
  scheduler_.Set({dest("Local Raw Printer", "4"), Local("B", "b")});
  EXPECT_TRUE(Pass().empty());
  scheduler_.Set({dest("Printer - IPP Everywhere", "4"), Local("B", "b")});
  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectRemoved(sent[0], "A", 1);
  ExpectAdded(sent[1], "A", 3, false);
  EXPECT_EQ(monitor_.Printers().at("A"),
            (PrinterMonitor::PrinterEntry{"a", 3, "Printer - IPP Everywhere", false}));
  EXPECT_TRUE(Pass().empty());
}

TEST_F(PrinterMonitorTest, AutoRedirectSettingsAreReadFromThePreferenceFile) {
  struct Case {
    const char* where;
    const char* file;
    int64_t option;
    std::set<std::string> list;
  } const cases[] = {
      {"nothing set: redirect all", "", 0, {}},
      {"list of names", "printRedirection.auto-redirect-option = 3\n"
                        "printRedirection.auto-redirect-printer-list=A# B ##C #  \n",
       3, {"A", "B", "C"}},
      {"a re-read replaces the list", "printRedirection.auto-redirect-printer-list=C\n", 3, {"C"}},
      {"an absent list empties it; an absent option stays", "", 3, {}},
      {"other values", "printRedirection.auto-redirect-option=1\n", 1, {}},
      {"a number beyond the known ones", "printRedirection.auto-redirect-option=77\n", 77, {}},
      {"other sections do not count",
       "print.auto-redirect-option=0\nprintRedirection.auto-redirect-option=2\n", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    WritePreferences(c.file);
    monitor_.GetAutoPrinterRedirectSetting();
    EXPECT_EQ(monitor_.AutoRedirectOption(), c.option);
    EXPECT_EQ(monitor_.AutoRedirectList(), c.list);
  }
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "GetAutoPrinterRedirectSetting - printRedirection.AUTO_REDIR_OPTION = 3 in "
                     "user preferred file.\n"));
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "GetAutoPrinterRedirectSetting - printRedirection.AUTO_REDIR_LIST = A# B ##C "
                     "# in user preferred file.\n"));
}

TEST_F(PrinterMonitorTest, AutoRedirectOptionSelectsThePrinters) {
  scheduler_.Set({Local("A", "a"), Local("B", "b"), Local("C", "c")});
  auto names = [](const std::vector<Task>& sent, uint32_t type) {
    std::vector<std::string> result;
    for (const Task& task : sent) {
      if (task.type == type) result.push_back(task.Info().printername());
    }
    return result;
  };
  WritePreferences("printRedirection.auto-redirect-option=3\n"
                   "printRedirection.auto-redirect-printer-list=C#A\n");
  monitor_.GetAutoPrinterRedirectSetting();
  std::vector<Task> sent = Pass();
  EXPECT_EQ(names(sent, TASK_TYPE_PRINTER_INFO), (std::vector<std::string>{"A", "C"}));

  // Taking a name out of the list takes the printer away at the next pass.
  WritePreferences("printRedirection.auto-redirect-option=3\n"
                   "printRedirection.auto-redirect-printer-list=C\n");
  monitor_.GetAutoPrinterRedirectSetting();
  sent = Pass();
  EXPECT_EQ(names(sent, TASK_TYPE_PRINTER_REMOVED), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(names(sent, TASK_TYPE_PRINTER_INFO).empty());

  // Option 2 without a default printer, 1 and any other value redirect nothing.
  for (const char* option : {"2", "1", "9"}) {
    SCOPED_TRACE(option);
    WritePreferences(std::string("printRedirection.auto-redirect-option=") + option + "\n");
    monitor_.GetAutoPrinterRedirectSetting();
    sent = Pass();
    EXPECT_TRUE(names(sent, TASK_TYPE_PRINTER_INFO).empty());
    EXPECT_TRUE(Pass().empty());
  }
  EXPECT_EQ(names(sent, TASK_TYPE_PRINTER_REMOVED), std::vector<std::string>{});
  EXPECT_TRUE(monitor_.Printers().empty());

  WritePreferences("printRedirection.auto-redirect-option=0\n");
  monitor_.GetAutoPrinterRedirectSetting();
  EXPECT_EQ(names(Pass(), TASK_TYPE_PRINTER_INFO), (std::vector<std::string>{"A", "B", "C"}));
}

// Commands run on the command thread; the polling thread runs a pass at once and then
// one per period until Stop.
TEST_F(PrinterMonitorTest, StartFollowsUntilStop) {
  monitor_.SetPollPeriodMs(20);
  scheduler_.Set({Local("A", "a")});
  ASSERT_TRUE(monitor_.Initialize(0));
  EXPECT_TRUE(Logged(log_, kLogInfo, "Initialize, printerMonitorTask thread is started\n"));
  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  ASSERT_TRUE(monitor_.WaitForPasses(3, kWait));
  EXPECT_TRUE(monitor_.following());
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Start, printerMonitor thread "), 1);

  monitor_.QueueCommand(PrinterMonitor::kCommandStop);
  ASSERT_TRUE(monitor_.WaitForCommandsDone(kWait));
  EXPECT_FALSE(monitor_.following());
  EXPECT_TRUE(Logged(log_, kLogInfo, "PrinterMonitorFunc - mExitSema be signaled, exit thread\n"));
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Stop, printerMonitor thread "), 1);
  uint64_t passes = monitor_.CompletedPasses();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(monitor_.CompletedPasses(), passes);  // no pass after Stop

  // A second Stop finds no thread; the tables stay as they were.
  monitor_.QueueCommand(PrinterMonitor::kCommandStop);
  ASSERT_TRUE(monitor_.WaitForCommandsDone(kWait));
  EXPECT_TRUE(Logged(log_, kLogInfo, "Stop - invalid thread id\n"));
  EXPECT_EQ(monitor_.GetPrinterName(1), "A");

  std::vector<Task> sent = agent_.Take();
  ASSERT_GE(sent.size(), 2u);
  ExpectAdded(sent[0], "A", 1, true);
  ExpectCount(sent[1], 1);
  EXPECT_EQ(sent.size(), 2u);  // later passes were unchanged

  EXPECT_TRUE(monitor_.TearDown());
  EXPECT_TRUE(Logged(log_, kLogInfo, "TearDown, printerMonitorTask thread is stopped\n"));
  log_.Clear();
  EXPECT_TRUE(monitor_.TearDown());
  EXPECT_TRUE(Logged(log_, kLogVerbose, "TearDown - PrinterMonitor not initialized\n"));
}

// A Start while following empties the tables: the next pass is a first pass again and
// sends every printer under a new id.
TEST_F(PrinterMonitorTest, StartAgainWhileFollowingResendsEverything) {
  monitor_.SetPollPeriodMs(3600 * 1000);  // passes only when the test runs one
  scheduler_.Set({Local("A", "a")});
  ASSERT_TRUE(monitor_.Initialize(0));
  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  ASSERT_TRUE(monitor_.WaitForPasses(1, kWait));
  std::vector<Task> sent = agent_.TakeAtLeast(2);
  ASSERT_EQ(sent.size(), 2u);

  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  ASSERT_TRUE(monitor_.WaitForCommandsDone(kWait));
  EXPECT_TRUE(Logged(log_, kLogInfo, "Start - printer monitor thread already exist\n"));
  EXPECT_EQ(monitor_.GetPrinterName(1), "");
  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectAdded(sent[0], "A", 2, true);
  ExpectCount(sent[1], 1);
}

// A Start and a Stop that meet in the queue cancel each other. The command thread is
// kept busy with a Stop that waits for a pass held inside the destination listing.
TEST_F(PrinterMonitorTest, StartThenStopStillQueuedDoesNothing) {
  monitor_.SetPollPeriodMs(3600 * 1000);
  scheduler_.Set({Local("A", "a")});
  ASSERT_TRUE(monitor_.Initialize(0));
  scheduler_.Hold();
  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  ASSERT_TRUE(scheduler_.WaitUntilAPassIsHeld());
  monitor_.QueueCommand(PrinterMonitor::kCommandStop);
  ASSERT_TRUE(WaitUntil([&] { return monitor_.PendingCommands() == 0; }));  // Stop is running

  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  EXPECT_EQ(monitor_.PendingCommands(), 1u);
  monitor_.QueueCommand(PrinterMonitor::kCommandStop);
  EXPECT_EQ(monitor_.PendingCommands(), 0u);  // withdrawn together
  // Two of a kind are both queued.
  monitor_.QueueCommand(PrinterMonitor::kCommandStop);
  monitor_.QueueCommand(PrinterMonitor::kCommandStop);
  EXPECT_EQ(monitor_.PendingCommands(), 2u);

  scheduler_.Release();
  ASSERT_TRUE(monitor_.WaitForCommandsDone(kWait));
  EXPECT_FALSE(monitor_.following());
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Start, printerMonitor thread "), 1);
  EXPECT_EQ(CountLogged(log_, kLogInfo, "Stop - invalid thread id\n"), 2);
  // The held pass was abandoned by the Stop: no count, no default.
  EXPECT_TRUE(agent_.Take().empty());
}

// TearDown while a pass is held ends every thread once the pass lets go; an Exit is never
// withdrawn by a pending command.
TEST_F(PrinterMonitorTest, TearDownStopsAFollowingMonitor) {
  monitor_.SetPollPeriodMs(20);
  scheduler_.Set({Local("A", "a")});
  ASSERT_TRUE(monitor_.Initialize(0));
  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  ASSERT_TRUE(monitor_.WaitForPasses(1, kWait));
  EXPECT_TRUE(monitor_.TearDown());
  EXPECT_FALSE(monitor_.following());
  EXPECT_FALSE(monitor_.initialized());
  EXPECT_EQ(CountLoggedPrefix(log_, kLogInfo, "Stop, printerMonitor thread "), 1);
  // Commands after TearDown are refused, not queued for a thread that is gone.
  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  EXPECT_EQ(monitor_.PendingCommands(), 0u);
}

TEST_F(PrinterMonitorTest, InitializeWatchesThePreferenceFile) {
  const std::string prefs = home_ / ".kelvora/print-preferences";
  ASSERT_FALSE(std::filesystem::exists(prefs));
  WriteConfig("printRedirection.redirectDefPrinter=false\n");
  ASSERT_TRUE(monitor_.Initialize(0));
  EXPECT_TRUE(std::filesystem::exists(prefs));
  EXPECT_EQ(std::filesystem::status(prefs).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(Logged(log_, kLogVerbose,
                     "IsDefPrinterRedirected - printRedirection.redirectDefPrinter = 0 in config "
                     "file.\n"));
  WritePreferences("printRedirection.auto-redirect-option=3\n"
                   "printRedirection.auto-redirect-printer-list=X\n");
  EXPECT_TRUE(WaitUntil([&] { return monitor_.AutoRedirectOption() == 3; }));
  EXPECT_TRUE(WaitUntil([&] { return monitor_.AutoRedirectList() == std::set<std::string>{"X"}; }));
}

}  // namespace
