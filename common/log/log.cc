// The public operations of the log facility.
#include "common/log/log.h"

#include <string>

#include "base/config.h"
#include "common/log/file_output.h"
#include "common/log/log_config_lookup.h"
#include "common/log/log_level_table.h"
#include "common/log/log_module_table.h"
#include "common/log/log_state.h"

namespace {

// Positional initializer, so the order must follow LogCfgInterface's fields: get_string, get_long,
// get_bool, not_set. Log_CfgInterface hands out its address, which stays valid for the whole
// process.
const LogCfgInterface kConfigInterface = {
    &Config_GetString,
    &Config_GetLong,
    &Config_GetBool,
    &Config_NotSet,
};

// Reads the per-module filters "log.filter.minLogLevel.<module>" and
// "log.filter.minStderrLevel.<module>" (also with the application prefix in front); a
// name that is not a level stores -1.
void ReadModuleFilters(const char* app_prefix, const LogCfgInterface* cfg) {
  LogConfigLookup lookup(app_prefix, nullptr, cfg, "file");
  // Module numbers start at 1 because 0 in a level word means no module; the bound is inclusive.
  for (int module = 1; module <= kLogModuleCount; ++module) {
    const std::string name = LogModule_Name(module);
    int levels[2] = {kLogLevelNone, kLogLevelNone};
    const std::string keys[2] = {"log.filter.minLogLevel." + name,
                                 "log.filter.minStderrLevel." + name};
    for (int i = 0; i < 2; ++i) {
      MallocedString value =
          lookup.String(keys[i].c_str(), nullptr, LogConfigLookup::Sources::kStoreOnly);
      // A failed name lookup resets the slot, so whatever LogLevel_FromName left there is not
      // used; an absent key keeps the initial kLogLevelNone.
      if (value != nullptr && !LogLevel_FromName(value.get(), &levels[i])) {
        levels[i] = kLogLevelNone;
      }
    }
    // Runs for every module, so a module without keys gets kLogLevelNone for both levels,
    // replacing any filter set before.
    LogState::Get().SetModuleLevels(module, levels[0], levels[1]);
  }
}

}  // namespace

void Log_Level(uint32_t level_word, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogState::Get().Log(level_word, format, args);
  va_end(args);
}

// Does not call va_end; the caller that started args still owns it.
void LogV(uint32_t level_word, const char* format, va_list args) {
  LogState::Get().Log(level_word, format, args);
}

void Log_SetProductInfo(const char* name, const char* version, const char* build,
                        const char* option) {
  LogState::Get().SetProductInfo(name, version, build, option);
}

const LogCfgInterface* Log_CfgInterface() { return &kConfigInterface; }

LogOutput* Log_InitWithFileInt(const char* app_prefix, Dictionary* dict, const LogCfgInterface* cfg,
                               bool /*delete_old*/) {
  // delete_old (removing earlier log files at start) has no caller that sets it; old
  // files are the log cleaner's business.
  LogOutput* output = FileOutput::Create(app_prefix, dict, cfg);
  if (output == nullptr) {
    return nullptr;
  }
  // A refused output is still ours, so it is freed through its own free operation before returning
  // null. Module filters are read only after registration succeeded.
  if (!Log_RegisterOutput(output)) {
    output->free(output);
    return nullptr;
  }
  // Without a configuration store the per-module levels are left as they were.
  if (cfg != nullptr) {
    ReadModuleFilters(app_prefix, cfg);
  }
  return output;
}

bool Log_RegisterOutput(LogOutput* output) { return LogState::Get().Register(output); }

bool Log_UnregisterOutput(LogOutput* output) { return LogState::Get().Unregister(output); }

const char* Log_GetFileName() { return LogState::Get().FirstFileName(); }

void Log_Exit() { LogState::Get().Exit(); }

void LogError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The bare level is a level word with module 0: for example kLogError is 2, and 2 / 32 is 0.
  LogState::Get().Log(kLogError, format, args);
  va_end(args);
}

void LogWarning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogState::Get().Log(kLogWarning, format, args);
  va_end(args);
}

void LogInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogState::Get().Log(kLogInfo, format, args);
  va_end(args);
}

void LogVerbose(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogState::Get().Log(kLogVerbose, format, args);
  va_end(args);
}
