// The client process's end of the print-redirection channel.
//
// Loads the transport plugin "libprkrtplugin.so" (from the plugin directory, or in test
// mode from the folder of the client's own program), binds it in the client role to the
// TransportInstance record that the manager owns, and from then on
// - receives every transport event the plugin raises (TransEventDispatcher), copies each
//   PDU and routes it by type: streams run at once on the plugin's listener thread,
//   queries on the critical pool, tasks and everything else on the normal pool, each to
//   the handler registered in the PduHandlerTable. Tasks depend on each other (a start
//   command needs the version exchange before it), so the normal pool's PDUs pass through
//   a SerialTaskQueue: handled one at a time, in arrival order; queries stay parallel;
// - sends the PDUs of the client's components through the plugin (SendPdu), sliced and
//   paced as configured (ConfigureTxRate);
// - unloads the plugin at tear-down.
//
// A process-wide singleton created on first use and never destroyed (the plugin may call
// into the record until TearDownTransportPlugin has returned, so the record must outlive
// every plugin thread). Initialize and TearDown run on the main thread, once each;
// TransEventDispatcher runs on the plugin's listener thread; senders run on any thread.
// The handler table is written before Initialize and only read afterwards.
#ifndef CLIENT_TRANSPORT_TRANSPORT_MANAGER_H_
#define CLIENT_TRANSPORT_TRANSPORT_MANAGER_H_

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "client/transport/pdu_handler_table.h"
#include "client/transport/posix_api_helper.h"
#include "client/transport/serial_task_queue.h"
#include "client/work_thread_pool.h"
#include "protocol/pdu.h"
#include "protocol/pdu_ptr.h"
#include "protocol/transport_instance.h"

struct MXUserSemaphore;

// A query this process waits for: the response path stores the response's payload (a
// copy the waiter then owns and frees with FreePdu) and raises `done`.
struct PendingQuery {
  void* response = nullptr;
  MXUserSemaphore* done = nullptr;
};

class TransportManager {
 public:
  // Copies a received frame of `length` bytes; returns the copy's payload or null.
  using FrameCopier = void* (*)(const void* frame, uint32_t length);

  static TransportManager& Instance();

  TransportManager(const TransportManager&) = delete;
  TransportManager& operator=(const TransportManager&) = delete;

  // Starts the pools, loads the plugin and binds it. The client passes (0, 0, 8). On
  // failure everything started is stopped again and the manager is as constructed.
  bool Initialize(uint32_t transportType, uint32_t role, uint32_t threadCount);
  // Unbinds and unloads the plugin, then stops the pools. True when never initialised.
  bool TearDown();

  // Sends the PDU whose payload starts at `payload`; the caller keeps it. Transport
  // result code.
  uint32_t SendPdu(void* payload);
  // Builds a task PDU {taskType, data}, sends it and frees it. `name` heads the log lines.
  bool SendTaskMessage(const char* name, uint32_t taskType, const void* data, uint32_t dataLength);
  // Sets supportSlice; a rate outside 200..4000 KB/s is logged and turns pacing off.
  void ConfigureTxRate(bool supportSlice, uint32_t kBps);

  // The record's eventCallback (through a static trampoline).
  int TransEventDispatcher(uint32_t event, void* data, uint32_t length);
  // Handler of the task queue and work function of the critical pool, also called
  // directly for streams. `frame` is the payload
  // pointer of a copy that this call owns (header before it); `length` the whole frame's
  // length. Returns a transport result code or the handler's result.
  int OnDataReceived(void* frame, uint32_t length);

  PduHandlerTable& HandlerTable() { return handlers_; }
  const std::string& HostUUID() const { return hostUuid_; }

  // Registers a query this process waits for under its 64-bit context; false when the
  // context is already taken. Unregister before `query` goes away.
  bool RegisterPendingQuery(uint64_t context, PendingQuery* query);
  void UnregisterPendingQuery(uint64_t context);

  // The record handed to the plugin. (Instance() names the singleton.)
  TransportInstance& Record() { return instance_; }
  PosixApiHelper& Api() { return *api_; }
  const WorkThreadPool& NormalPool() const { return normalPool_; }
  const WorkThreadPool& CriticalPool() const { return criticalPool_; }

  // Test seams: the calls that load the plugin, and the copy of received frames.
  // Set only while the manager is not initialised.
  void SetApiForTest(PosixApiHelper* api) {
    api_ = api != nullptr ? api : &PosixApiHelper::Instance();
  }
  void SetFrameCopierForTest(FrameCopier copier) {
    copyFrame_ = copier != nullptr ? copier : &CopyFrame;
  }

 private:
  TransportManager();
  ~TransportManager() = default;

  static int EventTrampoline(uint32_t event, void* data, uint32_t length);
  // OnDataReceived with the frame's ownership in its type.
  int Route(PduPtr frame, uint32_t length);
  int OnQueryResponse(PduPtr frame);
  void UnloadAndStop();

  // Tasks and all other non-query, non-stream PDUs, in arrival order: taskQueue_ queues
  // one turn at a time to normalPool_, whose work function runs it.
  WorkThreadPool normalPool_;
  SerialTaskQueue taskQueue_;
  WorkThreadPool criticalPool_;  // query PDUs
  TransportInstance instance_;
  bool initialized_ = false;
  void* library_ = nullptr;

  PduHandlerTable handlers_{};
  std::string hostUuid_;
  Mutex pendingQueriesMutex_;
  std::unordered_map<uint64_t, PendingQuery*> pendingQueries_ GUARDED_BY(pendingQueriesMutex_);
  PosixApiHelper* api_;
  FrameCopier copyFrame_;
};

// Shared sender of task PDUs: forwards to TransportManager::Instance().
bool SendTaskMessage(const char* name, uint32_t taskType, const void* data, uint32_t dataLength);

#endif  // CLIENT_TRANSPORT_TRANSPORT_MANAGER_H_
