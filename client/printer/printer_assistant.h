// The printer side of a session in the client process.
//
// Receives the agent's tasks and queries from the transport manager, answers the version
// and platform exchanges (always 3.2.1 and platform 2), configures the transport's
// slicing after every version exchange, answers the request for client information,
// turns the agent's start and stop commands into printer monitor commands, follows the
// channel status (ChannelDisconnected ends the client through the exit semaphore), and
// resolves a printer id to its local printer name and driver name for the job processor.
//
// A process-wide singleton (Singleton<PrinterAssistant>), created on first use and never
// destroyed; it owns the PrinterMonitor. Initialize and TearDown run on the main thread.
// The task and query handlers run on the transport manager's pool threads (tasks one at a
// time, in the order the agent sent them, so a start command always sees the version
// exchanged before it), the status handler on the plugin's listener thread. connected,
// agentVersion and agentPlatform are single words written by one handler and read by
// others (queries, the status handler, tests); they are atomics. The monitor's command
// queue has its own lock.
#ifndef CLIENT_PRINTER_PRINTER_ASSISTANT_H_
#define CLIENT_PRINTER_PRINTER_ASSISTANT_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "client/printer/printer_monitor.h"
#include "client/printer/singleton.h"
#include "client/transport/pdu_handler_table.h"

class PrinterAssistant : public Singleton<PrinterAssistant> {
 public:
  static constexpr uint32_t kClientVersion = 0x03020001;  // 3.2.1
  static constexpr uint32_t kClientPlatform = 2;
  // Lowest agent version whose PDUs may be sliced and paced.
  static constexpr uint32_t kSliceAgentVersion = 0x02010002;  // 2.1.2
  // Lowest agent major version that gets printer redirection.
  static constexpr uint32_t kRedirectionAgentMajor = 2;

  // Channel status codes (TransportEvent) the status handler acts on.
  static constexpr uint32_t kChannelDisconnected = 0;
  static constexpr uint32_t kChannelConnected = 1;

  virtual bool Initialize(uint32_t sessionId);
  virtual bool TearDown();
  virtual std::string GetPrinterName(int32_t printerId);
  virtual std::string GetDriverName(int32_t printerId);
  // Stores the status, task and query handlers in their slots of `table`.
  virtual void FillHandlerTable(PduHandlerTable& table);
  virtual int OnChannelStatusChanged(uint32_t status);

  // Handlers with the transport's PDU handler signature; each owns and frees the PDU.
  static int OnTaskReceived(void* payload, uint32_t length);
  static int OnQueryReceived(void* payload, uint32_t length);
  // The status handler slot's function: forwards to Instance().OnChannelStatusChanged.
  static int ChannelStatusHandler(uint32_t status);

  bool connected() const { return connected_; }
  uint32_t agentVersion() const { return agentVersion_; }
  uint32_t agentPlatform() const { return agentPlatform_; }
  uint32_t sessionId() const { return sessionId_; }
  PrinterMonitor& monitor() { return monitor_; }

 protected:
  PrinterAssistant() = default;
  virtual ~PrinterAssistant() = default;

 private:
  friend class Singleton<PrinterAssistant>;

  void HandleTask(uint32_t taskType, const uint8_t* data, uint32_t dataLength);
  void ExchangePlatform(const uint8_t* data, uint32_t dataLength);
  void ExchangeVersion(const uint8_t* data, uint32_t dataLength);
  void ConfigureTxRate();
  void SendClientInfo();
  // Queues a monitor command when the agent supports redirection and the channel is up.
  void ForwardMonitorCommand(int32_t command);

  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> agentVersion_{0};
  std::atomic<uint32_t> agentPlatform_{0};
  std::atomic<uint32_t> sessionId_{0};
  PrinterMonitor monitor_;
};

#endif  // CLIENT_PRINTER_PRINTER_ASSISTANT_H_
