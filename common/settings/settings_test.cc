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
#include <vector>

#include "common/log/log.h"
#include "testing/log_capture.h"
#include "testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;

constexpr char kLibConfig[] = "/usr/lib/kelvora/config";
constexpr char kEtcConfig[] = "/etc/kelvora/config";

// Sets an environment variable for the life of the object and puts the old value back.
std::string MakeTempDir(const char* prefix) {
  std::string templ = fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX");
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  return templ;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Each test gets a temporary HOME holding .kelvora/, and a temporary root for the
// per-user log directory. Only the user files are ever written; the system-wide files
// are only read.
class SettingsTest : public testing::Test {
 protected:
  SettingsTest()
      : home_(MakeTempDir("settings-home")),
        log_root_(MakeTempDir("settings-logs")),
        home_env_("HOME", home_.c_str()),
        log_root_env_("KELVORA_SAFE_TMPDIR_ROOT", log_root_.c_str()),
        plugin_dir_env_("LOOM_KRT_SERVICE_PLUGIN_DIR", nullptr) {
    fs::create_directories(home_ + "/.kelvora");
  }
  ~SettingsTest() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    fs::remove_all(log_root_, ignored);
  }

  static bool SystemConfigExists() { return fs::exists(kLibConfig) || fs::exists(kEtcConfig); }

  std::string ConfigPath() const { return home_ + "/.kelvora/config"; }
  std::string PreferencePath() const { return home_ + "/.kelvora/print-preferences"; }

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
    EXPECT_EQ(SetUpLogging("client"), 0);
    const char* name = Log_GetFileName();
    EXPECT_NE(name, nullptr);
    const std::string path = name != nullptr ? name : "";
    body();
    ShutDownSettings();
    return path.empty() ? "" : ReadFile(path);
  }

  std::string home_;
  std::string log_root_;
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
  uint64_t clean_interval = 4;
  uint64_t keep_days = 7;
  uint64_t max_count = 0;
  uint32_t tx_rate = 0;

  bool operator==(const ReaderResults&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ReaderResults& r) {
  return os << "{enabled " << r.enabled << ", changeJobOwner " << r.change_job_owner << ", CIMode "
            << r.ci_mode << ", redirectDefPrinter " << r.def_printer_redirected << ", Port "
            << r.ci_port << ", interval " << r.clean_interval << ", keepDays " << r.keep_days
            << ", maxCount " << r.max_count << ", txRate " << r.tx_rate << "}";
}

ReaderResults ReadAll() {
  ReaderResults r;
  r.enabled = IsPrintRedirectionEnabled();
  r.change_job_owner = IsChangeJobOwnerFeatureEnabled();
  r.ci_mode = IsPrintRedirectionInCIMode();
  r.def_printer_redirected = IsDefPrinterRedirected();
  r.ci_port = GetCIModePort();
  GetLogCleanerInfo(r.clean_interval, r.keep_days, r.max_count);
  r.tx_rate = GetMaxTxRateKBps();
  return r;
}

TEST_F(SettingsTest, FileLists) {
  EXPECT_EQ(ConfigFileList(), (std::vector<std::string>{ConfigPath(), kLibConfig, kEtcConfig}));
  EXPECT_EQ(PreferenceFileList(), std::vector<std::string>{PreferencePath()});
}

TEST_F(SettingsTest, HomeFromUserDatabaseWhenUnsetOrEmpty) {
  const std::string passwd_home = [] {
    ScopedEnv no_home("HOME", nullptr);
    std::vector<std::string> files = PreferenceFileList();
    return files.empty() ? std::string() : files[0];
  }();
  if (passwd_home.empty()) {
    GTEST_SKIP() << "no user database entry for this uid";
  }
  EXPECT_TRUE(passwd_home.ends_with("/.kelvora/print-preferences")) << passwd_home;
  EXPECT_NE(passwd_home, PreferencePath());
  ScopedEnv empty_home("HOME", "");
  EXPECT_EQ(PreferenceFileList(), std::vector<std::string>{passwd_home});
}

TEST_F(SettingsTest, HomeTooLongForThePathBufferLeavesTheUserFileOut) {
  const std::string long_home = "/" + std::string(4090, 'h');
  ScopedEnv env("HOME", long_home.c_str());
  EXPECT_EQ(ConfigFileList(), (std::vector<std::string>{kLibConfig, kEtcConfig}));
  EXPECT_TRUE(PreferenceFileList().empty());
}

