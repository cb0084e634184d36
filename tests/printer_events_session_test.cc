// Printer changes followed through the scheduler's change events, in a real session: the
// built plugin in a simulated host starts the built client, which follows the queues of
// a private CUPS scheduler for a simulated agent. What is checked is what the agent
// receives: a change arrives before the 5 s poll could have brought it, the monitor gets
// over a restarted scheduler without sending anything twice, a scheduler that refuses
// subscriptions leaves the poll doing the work (and says so once in the log), and events
// on or off, the agent receives the same messages for the same changes.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/pdu.h"
#include "testing/cups_lab.h"
#include "testing/session_rig.h"
#include "testing/text_count.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

using test_support::CountOccurrences;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kOffice[] = "Office_Laser";
constexpr uint32_t kClientVersion = 0x03020001;
constexpr char kEventsOff[] = "printRedirection.printerChangeEvents = false\n";
constexpr char kRefused[] = "the scheduler refused a printer subscription";

// What the agent learnt from one message, without the parts that legitimately differ
// between two client processes.
using Seen = std::tuple<uint32_t, std::string, int32_t, bool>;  // type, name, id, default

std::vector<Seen> Summary(AgentDriver& agent) {
  std::vector<Seen> seen;
  for (const AgentDriver::Task& task : agent.Tasks()) {
    switch (task.type) {
      case TASK_TYPE_PRINTER_INFO:
      case TASK_TYPE_PRINTER_REMOVED: {
        PrintRedir::PrinterInfo info;
        info.ParseFromString(task.data);
        seen.emplace_back(task.type, info.printername(), info.printerid(),
                          info.isdefaultprinter());
        break;
      }
      case TASK_TYPE_SET_DEFAULT_PRINTER:
        seen.emplace_back(task.type, task.data.c_str(), 0, true);
        break;
      case TASK_TYPE_PRINTER_COUNT:
        seen.emplace_back(task.type, "", static_cast<int32_t>(task.Word()), false);
        break;
      default:
        break;
    }
  }
  return seen;
}

class PrinterEventsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.Start()) << rig_.last_error();
    CupsLab& lab = rig_.lab();
    ASSERT_TRUE(lab.AddRawQueue(kOffice, lab.CapturePath("office"), {{"printer-info", "Office"}}))
        << lab.last_error();
    ASSERT_TRUE(lab.SetDefault(kOffice)) << lab.last_error();
  }
  void TearDown() override {
    if (session_open_) {
      EXPECT_TRUE(rig_.CloseSession(*sim_)) << "a client process was left";
    }
  }

  // Opens a session with the given config file and starts the printer monitor; returns
  // the client's process id.
  pid_t StartSession(const std::string& config) {
    rig_.WriteSettings(config, "");
    sim_ = std::make_unique<SimChannelService>();
    agent_ = std::make_unique<AgentDriver>(*sim_);
    EXPECT_TRUE(rig_.OpenSession(*sim_)) << rig_.last_error();
    session_open_ = true;
    const pid_t pid = rig_.Connect(*agent_);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(agent_->ExchangeVersion(MakeVersion(2, 1, 1)), kClientVersion)
        << rig_.ClientLog(pid);
    EXPECT_TRUE(agent_->StartPrinterMonitor());
    return pid;
  }
  void EndSession() {
    EXPECT_TRUE(rig_.CloseSession(*sim_)) << "a client process was left";
    session_open_ = false;
  }

  std::set<std::string> PrinterNames() {
    std::set<std::string> names;
    for (const auto& [id, info] : agent_->Printers()) names.insert(info.printername());
    return names;
  }
  bool WaitForPrinters(const std::set<std::string>& names) {
    return agent_->WaitUntil([&] { return PrinterNames() == names; });
  }
  // How many times `name` was sent as added.
  int TimesAdded(const std::string& name) {
    int times = 0;
    for (const Seen& seen : Summary(*agent_)) {
      if (std::get<0>(seen) == TASK_TYPE_PRINTER_INFO && std::get<1>(seen) == name) ++times;
    }
    return times;
  }

  SessionRig rig_{{PLUGIN_PATH, CLIENT_DIR, MARDOVEX_DIR}};
  std::unique_ptr<SimChannelService> sim_;
  std::unique_ptr<AgentDriver> agent_;
  bool session_open_ = false;
};

