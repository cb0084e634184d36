// The settings of the print redirection client and plugin: which files hold them, the
// reader of each key with its default, the location of the plugin file, and the log
// set-up that turns some keys into the log facility's settings.
//
// Every reader builds its own SettingsSection and so reads its files afresh: there is no
// cache, and an edited file takes effect at the next call. The readers share no state and
// may be called from any thread. Each logs what it found, only when the key is present.
//
// Files, in reading order (the first occurrence of a name wins):
//   config files:    "$HOME/.kelvora/config", then the system files: "/usr/lib/kelvora/config",
//                    "/etc/kelvora/config" (the paths of an installation under /usr; another
//                    install prefix moves them with it, see SystemConfigFiles)
//   preference file: "$HOME/.kelvora/print-preferences"
// $HOME is the environment variable, or the user database entry of the real user id when
// it is unset or empty. When no home directory can be found (or the path would not fit
// in 4096 bytes) the user file is left out of the list.
//
// Every reader of the config files takes the list of system files as its last parameter,
// SystemConfigFiles() unless given: the product never passes it, tests pass files of their
// own so that what is installed on the machine cannot change their results.
//
// Values that do not read as their type are logged once as warnings and otherwise count
// as absent (settings_section.h); on/off keys accept true/false, yes/no, on/off (any case)
// and numbers (0 is off).
#ifndef COMMON_SETTINGS_SETTINGS_H_
#define COMMON_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

// Section of every key below unless a reader says otherwise.
inline constexpr char kPrintRedirectionSection[] = "printRedirection";

using SettingsFiles = std::vector<std::string>;

// The system-wide config files where this build is installed, in reading order:
// "<prefix>/lib/kelvora/config", then "<sysconfdir>/kelvora/config".
const SettingsFiles& SystemConfigFiles();
// The user's config file (when there is a home directory), then `systemFiles`.
SettingsFiles ConfigFileList(const SettingsFiles& systemFiles = SystemConfigFiles());
SettingsFiles PreferenceFileList();

// Preference "enabled" (on/off, default on; off disables without looking further), then
// config "enabled" (on/off, default on). When it returns false and `disabledBy` is given,
// it is set to the line that disabled redirection and its file, for a message to the user.
bool IsPrintRedirectionEnabled(const SettingsFiles& systemFiles = SystemConfigFiles(),
                               std::string* disabledBy = nullptr);
// Config "changeJobOwner", default false.
bool IsChangeJobOwnerFeatureEnabled(const SettingsFiles& systemFiles = SystemConfigFiles());
// Config "CIMode" (test mode), default false.
bool IsPrintRedirectionInCIMode(const SettingsFiles& systemFiles = SystemConfigFiles());
// Config "redirectDefPrinter", default true.
bool IsDefPrinterRedirected(const SettingsFiles& systemFiles = SystemConfigFiles());
// Config "printerChangeEvents", default true: the printer monitor follows the scheduler's
// change events besides its poll.
bool ArePrinterChangeEventsEnabled(const SettingsFiles& systemFiles = SystemConfigFiles());
// Config "Port" truncated to 32 bits, 0 when absent (the caller maps 0 to its default).
uint32_t GetCIModePort(const SettingsFiles& systemFiles = SystemConfigFiles());
// Config "logCleanIntervalByHour", "maxLogKeepDays", "maxLogCount": each argument is
// overwritten only when its key is present; the caller presets the defaults.
void GetLogCleanerInfo(uint64_t& intervalHours, uint64_t& keepDays, uint64_t& maxCount,
                       const SettingsFiles& systemFiles = SystemConfigFiles());
// Send rate in kilobytes per second: "maxTxRateKbps" / 8 when present (even when 0), else
// "maxTxRate", else 0. Truncated to 32 bits; range checks are the caller's.
uint32_t GetMaxTxRateKBps(const SettingsFiles& systemFiles = SystemConfigFiles());

// Preference "auto-redirect-option" (unsigned) and "auto-redirect-printer-list" (string,
// printer names separated by "#"). Each returns false, leaving `out` unchanged, when the
// key is absent, and logs the value found under the name "GetAutoPrinterRedirectSetting",
// so callers need not log it again. `file`, when given, receives the file the value came
// from.
bool GetAutoRedirectOption(uint64_t& out, std::string* file = nullptr);
bool GetAutoRedirectPrinterList(std::string& out, std::string* file = nullptr);

// Path of the plugin file `fileName` in a new 4096-byte buffer that the caller frees with
// delete[]: "./fileName" in test mode, else "$LOOM_KRT_SERVICE_PLUGIN_DIR/fileName" (default:
// the directory the plugin is installed in, "/usr/lib/kelvora/trevune/krtService" under
// /usr). Null when the buffer cannot be had, when fileName is null, or when the path would
// not fit (a cut path could name another library).
char* GetPluginPath(const char* fileName, const SettingsFiles& systemFiles = SystemConfigFiles());

// Sets up the process's log file from the settings ("client" for the client process,
// "krtplugin" for the plugin). 0 on success, 3 when the log facility did not start (the
// preference store is then closed again). Runs once per process, before other threads log.
int SetUpLogging(const char* appWord, const SettingsFiles& systemFiles = SystemConfigFiles());

// Log_Exit, then Preference_Exit. Called once when the process or the library ends.
void ShutDownSettings();

#endif  // COMMON_SETTINGS_SETTINGS_H_
