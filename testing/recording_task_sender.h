// RecordingTaskSender: a printer monitor's task sender that keeps every task it is given
// instead of sending it, with a host id of the test's choosing; it can refuse chosen tasks
// (a send that failed), which it keeps too, marked as refused.
//
// With it a printer pass runs without a transport: no plugin loaded, no transport
// manager started.
//
// Test code, not part of the product. Thread safe: the monitor's passes may call it on
// the polling thread while the test takes what it kept. Must outlive every pass of the
// monitor it is handed to.
#ifndef TESTING_RECORDING_TASK_SENDER_H_
#define TESTING_RECORDING_TASK_SENDER_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/mutex_lock.h"
#include "base/thread_annotations.h"
#include "client/printer/printer_task_sender.h"
#include "protocol/printRedir.pb.h"

class RecordingTaskSender : public PrinterTaskSender {
 public:
  // One task as the monitor handed it over: its type and the bytes after the type (a
  // PrinterInfo serialised as the transport would put it on the wire).
  struct Task {
    uint32_t type = 0;
    std::string data;
    bool refused = false;  // the sender answered false

    PrintRedir::PrinterInfo Info() const {
      PrintRedir::PrinterInfo info;
      info.ParsePartialFromString(data);
      return info;
    }
    uint32_t Word() const {
      uint32_t value = 0;
      if (data.size() >= sizeof(value)) std::memcpy(&value, data.data(), sizeof(value));
      return value;
    }
  };
  // True for a task to be refused.
  using Refusal = std::function<bool(const Task&)>;

  explicit RecordingTaskSender(std::string hostId) : hostId_(std::move(hostId)) {}

  bool SendPrinterStatus(uint32_t taskType, const PrintRedir::PrinterInfo& info) override {
    return Keep({taskType, info.SerializePartialAsString()});
  }
  bool SendTask(const char* /*name*/, uint32_t taskType, const void* data,
                uint32_t dataLength) override {
    Task task{taskType, {}};
    if (data != nullptr) task.data.assign(static_cast<const char*>(data), dataLength);
    return Keep(std::move(task));
  }
  std::string HostId() const override { return hostId_; }

  // From now on refuses the tasks `refuse` is true for (null: none).
  void RefuseWhen(Refusal refuse) {
    MutexLock lock(mutex_);
    refuse_ = std::move(refuse);
  }
  // Every task handed over since the last Take, refused ones included, in order.
  std::vector<Task> Take() {
    MutexLock lock(mutex_);
    return std::exchange(tasks_, {});
  }

 private:
  bool Keep(Task task) {
    MutexLock lock(mutex_);
    task.refused = refuse_ && refuse_(task);
    const bool accepted = !task.refused;
    tasks_.push_back(std::move(task));
    return accepted;
  }

  const std::string hostId_;
  Mutex mutex_;
  Refusal refuse_ GUARDED_BY(mutex_);
  std::vector<Task> tasks_ GUARDED_BY(mutex_);
};

#endif  // TESTING_RECORDING_TASK_SENDER_H_
