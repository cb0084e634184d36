/*
 * Forwards the printer monitor's sends to the client's transport functions and takes the host id
 * from the transport manager, keeping no state of its own.
 */
#include "client/printer/transport_task_sender.h"

#include "client/transport/print_redir_messages.h"
#include "client/transport/transport_manager.h"

bool TransportTaskSender::SendPrinterStatus(uint32_t taskType,
                                            const PrintRedir::PrinterInfo& info) {
  return SendPrinterStatusMsg(taskType, info);
}

bool TransportTaskSender::SendTask(const char* name, uint32_t taskType, const void* data,
                                   uint32_t dataLength) {
  return SendTaskMessage(name, taskType, data, dataLength);
}

std::string TransportTaskSender::HostId() const { return TransportManager::Instance().HostUUID(); }
