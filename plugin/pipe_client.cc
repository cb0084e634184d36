#include "plugin/pipe_client.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/err.h"
#include "base/mxuser.h"
#include "common/log/log.h"
#include "plugin/fd_io.h"
#include "plugin/frame_buffer.h"
#include "plugin/frame_limits.h"
#include "plugin/plugin_state.h"
#include "plugin/transport_rpc_plugin.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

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
    const char wake = 1;
    (void)!write(wakePipe_[1], &wake, 1);
    VThread_DestroyThread(listener_);  // joins
    listener_ = nullptr;
  }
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
  if (writeLock_ == nullptr) {
    return false;
  }
  MXUser_AcquireExclLock(writeLock_);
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

void PipeClient::PipeListeningProc() {
  static constexpr char kName[] = "PipeListeningProc";
  static constexpr char kRead[] = "ReadPipe";
  const int wake_fd = wakePipe_[0];
  auto read_exact = [wake_fd](uint8_t* dst, size_t n) {
    return ReadFully(STDIN_FILENO, wake_fd, dst, n) == ReadResult::kOk;
  };

  FrameBuffer frame;
  for (;;) {
    PduHeader header;
    ReadResult result = ReadFully(STDIN_FILENO, wake_fd, &header, sizeof(header));
    if (result == ReadResult::kWoken) {
      LogVerbose("%s, listener stopped by the transport tear-down.\n", kRead);
      break;
    }
    if (result != ReadResult::kOk) {
      LogError("%s, Read PDU header failed (pipe closed or read error).\n", kRead);
      break;
    }

    if (header.pduType == PDU_TYPE_EVENT) {
      if (header.payloadLength != sizeof(uint32_t)) {
        LogError("%s, event frame with a payload of %u bytes refused.\n", kRead,
                 header.payloadLength);
        break;  // the stream cannot be trusted any more
      }
      uint32_t code = 0;
      if (ReadFully(STDIN_FILENO, wake_fd, &code, sizeof(code)) != ReadResult::kOk) {
        LogError("%s, Read event failed.\n", kRead);
        break;
      }
      LogVerbose(
          "%s, client received event, type = %d, message = %d, hand it over to plugin "
          "to process it.\n",
          kName, header.pduType, code);
      if (code == ChannelDisconnected || code == StopClient) {
        break;
      }
      if (code == ChannelConnected || code == MessageDone || code == MessageAborted) {
        DeliverEvent(code);
      } else {
        LogError("%s, unknown event code %u refused.\n", kRead, code);
      }
      continue;
    }

    if (header.payloadLength > kMaxPduPayload) {
      LogError("%s, PDU payload length %u exceeds the limit of %u bytes, frame refused.\n", kRead,
               header.payloadLength, kMaxPduPayload);
      break;
    }
    FrameBuffer::FillResult fill =
        frame.Fill(&header, sizeof(header), header.payloadLength, read_exact);
    if (fill == FrameBuffer::FillResult::kNoMemory) {
      LogError("%s, Alloc memory failed.\n", kRead);
      break;
    }
    if (fill != FrameBuffer::FillResult::kOk) {
      LogError("%s, Read PDU Data failed.\n", kRead);
      break;
    }
    OnDataReceived(frame.data(), static_cast<uint32_t>(frame.size()));
    frame.Reset();
  }

  LogError("%s, pipe closed, exiting listener.\n", kName);
  DeliverEvent(ChannelDisconnected);
  LogInfo("%s, exit work thread!\n", kName);
  listenerEnded_.store(true);
}
