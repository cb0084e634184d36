/*
 * Reads the print redirection settings. Most getters build a SettingsSection over a file list, ask
 * for one key, log it when found and otherwise return their own starting value. For configuration
 * the list is the user's file under the home directory, when one can be named, followed by the
 * given system files; for preferences it is only the user's preference file. SetUpLogging takes
 * the log level, rotation size and kept-file count from the same files, names the log after the
 * application word and start time, and hands all of it to Log_InitWithFileInt in a Dictionary.
 * ShutDownSettings undoes that setup.
 */
#include "common/settings/settings.h"

#include <pwd.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/config.h"
#include "base/dictionary.h"
#include "base/product_state.h"
#include "base/str_util.h"
#include "common/log/log.h"
#include "common/log/log_level_table.h"
#include "common/settings/settings_section.h"
#include "generated/install_layout.h"

namespace {

// Size of every path buffer here; a path that does not fit makes the caller fail rather than use a
// cut one.
constexpr size_t kPathBufferBytes = 4096;
constexpr char kUserConfigFile[] = ".kelvora/config";
constexpr char kUserPreferenceFile[] = ".kelvora/print-preferences";
constexpr char kPluginDirVariable[] = "LOOM_KRT_SERVICE_PLUGIN_DIR";
constexpr char kDefaultPluginDir[] = PR_INSTALL_PLUGIN_DIR;

// 10 MiB before the log rotates and five old files kept, unless the application's log section sets
// them.
constexpr uint64_t kDefaultRotateSize = 10485760;
constexpr uint64_t kDefaultKeepOld = 5;
// What SetUpLogging returns on any failure; 0 means the log is open.
constexpr int kLogSetUpFailed = 3;

// Home directory of the user: $HOME, else the user database entry of the real user id.
// getpwuid_r rather than getpwuid because readers run on several threads at once.
bool GetHomeDir(std::string& home) {
  const char* env = getenv("HOME");
  if (env != nullptr && env[0] != '\0') {
    home = env;
    return true;
  }
  // Starts from the size the system suggests, or 16384 when it gives none. Each ERANGE doubles it,
  // so the sixth and last try uses 32 times the first size.
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = size_hint > 0 ? static_cast<size_t>(size_hint) : 16384;
  for (int attempt = 0; attempt < 6; ++attempt, size *= 2) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) {
      return false;
    }
    struct passwd entry;
    struct passwd* result = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buf.get(), size, &result);
    if (rc == ERANGE) {
      continue;
    }
    // Any other error, a missing entry or an empty home field means there is no home directory.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
      return false;
    }
    home = result->pw_dir;
    return true;
  }
  return false;
}

// "<home>/<relative>" when a home directory is known and the path fits the 4096-byte
// buffer; a cut path would name some other file, so it is left out instead.
bool UserFile(const char* relative, std::string& path) {
  std::string home;
  if (!GetHomeDir(home)) {
    return false;
  }
  char buf[kPathBufferBytes];
  if (Str_Sprintf(buf, sizeof(buf), "%s/%s", home.c_str(), relative) < 0) {
    return false;
  }
  path = buf;
  return true;
}

// The default argument selects the print redirection section; the file list is built anew on each
// call, so the current $HOME is used.
SettingsSection ConfigSection(const SettingsFiles& systemFiles,
                              const char* section = kPrintRedirectionSection) {
  return SettingsSection(section, ConfigFileList(systemFiles));
}

SettingsSection PreferenceSection() {
  return SettingsSection(kPrintRedirectionSection, PreferenceFileList());
}

}  // namespace

const SettingsFiles& SystemConfigFiles() {
  // Built once on first use and shared by every later call.
  static const SettingsFiles files = {PR_INSTALL_LIB_CONFIG_FILE, PR_INSTALL_SYSCONF_CONFIG_FILE};
  return files;
}

SettingsFiles ConfigFileList(const SettingsFiles& systemFiles) {
  SettingsFiles files;
  std::string user;
  if (UserFile(kUserConfigFile, user)) {
    // The user's file, when it can be named, comes first, ahead of the system files in their given
    // order.
    files.push_back(std::move(user));
  }
  files.insert(files.end(), systemFiles.begin(), systemFiles.end());
  return files;
}

