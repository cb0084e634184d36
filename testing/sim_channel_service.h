// A simulated host channel service for tests and the demo, with a remote agent's end that
// the test drives.
//
// It answers the plugin's query interface with the channel, channel object, context and
// variant tables (plus the stream data and overlay client tables) and behaves as the host's
// service does: one channel per plugin whose connection the remote side establishes and
// whose Connect() the remote side accepts or rejects; client channel objects that connect
// once the peer has an object of the same name; side channels that go pending and then
// connect; message contexts whose parameters are copied into the message and freed with
// it; tracked messages acknowledged or aborted by the remote side, posted ones never. A
// blob is copied once, when it is set into a variant; the message takes that copy over.
// Every notification is delivered on the service's own thread, one at a time and in the
// order the events happened; object states change on that thread just before their
// notification, so GetObjectState always answers the state being announced.
//
// The host interface is a set of plain functions without a service argument, so one
// SimChannelService answers at a time: the newest installs itself on construction and, on
// destruction, gives the place back to the one it displaced (calls through the tables when
// none is installed fail harmlessly).
//
// Test knobs: an interface can be missing or answer only one of its identifiers, a table
// slot can be left empty, any operation can be made to fail, states outside the tables and
// raw notifications can be sent. Handles the service never gave out are refused and
// recorded (Misuses()), as are blobs left uncleared (live_blob_count()).
//
// Threads: every member function may be called from any thread, including from inside a
// notification. Destroy it after the code under test has stopped using it; the destructor
// drops notifications not yet delivered and joins the service thread.
#ifndef TESTING_SIM_CHANNEL_SERVICE_H_
#define TESTING_SIM_CHANNEL_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/rpc/krt_interfaces.h"

// The service's operations, for failure injection.
enum class SimCall : int {
  kRegisterChannelNotifySink = 0,
  kUnregisterChannelNotifySink,
  kConnect,
  kDisconnect,
  kGetChannelState,
  kPump,
  kGetSessionType,
  kCreateChannelObject,
  kDestroyChannelObject,
  kGetObjectState,
  kCreateContext,
  kDestroyContext,
  kInvoke,
  kIsSideChannelAvailable,
  kRequestSideChannel,
  kGetObjectOptions,
  kGetContextId,
  kGetCommand,
  kSetCommand,
  kGetParamCount,
  kAddParam,
  kGetParam,
  kSetOption,
  kVariantInit,
  kVariantClear,
  kVariantSetInt,
  kVariantSetBlob,
  kCount,
};

// One message parameter as the remote side sees it.
struct SimParam {
  uint16_t type = KRT_VT_EMPTY;
  int32_t int_value = 0;       // KRT_VT_I4
  std::vector<uint8_t> bytes;  // KRT_VT_BLOB

  static SimParam Int(int32_t value);
  static SimParam Blob(std::vector<uint8_t> bytes);
  static SimParam Blob(const std::string& text);
  // A value of a type the plugin does not use (16 zero bytes of value).
  static SimParam OfType(uint16_t type);
  bool operator==(const SimParam&) const = default;
};

// A message the client sent, as the remote side received it.
struct SimSentMessage {
  std::string object;  // name of the client object it was sent on
  uint32_t id = 0;     // the context id
  std::string command;
  std::vector<SimParam> params;
  bool tracked = false;  // a done or abort notification follows
};

struct SimSideChannelRequest {
  std::string object;
  int32_t type = 0;
  std::string token_name;
};

class SimChannelService {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  SimChannelService();
  ~SimChannelService();
  SimChannelService(const SimChannelService&) = delete;
  SimChannelService& operator=(const SimChannelService&) = delete;

  // The value a host passes to KRTService_PluginInit.
  KRT_SERVICE_QUERY_INTERFACE query_interface() const;

  // ---- What the service offers.
  // The interface is answered under none of its identifiers.
  void RemoveInterface(KrtInterfaceKind kind);
  // The interface is answered only under KrtInterfaceGuid(nn).
  void AnswerOnly(KrtInterfaceKind kind, uint8_t nn);
  // The slot of the interface's table is left empty when the table is filled.
  void OmitSlot(KrtInterfaceKind kind, int slot);
  // Every call of the operation fails (false, -1 or 0 as the operation reports failure).
  void SetFailing(SimCall call, bool failing = true);
  void SetSideChannelAvailable(int32_t type, bool available);
  // NN of every identifier asked for, in order (-1 for one outside the family).
  std::vector<int> QueriedIds() const;
  // Calls of the channel's Pump. Notifications never wait for it: the service thread
  // delivers them in any case.
  int pump_count() const;

