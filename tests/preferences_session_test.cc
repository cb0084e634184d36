// The user's settings as the real client reads them in a real session: the built
// libprkrtplugin.so in a simulated host starts the built client, which follows the
// queues of a private CUPS scheduler for a simulated agent. What is checked is what the
// user sees: which printers reach the remote side, and what the client's log says.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "protocol/pdu.h"
#include "testing/session_rig.h"
#include "testing/text_count.h"
#include "testing/wait_until.h"

#ifndef PLUGIN_PATH
#error "PLUGIN_PATH must name the built libprkrtplugin.so"
#endif

namespace {

using test_support::CountOccurrences;

namespace fs = std::filesystem;

constexpr char kOffice[] = "Office_Laser";  // the default printer
constexpr char kStudio[] = "Studio_Color";
constexpr uint32_t kClientVersion = 0x03020001;

class PreferencesSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new SessionRig({PLUGIN_PATH, CLIENT_DIR, MARDOVEX_DIR});
    ASSERT_TRUE(rig_->Start()) << rig_->last_error();
    CupsLab& lab = rig_->lab();
    ASSERT_TRUE(
        lab.AddRawQueue(kOffice, lab.CapturePath("office"), {{"printer-info", "Office laser"}}))
        << lab.last_error();
    ASSERT_TRUE(lab.SetDefault(kOffice)) << lab.last_error();
    ASSERT_TRUE(
        lab.AddRawQueue(kStudio, lab.CapturePath("studio"), {{"printer-info", "Studio colour"}}))
        << lab.last_error();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(rig_, nullptr);
    fs::remove_all(rig_->kelvora_dir());  // each test makes the settings it needs
    ASSERT_TRUE(rig_->OpenSession(sim_)) << rig_->last_error();
  }
  void TearDown() override {
    if (rig_ == nullptr) return;
    EXPECT_TRUE(rig_->CloseSession(sim_)) << "a client process was left behind";
    EXPECT_TRUE(sim_.Misuses().empty());
  }

  // Connects, answers the handshake and starts the printer monitor.
  pid_t StartSession() {
    const pid_t pid = rig_->Connect(agent_);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(agent_.ExchangeVersion(MakeVersion(2, 1, 1)), kClientVersion)
        << "the client did not answer; its log:\n"
        << rig_->ClientLog(pid);
    EXPECT_TRUE(agent_.StartPrinterMonitor());
    return pid;
  }

  std::set<std::string> PrinterNames() {
    std::set<std::string> names;
    for (const auto& [id, info] : agent_.Printers()) names.insert(info.printername());
    return names;
  }
  bool WaitForPrinters(const std::set<std::string>& names) {
    return agent_.WaitUntil([&] { return PrinterNames() == names; });
  }

  static inline SessionRig* rig_ = nullptr;
  SimChannelService sim_;
  AgentDriver agent_{sim_};
};

TEST_F(PreferencesSessionTest, EnabledTrueKeepsRedirectionOn) {
  rig_->WriteSettings("", "printRedirection.enabled = true\n");
  const pid_t pid = StartSession();
  EXPECT_EQ(agent_.WaitForPrinterCount(), 2u);
  EXPECT_TRUE(WaitForPrinters({kOffice, kStudio}));
  EXPECT_NE(rig_->ClientLog(pid).find(
                "IsPrintRedirectionEnabled, printRedirection.enabled = 1 in preference file."),
            std::string::npos);
}

TEST_F(PreferencesSessionTest, EnabledBogusIsWarnedAboutAndRedirectionStaysOn) {
  rig_->WriteSettings("", "printRedirection.enabled = bogus\n");
  const pid_t pid = StartSession();
  EXPECT_EQ(agent_.WaitForPrinterCount(), 2u);
  const std::string log = rig_->ClientLog(pid);
  const std::string warning = "SettingsSection, printRedirection.enabled = \"bogus\" in " +
                              rig_->preference_path() +
                              " is not an on/off value (true/false, yes/no, on/off or a "
                              "number); the line is ignored.\n";
  EXPECT_EQ(CountOccurrences(log, warning), 1) << log;
  const size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1).find(" Wa(03) "),
            std::string::npos)
      << "a warning";
}

