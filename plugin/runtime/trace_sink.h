// The facade's single path to a logger: formats the message and hands it over under the
// facade's process-wide PxMutex, dropping calls made while the same thread is already
// inside one. Internal to the runtime library (used by LogFormatted and FunctionTrace).
#ifndef PLUGIN_RUNTIME_TRACE_SINK_H_
#define PLUGIN_RUNTIME_TRACE_SINK_H_

#include <cstdarg>

#include "plugin/runtime/logger.h"

// logger == null writes to the LoggerManager's default logger, when there is one.
void TraceSinkWriteV(Logger* logger, const char* function_name, int level, const char* format,
                     va_list args) __attribute__((format(printf, 4, 0)));
void TraceSinkWrite(Logger* logger, const char* function_name, int level, const char* format,
                    ...) __attribute__((format(printf, 4, 5)));

#endif  // PLUGIN_RUNTIME_TRACE_SINK_H_