SettingsFiles PreferenceFileList() {
  SettingsFiles files;
  std::string user;
  if (UserFile(kUserPreferenceFile, user)) {
    files.push_back(std::move(user));
  }
  return files;
}

bool IsPrintRedirectionEnabled(const SettingsFiles& systemFiles, std::string* disabledBy) {
  static const char kName[] = "IsPrintRedirectionEnabled";
  // Starts at 1, so only a switch read as 0 disables; the config file is read only when the
  // preferences do not disable.
  uint64_t preference = 1;
  const SettingsSection preferences = PreferenceSection();
  if (preferences.GetSwitch("enabled", preference)) {
    LogInfo("%s, printRedirection.enabled = %ld in preference file.\n", kName,
            static_cast<long>(preference));
  }
  if (preference == 0) {
    if (disabledBy != nullptr) {
      *disabledBy = "printRedirection.enabled = 0 in " + preferences.SourceOf("enabled");
    }
    return false;
  }
  bool enabled = true;
  const SettingsSection config = ConfigSection(systemFiles);
  if (config.GetBool("enabled", enabled)) {
    LogInfo("%s, printRedirection.enabled = %s in config file.\n", kName,
            enabled ? "true" : "false");
  }
  // disabledBy names the setting and the file it came from, and it is left untouched when
  // redirection stays enabled.
  if (!enabled && disabledBy != nullptr) {
    *disabledBy = "printRedirection.enabled = false in " + config.SourceOf("enabled");
  }
  return enabled;
}

bool IsChangeJobOwnerFeatureEnabled(const SettingsFiles& systemFiles) {
  bool enabled = false;
  if (ConfigSection(systemFiles).GetBool("changeJobOwner", enabled)) {
    LogVerbose("%s - find changeJobOwner enabled = %d in config file.\n",
               "IsChangeJobOwnerFeatureEnabled", enabled);
  }
  return enabled;
}

bool IsPrintRedirectionInCIMode(const SettingsFiles& systemFiles) {
  bool ci_mode = false;
  if (ConfigSection(systemFiles).GetBool("CIMode", ci_mode)) {
    LogVerbose("%s - find printRedirection in CIMode = %d in config file.\n",
               "IsPrintRedirectionInCIMode", ci_mode);
  }
  return ci_mode;
}

bool IsDefPrinterRedirected(const SettingsFiles& systemFiles) {
  // Unlike the two switches above, this one and printerChangeEvents start out on.
  bool redirected = true;
  if (ConfigSection(systemFiles).GetBool("redirectDefPrinter", redirected)) {
    LogVerbose("%s - printRedirection.redirectDefPrinter = %d in config file.\n",
               "IsDefPrinterRedirected", redirected);
  }
  return redirected;
}

bool ArePrinterChangeEventsEnabled(const SettingsFiles& systemFiles) {
  bool enabled = true;
  if (ConfigSection(systemFiles).GetBool("printerChangeEvents", enabled)) {
    LogInfo("%s - printRedirection.printerChangeEvents = %d in config file.\n",
            "ArePrinterChangeEventsEnabled", enabled);
  }
  return enabled;
}

uint32_t GetCIModePort(const SettingsFiles& systemFiles) {
  uint64_t port = 0;
  if (ConfigSection(systemFiles).GetUnsigned("Port", port)) {
    LogVerbose("%s - find printRedirection Port %lu in CIMode.\n", "GetCIModePort",
               static_cast<unsigned long>(port));
  }
  // The value starts at 0 and only its low 32 bits are returned.
  return static_cast<uint32_t>(port);
}

void GetLogCleanerInfo(uint64_t& intervalHours, uint64_t& keepDays, uint64_t& maxCount,
                       const SettingsFiles& systemFiles) {
  static const char kName[] = "GetLogCleanerInfo";
  // The caller's values are the starting values, and each is handed straight to GetUnsigned for
  // its key.
  const SettingsSection section = ConfigSection(systemFiles);
  if (section.GetUnsigned("logCleanIntervalByHour", intervalHours)) {
    LogVerbose("%s - find printRedirection log interval %lu.\n", kName,
               static_cast<unsigned long>(intervalHours));
  }
  if (section.GetUnsigned("maxLogKeepDays", keepDays)) {
    LogVerbose("%s - find printRedirection log max keep days %lu.\n", kName,
               static_cast<unsigned long>(keepDays));
  }
  if (section.GetUnsigned("maxLogCount", maxCount)) {
    LogVerbose("%s - find printRedirection log max count %lu.\n", kName,
               static_cast<unsigned long>(maxCount));
  }
}

