// The printer monitor against a private CUPS scheduler with nothing but a recording task
// sender behind it: no transport plugin is loaded and the transport manager is never
// started, so everything a pass sends, and the host id its descriptions carry, can only
// come from the sender the monitor was handed.
//
// The first pass runs on the monitor's own polling thread after a Start command (poll
// period an hour, change events off); the tests run every later pass themselves, so
// each pass falls exactly between two changes of the scheduler.
#include <cups/cups.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/printer/printer_monitor.h"
#include "protocol/pdu.h"
#include "testing/cups_lab.h"
#include "testing/log_capture.h"
#include "testing/printer_test_util.h"
#include "testing/recording_task_sender.h"

#ifndef MARDOVEX_DIR
#error "MARDOVEX_DIR must name the directory of the built mardovex"
#endif

namespace {

using namespace std::chrono_literals;
using printer_test::CountLogged;
using printer_test::Logged;
using printer_test::PathWith;
using printer_test::ScopedEnv;
using Task = RecordingTaskSender::Task;

constexpr auto kWait = 30s;
constexpr char kHostId[] = "host-handed-in-by-the-test";

void ExpectAdded(const Task& task, const std::string& name, int32_t id, bool first_round) {
  SCOPED_TRACE(name);
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_INFO);
  EXPECT_FALSE(task.refused);
  const PrintRedir::PrinterInfo info = task.Info();
  EXPECT_TRUE(info.IsInitialized());
  EXPECT_EQ(info.printername(), name);
  EXPECT_EQ(info.printerid(), id);
  EXPECT_EQ(info.hostid(), kHostId);
  EXPECT_EQ(info.has_isfirstroundprinter(), first_round);
}

void ExpectRemoved(const Task& task, const std::string& name, int32_t id) {
  SCOPED_TRACE(name);
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_REMOVED);
  EXPECT_FALSE(task.refused);
  // Only the two required fields.
  PrintRedir::PrinterInfo only;
  only.set_printername(name);
  only.set_printerid(id);
  EXPECT_EQ(task.data, only.SerializeAsString());
}

void ExpectCount(const Task& task, uint32_t count) {
  ASSERT_EQ(task.type, TASK_TYPE_PRINTER_COUNT);
  EXPECT_FALSE(task.refused);
  ASSERT_EQ(task.data.size(), 4u);
  EXPECT_EQ(task.Word(), count);
}

void ExpectDefault(const Task& task, const std::string& name) {
  ASSERT_EQ(task.type, TASK_TYPE_SET_DEFAULT_PRINTER);
  EXPECT_EQ(task.data, name + std::string(1, '\0'));  // with its terminating NUL
}

class PrinterMonitorSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.registered());
    ASSERT_TRUE(lab_.Start()) << lab_.last_error();
    path_.emplace("PATH", PathWith(MARDOVEX_DIR));
    monitor_.SetTaskSender(&sender_);
    monitor_.SetPollPeriodMs(3600 * 1000);
    monitor_.SetChangeEvents(false);
  }
  void TearDown() override {
    monitor_.TearDown();
    // Nothing here may have reached for a transport: the plugin was never loaded.
    void* plugin = dlopen("libprkrtplugin.so", RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_EQ(plugin, nullptr);
    if (plugin != nullptr) dlclose(plugin);
    lab_.Stop();
  }

  // One pass on the test's thread; what it handed to the sender.
  std::vector<Task> Pass() {
    monitor_.UpdatePrinterStatus();
    return sender_.Take();
  }

  LogCapture log_;
  CupsLab lab_;
  std::optional<ScopedEnv> path_;
  RecordingTaskSender sender_{kHostId};
  PrinterMonitor monitor_;  // declared last: torn down before the sender goes
};

