/*
 * Client end of the pipe bridge: a listener thread pulls standard input through a FrameDecoder
 * that splits PDU and event frames, passes PDUs to the plugin and events to the transport
 * callback, and reports ChannelDisconnected once when it stops. Writes go whole to standard output
 * under writeLock. Initialize creates the lock, then the wake pipe, then the thread; the
 * destructor sets stopping_, writes a wake byte, joins, and only then closes the wake pipe and
 * destroys the lock.
 */
#include "plugin/pipe_client.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/err.h"
#include "base/mxuser.h"
#include "common/log/log.h"
#include "plugin/fd_io.h"
#include "plugin/frame_decoder.h"
#include "plugin/frame_limits.h"
#include "plugin/plugin_state.h"
#include "plugin/transport_rpc_plugin.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

// The instance is looked up on every call. The event is dropped when no instance is bound or it
// has no event callback. Events carry no data (null, length 0).
void DeliverEvent(uint32_t event) {
  TransportInstance* instance = PluginState::Get().transport_instance();
  if (instance != nullptr && instance->eventCallback != nullptr) {
    instance->eventCallback(event, nullptr, 0);
  }
}

}  // namespace

PipeClient::PipeClient(TransportRpcPlugin* plugin) : plugin_(plugin) {}

PipeClient::~PipeClient() {
  if (listener_ != nullptr && VThread_GetId(listener_) == VThread_GetId(nullptr)) {
    // Never expected (the listener holds no reference to its plugin): a thread cannot wait
    // for itself, so its handle is left behind rather than deadlocking.
    LogError("%s, destroyed on its own listener thread.\n", "~PipeClient");
    listener_ = nullptr;
  }
  if (listener_ != nullptr) {
    // stopping_ is set before the wake byte. A listener that loops back to kNeedMore without
    // waiting on the wake pipe still sees it and ends.
    stopping_.store(true);
    const char wake = 1;
    (void)!write(wakePipe_[1], &wake, 1);
    VThread_DestroyThread(listener_);  // joins
    listener_ = nullptr;
  }
  // Closed only after the join, because the listener waits on wakePipe_[0] until it ends.
  for (int& fd : wakePipe_) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  MXUser_DestroyExclLock(writeLock_);
}

bool PipeClient::Initialize() {
  static constexpr char kName[] = "Initialize";
  LogVerbose("%s, invoked.\n", kName);
  // A second call with a running listener does nothing. After a failed thread start, a retry
  // reuses the lock and wake pipe already made.
  if (listener_ != nullptr) {
    return true;
  }
  if (writeLock_ == nullptr) {
    writeLock_ = MXUser_CreateExclLock("writeLock", 0);
    if (writeLock_ == nullptr) {
      LogError("%s, failed to create writeLock.\n", kName);
      return false;
    }
  }
  if (wakePipe_[0] < 0 && pipe2(wakePipe_, O_CLOEXEC) != 0) {
    LogError("%s, create the listener's wake pipe failed with error = %s.\n", kName,
             Err_ErrString());
    return false;
  }
  if (!VThread_CreateThread(&PipeClient::ListenerProc, this, "pipeClientListener", &listener_)) {
    LogError("%s, failed to start the pipe listener.\n", kName);
    listener_ = nullptr;
    return false;
  }
  return true;
}

bool PipeClient::WritePipe(const char* data, uint32_t length) {
  // Before Initialize has made the lock, every write fails.
  if (writeLock_ == nullptr) {
    return false;
  }
  MXUser_AcquireExclLock(writeLock_);
  // The lock is held across the whole WriteFully, so a frame larger than the pipe's atomic write
  // size cannot interleave with another thread's frame.
  bool ok = WriteFully(STDOUT_FILENO, data, length);
  MXUser_ReleaseExclLock(writeLock_);
  return ok;
}

void PipeClient::OnDataReceived(void* frame, uint32_t length) {
  LogVerbose("%s invoked, buffer size = %d\n", "OnDataReceived", length);
  if (plugin_ != nullptr) {
    plugin_->OnPipeDataReceived(frame, length);
  }
}

