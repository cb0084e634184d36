// The module table of the log facility: 314 fixed subsystem names of the base library.
//
// A level word carries a module number (1-314) in its bits above the low five; each
// module has its own minimum levels, read from "log.filter.minLogLevel.<name>" and
// "log.filter.minStderrLevel.<name>". The names are constant data.
#ifndef COMMON_LOG_LOG_MODULE_TABLE_H_
#define COMMON_LOG_LOG_MODULE_TABLE_H_

constexpr int kLogModuleCount = 314;

// Name of module `number` (1-314), or null for a number outside the table.
const char* LogModule_Name(int number);

#endif  // COMMON_LOG_LOG_MODULE_TABLE_H_
