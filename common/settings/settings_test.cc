/*
 * Tests the settings readers and log set-up declared in settings.h against files each test writes
 * itself. The fixture points HOME, the log root and the plugin directory variable at private
 * values through ScopedEnv, and passes its own pair of system files to every reader, so results
 * depend only on what a test writes. ReadAll calls each reader once and packs the answers into
 * ReaderResults, whose member defaults are what the readers yield when no key is found.
 * Table-driven tests rewrite the user files per row and compare whole ReaderResults. Logging tests
 * call SetUpLogging, log, then ShutDownSettings before reading the file or the LogCapture lines.
 */
#include "common/settings/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
#include "common/settings/settings_section.h"
#include "generated/install_layout.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// Bare file name handed to GetPluginPath; joined to a directory it gives every expected plugin
// path below.
constexpr char kPluginFile[] = "libprkrtplugin.so";
// Built from the build's install macro: the path GetPluginPath returns when the plugin directory
// variable is unset or empty and CI mode is off.
const std::string kInstalledPluginPath = std::string(PR_INSTALL_PLUGIN_DIR) + "/" + kPluginFile;

// Sets an environment variable for the life of the object and puts the old value back.
std::string MakeTempDir(const char* prefix) {
  // mkdtemp rewrites the trailing six X's of the writable buffer in place and creates that
  // directory, so the returned string names the directory actually made.
  std::string templ = fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX");
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  return templ;
}

// Binary mode keeps CR characters, so log and config content is compared byte for byte; a file
// that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Each test gets a temporary HOME holding .kelvora/, a temporary root for the per-user
// log directory, and two system config files of its own (absent until a test writes
// them), which every reader is given instead of the machine's: what is installed here
// never changes a result.
class SettingsTest : public testing::Test {
 protected:
  // Members initialise in declaration order, which this list follows: system_ needs system_dir_
  // already set, and the ScopedEnv members come last so the directories exist before HOME and the
  // log root name them. A null value unsets the plugin directory variable for the test.
  SettingsTest()
      : home_(MakeTempDir("settings-home")),
        log_root_(MakeTempDir("settings-logs")),
        system_dir_(MakeTempDir("settings-system")),
        system_{system_dir_ + "/lib-config", system_dir_ + "/etc-config"},
        home_env_("HOME", home_.c_str()),
        log_root_env_("KELVORA_SAFE_TMPDIR_ROOT", log_root_.c_str()),
        plugin_dir_env_("LOOM_KRT_SERVICE_PLUGIN_DIR", nullptr) {
    // Write opens files with ofstream, which does not create directories, so .kelvora must exist
    // before any user file is written.
    fs::create_directories(home_ + "/.kelvora");
  }
  // The error_code overload keeps teardown from throwing; the ScopedEnv members are destroyed
  // after this body runs.
  ~SettingsTest() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    fs::remove_all(log_root_, ignored);
    fs::remove_all(system_dir_, ignored);
  }

  std::string ConfigPath() const { return home_ + "/.kelvora/config"; }
  std::string PreferencePath() const { return home_ + "/.kelvora/print-preferences"; }

  // trunc makes each write replace the whole file, so loops that reuse a path start each row from
  // exactly the given text. ASSERT_TRUE in a void helper returns from the helper only, not from
  // the calling test.
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }
  void WriteConfig(const std::string& content) { Write(ConfigPath(), content); }
  void WritePreferences(const std::string& content) { Write(PreferencePath(), content); }

  // Runs SetUpLogging("client"), lets `body` log, shuts the log down and returns the
  // content of the log file.
  template <typename Body>
  std::string LogDuring(Body body) {
    // SetUpLogging reads the log settings when called, so a test must write its config before
    // LogDuring.
    EXPECT_EQ(SetUpLogging("client", system_), 0);
    const char* name = Log_GetFileName();
    EXPECT_NE(name, nullptr);
    // The name is copied before ShutDownSettings, after which Log_GetFileName returns null, as
    // SetUpLoggingFailsWhenTheLogDirectoryCannotBeUsed checks.
    const std::string path = name != nullptr ? name : "";
    body();
    // Shutting down after each body means the next LogDuring call sets up a new log with the
    // settings then on disk.
    ShutDownSettings();
    return path.empty() ? "" : ReadFile(path);
  }

  std::string home_;
  std::string log_root_;
  std::string system_dir_;
  // Handed to readers in place of SystemConfigFiles(), with index 0 read before index 1.
  const SettingsFiles system_;  // the lib file, then the etc file
  ScopedEnv home_env_;
  ScopedEnv log_root_env_;
  ScopedEnv plugin_dir_env_;
};

