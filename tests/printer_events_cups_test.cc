// The printer monitor driven by the scheduler's change events alone: its poll period is
// an hour, so every change that shows up in its printer table within the test came
// through the subscription (or, for a default set with `lpoptions -d`, which raises no
// event, through the watch on the lpoptions files). Against a private scheduler
// (CupsLab) that is also restarted and crashed under it, and one that refuses the
// subscription, where the 5 s poll brings the changes.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/printer/cups_subscription.h"
#include "client/printer/printer_monitor.h"
#include "protocol/pdu.h"
#include "testing/cups_lab.h"
#include "testing/log_capture.h"
#include "testing/test_agent.h"

#ifndef MARDOVEX_PATH
#error "MARDOVEX_PATH must name the built mardovex"
#endif
#ifndef TEST_TRANSPORT_PLUGIN
#error "TEST_TRANSPORT_PLUGIN must name the built test transport plugin"
#endif

namespace {

using namespace std::chrono_literals;

// The ids of the subscriptions this process holds.
std::vector<int> OurSubscriptions() {
  ipp_t* request = ippNewRequest(IPP_OP_GET_SUBSCRIPTIONS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddBoolean(request, IPP_TAG_OPERATION, "my-subscriptions", 1);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::vector<int> ids;
  int id = 0;
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
       attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    if (name == nullptr) continue;
    if (std::string(name) == "notify-subscription-id") id = ippGetInteger(attr, 0);
    if (std::string(name) == "notify-user-data") {
      int length = 0;
      const void* data = ippGetOctetString(attr, 0, &length);
      if (std::string(static_cast<const char*>(data), static_cast<size_t>(length)) ==
          CupsSubscription::Tag()) {
        ids.push_back(id);
      }
    }
  }
  ippDelete(response);
  return ids;
}

class PrinterEventsCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.registered());
    // The monitor records a printer only once its description reached the agent.
    ASSERT_TRUE(agent_.Start());
    lab_.AddDaemonDirective("DirtyCleanInterval 0");  // a crash loses no queue
    ASSERT_TRUE(lab_.Start()) << lab_.last_error();
    monitor_.SetPollPeriodMs(3600 * 1000);
    monitor_.SetTaskSender(&TestAgent::TransportSender());
    PrinterDescriptionBuilder::PpdSource source;
    source.program = MARDOVEX_PATH;
    monitor_.SetPpdSource(source);
  }
  void TearDown() override {
    monitor_.TearDown();
    lab_.Stop();
  }

  void StartMonitor(bool events) {
    monitor_.SetChangeEvents(events);
    ASSERT_TRUE(monitor_.Initialize(0));
    monitor_.QueueCommand(PrinterMonitor::kCommandStart);
    ASSERT_TRUE(monitor_.WaitForCommandsDone(30s));
    ASSERT_TRUE(monitor_.WaitForPasses(1, 30s));
  }
  void StopMonitor() {
    monitor_.QueueCommand(PrinterMonitor::kCommandStop);
    ASSERT_TRUE(monitor_.WaitForCommandsDone(30s));
  }
  bool WaitForTable(const std::function<bool(const PrinterMonitor::PrinterTable&)>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!holds(monitor_.Printers())) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool WaitForQueue(const std::string& name, bool present) {
    return WaitForTable([&](const PrinterMonitor::PrinterTable& table) {
      return (table.count(name) != 0) == present;
    });
  }
  // Waits until the agent is told `name` is the default printer.
  bool WaitForDefault(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      for (const TestAgent::Task& task : agent_.Take()) {
        // The name travels with its terminating NUL.
        if (task.type == TASK_TYPE_SET_DEFAULT_PRINTER) last_default_ = task.data.c_str();
      }
      if (last_default_ == name) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  LogCapture log_;
  TestAgent agent_{TEST_TRANSPORT_PLUGIN};
  CupsLab lab_;
  PrinterMonitor monitor_;
  std::string last_default_;
};