  // ---- The remote agent's end.
  void SetSessionType(int32_t session_type);
  // The peer opens (or closes) the channel: the connection state becomes 2 (or 0; then the
  // channel and the client's objects disconnect as well).
  void ConnectChannel();
  void DisconnectChannel();
  // Whether the remote side accepts the client's Connect(); a rejected connect ends with
  // the channel disconnected without ever connecting. Default true.
  void SetAcceptConnect(bool accept);
  // Notifications with arbitrary values and no state change, to every registered sink.
  void SendConnectionNotification(int32_t current_state, int32_t new_state);
  void SendChannelNotification(int32_t current_state, int32_t new_state);
  void SendPeerObjectNotification(const std::string& name);
  // The peer creates (destroys) its object of that name. Creation is announced to the
  // channel sinks (again at every connect of the channel); the client's object of the same
  // name connects when auto-connect is on (default).
  void CreatePeerObject(const std::string& name);
  void DestroyPeerObject(const std::string& name);
  void SetAutoConnectObjects(bool on);
  // Whether a requested side channel connects by itself after going pending. Default true.
  void SetAutoSideChannel(bool on);
  // What GetObjectOptions answers for the client object of that name (default 0).
  void SetObjectOptions(const std::string& name, uint32_t options);
  // Moves the client object to a state (any value) and notifies its sink. False when the
  // client has no object of that name.
  bool SetObjectState(const std::string& name, int32_t state);
  // Sends a message to the client's object: OnInvoke with a context holding the command
  // and parameters. False when there is no such object or it is not connected.
  bool DeliverMessage(const std::string& object, const std::string& command,
                      std::vector<SimParam> params);
  // The same with one blob parameter that the caller shares with the service instead of
  // handing over a copy (a remote side that does no per-byte work).
  bool DeliverSharedBlob(const std::string& object, const std::string& command,
                         std::shared_ptr<const std::vector<uint8_t>> blob);
  // Acknowledges (aborts) a tracked message: OnDone (OnAbort) on its message sink.
  bool CompleteMessage(uint32_t id);
  bool AbortMessage(uint32_t id, Bool discarded_by_peer = KRT_TRUE, uint32_t reason = 0);

  // ---- For benchmarks: a host as lean as a real one.
  // Kept (default), messages the client sends are recorded for SentMessages(); otherwise
  // they are counted and dropped, so a long run does not fill memory.
  void SetKeepSentMessages(bool keep);
  // On: VariantSetBlob refers to the caller's bytes instead of copying them, and messages
  // carry no bytes (a host that does no per-byte work). Only with messages dropped: the
  // bytes are the caller's only until the send returns. Off (default): the variant holds
  // the service's one copy, which the message then takes over.
  void SetBlobsByReference(bool on);
  // Messages the client sent (kept or not), and the blob bytes they carried.
  size_t sent_count() const;
  uint64_t sent_bytes() const;

  // ---- Observation.
  int32_t connection_state() const;
  int32_t channel_state() const;
  int connect_calls() const;
  int disconnect_calls() const;
  size_t registered_sink_count() const;
  bool HasObject(const std::string& name) const;
  int32_t ObjectState(const std::string& name) const;   // -1 when there is none
  uint32_t ObjectFlags(const std::string& name) const;  // creation flags, 0 when none
  std::vector<std::string> ObjectNames() const;
  std::vector<SimSentMessage> SentMessages() const;
  std::vector<uint32_t> PendingMessageIds() const;  // tracked, not yet done or aborted
  std::vector<SimSideChannelRequest> SideChannelRequests() const;
  size_t live_context_count() const;  // created by the client, neither destroyed nor sent
  size_t live_blob_count() const;     // set into variants and not yet cleared
  std::vector<std::string> Misuses() const;

  // Waits until every notification so far has been delivered (and none is running).
  bool WaitIdle(std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // Waits until at most `count` notifications wait for the service thread (a remote side
  // that sends no faster than it is taken, as a network would).
  bool WaitQueueAtMost(size_t count, std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // Waits until the client has sent `count` messages in all (kept or dropped).
  bool WaitForSentMessages(size_t count, std::chrono::milliseconds timeout = kDefaultTimeout) const;
  // Waits until pred holds; pred is called without the service's lock (it may call the
  // observers above), again after every change and at least every 20 ms.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = kDefaultTimeout) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::weak_ptr<Impl> previous_;  // the service installed before this one
};

#endif  // TESTING_SIM_CHANNEL_SERVICE_H_