// What every reader returns; the member initialisers are the defaults.
struct ReaderResults {
  bool enabled = true;
  bool change_job_owner = false;
  bool ci_mode = false;
  bool def_printer_redirected = true;
  uint32_t ci_port = 0;
  // GetLogCleanerInfo leaves an out-parameter untouched when its key is absent, so 4, 7 and 0 are
  // presets of this struct, not values the reader supplies.
  uint64_t clean_interval = 4;
  uint64_t keep_days = 7;
  uint64_t max_count = 0;
  uint32_t tx_rate = 0;
  bool printer_change_events = true;

  // The defaulted comparison checks every member, and the operator<< below lets gtest print both
  // sides of a mismatch.
  bool operator==(const ReaderResults&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReaderResults& r) {
  return os << "{enabled " << r.enabled << ", changeJobOwner " << r.change_job_owner << ", CIMode "
            << r.ci_mode << ", redirectDefPrinter " << r.def_printer_redirected << ", Port "
            << r.ci_port << ", interval " << r.clean_interval << ", keepDays " << r.keep_days
            << ", maxCount " << r.max_count << ", txRate " << r.tx_rate << ", printerChangeEvents "
            << r.printer_change_events << "}";
}

// The call order is fixed because ReadersLogWhatTheyFind expects the readers' log lines in exactly
// this sequence.
ReaderResults ReadAll(const SettingsFiles& system) {
  ReaderResults r;
  r.enabled = IsPrintRedirectionEnabled(system);
  r.change_job_owner = IsChangeJobOwnerFeatureEnabled(system);
  r.ci_mode = IsPrintRedirectionInCIMode(system);
  r.def_printer_redirected = IsDefPrinterRedirected(system);
  r.ci_port = GetCIModePort(system);
  // Writes through references into r, so the struct's presets survive for absent keys.
  GetLogCleanerInfo(r.clean_interval, r.keep_days, r.max_count, system);
  r.tx_rate = GetMaxTxRateKBps(system);
  r.printer_change_events = ArePrinterChangeEventsEnabled(system);
  return r;
}

TEST_F(SettingsTest, FileLists) {
  // The system files are where this build installs them: with the default prefix /usr,
  // "/usr/lib/kelvora/config" and "/etc/kelvora/config".
  EXPECT_EQ(SystemConfigFiles(),
            (SettingsFiles{PR_INSTALL_LIB_CONFIG_FILE, PR_INSTALL_SYSCONF_CONFIG_FILE}));
  // The literal paths hold only for a /usr prefix; other prefixes are covered by the macro
  // comparison above.
  if (std::string_view(PR_INSTALL_PREFIX) == "/usr") {
    EXPECT_EQ(SystemConfigFiles(),
              (SettingsFiles{"/usr/lib/kelvora/config", "/etc/kelvora/config"}));
    EXPECT_EQ(kInstalledPluginPath, "/usr/lib/kelvora/trevune/krtService/libprkrtplugin.so");
  }
  // The user's config file comes first, then the lib file, then the etc file; that order is the
  // order of precedence.
  EXPECT_EQ(ConfigFileList(), (SettingsFiles{ConfigPath(), PR_INSTALL_LIB_CONFIG_FILE,
                                             PR_INSTALL_SYSCONF_CONFIG_FILE}));
  // Passing system_ replaces only the two system entries; the user entry still follows HOME.
  EXPECT_EQ(ConfigFileList(system_), (SettingsFiles{ConfigPath(), system_[0], system_[1]}));
  EXPECT_EQ(PreferenceFileList(), std::vector<std::string>{PreferencePath()});
}

TEST_F(SettingsTest, HomeFromUserDatabaseWhenUnsetOrEmpty) {
  // With HOME unset, the home directory comes from the user database; the lambda scopes ScopedEnv
  // so HOME is restored on return.
  const std::string passwd_home = [] {
    ScopedEnv no_home("HOME", nullptr);
    std::vector<std::string> files = PreferenceFileList();
    return files.empty() ? std::string() : files[0];
  }();
  // A uid with no database entry gives an empty list, so there is nothing to compare against.
  if (passwd_home.empty()) {
    GTEST_SKIP() << "no user database entry for this uid";
  }
  EXPECT_TRUE(passwd_home.ends_with("/.kelvora/print-preferences")) << passwd_home;
  // Shows the fallback does not pick up the fixture's temporary HOME.
  EXPECT_NE(passwd_home, PreferencePath());
  // An empty HOME falls back to the user database just as an unset one does.
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(PreferenceFileList(), std::vector<std::string>{passwd_home});
}

TEST_F(SettingsTest, HomeTooLongForThePathBufferLeavesTheUserFileOut) {
  // 1 + 4090 = 4091 characters; with "/.kelvora/config" (16) the path is 4107 long, and with
  // "/.kelvora/print-preferences" (27) 4118, so each list drops its user entry and keeps the rest.
  const std::string long_home = "/" + std::string(4090, 'h');
  ScopedEnv env("HOME", long_home.c_str());
  EXPECT_EQ(ConfigFileList(), SystemConfigFiles());
  EXPECT_TRUE(PreferenceFileList().empty());
}

TEST_F(SettingsTest, ReadersOverUserFiles) {
  // Each row gives the user files (nullopt means no file, "" an empty one) and the expected
  // results; designated initialisers leave unnamed fields at their defaults. Rules the rows fix: a
  // preference enabled of 0 or an off word disables outright, a non-zero one defers to the config,
  // and -1 counts as absent. Section names and values ignore case, key names do not, and the first
  // occurrence wins. Port 4294967297 = 2^32 + 1 truncates to 1. maxTxRateKbps is shifted right by
  // 3, so 8000 gives 1000, and 68719476744 = 2^36 + 8 gives 2^33 + 1, which truncates to 1.
  struct Row {
    const char* where;
    std::optional<std::string> config;
    std::optional<std::string> preferences;
    ReaderResults expected;
  } rows[] = {
      {"no file exists", std::nullopt, std::nullopt, {}},
      {"empty files", "", "", {}},
      {"preference enabled = 0 beats config",
       "printRedirection.enabled=true\n",
       "printRedirection.enabled = 0\n",
       {.enabled = false}},
      // On/off keys take words and numbers alike; a word is no longer read as the number 0.
      {"preference enabled = true keeps redirection on",
       std::nullopt,
       "printRedirection.enabled = true\n",
       {}},
      {"preference enabled = Off",
       std::nullopt,
       "printRedirection.enabled = Off\n",
       {.enabled = false}},
      {"preference enabled = no beats config",
       "printRedirection.enabled=yes\n",
       "printRedirection.enabled = no\n",
       {.enabled = false}},
      {"preference enabled = bogus keeps the default",
       std::nullopt,
       "printRedirection.enabled = bogus\n",
       {}},
      {"preference enabled = 1, config false",
       "printRedirection.enabled=false\n",
       "printRedirection.enabled=1\n",
       {.enabled = false}},
      {"preference enabled = -1 is absent", std::nullopt, "printRedirection.enabled=-1\n", {}},
      {"config enabled false, quoted with blanks",
       "  'printRedirection.enabled' = 'false'  \n",
       std::nullopt,
       {.enabled = false}},
      {"config enabled 0 is off", "printRedirection.enabled=0\n", std::nullopt, {.enabled = false}},
      {"config enabled 2 is on", "printRedirection.enabled=2\n", std::nullopt, {}},
      {"config enabled maybe keeps the default",
       "printRedirection.enabled=maybe\n",
       std::nullopt,
       {}},
      {"preference enabled non-zero defers to config FALSE",
       "printRedirection.enabled=FALSE\n",
       "printRedirection.enabled=7\n",
       {.enabled = false}},
      {"hash line is no comment and no match",
       "# printRedirection.enabled=false\n",
       std::nullopt,
       {}},
      {"section and value without regard to case",
       "PrintRedirection.changeJobOwner=TRUE\n",
       std::nullopt,
       {.change_job_owner = true}},
      {"names are exact", "printRedirection.ChangeJobOwner=true\n", std::nullopt, {}},
      {"CIMode and Port",
       "printRedirection.CIMode=true\nprintRedirection.Port=12345\n",
       std::nullopt,
       {.ci_mode = true, .ci_port = 12345}},
      {"Port -1 is absent", "printRedirection.Port=-1\n", std::nullopt, {}},
      {"Port truncated to 32 bits",
       "printRedirection.Port=4294967297\n",
       std::nullopt,
       {.ci_port = 1}},
      {"redirectDefPrinter false",
       "printRedirection.redirectDefPrinter=false\n",
       std::nullopt,
       {.def_printer_redirected = false}},
      {"redirectDefPrinter no",
       "printRedirection.redirectDefPrinter=no\n",
       std::nullopt,
       {.def_printer_redirected = false}},
      {"printerChangeEvents off",
       "printRedirection.printerChangeEvents=off\n",
       std::nullopt,
       {.printer_change_events = false}},
      {"printerChangeEvents in the preference file is not read",
       std::nullopt,
       "printRedirection.printerChangeEvents=false\n",
       {}},
      {"changeJobOwner on, CIMode YES",
       "printRedirection.changeJobOwner=on\nprintRedirection.CIMode=YES\n",
       std::nullopt,
       {.change_job_owner = true, .ci_mode = true}},
      {"a number that is no number keeps the default",
       "printRedirection.maxLogKeepDays=seven\nprintRedirection.Port=port\n",
       std::nullopt,
       {}},
      {"log cleaner keys",
       "printRedirection.logCleanIntervalByHour=2\nprintRedirection.maxLogKeepDays=30\n"
       "printRedirection.maxLogCount=100\n",
       std::nullopt,
       {.clean_interval = 2, .keep_days = 30, .max_count = 100}},
      {"log cleaner keys of another section", "print-client.maxLogKeepDays=30\n", std::nullopt, {}},
      {"maxTxRateKbps 8000 is 1000 KB/s",
       "printRedirection.maxTxRateKbps=8000\n",
       std::nullopt,
       {.tx_rate = 1000}},
      {"maxTxRateKbps 0 hides maxTxRate",
       "printRedirection.maxTxRateKbps=0\nprintRedirection.maxTxRate=500\n",
       std::nullopt,
       {.tx_rate = 0}},
      {"maxTxRate alone", "printRedirection.maxTxRate=500\n", std::nullopt, {.tx_rate = 500}},
      {"maxTxRateKbps -1 is absent",
       "printRedirection.maxTxRateKbps=-1\nprintRedirection.maxTxRate=300\n",
       std::nullopt,
       {.tx_rate = 300}},
      {"maxTxRateKbps truncated after the shift",
       "printRedirection.maxTxRateKbps=68719476744\n",
       std::nullopt,
       {.tx_rate = 1}},
      {"first occurrence wins in the user file",
       "printRedirection.CIMode=true\nprintRedirection.CIMode=false\n",
       std::nullopt,
       {.ci_mode = true}},
      {"CRLF file",
       "printRedirection.CIMode=true\r\nprintRedirection.Port=7\r\n",
       std::nullopt,
       {.ci_mode = true, .ci_port = 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    // Both files are removed first so no row sees the previous row's files; fs::remove on a
    // missing file returns false without throwing.
    fs::remove(ConfigPath());
    fs::remove(PreferencePath());
    if (row.config) {
      WriteConfig(*row.config);
    }
    if (row.preferences) {
      WritePreferences(*row.preferences);
    }
    EXPECT_EQ(ReadAll(system_), row.expected);
  }
}

// The system files come after the user's, the lib file before the etc file; the first
// occurrence of a name wins.
TEST_F(SettingsTest, SystemFilesAreReadAfterTheUserFile) {
  // The lib file's CIMode and Port precede the etc file's, so true and 1 win; maxTxRate and
  // changeJobOwner appear only in the etc file and are taken from there.
  Write(system_[0], "printRedirection.CIMode=true\nprintRedirection.Port=1\n");
  Write(system_[1],
        "printRedirection.CIMode=false\nprintRedirection.Port=2\n"
        "printRedirection.maxTxRate=300\nprintRedirection.changeJobOwner=yes\n");
  EXPECT_EQ(
      ReadAll(system_),
      (ReaderResults{.change_job_owner = true, .ci_mode = true, .ci_port = 1, .tx_rate = 300}));
  // The user file is read before both system files, so its CIMode off overrides the lib file's
  // true.
  WriteConfig("printRedirection.CIMode=off\n");
  EXPECT_EQ(ReadAll(system_),
            (ReaderResults{.change_job_owner = true, .ci_port = 1, .tx_rate = 300}));
  // The machine's own files are not these: with no system file, only the user's counts.
  EXPECT_EQ(ReadAll({}), ReaderResults{});
}

// The optional out-string names the line and file that disabled redirection and stays empty while
// enabled.
TEST_F(SettingsTest, DisabledRedirectionNamesTheLineAndItsFile) {
  struct Row {
    const char* where;
    const char* preferences;
    const char* etc_config;
    std::string disabled_by;  // "" while enabled
  } const rows[] = {
      {"preference off", "printRedirection.enabled = off\n", "", ""},
      {"system config false", "", "printRedirection.enabled = false\n", ""},
      {"enabled everywhere", "printRedirection.enabled = yes\n", "printRedirection.enabled=1\n",
       ""},
  };
  // A preference line is reported with its value as the number 0 even though it read "off", while
  // a config line keeps its text "false".
  const std::string expected[] = {
      "printRedirection.enabled = 0 in " + PreferencePath(),
      "printRedirection.enabled = false in " + system_[1],
      "",
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].where);
    // Both files are overwritten, not removed, each row; in the third row the preference yes
    // defers to the config's 1, so redirection stays on.
    WritePreferences(rows[i].preferences);
    Write(system_[1], rows[i].etc_config);
    std::string disabled_by;
    // The reader returns true exactly when no disabling line is named.
    EXPECT_EQ(IsPrintRedirectionEnabled(system_, &disabled_by), expected[i].empty());
    EXPECT_EQ(disabled_by, expected[i]);
  }
}

// A value that does not read as its type is said once, with the key, the file and the
// value, however often the readers run (some run at every job).
TEST_F(SettingsTest, ValuesThatDoNotReadAreWarnedAboutOnce) {
  // The Port value shows '#' is not a comment marker: the number is read and the trailing text
  // draws a warning. The other three values are ignored and warned about.
  WritePreferences("printRedirection.enabled = bogus\n");
  WriteConfig(
      "printRedirection.maxLogKeepDays = seven\n"
      "printRedirection.Port = 10004 # the test port\n"
      "printRedirection.changeJobOwner = maybe\n");
  // The capture is registered before the readers run, so their warnings are collected.
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  // Three runs, yet the expected list holds each warning once.
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(ReadAll(system_), (ReaderResults{.ci_port = 10004}));
  }
  const std::vector<std::string> warnings = {
      "SettingsSection, printRedirection.enabled = \"bogus\" in " + PreferencePath() +
          " is not an on/off value (true/false, yes/no, on/off or a number); the line is "
          "ignored.",
      "SettingsSection, printRedirection.changeJobOwner = \"maybe\" in " + ConfigPath() +
          " is not an on/off value (true/false, yes/no, on/off or a number); the line is "
          "ignored.",
      "SettingsSection, printRedirection.Port = \"10004 # the test port\" in " + ConfigPath() +
          " has text after the number; it is read as 10004.",
      "SettingsSection, printRedirection.maxLogKeepDays = \"seven\" in " + ConfigPath() +
          " is not a number; the line is ignored.",
  };
  // (Earlier tests' messages that waited for an output come first; they name other files.)
  std::vector<std::string> logged;
  // Only warnings naming this test's temporary HOME are kept, which filters out queued messages
  // from earlier tests.
  for (const LogCapture::Line& line : capture.Lines()) {
    if (line.level == kLogWarning && line.text.find(home_) != std::string::npos) {
      logged.push_back(line.text);
    }
  }
  // The expected order follows ReadAll's call order: enabled, changeJobOwner, Port, then the log
  // cleaner keys.
  EXPECT_EQ(logged, warnings) << capture.Dump();
}