void PipeClient::ListenerProc(void* self) {
  if (self == nullptr) {
    LogError("%s, invalid paramter.\n", "PipeListeningProc");
    return;
  }
  static_cast<PipeClient*>(self)->PipeListeningProc();
}

bool PipeClient::HandleEvent(uint32_t code) {
  LogVerbose(
      "%s, client received event, type = %d, message = %d, hand it over to plugin "
      "to process it.\n",
      "PipeListeningProc", PDU_TYPE_EVENT, code);
  // These two codes only stop listening. Their single ChannelDisconnected comes from the end of
  // PipeListeningProc, not from here. Any other code, DataReceived included, is logged and refused
  // while reading goes on.
  if (code == ChannelDisconnected || code == StopClient) {
    return false;
  }
  if (code == ChannelConnected || code == MessageDone || code == MessageAborted) {
    DeliverEvent(code);
  } else {
    LogError("%s, unknown event code %u refused.\n", "ReadPipe", code);
  }
  return true;
}

void PipeClient::PipeListeningProc() {
  static constexpr char kName[] = "PipeListeningProc";
  static constexpr char kRead[] = "ReadPipe";
  // Read once here. The destructor closes this descriptor only after joining this thread.
  const int wake_fd = wakePipe_[0];
  if (!SetNonBlocking(STDIN_FILENO)) {
    LogWarning("%s, standard input cannot be made non-blocking, error = %s.\n", kName,
               Err_ErrString());
  }

  FrameDecoder decoder(FrameDecoder::Framing::kPdusAndEvents);
  bool drained = false;
  for (bool reading = true; reading;) {
    const DecodedFrame frame = decoder.Next();
    switch (frame.kind) {
      case DecodedFrame::Kind::kNeedMore:
        // stopping_ is checked before each read. A listener that never has to wait therefore ends
        // too, without reaching the wake byte.
        if (stopping_.load() ||
            ReadInto(decoder, STDIN_FILENO, wake_fd, drained) == ReadResult::kWoken) {
          LogVerbose("%s, listener stopped by the transport tear-down.\n", kRead);
          reading = false;
        }
        break;
      case DecodedFrame::Kind::kPdu:
        OnDataReceived(frame.data, frame.length);
        break;
      case DecodedFrame::Kind::kEvent:
        reading = HandleEvent(frame.event);
        break;
      // Both refused and faulty frames end listening, because the stream cannot be resynchronised.
      // LogFault records which case it was.
      case DecodedFrame::Kind::kRefused:
      case DecodedFrame::Kind::kFault:
        LogFault(frame);
        reading = false;
        break;
    }
  }

  LogError("%s, pipe closed, exiting listener.\n", kName);
  DeliverEvent(ChannelDisconnected);
  LogInfo("%s, exit work thread!\n", kName);
  // Set last, after the disconnect event has been delivered.
  listenerEnded_.store(true);
}

void PipeClient::LogFault(const DecodedFrame& frame) {
  static constexpr char kRead[] = "ReadPipe";
  switch (frame.fault) {
    case FrameFault::kBadEventLength:
      LogError("%s, event frame with a payload of %u bytes refused.\n", kRead, frame.length);
      break;
    case FrameFault::kEndedInEvent:
      LogError("%s, Read event failed.\n", kRead);
      break;
    case FrameFault::kPayloadTooLarge:
      LogError("%s, PDU payload length %u exceeds the limit of %u bytes, frame refused.\n", kRead,
               frame.length, kMaxPduPayload);
      break;
    case FrameFault::kEndedInPayload:
      LogError("%s, Read PDU Data failed.\n", kRead);
      break;
    case FrameFault::kNoMemory:
      LogError("%s, Alloc memory failed.\n", kRead);
      break;
    // Every other fault lands here, for example input that ends inside a frame header.
    default:
      LogError("%s, Read PDU header failed (pipe closed or read error).\n", kRead);
      break;
  }
}
