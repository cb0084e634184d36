// What the printer monitor sends to the agent, and the host id its descriptions carry.
//
// The monitor knows nothing of the transport: it is handed one of these (the client's is
// TransportTaskSender, wired in by RedirectionClient::Start; tests hand in a recorder).
// A sender logs its own failures and returns false for them; the monitor decides what a
// failure means (a printer not sent is tried again by the next pass).
//
// Threads: called on the thread that runs a pass (the polling thread, or a test's); one
// pass at a time. An implementation used by several monitors must be thread safe.
#ifndef CLIENT_PRINTER_PRINTER_TASK_SENDER_H_
#define CLIENT_PRINTER_PRINTER_TASK_SENDER_H_

#include <cstdint>
#include <string>

#include "protocol/printRedir.pb.h"

class PrinterTaskSender {
 public:
  virtual ~PrinterTaskSender() = default;

  // Sends `info` as a task of `taskType` (TASK_TYPE_PRINTER_INFO or
  // TASK_TYPE_PRINTER_REMOVED). False when it did not go out.
  virtual bool SendPrinterStatus(uint32_t taskType, const PrintRedir::PrinterInfo& info) = 0;
  // Sends the task {taskType, the `dataLength` bytes at `data`}. `name` heads the log
  // lines of a failure. False when it did not go out.
  virtual bool SendTask(const char* name, uint32_t taskType, const void* data,
                        uint32_t dataLength) = 0;
  // The id of this host that printer descriptions carry ("" while there is none).
  virtual std::string HostId() const = 0;

 protected:
  PrinterTaskSender() = default;
  PrinterTaskSender(const PrinterTaskSender&) = default;
  PrinterTaskSender& operator=(const PrinterTaskSender&) = default;
};

#endif  // CLIENT_PRINTER_PRINTER_TASK_SENDER_H_
