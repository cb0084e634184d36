// The log facility that both deliverables write their log files with.
//
// Process wide, with one recursive lock ("logLock") and up to ten registered outputs; the
// file output is the one kind the product creates. Any thread may log at any time: before
// an output exists messages wait in an early ring and are written, with their own time
// stamps, once the first output registers. A log call never fails towards its caller and
// leaves errno unchanged.
//
// Every line of the product begins with the name of the operation that writes it, passed
// as the first "%s" argument.
#ifndef COMMON_LOG_LOG_H_
#define COMMON_LOG_LOG_H_

#include <cstdarg>
#include <cstdint>

struct Dictionary;
struct LogOutput;

enum LogLevel : uint32_t {
  kLogAudit = 0,
  kLogPanic = 1,
  kLogError = 2,
  kLogWarning = 3,
  kLogNotice = 4,
  kLogInfo = 5,
  kLogVerbose = 6,
  kLogTrivia = 7,
  kLogDebug = 8,
};

// Accessors over the product configuration store (base/config.h), handed to the facility.
struct LogCfgInterface {
  char* (*get_string)(const char* default_value, const char* format, ...);
  int32_t (*get_long)(int32_t default_value, const char* format, ...);
  bool (*get_bool)(bool default_value, const char* format, ...);
  bool (*not_set)(const char* format, ...);
};

// Level word: the low five bits are the level, word / 32 a module number (0 = none).
void Log_Level(uint32_t level_word, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(uint32_t level_word, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Stores each field only while it is still empty: the first caller wins.
void Log_SetProductInfo(const char* name, const char* version, const char* build,
                        const char* option);
const LogCfgInterface* Log_CfgInterface();

// Creates the file output from the dictionary's "log." entries and the configuration
// store, and registers it. Null on failure (nothing registered).
LogOutput* Log_InitWithFileInt(const char* app_prefix, Dictionary* dict, const LogCfgInterface* cfg,
                               bool delete_old);

// Registers an output whose open operation has not run yet. False when it is refused;
// the caller then still owns it.
bool Log_RegisterOutput(LogOutput* output);
// Takes a registered output out of the table without freeing it: ownership returns to
// the caller, and no write of it is running or will run once this returns. False when
// the output was not registered (for example after Log_Exit freed it).
bool Log_UnregisterOutput(LogOutput* output);

// Path of the first registered file output, or null. Valid until Log_Exit.
const char* Log_GetFileName();

// Unregisters and frees every output.
void Log_Exit();

// Wrappers at the fixed levels the product uses.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogVerbose(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // COMMON_LOG_LOG_H_