// Names separated by commas are one name that matches no queue: the user is told so,
// once, however many passes and re-reads follow; fixing the file brings the printers.
TEST_F(PreferencesSessionTest, CommaSeparatedListIsWarnedAboutOnce) {
  const std::string bad_list = std::string(kOffice) + ", " + kStudio;
  rig_->WriteSettings("",
                      "printRedirection.auto-redirect-option = 3\n"
                      "printRedirection.auto-redirect-printer-list = " +
                          bad_list + "\n");
  const pid_t pid = StartSession();
  EXPECT_EQ(agent_.WaitForPrinterCount(), 0u);
  // Saved again unchanged (read again), and a poll period for a further pass.
  std::ofstream(rig_->preference_path(), std::ios::app).flush();
  std::this_thread::sleep_for(std::chrono::seconds(6));  // longer than the poll period
  EXPECT_TRUE(PrinterNames().empty());

  rig_->WriteSettings("",
                      "printRedirection.auto-redirect-option = 3\n"
                      "printRedirection.auto-redirect-printer-list = " +
                          std::string(kOffice) + "#" + kStudio + "\n");
  EXPECT_TRUE(WaitForPrinters({kOffice, kStudio}));
  const std::string log = rig_->ClientLog(pid);
  EXPECT_EQ(CountOccurrences(log,
                  "GetAutoPrinterRedirectSetting, printRedirection.auto-redirect-printer-list "
                  "= " +
                      bad_list + " in " + rig_->preference_path() +
                      " has commas but no \"#\": printer names are separated by \"#\" (a comma "
                      "may be part of a queue name), so this is read as one printer name.\n"),
            1)
      << log;
  EXPECT_EQ(CountOccurrences(log, "UpdatePrinterStatus, printer \"" + bad_list +
                           "\" of printRedirection.auto-redirect-printer-list matches no local "
                           "printer (names must be the CUPS queue names, exactly).\n"),
            1)
      << log;
}

// Saved the way editors and `sed -i` save (a new file renamed over the old one), the
// preference file is read again at every save, not only the first.
TEST_F(PreferencesSessionTest, PreferenceFileReplacedByRenameIsReadAtEverySave) {
  rig_->WriteSettings("printRedirection.logLevel = verbose\n",
                      "printRedirection.auto-redirect-option = 3\n"
                      "printRedirection.auto-redirect-printer-list = Office_Laser\n");
  const pid_t pid = StartSession();
  ASSERT_EQ(agent_.WaitForPrinterCount(), 1u);
  EXPECT_TRUE(WaitForPrinters({kOffice}));

  const std::string lists[] = {"Studio_Color", "Office_Laser#Studio_Color", "Office_Laser"};
  int save = 0;
  for (const std::string& list : lists) {
    ++save;
    SCOPED_TRACE(list);
    const std::string command = "sed -i 's/printer-list = .*/printer-list = " + list + "/' '" +
                                rig_->preference_path() + "'";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    EXPECT_TRUE(test_support::WaitUntil([&] {
      return CountOccurrences(rig_->ClientLog(pid), "Monitor, detect file change!") == save;
    })) << rig_->ClientLog(pid);
    EXPECT_NE(rig_->ClientLog(pid).find("GetAutoPrinterRedirectSetting - "
                                        "printRedirection.AUTO_REDIR_LIST = " +
                                        list + " in user preferred file."),
              std::string::npos);
  }
  // The last save is what the next pass uses.
  EXPECT_TRUE(WaitForPrinters({kOffice}));
  EXPECT_EQ(CountOccurrences(rig_->ClientLog(pid), "Monitor, detect file change!"), 3);
}

// No ~/.kelvora when the session starts: the client watches the home directory, picks
// up the directory when it is made, and the preference file written in it.
TEST_F(PreferencesSessionTest, FileCreatedInADirectoryCreatedAfterStartIsPickedUp) {
  ASSERT_FALSE(fs::exists(rig_->kelvora_dir()));
  const pid_t pid = StartSession();
  ASSERT_EQ(agent_.WaitForPrinterCount(), 2u);
  EXPECT_NE(rig_->ClientLog(pid).find("FileMonitor, " + rig_->kelvora_dir() +
                                      " does not exist yet: watching " + rig_->home() +
                                      " until it is created."),
            std::string::npos);

  ASSERT_TRUE(fs::create_directory(rig_->kelvora_dir()));
  std::ofstream(rig_->preference_path()) << "printRedirection.auto-redirect-option = 3\n"
                                            "printRedirection.auto-redirect-printer-list = "
                                         << kStudio << "\n";
  EXPECT_TRUE(WaitForPrinters({kStudio})) << rig_->ClientLog(pid);
  EXPECT_NE(
      rig_->ClientLog(pid).find("Monitor, " + rig_->kelvora_dir() + " was created: watching it."),
      std::string::npos);
}

}  // namespace
