/*
 * Handles the printer redirection channel for the client. Static handlers placed in the PDU
 * handler table pass channel status, tasks and queries to the single instance from Instance().
 * Each task's first 32-bit word selects the action. The version and platform exchanges store the
 * agent's values and answer with the client's own. The stored version then decides whether monitor
 * commands are forwarded and whether transmit slicing is turned on. Monitor start and stop are
 * queued only while the channel is connected, and a disconnect signals the exit semaphore.
 */
#include "client/printer/printer_assistant.h"

#include <cstring>

#include "client/exit_signal.h"
#include "client/transport/print_redir_messages.h"
#include "client/transport/transport_manager.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "protocol/pdu.h"
#include "protocol/pdu_ptr.h"

namespace {

constexpr uint32_t kWordSize = sizeof(uint32_t);

// memcpy reads a word at any alignment, which a cast to uint32_t* would not allow. The value keeps
// host byte order.
uint32_t ReadWord(const uint8_t* data) {
  uint32_t value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

}  // namespace

bool PrinterAssistant::Initialize(uint32_t sessionId) {
  static const char kFn[] = "Initialize";
  LogInfo("%s, initializing the printer assistant with sessionid %d...\n", kFn,
          static_cast<int>(sessionId));
  // Clears the previous session's connection state and agent values before the monitor is set up.
  connected_ = false;
  agentVersion_ = 0;
  agentPlatform_ = 0;
  sessionId_ = sessionId;
  // Returns the monitor's result. The fields above are set even when the monitor fails.
  bool ok = monitor_.Initialize(sessionId);
  if (!ok) LogError("%s - failed to initialize printer monitor\n", kFn);
  return ok;
}

bool PrinterAssistant::TearDown() {
  monitor_.TearDown();
  return true;
}

std::string PrinterAssistant::GetPrinterName(int32_t printerId) {
  return monitor_.GetPrinterName(printerId);
}

std::string PrinterAssistant::GetDriverName(int32_t printerId) {
  return monitor_.GetDriverName(printerId);
}

// The table takes these handlers directly, and each one reaches the object through Instance().
void PrinterAssistant::FillHandlerTable(PduHandlerTable& table) {
  table.statusHandler = &PrinterAssistant::ChannelStatusHandler;
  table.taskHandler = &PrinterAssistant::OnTaskReceived;
  table.queryHandler = &PrinterAssistant::OnQueryReceived;
}

int PrinterAssistant::OnChannelStatusChanged(uint32_t status) {
  LogVerbose("%s, channel status %d.\n", "OnChannelStatusChanged", static_cast<int>(status));
  // Any other status leaves connected_ unchanged.
  if (status == kChannelConnected) {
    connected_ = true;
  } else if (status == kChannelDisconnected) {
    connected_ = false;
    SignalExitSemaphore();
  }
  return 0;
}

int PrinterAssistant::ChannelStatusHandler(uint32_t status) {
  return Instance().OnChannelStatusChanged(status);
}

int PrinterAssistant::OnTaskReceived(void* payload, uint32_t length) {
  static const char kFn[] = "OnTaskReceived";
  const PduPtr task(payload);  // ours from here, freed on every way out
  if (task == nullptr) return 0;
  // A task needs at least its 4-byte type. Anything shorter is logged and freed.
  if (length < kWordSize) {
    LogError("%s - task %p of %u bytes has no task type, dropped\n", kFn, task.get(), length);
    return 0;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(task.get());
  uint32_t taskType = ReadWord(bytes);
  LogVerbose("%s, task %p type %d.\n", kFn, task.get(), static_cast<int>(taskType));
  // The data pointer lives only while the task does, so HandleTask must not keep it. A 12-byte
  // task passes 8 bytes of data.
  Instance().HandleTask(taskType, bytes + kWordSize, length - kWordSize);
  return 0;
}

// Queries are only logged. The return value is 0 whatever arrives.
int PrinterAssistant::OnQueryReceived(void* payload, uint32_t length) {
  const PduPtr query(payload);  // answered by nobody: freed on return
  if (query == nullptr) return 0;
  // The query type is the second word; a payload too short to hold it shows -1.
  int type = length >= 2 * kWordSize
                 ? static_cast<int>(ReadWord(static_cast<const uint8_t*>(query.get()) + kWordSize))
                 : -1;
  LogVerbose("%s, query %p type %d.\n", "OnQueryReceived", query.get(), type);
  return 0;
}

// Unknown task types are ignored without a log.
void PrinterAssistant::HandleTask(uint32_t taskType, const uint8_t* data, uint32_t dataLength) {
  switch (taskType) {
    case TASK_TYPE_EXCHANGE_PLATFORM:
      ExchangePlatform(data, dataLength);
      break;
    case TASK_TYPE_EXCHANGE_VERSION:
      ExchangeVersion(data, dataLength);
      // Runs after ExchangeVersion because it reads the agentVersion_ just stored. If the version
      // data was too short, the old value stays.
      ConfigureTxRate();
      break;
    case TASK_TYPE_START_PRINTER_MONITOR:
      ForwardMonitorCommand(PrinterMonitor::kCommandStart);
      break;
    case TASK_TYPE_STOP_PRINTER_MONITOR:
      ForwardMonitorCommand(PrinterMonitor::kCommandStop);
      break;
    case TASK_TYPE_REQUEST_CLIENT_INFO:
      SendClientInfo();
      break;
    default:
      break;
  }
}

void PrinterAssistant::ForwardMonitorCommand(int32_t command) {
  // Only the top 8 bits are compared, so any minor or patch within a high enough major passes.
  if (agentVersion_ >> 24 < kRedirectionAgentMajor) {
    LogInfo("%s, printer redirection unsupported, do nothing\n", "OnTaskReceived");
    return;
  }
  // Commands that arrive while disconnected are dropped, not held for later.
  if (!connected_) return;
  monitor_.QueueCommand(command);
}

void PrinterAssistant::ExchangePlatform(const uint8_t* data, uint32_t dataLength) {
  static const char kFn[] = "ExchangePlatform";
  if (dataLength < kWordSize) {
    LogError("%s - get null platform data, SetPlatform failed\n", kFn);
    return;
  }
  uint32_t platform = ReadWord(data);
  LogInfo("%s - %d\n", "SetPlatform", static_cast<int>(platform));
  agentPlatform_ = platform;
  // The answer goes out as one raw 4-byte word in host byte order.
  uint32_t answer = kClientPlatform;
  if (!::SendTaskMessage(kFn, TASK_TYPE_EXCHANGE_PLATFORM, &answer, sizeof(answer))) {
    LogError("%s - send task message TASK_TYPE_EXCHANGE_PLATFORM failed\n", kFn);
  }
}

void PrinterAssistant::ExchangeVersion(const uint8_t* data, uint32_t dataLength) {
  static const char kFn[] = "ExchangeVersion";
  if (dataLength < kWordSize) {
    LogError("%s - get null version data, SetVersion failed\n", kFn);
    return;
  }
  uint32_t version = ReadWord(data);
  LogInfo("PrinterAssistant::SetVersion():  Client(%d.%d.%d)  Server(%d.%d.%d)\n", 3, 2, 1,
          static_cast<int>(VersionMajor(version)), static_cast<int>(VersionMinor(version)),
          static_cast<int>(VersionPatch(version)));
  agentVersion_ = version;
  uint32_t answer = kClientVersion;
  if (!::SendTaskMessage(kFn, TASK_TYPE_EXCHANGE_VERSION, &answer, sizeof(answer))) {
    LogError("%s - send task message TASK_TYPE_EXCHANGE_VERSION failed\n", kFn);
  }
}

void PrinterAssistant::ConfigureTxRate() {
  static const char kFn[] = "ConfigureTxRate";
  // Compares the whole version word, unlike the major-only check for monitor commands.
  if (agentVersion_ < kSliceAgentVersion) {
    LogVerbose("%s, supportSlice is disabled since version does not match.\n", kFn);
    return;
  }
  uint32_t rate = GetMaxTxRateKBps();
  LogVerbose("%s, supportSlice:[%d], maxTxRateKBps: [%dKB/s].\n", kFn, 1,
             static_cast<int>(rate));
  // true turns slicing on at the configured maximum rate.
  TransportManager::Instance().ConfigureTxRate(true, rate);
}

void PrinterAssistant::SendClientInfo() {
  // BuildClientInfo reads "disablePersistence" and logs it under "SendClientInfo".
  ::SendClientInfo(BuildClientInfo());
}
