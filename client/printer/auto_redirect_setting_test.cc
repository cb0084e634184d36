/*
 * Tests AutoRedirectSetting against a preference file under a temporary HOME, with the log
 * captured. The tests cover how lists are split, what Read() returns with and without the keys,
 * and that each surprising value or unmatched name is warned about exactly once, however often it
 * is read or checked. One fixture object lives through each test, so its record of warnings
 * carries across the rows of a table while the log is cleared between them.
 */
#include "client/printer/auto_redirect_setting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/printer_test_util.h"

namespace {

using printer_test::CountLogged;
using printer_test::TempDir;
using printer_test::WriteFile;

class AutoRedirectSettingTest : public ::testing::Test {
 protected:
  // HOME points at the temporary directory for the fixture's lifetime, so the settings readers
  // find the file written under .kelvora there.
  AutoRedirectSettingTest() : home_("HOME", home_dir_.path().c_str()) {
    std::filesystem::create_directories(home_dir_ / ".kelvora");
  }
  void SetUp() override { ASSERT_TRUE(log_.registered()); }

  std::string PreferencePath() const { return home_dir_ / ".kelvora/print-preferences"; }
  void WritePreferences(const std::string& text) { WriteFile(PreferencePath(), text); }
  int Warnings(const std::string& text) const { return CountLogged(log_, kLogWarning, text); }
  // Counts every captured warning whatever its text, so a test can show that no other warning came
  // beside the expected one.
  int AllWarnings() const {
    int count = 0;
    for (const LogCapture::Line& line : log_.Lines()) count += line.level == kLogWarning;
    return count;
  }

  // Destinations with these names, as a pass gets them from CUPS.
  static std::vector<cups_dest_t> Destinations(std::vector<std::string>& names) {
    // The destinations point into the strings of names, which is why names is taken by non-const
    // reference and must outlive the returned vector; the other cups_dest_t fields stay zero.
    std::vector<cups_dest_t> dests(names.size());
    for (size_t i = 0; i < names.size(); ++i) dests[i].name = names[i].data();
    return dests;
  }

  TempDir home_dir_;
  ScopedEnv home_;
  LogCapture log_;
  AutoRedirectSetting setting_;
};

TEST_F(AutoRedirectSettingTest, ListIsSplitAtHashes) {
  struct Row {
    const char* where;
    const char* value;
    std::set<std::string> names;
  } const rows[] = {
      {"names with blanks and an empty piece", "A# B ##C #  ", {"A", "B", "C"}},
      {"one name", "Office_Laser", {"Office_Laser"}},
      {"a comma is part of a name", "A,B", {"A,B"}},
      {"hashes only", "###", {}},
      {"empty", "", {}},
      {"tab and CR around a name", "\tA\r#B", {"A", "B"}},
      {"names keep their case", "a#A", {"a", "A"}},
  };
  // Each row carries its case name so a failure shows which input split wrongly.
  for (const Row& row : rows) {
    EXPECT_EQ(AutoRedirectSetting::ParsePrinterList(row.value), row.names) << row.where;
  }
}

TEST_F(AutoRedirectSettingTest, ReadsBothKeys) {
  // No preference file yet: the option is absent and the list empty.
  AutoRedirectSetting::Value value = setting_.Read();
  EXPECT_FALSE(value.option.has_value());
  EXPECT_TRUE(value.names.empty());

  WritePreferences(
      "printRedirection.auto-redirect-option = 3\n"
      "printRedirection.auto-redirect-printer-list = Office_Laser # Studio_Color\n");
  value = setting_.Read();
  EXPECT_EQ(value.option, 3);
  EXPECT_EQ(value.names, (std::set<std::string>{"Office_Laser", "Studio_Color"}));
  // A known option with a '#'-separated list must give no warning at all.
  EXPECT_EQ(AllWarnings(), 0) << log_.Dump();
}

// What would silently do something else than the user meant is said once, with the key,
// the file and the value; a value read again (every save, every pass) is not said again.
TEST_F(AutoRedirectSettingTest, SurprisingValuesAreWarnedAboutOnce) {
  const std::string file = PreferencePath();
  struct Row {
    const char* where;
    const char* preferences;
    std::optional<int64_t> option;
    std::string warning;
  } const rows[] = {
      {"unknown option", "printRedirection.auto-redirect-option = 1\n", 1,
       "GetAutoPrinterRedirectSetting, printRedirection.auto-redirect-option = 1 in " + file +
           " is not one of 0 (every printer), 2 (the default printer) or 3 (the printers of "
           "auto-redirect-printer-list): no printer is redirected."},
      {"option that is no number", "printRedirection.auto-redirect-option = three\n", std::nullopt,
       "SettingsSection, printRedirection.auto-redirect-option = \"three\" in " + file +
           " is not a number; the line is ignored."},
      {"list with commas", "printRedirection.auto-redirect-printer-list = A, B\n", std::nullopt,
       "GetAutoPrinterRedirectSetting, printRedirection.auto-redirect-printer-list = A, B in " +
           file +
           " has commas but no \"#\": printer names are separated by \"#\" (a comma may be part "
           "of a queue name), so this is read as one printer name."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    // Only the log is cleared between rows; setting_ keeps its record, so each row needs a
    // distinct report to be warned about at all.
    log_.Clear();
    WritePreferences(row.preferences);
    // Three reads stand for rereads at each save of the file; only one warning may come of them.
    for (int read = 0; read < 3; ++read) {
      // A non-numeric option is reported by the settings reader and comes back absent, so Read()
      // adds no warning of its own.
      EXPECT_EQ(setting_.Read().option, row.option);
    }
    EXPECT_EQ(Warnings(row.warning), 1) << log_.Dump();
    EXPECT_EQ(AllWarnings(), 1) << log_.Dump();
  }
  // Commas together with "#" are names that hold commas: no warning.
  log_.Clear();
  WritePreferences("printRedirection.auto-redirect-printer-list = A,1#B\n");
  // Commas beside a '#' belong to names: "A,1" and "B", and no warning.
  EXPECT_EQ(setting_.Read().names, (std::set<std::string>{"A,1", "B"}));
  EXPECT_EQ(AllWarnings(), 0) << log_.Dump();
}

TEST_F(AutoRedirectSettingTest, ListedNameWithoutAQueueIsWarnedAboutOnce) {
  std::vector<std::string> names = {"Office_Laser", "Studio_Color", "Big_Plotter"};
  std::vector<cups_dest_t> dests = Destinations(names);
  // "office_laser" differs from a queue only in case and "Gone" matches none, so two names are
  // unmatched.
  const std::set<std::string> listed = {"Office_Laser", "office_laser", "Gone"};
  for (int pass = 0; pass < 3; ++pass) {
    setting_.ReportUnmatched(listed, dests.data(), static_cast<int>(dests.size()));
  }
  for (const char* name : {"office_laser", "Gone"}) {
    EXPECT_EQ(Warnings(std::string("UpdatePrinterStatus, printer \"") + name +
                       "\" of printRedirection.auto-redirect-printer-list matches no local "
                       "printer (names must be the CUPS queue names, exactly)."),
              1)
        << log_.Dump();
  }
  // Three passes still give one warning for each of the two names.
  EXPECT_EQ(AllWarnings(), 2) << log_.Dump();
  // No queues at all: every name is unmatched, each still said once.
  setting_.ReportUnmatched({"Studio_Color"}, nullptr, 0);
  // Studio_Color matched before, but with no queues it is unmatched and gets its own first
  // warning.
  EXPECT_EQ(AllWarnings(), 3) << log_.Dump();
}

}  // namespace