TEST_F(PrinterEventsCupsTest, EventsAloneBringEveryChange) {
  StartMonitor(true);
  ASSERT_EQ(OurSubscriptions().size(), 1u);

  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  ASSERT_TRUE(WaitForQueue("A", true));
  ASSERT_TRUE(lab_.SetPrinterInfo("A", "Second floor"));
  ASSERT_TRUE(WaitForTable([](const PrinterMonitor::PrinterTable& table) {
    auto a = table.find("A");
    return a != table.end() && a->second.description == "Second floor";
  }));
  ASSERT_TRUE(lab_.RemoveQueue("A"));
  ASSERT_TRUE(WaitForQueue("A", false));

  // The scheduler restarted, then crashed, under the running monitor.
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "clean restart");
    ASSERT_TRUE(lab_.RestartScheduler(crash)) << lab_.last_error();
    const std::string name = crash ? "AfterCrash" : "AfterRestart";
    ASSERT_TRUE(lab_.AddRawQueue(name, lab_.CapturePath("b")));
    ASSERT_TRUE(WaitForQueue(name, true)) << log_.Dump();
    EXPECT_EQ(OurSubscriptions().size(), 1u);
  }

  // Stopping cancels the subscription.
  StopMonitor();
  EXPECT_TRUE(OurSubscriptions().empty());
}

// A default set with `lpoptions -d` changes only an lpoptions file and raises no
// scheduler event; the watch on those files brings it to the agent without a poll (the
// poll period is an hour). The server's file (in CUPS_SERVERROOT) is written by hand, as
// an administrator would; `lpoptions` writes ~/.cups/lpoptions (libcups 2.4 does so for
// root too), in a ~/.cups that did not exist when the monitor started.
TEST_F(PrinterEventsCupsTest, LpoptionsDefaultArrivesWithoutAPoll) {
  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  ASSERT_TRUE(lab_.AddRawQueue("B", lab_.CapturePath("b")));
  ASSERT_TRUE(lab_.SetDefault("A"));
  ASSERT_FALSE(std::filesystem::exists(lab_.home() + "/.cups"));
  StartMonitor(true);
  ASSERT_TRUE(WaitForDefault("A"));
  ASSERT_EQ(OurSubscriptions().size(), 1u);

  std::ofstream(lab_.client_root() + "/lpoptions") << "Default B\n";
  EXPECT_TRUE(WaitForDefault("B")) << log_.Dump();

  const CupsLab::CommandResult set = CupsLab::Run({"lpoptions", "-d", "A"});
  ASSERT_TRUE(set.ok()) << set.err;
  ASSERT_TRUE(std::filesystem::exists(lab_.home() + "/.cups/lpoptions"));
  EXPECT_TRUE(WaitForDefault("A")) << log_.Dump();
  // Only the default changed: no printer was sent again.
  EXPECT_EQ(monitor_.Printers().at("A").id, 1);
  EXPECT_EQ(monitor_.Printers().at("B").id, 2);
}

// A scheduler that refuses the subscription (its only one is taken; "MaxSubscriptions
// 0" would mean no limit): the monitor runs on its 5 s poll, which brings every change
// well before a safety pass of the event-driven mode (a minute) could.
TEST_F(PrinterEventsCupsTest, RefusedSubscriptionLeavesTheFiveSecondPoll) {
  lab_.AddDaemonDirective("MaxSubscriptions 1");
  ASSERT_TRUE(lab_.RestartScheduler()) << lab_.last_error();
  ASSERT_GT(CupsLab::SubscribeAsAnotherProgram(), 0);
  monitor_.SetPollPeriodMs(PrinterMonitor::kDefaultPollPeriodMs);
  StartMonitor(true);
  EXPECT_TRUE(OurSubscriptions().empty());
  EXPECT_EQ(log_.Count("the scheduler refused a printer subscription"), 1);

  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  ASSERT_TRUE(WaitForQueue("A", true));
  ASSERT_TRUE(lab_.RemoveQueue("A"));
  ASSERT_TRUE(WaitForQueue("A", false));
  EXPECT_EQ(log_.Count("the scheduler refused a printer subscription"), 1);
}

// With events off (as the setting "printerChangeEvents = false" makes it) no
// subscription is made, and a pass comes only from the poll.
TEST_F(PrinterEventsCupsTest, EventsOffHoldNoSubscription) {
  StartMonitor(false);
  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  std::this_thread::sleep_for(1500ms);  // longer than a fetch period and a debounce
  EXPECT_TRUE(OurSubscriptions().empty());
  EXPECT_EQ(monitor_.CompletedPasses(), 1u);
  EXPECT_EQ(log_.Count("CupsSubscription"), 0);
}

}  // namespace