TEST_F(SettingsTest, LogCleanerInfoKeepsPresetsOfAbsentKeys) {
  WriteConfig("printRedirection.maxLogKeepDays=3\n");
  // Presets differ from every struct default, so an untouched value is told apart from one the
  // reader set.
  uint64_t interval = 11, keep = 12, count = 13;
  GetLogCleanerInfo(interval, keep, count, system_);
  EXPECT_EQ(interval, 11u);
  EXPECT_EQ(keep, 3u);
  EXPECT_EQ(count, 13u);
}

// Nothing is cached between calls: a file written after a read is seen by the next read.
TEST_F(SettingsTest, EditTakesEffectAtTheNextCall) {
  EXPECT_FALSE(IsPrintRedirectionInCIMode(system_));
  WriteConfig("printRedirection.CIMode=true\n");
  EXPECT_TRUE(IsPrintRedirectionInCIMode(system_));
}

TEST_F(SettingsTest, AutoRedirectPreferences) {
  uint64_t option = 99;
  std::string list = "unchanged";
  // With no preference file both getters return false and leave their arguments as they were.
  EXPECT_FALSE(GetAutoRedirectOption(option));
  EXPECT_FALSE(GetAutoRedirectPrinterList(list));
  EXPECT_EQ(option, 99u);
  EXPECT_EQ(list, "unchanged");
  // The config files are not where these keys live.
  WriteConfig("printRedirection.auto-redirect-option=1\n");
  EXPECT_FALSE(GetAutoRedirectOption(option));
  // The surrounding quotes are stripped from the list value, while its '#' characters are part of
  // the value.
  WritePreferences(
      "printRedirection.auto-redirect-option = 2\n"
      "printRedirection.auto-redirect-printer-list = \"Office A#Lab 3#\"\n");
  EXPECT_TRUE(GetAutoRedirectOption(option));
  EXPECT_EQ(option, 2u);
  EXPECT_TRUE(GetAutoRedirectPrinterList(list));
  EXPECT_EQ(list, "Office A#Lab 3#");
}