TEST_F(SettingsTest, ReadersOverUserFiles) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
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
      {"preference enabled = true parses as 0",
       std::nullopt,
       "printRedirection.enabled = true\n",
       {.enabled = false}},
      {"preference enabled = 1, config false",
       "printRedirection.enabled=false\n",
       "printRedirection.enabled=1\n",
       {.enabled = false}},
      {"preference enabled = -1 is absent", std::nullopt, "printRedirection.enabled=-1\n", {}},
      {"config enabled false, quoted with blanks",
       "  'printRedirection.enabled' = 'false'  \n",
       std::nullopt,
       {.enabled = false}},
      {"config enabled not a bool", "printRedirection.enabled=0\n", std::nullopt, {}},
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
      {"redirectDefPrinter not a bool",
       "printRedirection.redirectDefPrinter=no\n",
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
    fs::remove(ConfigPath());
    fs::remove(PreferencePath());
    if (row.config) {
      WriteConfig(*row.config);
    }
    if (row.preferences) {
      WritePreferences(*row.preferences);
    }
    EXPECT_EQ(ReadAll(), row.expected);
  }
}

TEST_F(SettingsTest, LogCleanerInfoKeepsPresetsOfAbsentKeys) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
  WriteConfig("printRedirection.maxLogKeepDays=3\n");
  uint64_t interval = 11, keep = 12, count = 13;
  GetLogCleanerInfo(interval, keep, count);
  EXPECT_EQ(interval, 11u);
  EXPECT_EQ(keep, 3u);
  EXPECT_EQ(count, 13u);
}

TEST_F(SettingsTest, EditTakesEffectAtTheNextCall) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
  EXPECT_FALSE(IsPrintRedirectionInCIMode());
  WriteConfig("printRedirection.CIMode=true\n");
  EXPECT_TRUE(IsPrintRedirectionInCIMode());
}

TEST_F(SettingsTest, AutoRedirectPreferences) {
  uint64_t option = 99;
  std::string list = "unchanged";
  EXPECT_FALSE(GetAutoRedirectOption(option));
  EXPECT_FALSE(GetAutoRedirectPrinterList(list));
  EXPECT_EQ(option, 99u);
  EXPECT_EQ(list, "unchanged");
  // The config files are not where these keys live.
  WriteConfig("printRedirection.auto-redirect-option=1\n");
  EXPECT_FALSE(GetAutoRedirectOption(option));
  WritePreferences(
      "printRedirection.auto-redirect-option = 2\n"
      "printRedirection.auto-redirect-printer-list = \"Office A#Lab 3#\"\n");
  EXPECT_TRUE(GetAutoRedirectOption(option));
  EXPECT_EQ(option, 2u);
  EXPECT_TRUE(GetAutoRedirectPrinterList(list));
  EXPECT_EQ(list, "Office A#Lab 3#");
}

TEST_F(SettingsTest, PluginPath) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
  struct Row {
    const char* where;
    const char* config;
    const char* plugin_dir;  // null: unset
    const char* expected;    // null: no path
  } rows[] = {
      {"default directory", "", nullptr, "/usr/lib/kelvora/trevune/krtService/libprkrtplugin.so"},
      {"directory from the environment", "", "/opt/plugins", "/opt/plugins/libprkrtplugin.so"},
      {"empty variable uses the default", "", "",
       "/usr/lib/kelvora/trevune/krtService/libprkrtplugin.so"},
      {"test mode takes the working directory", "printRedirection.CIMode=true\n", "/opt/plugins",
       "./libprkrtplugin.so"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    WriteConfig(row.config);
    ScopedEnv dir("LOOM_KRT_SERVICE_PLUGIN_DIR", row.plugin_dir);
    std::unique_ptr<char[]> path(GetPluginPath("libprkrtplugin.so"));
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path.get(), row.expected);
  }
}

TEST_F(SettingsTest, SetUpLoggingCreatesTheClientLogFile) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
  ASSERT_EQ(SetUpLogging("client"), 0);
  const char* name = Log_GetFileName();
  ASSERT_NE(name, nullptr);
  const std::string path = name;
  ShutDownSettings();

  const fs::path file(path);
  EXPECT_EQ(file.parent_path().parent_path(), fs::path(log_root_)) << path;
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("kelvora-")) << path;
  const std::regex pattern("trevune-print-client-\\d{4}-\\d{2}-\\d{2}_\\d{6}-\\d{3}-" +
                           std::to_string(getpid()) + "\\.log");
  EXPECT_TRUE(std::regex_match(file.filename().string(), pattern)) << path;
  ASSERT_TRUE(fs::is_regular_file(file));
  const std::string content = ReadFile(path);
  EXPECT_NE(content.find(" In(05) "), std::string::npos) << content;
  EXPECT_NE(content.find("virtual quorilane print log level: info.\n"), std::string::npos)
      << content;
}

