// The record through which the client process and the channel plugin meet.
//
// The client's transport manager owns one (a member that lives for the whole process)
// and hands its address to the plugin's InitializeTransportPlugin; the plugin writes
// `sendCallback` and from then on reports channel state and received PDUs through
// `eventCallback`. In the host's bridge role the plugin builds and owns a record of its
// own. Both deliverables are built from this one header, so the field order and widths
// are the contract between them: change nothing here without rebuilding both.
//
// Threads: `eventCallback` is called on the plugin's receiving thread; `sendCallback` on
// any sending thread. The owner must not destroy the record before
// TearDownTransportPlugin has returned.
#ifndef PROTOCOL_TRANSPORT_INSTANCE_H_
#define PROTOCOL_TRANSPORT_INSTANCE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

struct MXUserSemaphore;

enum TransportEvent : uint32_t {
  ChannelDisconnected = 0,
  ChannelConnected = 1,
  DataReceived = 2,
  MessageDone = 3,
  MessageAborted = 4,
  StopClient = 5,
};

enum TransportRole : int {
  Client = 0,
  Server = 1,
  Bridge = 2,
  MobileClient = 3,
};

using TransportEventCallback = int (*)(uint32_t event, void* data, uint32_t length);
// Sends one frame (header included); 0 = handed on, 1 = failed. Never takes ownership.
using TransportSendCallback = uint32_t (*)(const void* frame, uint32_t length);

constexpr uint32_t kDefaultMaxSliceSize = 4096;
constexpr uint32_t kNoSession = 0xFFFFFFFF;

struct TransportInstance {
  // Builds the record with its initial values; `event_callback` may be null (bridge).
  explicit TransportInstance(TransportEventCallback event_callback = nullptr);
  ~TransportInstance();
  TransportInstance(const TransportInstance&) = delete;
  TransportInstance& operator=(const TransportInstance&) = delete;

  // Joins slices and hands whole PDUs to `eventCallback`. Implemented by the plugin,
  // which is its only caller; see plugin/transport_instance_dispatch.cc.
  int DispatchEvent(uint32_t event, void* data, uint32_t length);

  TransportEventCallback eventCallback;
  std::atomic<TransportSendCallback> sendCallback;
  uint32_t sessionId;
  uint32_t mMaxSliceSize;
  // Written by the version exchange on a task thread while other threads send.
  std::atomic<uint8_t> supportSlice;
  std::atomic<uint16_t> sliceIdCounter;
  // "prSleepDoneSem": admits one paced sender at a time. Null when it could not be made;
  // the record then sends without slicing or pacing.
  MXUserSemaphore* sleepDoneSemaphore;
  // Partial PDUs being joined, by uniqueId. Touched only by the one receiving thread.
  std::map<uint32_t, std::vector<uint8_t>> mergeBuffers;
  std::atomic<uint32_t> mMaxTxRateKBps;
};

#endif  // PROTOCOL_TRANSPORT_INSTANCE_H_
