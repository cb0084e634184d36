#include "client/redirection_client.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "base/cond_var.h"
#include "base/mutex.h"
#include "base/mutex_lock.h"
#include "base/thread_annotations.h"
#include "base/vthread.h"
#include "client/jobs/job_processor.h"
#include "client/printer/printer_assistant.h"
#include "client/printer/transport_task_sender.h"
#include "client/transport/transport_manager.h"
#include "common/log/log.h"
#include "common/settings/settings.h"

namespace {

constexpr char kLogNamePattern[] = "trevune-print-.*.log";
constexpr uint32_t kClientRole = 0;
constexpr uint32_t kWorkerThreads = 8;

// The cleaner's limits are 32-bit signed; a larger setting must not wrap into a negative
// or zero value (a negative age limit would delete every log, the one being written
// included; a zero interval would run passes back to back). It means "as large as
// possible" instead.
int32_t ClampToInt32(uint64_t value) {
  return value > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

// Ends the process when the tear-down outlives its bound. Every component stops its own
// work within a bound of its own, but one blocked in the local print system (a libcups
// call to a scheduler that does not answer) could otherwise keep the client alive after
// its session is gone, one process per session. Lives on the main thread for one Stop();
// its thread only waits, and logs and exits when the bound passes.
class StopWatchdog {
 public:
  explicit StopWatchdog(std::chrono::milliseconds bound) {
    try {
      thread_ = std::thread([this, bound] { Watch(bound); });
    } catch (const std::system_error&) {
      LogWarning("%s, no watchdog thread could be started; the stop is not bounded.\n", "Stop");
    }
  }
  ~StopWatchdog() {
    {
      MutexLock lock(mutex_);
      done_ = true;
    }
    changed_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

  // Names the step now running, for the log line.
  void Step(const char* step) {
    MutexLock lock(mutex_);
    step_ = step;
  }

 private:
  void Watch(std::chrono::milliseconds bound) {
    MutexLock lock(mutex_);
    if (changed_.WaitFor(lock, bound, [this]() REQUIRES(mutex_) { return done_; })) {
      return;
    }
    LogError("%s, the client did not stop within %lld ms (still in: %s); it ends now.\n", "Stop",
             static_cast<long long>(bound.count()), step_);
    _exit(0);
  }

  Mutex mutex_;
  CondVar changed_;  // signalled when Stop() is done
  bool done_ GUARDED_BY(mutex_) = false;
  const char* step_ GUARDED_BY(mutex_) = "";
  std::thread thread_;  // started once the members above exist
};

// What the printer monitor sends through. Never destroyed, like the printer assistant
// whose monitor holds it: a pass may still run while static objects go away at exit.
PrinterTaskSender* MonitorTaskSender() {
  static TransportTaskSender* const sender = new TransportTaskSender();
  return sender;
}

}  // namespace

RedirectionClient& RedirectionClient::Instance() {
  static RedirectionClient instance;
  return instance;
}

RedirectionClient::~RedirectionClient() {
  if (logCleaner) {
    logCleaner->Stop();
  }
}

bool RedirectionClient::Start(uint32_t transportType, uint32_t sessionId) {
  LogInfo("%s, starting the redirection client...\n", "Start");
  VThread_Init("redirClient");

  const char* log_file = Log_GetFileName();
  const std::string path = log_file != nullptr ? log_file : "";
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) {
    LogError("%s, Failed to get log folder %s.\n", "Start", path.c_str());
    return false;
  }
  const std::string folder = path.substr(0, slash);
  LogInfo("%s, monitor log folder:[%s]\n", "Start", folder.c_str());

  uint64_t interval_hours = 4;
  uint64_t keep_days = 7;
  uint64_t max_count = 0;
  GetLogCleanerInfo(interval_hours, keep_days, max_count);

  logCleaner.reset(new (std::nothrow)
                       LogCleaner(folder, kLogNamePattern, ClampToInt32(interval_hours),
                                  ClampToInt32(keep_days), ClampToInt32(max_count)));
  if (!logCleaner) {
    LogError("%s, failed to create log cleaner.\n", "Start");
    return false;
  }
  if (!logCleaner->Start()) {
    LogError("%s, failed to start the log cleaner thread.\n", "Start");
    return false;
  }

  // The monitor's first pass comes after the agent's start command, so after the
  // transport below is up and has its host id.
  PrinterAssistant::Instance().monitor().SetTaskSender(MonitorTaskSender());
  if (!PrinterAssistant::Instance().Initialize(sessionId)) {
    LogError("%s, failed to initialize the printer manager.\n", "Start");
    TearDownComponents();
    return false;
  }
  if (!JobProcessor::Instance().Initialize(sessionId)) {
    LogError("%s, failed to initialize the print job processor.\n", "Start");
    TearDownComponents();
    return false;
  }

  // The handlers must be in place before the plugin is loaded: it may deliver a PDU as
  // soon as it is bound.
  TransportManager& transport = TransportManager::Instance();
  PduHandlerTable& table = transport.HandlerTable();
  PrinterAssistant::Instance().FillHandlerTable(table);
  table.streamHandler = &JobProcessor::OnStreamReceived;
  table.reservedHandler = nullptr;
  if (!transport.Initialize(transportType, kClientRole, kWorkerThreads)) {
    LogError("%s, failed to initialize the transport manager.\n", "Start");
    TearDownComponents();
    return false;
  }
  LogInfo("%s, successfully started the redirection client.\n", "Start");
  return true;
}

void RedirectionClient::TearDownComponents() {
  TransportManager::Instance().TearDown();
  JobProcessor::Instance().TearDown();
  PrinterAssistant::Instance().TearDown();
}

bool RedirectionClient::Stop() {
  StopWatchdog watchdog(kStopBound);
  bool result = true;
  watchdog.Step("log cleaner");
  if (logCleaner) {
    logCleaner->Stop();
  }
  watchdog.Step("job processor");
  if (!JobProcessor::Instance().TearDown()) {
    LogError("%s, failed to tear down job processor.\n", "Stop");
    result = false;
  }
  watchdog.Step("printer assistant");
  if (!PrinterAssistant::Instance().TearDown()) {
    LogError("%s, failed to tear down printer assistant.\n", "Stop");
    result = false;
  }
  watchdog.Step("transport manager");
  if (!TransportManager::Instance().TearDown()) {
    LogError("%s, failed to tear down transport manager.\n", "Stop");
    result = false;
  }
  return result;
}