// A started monitor's first pass, then a removed queue and a new default, each told to
// the sender in the order the agent must hear it.
TEST_F(PrinterMonitorSenderTest, PassesTellTheSenderWhatChanged) {
  ASSERT_TRUE(lab_.AddQueueWithPpd("Color", CupsLab::PpdPath("generic-ps-color.ppd"),
                                   lab_.CapturePath("color"), {{"printer-info", "Colour"}}));
  ASSERT_TRUE(lab_.AddQueueWithPpd("Mono", CupsLab::PpdPath("generic-ps-nocolor.ppd"),
                                   lab_.CapturePath("mono")));
  ASSERT_TRUE(lab_.AddRawQueue("Raw", lab_.CapturePath("raw")));
  ASSERT_TRUE(lab_.SetDefault("Mono"));

  ASSERT_TRUE(monitor_.Initialize(0));
  monitor_.QueueCommand(PrinterMonitor::kCommandStart);
  ASSERT_TRUE(monitor_.WaitForCommandsDone(kWait));
  ASSERT_TRUE(monitor_.following());
  ASSERT_TRUE(monitor_.WaitForPasses(1, kWait));
  std::vector<Task> sent = sender_.Take();
  ASSERT_EQ(sent.size(), 5u);
  ExpectAdded(sent[0], "Color", 1, true);  // CUPS order, ids from 1
  ExpectAdded(sent[1], "Mono", 2, true);
  ExpectAdded(sent[2], "Raw", 3, true);
  EXPECT_EQ(sent[0].Info().drivername(), "LabWorks PS Color 100");
  EXPECT_TRUE(sent[1].Info().isdefaultprinter());
  EXPECT_FALSE(sent[2].Info().has_ppdcontent());
  ExpectCount(sent[3], 3);
  ExpectDefault(sent[4], "Mono");
  EXPECT_FALSE(sent[4].refused);
  EXPECT_EQ(monitor_.GetPrinterName(2), "Mono");
  EXPECT_EQ(monitor_.GetDriverName(1), "LabWorks PS Color 100");
  EXPECT_TRUE(
      Logged(log_, kLogInfo, "SetRemoteDefaultPrinter - set default printer as \"Mono\"\n"));

  // Nothing changed: nothing at all, no second count either.
  EXPECT_TRUE(Pass().empty());

  ASSERT_TRUE(lab_.RemoveQueue("Raw"));  // lpadmin -x
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectRemoved(sent[0], "Raw", 3);
  EXPECT_EQ(monitor_.GetPrinterName(3), "");
  EXPECT_TRUE(Logged(log_, kLogInfo, "RemoveDanglingPrinters - printer \"Raw\" to be removed.\n"));

  ASSERT_TRUE(lab_.SetDefault("Color"));
  sent = Pass();
  ASSERT_EQ(sent.size(), 1u);
  ExpectDefault(sent[0], "Color");
  EXPECT_FALSE(sent[0].refused);
  EXPECT_TRUE(Pass().empty());
}

// What the sender refused is not taken as told: a printer description goes again, under
// a new id, and a default printer again, at the next pass; the count of the first pass
// counts only what was accepted.
TEST_F(PrinterMonitorSenderTest, WhatTheSenderRefusedGoesAgainAtTheNextPass) {
  ASSERT_TRUE(lab_.AddRawQueue("A", lab_.CapturePath("a")));
  ASSERT_TRUE(lab_.AddRawQueue("B", lab_.CapturePath("b")));
  ASSERT_TRUE(lab_.SetDefault("A"));
  sender_.RefuseWhen([](const Task& task) {
    return (task.type == TASK_TYPE_PRINTER_INFO && task.Info().printername() == "B") ||
           task.type == TASK_TYPE_SET_DEFAULT_PRINTER;
  });

  std::vector<Task> sent = Pass();
  ASSERT_EQ(sent.size(), 4u);
  ExpectAdded(sent[0], "A", 1, true);
  ASSERT_EQ(sent[1].type, TASK_TYPE_PRINTER_INFO);
  EXPECT_EQ(sent[1].Info().printername(), "B");
  EXPECT_EQ(sent[1].Info().printerid(), 2);
  EXPECT_TRUE(sent[1].refused);
  ExpectCount(sent[2], 1);
  ExpectDefault(sent[3], "A");
  EXPECT_TRUE(sent[3].refused);
  EXPECT_EQ(CountLogged(log_, kLogError,
                        "UpdatePrinterStatus - printer \"B\" was not sent, the next pass tries "
                        "again\n"),
            1);
  EXPECT_TRUE(Logged(log_, kLogError,
                     "SetRemoteDefaultPrinter - failed to set default printer as \"A\"\n"));
  EXPECT_EQ(monitor_.GetPrinterName(1), "A");
  EXPECT_EQ(monitor_.GetPrinterName(2), "");

  sender_.RefuseWhen(nullptr);
  sent = Pass();
  ASSERT_EQ(sent.size(), 2u);
  ExpectAdded(sent[0], "B", 3, false);
  ExpectDefault(sent[1], "A");
  EXPECT_FALSE(sent[1].refused);
  EXPECT_EQ(monitor_.GetPrinterName(3), "B");
  EXPECT_TRUE(Pass().empty());
}

}  // namespace
