// The settings of the print redirection client and plugin: which files hold them, the
// reader of each key with its default, the location of the plugin file, and the log
// set-up that turns some keys into the log facility's settings.
//
// Every reader builds its own SettingsSection and so reads its files afresh: there is no
// cache, and an edited file takes effect at the next call. The readers share no state and
// may be called from any thread. Each logs what it found, only when the key is present.
//
// Files, in reading order (the first occurrence of a name wins):
//   config files:    "$HOME/.kelvora/config", "/usr/lib/kelvora/config", "/etc/kelvora/config"
//   preference file: "$HOME/.kelvora/print-preferences"
// $HOME is the environment variable, or the user database entry of the real user id when
// it is unset or empty. When no home directory can be found (or the path would not fit
// in 4096 bytes) the user file is left out of the list.
#ifndef COMMON_SETTINGS_SETTINGS_H_
#define COMMON_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

// Section of every key below unless a reader says otherwise.
inline constexpr char kPrintRedirectionSection[] = "printRedirection";

std::vector<std::string> ConfigFileList();
std::vector<std::string> PreferenceFileList();

// Preference "enabled" (unsigned, default 1; 0 disables without looking further), then
// config "enabled" (bool, default true).
bool IsPrintRedirectionEnabled();
// Config "changeJobOwner", default false.
bool IsChangeJobOwnerFeatureEnabled();
// Config "CIMode" (test mode), default false.
bool IsPrintRedirectionInCIMode();
// Config "redirectDefPrinter", default true.
bool IsDefPrinterRedirected();
// Config "Port" truncated to 32 bits, 0 when absent (the caller maps 0 to its default).
uint32_t GetCIModePort();
// Config "logCleanIntervalByHour", "maxLogKeepDays", "maxLogCount": each argument is
// overwritten only when its key is present; the caller presets the defaults.
void GetLogCleanerInfo(uint64_t& intervalHours, uint64_t& keepDays, uint64_t& maxCount);
// Send rate in kilobytes per second: "maxTxRateKbps" / 8 when present (even when 0), else
// "maxTxRate", else 0. Truncated to 32 bits; range checks are the caller's.
uint32_t GetMaxTxRateKBps();

// Preference "auto-redirect-option" (unsigned) and "auto-redirect-printer-list" (string,
// printer names separated by "#"). Each returns false, leaving `out` unchanged, when the
// key is absent, and logs the value found under the name "GetAutoPrinterRedirectSetting",
// so callers need not log it again.
bool GetAutoRedirectOption(uint64_t& out);
bool GetAutoRedirectPrinterList(std::string& out);

// Path of the plugin file `fileName` in a new 4096-byte buffer that the caller frees with
// delete[]: "./fileName" in test mode, else "$LOOM_KRT_SERVICE_PLUGIN_DIR/fileName" (default
// directory "/usr/lib/kelvora/trevune/krtService"). Null when the buffer cannot be had,
// when fileName is null, or when the path would not fit (a cut path could name another
// library).
char* GetPluginPath(const char* fileName);

// Sets up the process's log file from the settings ("client" for the client process,
// "krtplugin" for the plugin). 0 on success, 3 when the log facility did not start (the
// preference store is then closed again). Runs once per process, before other threads log.
int SetUpLogging(const char* appWord);

// Log_Exit, then Preference_Exit. Called once when the process or the library ends.
void ShutDownSettings();

#endif  // COMMON_SETTINGS_SETTINGS_H_