uint32_t GetMaxTxRateKBps(const SettingsFiles& systemFiles) {
  static const char kName[] = "GetMaxTxRateKBps";
  const SettingsSection section = ConfigSection(systemFiles);
  uint64_t rate = 0;
  // maxTxRateKbps wins over maxTxRate and is shifted right by 3, so 800 becomes 100; any remainder
  // of a division by 8 is lost.
  if (section.GetUnsigned("maxTxRateKbps", rate)) {
    LogVerbose("%s - find printRedirection maxBitPerSec = %lu.\n", kName,
               static_cast<unsigned long>(rate));
    return static_cast<uint32_t>(rate >> 3);
  }
  if (section.GetUnsigned("maxTxRate", rate)) {
    LogVerbose("%s - find printRedirection maxKBytePerSec = %lu.\n", kName,
               static_cast<unsigned long>(rate));
  }
  // maxTxRate is returned as it stands, cut to 32 bits.
  return static_cast<uint32_t>(rate);
}

bool GetAutoRedirectOption(uint64_t& out, std::string* file) {
  const SettingsSection preferences = PreferenceSection();
  // Only the user's preference file is read. The function returns false when the key is not there,
  // and file is then left unchanged.
  if (!preferences.GetUnsigned("auto-redirect-option", out)) {
    return false;
  }
  LogVerbose("%s - printRedirection.AUTO_REDIR_OPTION = %ld in user preferred file.\n",
             "GetAutoPrinterRedirectSetting", static_cast<long>(out));
  if (file != nullptr) {
    *file = preferences.SourceOf("auto-redirect-option");
  }
  return true;
}

bool GetAutoRedirectPrinterList(std::string& out, std::string* file) {
  const SettingsSection preferences = PreferenceSection();
  if (!preferences.GetString("auto-redirect-printer-list", out)) {
    return false;
  }
  LogVerbose("%s - printRedirection.AUTO_REDIR_LIST = %s in user preferred file.\n",
             "GetAutoPrinterRedirectSetting", out.c_str());
  if (file != nullptr) {
    *file = preferences.SourceOf("auto-redirect-printer-list");
  }
  return true;
}

char* GetPluginPath(const char* fileName, const SettingsFiles& systemFiles) {
  static const char kName[] = "GetPluginPath";
  if (fileName == nullptr) {
    LogError("%s, no plugin file name.\n", kName);
    return nullptr;
  }
  // The caller owns the returned buffer and must release it with delete[]; every failure frees it
  // and returns null.
  char* path = new (std::nothrow) char[kPathBufferBytes];
  if (path == nullptr) {
    LogError("%s, Alloc memory failed.\n", kName);
    return nullptr;
  }
  // In CI mode the plugin is looked for relative to the working directory. Otherwise the
  // environment variable, when set and not empty, overrides the install directory.
  if (IsPrintRedirectionInCIMode(systemFiles)) {
    if (Str_Sprintf(path, kPathBufferBytes, "./%s", fileName) < 0) {
      LogError("%s, plugin path too long.\n", kName);
      delete[] path;
      return nullptr;
    }
    return path;
  }
  const char* dir = getenv(kPluginDirVariable);
  if (dir == nullptr || dir[0] == '\0') {
    dir = kDefaultPluginDir;
  }
  if (Str_Sprintf(path, kPathBufferBytes, "%s/%s", dir, fileName) < 0) {
    LogError("%s, plugin path too long.\n", kName);
    delete[] path;
    return nullptr;
  }
  LogVerbose("%s: pluginPath: %s.\n", kName, path);
  return path;
}

