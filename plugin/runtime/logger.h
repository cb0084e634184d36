// A destination for messages of the trace facade.
//
// The product installs none; tests install one to observe messages. Called from any thread
// under the facade's lock, with the facade's reentrancy guard set: an implementation must
// not wait for other threads that log. Heap-allocated, counted, held by RCPtr.
#ifndef PLUGIN_RUNTIME_LOGGER_H_
#define PLUGIN_RUNTIME_LOGGER_H_

#include "plugin/runtime/rc_object.h"

class Logger : public RCObject {
 public:
  // A disabled logger receives nothing through a FunctionTrace that names it.
  virtual bool IsEnabled() const { return true; }
  // The level a FunctionTrace that names this logger is gated by.
  virtual int GetLevel() const = 0;
  // One formatted message from function_name at level.
  virtual void Write(const char* function_name, int level, const char* message) = 0;
};

#endif  // PLUGIN_RUNTIME_LOGGER_H_
