// The product's configuration of the facade: level 0 and no logger. Every call must end at
// the gate without creating the LoggerManager. Kept in its own binary so that no other
// test has created the manager first.
#include <gtest/gtest.h>

#include "plugin/runtime/function_trace.h"
#include "plugin/runtime/logger_manager.h"
#include "plugin/runtime/px_event.h"
#include "plugin/runtime/px_mutex.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/runtime/trace.h"

namespace {

TEST(TraceGateTest, ProductLevelWritesNothingAndCreatesNoManager) {
  EXPECT_EQ(GetProcessLogLevel(), 0);
  {
    PR_FUNCTION_TRACE(trace, kTraceInfo);
    trace.SetExitMessage(kTraceError, "failed %d", 1);
    PR_FUNCTION_TRACE(formatted, kTraceInfo, nullptr, "x=%d", 2);
    PR_TRACE(kTraceWarn, "warning %d\n", 3);
    PxMutex mutex;
    PxMutexGuard guard(mutex);
    PxEvent event(false, true);
    EXPECT_EQ(event.Wait(0), kPxWaitSignaled);
  }
  EXPECT_FALSE(LoggerManager::IsCreated());
}

}  // namespace