TEST_F(SettingsTest, SetUpLoggingFailsWhenTheLogDirectoryCannotBeUsed) {
  const std::string blocker = log_root_ + "/plain-file";
  Write(blocker, "not a directory\n");
  ScopedEnv root("KELVORA_SAFE_TMPDIR_ROOT", (blocker + "/sub").c_str());
  EXPECT_EQ(SetUpLogging("client"), 3);
  EXPECT_EQ(Log_GetFileName(), nullptr);
  // The failure leaves nothing registered: a later set-up with a usable directory works.
  ScopedEnv good_root("KELVORA_SAFE_TMPDIR_ROOT", log_root_.c_str());
  EXPECT_EQ(SetUpLogging("client"), 0);
  EXPECT_NE(Log_GetFileName(), nullptr);
  ShutDownSettings();
  EXPECT_EQ(Log_GetFileName(), nullptr);
}

TEST_F(SettingsTest, LogLevelFromTheSettings) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    WriteConfig(row.config);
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
  }
}

TEST_F(SettingsTest, LogFileSizeAndKeepOldReachTheLogFile) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
  // The smallest size the log accepts; about 155 KB of messages must then rotate once.
  WriteConfig("print-client.logFileSize=100000\nprint-client.logKeepOld=2\n");
  std::string path;
  ASSERT_EQ(SetUpLogging("client"), 0);
  ASSERT_NE(Log_GetFileName(), nullptr);
  path = Log_GetFileName();
  const std::string filler(200, 'f');
  for (int i = 0; i < 600; ++i) {
    LogInfo("%s - %04d %s\n", "Filler", i, filler.c_str());
  }
  ShutDownSettings();
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
    if (entry.path().filename().string().starts_with(fs::path(path).filename().string())) {
      ++files;
    }
  }
  EXPECT_EQ(files, 2u) << "the log and one rotated copy";
  EXPECT_LT(fs::file_size(path), 100000u);
}

TEST_F(SettingsTest, ReadersLogWhatTheyFind) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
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
  WritePreferences(
      "printRedirection.enabled=3\n"
      "printRedirection.auto-redirect-option=1\n"
      "printRedirection.auto-redirect-printer-list=A#B\n");
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  ReadAll();
  uint64_t option = 0;
  std::string list;
  GetAutoRedirectOption(option);
  GetAutoRedirectPrinterList(list);
  std::unique_ptr<char[]> path(GetPluginPath("libprkrtplugin.so"));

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
      {kLogVerbose,
       "GetPluginPath: pluginPath: "
       "/usr/lib/kelvora/trevune/krtService/libprkrtplugin.so."},
  };
  const std::vector<LogCapture::Line> lines = capture.Lines();
  ASSERT_EQ(lines.size(), expected.size()) << capture.Dump();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].text;
    EXPECT_EQ(lines[i].text, expected[i].text);
  }
}

TEST_F(SettingsTest, ReadersAreSilentWhenKeysAreAbsent) {
  if (SystemConfigExists()) {
    GTEST_SKIP() << "a system-wide config file exists on this machine";
  }
  // Keys of other sections and names of another case are not "present".
  WriteConfig("print-client.CIMode=true\nprintRedirection.port=1\n");
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  ReadAll();
  uint64_t option = 0;
  std::string list;
  GetAutoRedirectOption(option);
  GetAutoRedirectPrinterList(list);
  EXPECT_TRUE(capture.Lines().empty()) << capture.Dump();
}

TEST_F(SettingsTest, PluginPathFailuresAreLogged) {
  const std::string long_dir = "/" + std::string(4080, 'd');
  ScopedEnv dir("LOOM_KRT_SERVICE_PLUGIN_DIR", long_dir.c_str());
  LogCapture capture;
  ASSERT_TRUE(capture.registered());
  EXPECT_EQ(GetPluginPath("libprkrtplugin.so"), nullptr);
  EXPECT_EQ(GetPluginPath(nullptr), nullptr);
  const std::vector<LogCapture::Line> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << capture.Dump();
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[0].text, "GetPluginPath, plugin path too long.");
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_EQ(lines[1].text, "GetPluginPath, no plugin file name.");
}

}  // namespace