int SetUpLogging(const char* appWord, const SettingsFiles& systemFiles) {
  if (appWord == nullptr || appWord[0] == '\0') {
    return kLogSetUpFailed;  // the log facility refuses an empty application prefix
  }
  // The level used when neither section names one.
  std::string level = "info";
  // Matched by Preference_Exit on each failure below and, on success, by ShutDownSettings.
  Preference_Init();
  Dictionary* dict = Dictionary_Create();
  if (dict == nullptr) {
    Preference_Exit();
    return kLogSetUpFailed;
  }

  char log_name[128];
  Str_Sprintf(log_name, sizeof(log_name), "print-%s", appWord);  // cut at 127 characters

  uint64_t rotate_size = kDefaultRotateSize;
  uint64_t keep_old = kDefaultKeepOld;
  const SettingsFiles config_files = ConfigFileList(systemFiles);
  std::string level_key;  // "section.logLevel in file", when the level came from a file
  // The print redirection section is searched before the application's own log section, and the
  // first that sets logLevel wins. Rotation size and kept files are read only from the
  // application's section.
  for (const char* section :
       {static_cast<const char*>(kPrintRedirectionSection), static_cast<const char*>(log_name)}) {
    const SettingsSection levels(section, config_files);
    if (levels.GetString("logLevel", level)) {
      level_key =
          std::string(section) + ".logLevel = \"" + level + "\" in " + levels.SourceOf("logLevel");
      break;
    }
  }
  {
    const SettingsSection log_section(log_name, config_files);
    log_section.GetUnsigned("logFileSize", rotate_size);
    log_section.GetUnsigned("logKeepOld", keep_old);
  }
  // trace is accepted as another name for verbose.
  if (SettingsSectionNameEquals(level, "trace")) {
    level = "verbose";
  }
  int level_number;
  if (!LogLevel_FromName(level.c_str(), &level_number)) {
    // The facility would fall back on info anyway; say so rather than name a level that
    // is not in use. (Written once the file is open, like everything logged before.)
    LogWarning(
        "%s, %s is not a log level (error, warning, notice, info, verbose, trivia, "
        "debug or none); \"info\" applies.\n",
        "SetUpLogging", level_key.c_str());
    level = "info";
  }

  Dict_SetString(dict, level.c_str(), "log.fileLevel");
  // The facility reads both as 32-bit integers: pass the low 32 bits.
  Dict_SetLong(dict, static_cast<int32_t>(static_cast<uint32_t>(rotate_size)), "log.rotateSize");
  Dict_SetLong(dict, static_cast<int32_t>(static_cast<uint32_t>(keep_old)), "log.keepOld");

  // The suffix carries the start time so that every run gets a file of its own.
  char suffix[256];
  Str_Strcpy(suffix, log_name, sizeof(suffix));
  struct timespec now;
  struct tm local;
  char time_text[64];
  // When the clock or the time conversion fails, the suffix stays the bare log name. Otherwise it
  // becomes the name, the local time to the second and the milliseconds: tv_nsec 123456789 gives
  // "-123".
  if (clock_gettime(CLOCK_REALTIME, &now) == 0 && localtime_r(&now.tv_sec, &local) != nullptr &&
      strftime(time_text, sizeof(time_text), "%Y-%m-%d_%H%M%S", &local) > 0) {
    Str_Sprintf(suffix, sizeof(suffix), "%s-%s-%03d", log_name, time_text,
                static_cast<int>(now.tv_nsec / 1000000));
  }
  Dict_SetString(dict, suffix, "log.suffix");

  Log_SetProductInfo(ProductState_GetName(), ProductState_GetVersion(),
                     ProductState_GetBuildNumberString(), ProductState_GetCompilationOption());
  // On failure both the preference state and the dictionary are released; on success the
  // dictionary is freed once the facility has been set up from it.
  if (Log_InitWithFileInt(appWord, dict, Log_CfgInterface(), false) == nullptr) {
    Preference_Exit();
    Dictionary_Free(dict);
    return kLogSetUpFailed;
  }
  Dictionary_Free(dict);
  // The first message after setup reports the level that took effect, including the info fallback.
  LogInfo("virtual quorilane print log level: %s.\n", level.c_str());
  return 0;
}

void ShutDownSettings() {
  // Closes the log before the preference state, the reverse of the order SetUpLogging set them up
  // in.
  Log_Exit();
  Preference_Exit();
}