TEST_F(SettingsTest, PluginPath) {
  struct Row {
    const char* where;
    const char* config;
    const char* plugin_dir;  // null: unset
    std::string expected;
  } rows[] = {
      {"default directory: where the plugin is installed", "", nullptr, kInstalledPluginPath},
      {"directory from the environment", "", "/opt/plugins", "/opt/plugins/libprkrtplugin.so"},
      {"empty variable uses the default", "", "", kInstalledPluginPath},
      {"test mode takes the working directory", "printRedirection.CIMode=true\n", "/opt/plugins",
       "./libprkrtplugin.so"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    WriteConfig(row.config);
    ScopedEnv dir("LOOM_KRT_SERVICE_PLUGIN_DIR", row.plugin_dir);
    // The returned buffer is held in unique_ptr<char[]>, which releases it with delete[].
    std::unique_ptr<char[]> path(GetPluginPath("libprkrtplugin.so", system_));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path.get(), row.expected);
  }
}

TEST_F(SettingsTest, SetUpLoggingCreatesTheClientLogFile) {
  ASSERT_EQ(SetUpLogging("client", system_), 0);
  const char* name = Log_GetFileName();
  ASSERT_NE(name, nullptr);
  const std::string path = name;
  ShutDownSettings();

  const fs::path file(path);
  // The log goes into a "kelvora-" directory directly under the root named by
  // KELVORA_SAFE_TMPDIR_ROOT.
  EXPECT_EQ(file.parent_path().parent_path(), fs::path(log_root_)) << path;
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("kelvora-")) << path;
  // The name carries a date, a six-digit time, three more digits and this process's id, e.g.
  // trevune-print-client-YYYY-MM-DD_HHMMSS-mmm-PID.log.
  const std::regex pattern("trevune-print-client-\\d{4}-\\d{2}-\\d{2}_\\d{6}-\\d{3}-" +
                           std::to_string(getpid()) + "\\.log");
  EXPECT_TRUE(std::regex_match(file.filename().string(), pattern)) << path;
  ASSERT_TRUE(fs::is_regular_file(file));
  const std::string content = ReadFile(path);
  // " In(05) " is the tag the info-level announcement line is expected to carry.
  EXPECT_NE(content.find(" In(05) "), std::string::npos) << content;
  EXPECT_NE(content.find("virtual quorilane print log level: info.\n"), std::string::npos)
      << content;
}