// A queue added right after a pass reaches the agent well before the next poll could
// have run (the poll waits 5 s after each pass; the bound leaves a second of it). Its
// description changed and its removal follow too.
TEST_F(PrinterEventsSessionTest, ChangesArriveBeforeThePollCouldBringThem) {
  const pid_t pid = StartSession("");
  ASSERT_EQ(agent_->WaitForPrinterCount(), 1u);
  const Clock::time_point pass_seen = Clock::now();  // the first pass has just ended
  ASSERT_TRUE(rig_.lab().AddRawQueue("Added", rig_.lab().CapturePath("added")));
  ASSERT_TRUE(WaitForPrinters({kOffice, "Added"})) << rig_.ClientLog(pid);
  EXPECT_LT(Clock::now() - pass_seen, 4s) << "only the poll brought it";

  ASSERT_TRUE(rig_.lab().SetPrinterInfo("Added", "Second floor"));
  ASSERT_TRUE(agent_->WaitUntil([&] {
    for (const auto& [id, info] : agent_->Printers()) {
      if (info.printername() == "Added") return id == 3;  // sent again under a new id
    }
    return false;
  }));
  ASSERT_TRUE(rig_.lab().RemoveQueue("Added"));
  ASSERT_TRUE(WaitForPrinters({kOffice}));
  EXPECT_EQ(CountOccurrences(rig_.ClientLog(pid), "CupsSubscription - subscription "), 1)
      << rig_.ClientLog(pid);
}

// The scheduler stops and starts again in the middle of a session, cleanly and by a
// crash: the monitor follows the new scheduler (a queue added afterwards arrives) and
// nothing already sent is sent again.
TEST_F(PrinterEventsSessionTest, SchedulerRestartsInTheMiddleOfASession) {
  CupsLab& lab = rig_.lab();
  lab.AddDaemonDirective("DirtyCleanInterval 0");  // a crash loses no queue
  ASSERT_TRUE(lab.RestartScheduler()) << lab.last_error();
  const pid_t pid = StartSession("");
  ASSERT_EQ(agent_->WaitForPrinterCount(), 1u);
  std::set<std::string> expected = {kOffice};
  const struct {
    const char* name;
    bool crash;
  } restarts[] = {{"AfterCleanRestart", false}, {"AfterCrash", true}};
  for (const auto& restart : restarts) {
    SCOPED_TRACE(restart.name);
    ASSERT_TRUE(lab.RestartScheduler(restart.crash)) << lab.last_error();
    ASSERT_TRUE(lab.AddRawQueue(restart.name, lab.CapturePath(restart.name)));
    expected.insert(restart.name);
    ASSERT_TRUE(WaitForPrinters(expected)) << rig_.ClientLog(pid);
  }
  // Let the monitor run its passes after the last restart, then count.
  ASSERT_TRUE(lab.AddRawQueue("Last", lab.CapturePath("last")));
  expected.insert("Last");
  ASSERT_TRUE(WaitForPrinters(expected));
  for (const std::string& name : expected) EXPECT_EQ(TimesAdded(name), 1) << name;
  EXPECT_EQ(agent_->CountTasks(TASK_TYPE_PRINTER_REMOVED), 0u);
  EXPECT_EQ(agent_->CountTasks(TASK_TYPE_PRINTER_COUNT), 1u);
  EXPECT_EQ(agent_->CountTasks(TASK_TYPE_SET_DEFAULT_PRINTER), 1u);
  EXPECT_TRUE(agent_->problems().empty());
  // Each restart made the client subscribe afresh.
  EXPECT_GE(CountOccurrences(rig_.ClientLog(pid), ": making a new one"), 2) << rig_.ClientLog(pid);
}

