// The printer monitor's sender in the client: printer descriptions and removals go out
// through SendPrinterStatusMsg (which also keeps the announced-printer registry the job
// processor checks), other tasks through the transport manager's SendTaskMessage; the
// host id is the transport manager's HostUUID (made when the transport starts, before
// the agent can start the monitor).
//
// Stateless: any thread may use it, and one object may serve any number of monitors. It
// reaches TransportManager::Instance(), which is never destroyed.
#ifndef CLIENT_PRINTER_TRANSPORT_TASK_SENDER_H_
#define CLIENT_PRINTER_TRANSPORT_TASK_SENDER_H_

#include <cstdint>
#include <string>

#include "client/printer/printer_task_sender.h"

class TransportTaskSender : public PrinterTaskSender {
 public:
  TransportTaskSender() = default;

  bool SendPrinterStatus(uint32_t taskType, const PrintRedir::PrinterInfo& info) override;
  bool SendTask(const char* name, uint32_t taskType, const void* data,
                uint32_t dataLength) override;
  std::string HostId() const override;
};

#endif  // CLIENT_PRINTER_TRANSPORT_TASK_SENDER_H_