TEST_F(SettingsTest, SetUpLoggingFailsWhenTheLogDirectoryCannotBeUsed) {
  // A regular file stands where the log root's subdirectory must go, so blocker/sub can never be
  // created.
  const std::string blocker = log_root_ + "/plain-file";
  Write(blocker, "not a directory\n");
  ScopedEnv root("KELVORA_SAFE_TMPDIR_ROOT", (blocker + "/sub").c_str());
  // Return code 3 with no file name registered marks the failure.
  EXPECT_EQ(SetUpLogging("client"), 3);
  EXPECT_EQ(Log_GetFileName(), nullptr);
  // The failure leaves nothing registered: a later set-up with a usable directory works.
  ScopedEnv good_root("KELVORA_SAFE_TMPDIR_ROOT", log_root_.c_str());
  EXPECT_EQ(SetUpLogging("client"), 0);
  EXPECT_NE(Log_GetFileName(), nullptr);
  ShutDownSettings();
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

// trace maps to verbose; the print-client section is read when printRedirection has no level and
// loses to it otherwise; warning filters out the info-level announcement line itself;
// print-krtplugin is ignored; an unknown name falls back to info and logs a warning.
TEST_F(SettingsTest, LogLevelFromTheSettings) {
  struct Row {
    const char* where;
    const char* config;
    const char* level;  // null: the level line itself is filtered out
    bool verbose_written;
  } rows[] = {
      {"default", "", "info", false},
      {"trace becomes verbose", "printRedirection.logLevel=trace\n", "verbose", true},
      {"TRACE in any case", "printRedirection.logLevel=TRACE\n", "verbose", true},
      {"log name section when printRedirection has none", "print-client.logLevel=verbose\n",
       "verbose", true},
      {"printRedirection wins over the log name section",
       "print-client.logLevel=verbose\nprintRedirection.logLevel=debug\n", "debug", true},
      {"warning keeps the info level line out too", "printRedirection.logLevel=warning\n", nullptr,
       false},
      {"another program's section is not read", "print-krtplugin.logLevel=verbose\n", "info",
       false},
      {"a name that is no level: info, with a warning", "printRedirection.logLevel=loud\n", "info",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    WriteConfig(row.config);
    // The probe is written only at the verbose and debug levels.
    const std::string content = LogDuring([] { LogVerbose("%s - verbose probe.\n", "Probe"); });
    if (row.level != nullptr) {
      EXPECT_NE(
          content.find("virtual quorilane print log level: " + std::string(row.level) + ".\n"),
          std::string::npos)
          << content;
    } else {
      EXPECT_EQ(content.find("virtual quorilane print log level"), std::string::npos) << content;
    }
    EXPECT_EQ(content.find("Probe - verbose probe.") != std::string::npos, row.verbose_written)
        << content;
    // Only the "loud" row is expected to produce a line tagged " Wa(03) ".
    const bool unknown = std::string_view(row.config).find("loud") != std::string_view::npos;
    EXPECT_EQ(content.find(" Wa(03) ") != std::string::npos, unknown) << content;
    if (unknown) {
      EXPECT_NE(
          content.find("SetUpLogging, printRedirection.logLevel = \"loud\" in " + ConfigPath() +
                       " is not a log level (error, warning, notice, info, verbose, "
                       "trivia, debug or none); \"info\" applies.\n"),
          std::string::npos)
          << content;
    }
  }
}

// The log size limit is 100000 and logKeepOld is 2.
TEST_F(SettingsTest, LogFileSizeAndKeepOldReachTheLogFile) {
  // The smallest size the log accepts; about 155 KB of messages must then rotate once.
  WriteConfig("print-client.logFileSize=100000\nprint-client.logKeepOld=2\n");
  std::string path;
  ASSERT_EQ(SetUpLogging("client", system_), 0);
  ASSERT_NE(Log_GetFileName(), nullptr);
  path = Log_GetFileName();
  const std::string filler(200, 'f');
  // Each message is "Filler - " plus a four-digit number, a space, 200 f's and a newline, 215
  // bytes, so 600 of them come to 129000 bytes before line prefixes: past one limit of 100000 but
  // short of two.
  for (int i = 0; i < 600; ++i) {
    LogInfo("%s - %04d %s\n", "Filler", i, filler.c_str());
  }
  ShutDownSettings();
  size_t files = 0;
  // Counts entries whose name starts with the log's file name, so a rotated copy must keep that
  // name as its prefix.
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    if (entry.path().filename().string().starts_with(fs::path(path).filename().string())) {
      ++files;
    }
  }
  EXPECT_EQ(files, 2u) << "the log and one rotated copy";
  // After rotating, the live file holds only what was written since, below the limit.
  EXPECT_LT(fs::file_size(path), 100000u);
}

TEST_F(SettingsTest, ReadersLogWhatTheyFind) {
  WriteConfig(
      "printRedirection.enabled=true\n"
      "printRedirection.changeJobOwner=true\n"
      "printRedirection.CIMode=false\n"
      "printRedirection.Port=4567\n"
      "printRedirection.logCleanIntervalByHour=2\n"
      "printRedirection.maxLogKeepDays=9\n"
      "printRedirection.maxLogCount=50\n"
      "printRedirection.maxTxRateKbps=800\n"
      "printRedirection.maxTxRate=1\n"
      "printRedirection.redirectDefPrinter=false\n");
  // The preference value 3 is non-zero, so the reader goes on to the config file; both lines are
  // logged at info level.
  WritePreferences(
      "printRedirection.enabled=3\n"
      "printRedirection.auto-redirect-option=1\n"
      "printRedirection.auto-redirect-printer-list=A#B\n");
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  ReadAll(system_);
  uint64_t option = 0;
  std::string list;
  GetAutoRedirectOption(option);
  GetAutoRedirectPrinterList(list);
  std::unique_ptr<char[]> path(GetPluginPath("libprkrtplugin.so", system_));

  // maxTxRateKbps 800 is logged and maxTxRate=1 is not, because the Kbps key hides it.
  const std::vector<LogCapture::Line> expected = {
      {kLogInfo, "IsPrintRedirectionEnabled, printRedirection.enabled = 3 in preference file."},
      {kLogInfo, "IsPrintRedirectionEnabled, printRedirection.enabled = true in config file."},
      {kLogVerbose,
       "IsChangeJobOwnerFeatureEnabled - find changeJobOwner enabled = 1 in config "
       "file."},
      {kLogVerbose,
       "IsPrintRedirectionInCIMode - find printRedirection in CIMode = 0 in config "
       "file."},
      {kLogVerbose,
       "IsDefPrinterRedirected - printRedirection.redirectDefPrinter = 0 in config "
       "file."},
      {kLogVerbose, "GetCIModePort - find printRedirection Port 4567 in CIMode."},
      {kLogVerbose, "GetLogCleanerInfo - find printRedirection log interval 2."},
      {kLogVerbose, "GetLogCleanerInfo - find printRedirection log max keep days 9."},
      {kLogVerbose, "GetLogCleanerInfo - find printRedirection log max count 50."},
      {kLogVerbose, "GetMaxTxRateKBps - find printRedirection maxBitPerSec = 800."},
      {kLogVerbose,
       "GetAutoPrinterRedirectSetting - printRedirection.AUTO_REDIR_OPTION = 1 in "
       "user preferred file."},
      {kLogVerbose,
       "GetAutoPrinterRedirectSetting - printRedirection.AUTO_REDIR_LIST = A#B in "
       "user preferred file."},
      // GetPluginPath asks IsPrintRedirectionInCIMode first.
      {kLogVerbose,
       "IsPrintRedirectionInCIMode - find printRedirection in CIMode = 0 in config "
       "file."},
      {kLogVerbose, "GetPluginPath: pluginPath: " + kInstalledPluginPath + "."},
  };
  const std::vector<LogCapture::Line> lines = capture.Lines();
  // An exact count proves the readers log nothing beyond these lines.
  ASSERT_EQ(lines.size(), expected.size()) << capture.Dump();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].text;
    EXPECT_EQ(lines[i].text, expected[i].text);
  }
}