// A scheduler whose subscriptions are all taken refuses ours: the client says so once
// and the poll still brings every change.
TEST_F(PrinterEventsSessionTest, RefusedSubscriptionFallsBackToThePoll) {
  CupsLab& lab = rig_.lab();
  lab.AddDaemonDirective("MaxSubscriptions 1");
  ASSERT_TRUE(lab.RestartScheduler()) << lab.last_error();
  ASSERT_GT(CupsLab::SubscribeAsAnotherProgram(), 0);
  const pid_t pid = StartSession("");
  ASSERT_EQ(agent_->WaitForPrinterCount(), 1u);
  ASSERT_TRUE(lab.AddRawQueue("Added", lab.CapturePath("added")));
  ASSERT_TRUE(WaitForPrinters({kOffice, "Added"}));
  ASSERT_TRUE(lab.RemoveQueue("Added"));
  ASSERT_TRUE(WaitForPrinters({kOffice}));
  const std::string log = rig_.ClientLog(pid);
  EXPECT_EQ(CountOccurrences(log, kRefused), 1) << log;
  EXPECT_EQ(CountOccurrences(log, "CupsSubscription - subscription "), 0) << log;
}

// The same changes, made once in a session with change events and once in a session
// without: the agent receives the same messages, in the same order.
TEST_F(PrinterEventsSessionTest, SameMessagesWithEventsOnAndOff) {
  CupsLab& lab = rig_.lab();
  const struct Step {
    const char* what;
    std::function<bool()> change;
    std::function<bool(AgentDriver&)> arrived;
  } steps[] = {
      {"added", [&] { return lab.AddRawQueue("New", lab.CapturePath("new")); },
       [](AgentDriver& agent) { return agent.CountTasks(TASK_TYPE_PRINTER_INFO) == 2; }},
      {"described", [&] { return lab.SetPrinterInfo("New", "Described"); },
       [](AgentDriver& agent) { return agent.CountTasks(TASK_TYPE_PRINTER_INFO) == 3; }},
      {"default", [&] { return lab.SetDefault("New"); },
       [](AgentDriver& agent) { return agent.CountTasks(TASK_TYPE_SET_DEFAULT_PRINTER) == 2; }},
      {"default back", [&] { return lab.SetDefault(kOffice); },
       [](AgentDriver& agent) { return agent.CountTasks(TASK_TYPE_SET_DEFAULT_PRINTER) == 3; }},
      {"removed", [&] { return lab.RemoveQueue("New"); },
       [](AgentDriver& agent) { return agent.CountTasks(TASK_TYPE_PRINTER_REMOVED) == 2; }},
  };
  std::map<bool, std::vector<Seen>> received;
  for (bool events : {true, false}) {
    SCOPED_TRACE(events ? "events on" : "events off");
    const pid_t pid = StartSession(events ? "" : kEventsOff);
    ASSERT_EQ(agent_->WaitForPrinterCount(), 1u);
    ASSERT_TRUE(agent_->WaitForDefaultPrinter().has_value());
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      ASSERT_TRUE(step.change()) << lab.last_error();
      ASSERT_TRUE(agent_->WaitUntil([&] { return step.arrived(*agent_); }))
          << rig_.ClientLog(pid);
    }
    const std::string log = rig_.ClientLog(pid);
    EXPECT_EQ(CountOccurrences(log, "CupsSubscription - subscription "), events ? 1 : 0) << log;
    received[events] = Summary(*agent_);
    EndSession();
  }
  EXPECT_EQ(received[true], received[false]);
  EXPECT_EQ(received[true].size(), 9u);
}

}  // namespace