TEST_F(SettingsTest, ReadersAreSilentWhenKeysAreAbsent) {
  // Keys of other sections and names of another case are not "present".
  WriteConfig("print-client.CIMode=true\nprintRedirection.port=1\n");
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  ReadAll(system_);
  uint64_t option = 0;
  std::string list;
  GetAutoRedirectOption(option);
  GetAutoRedirectPrinterList(list);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

TEST_F(SettingsTest, PluginPathFailuresAreLogged) {
  // 1 + 4080 = 4081 characters; joined with "/libprkrtplugin.so" (18) the path is 4099 long, and
  // GetPluginPath returns null with an error.
  const std::string long_dir = "/" + std::string(4080, 'd');
  ScopedEnv dir("LOOM_KRT_SERVICE_PLUGIN_DIR", long_dir.c_str());
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  EXPECT_EQ(GetPluginPath("libprkrtplugin.so", system_), nullptr);
  // A null file name is rejected and logged as well, so no buffer is returned to free.
  EXPECT_EQ(GetPluginPath(nullptr, system_), nullptr);
  const std::vector<LogCapture::Line> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << capture.Dump();
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[0].text, "GetPluginPath, plugin path too long.");
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_EQ(lines[1].text, "GetPluginPath, no plugin file name.");
}

}  // namespace
