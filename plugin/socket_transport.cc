/*
 * Runs the client role's test-mode socket link: SocketThread opens a loopback listener on the
 * configured port, accepts a single peer, reports the plugin ready, and feeds each decoded frame
 * to OnSocketDataReceived until the connection ends or a fatal frame fault arrives. The listening
 * and peer descriptors live in the plugin and are set, read and closed only under its socket send
 * lock, together with the socket_stopping check, so registering a descriptor and seeing a stop
 * request happen as one step. On the way out the thread closes both descriptors, sets them to -1
 * and reports not-ready to its own plugin or to the current one. RecvDataFromSocket and
 * SendDataToSocket move an exact byte count, retrying after EINTR and failing on any other error
 * or on a negative socket.
 */
#include "plugin/socket_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "base/err.h"
#include "base/vthread.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "plugin/frame_decoder.h"
#include "plugin/frame_limits.h"
#include "plugin/plugin_state.h"
#include "plugin/transport_rpc_plugin.h"
#include "protocol/pdu.h"

namespace {

constexpr char kThreadName[] = "SocketThread";

// Opens the listening socket on 127.0.0.1:port; -1 (logged) on failure.
int OpenListener(TransportRpcPlugin* plugin, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    LogError("%s, socket create failed. error = %s.\n", kThreadName, Err_ErrString());
    return -1;
  }
  {
    // The stop check and the registration share one lock, so the new listener is either recorded
    // in the plugin or closed right here when the plugin is already stopping.
    std::lock_guard<std::mutex> lock(plugin->socket_send_lock());
    if (plugin->socket_stopping()) {
      close(fd);
      return -1;
    }
    plugin->set_listen_socket(fd);
  }
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    LogError("%s, setsockopt failed. error = %s.\n", kThreadName, Err_ErrString());
    // The descriptor is already recorded in the plugin, so these error returns leave it to the
    // cleanup at the end of SocketThread, which closes it.
    return -1;
  }
  sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Loopback only: the test peer runs on this machine, and nobody else may feed PDUs in.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    LogError("%s, bind failed. error = %s.\n", kThreadName, Err_ErrString());
    return -1;
  }
  if (listen(fd, kSocketListenBacklog) != 0) {
    LogError("%s, listen failed. error = %s.\n", kThreadName, Err_ErrString());
    return -1;
  }
  // The port is published only after listen succeeds; the tests poll socket_port to learn that the
  // listener is up.
  plugin->set_socket_port(port);
  return fd;
}

// Receives what the peer has sent, up to the decoder's room; false when the connection
// ended (the decoder is told so).
bool ReceiveInto(FrameDecoder& decoder, int peer) {
  static constexpr char kName[] = "RecvDataFromSocket";
  std::span<uint8_t> room = decoder.ReadSpace();
  // Returning true keeps ReceiveFrames looping, so its next Next() call surfaces the decoder's
  // fault.
  if (room.empty()) {
    return true;  // the decoder has a fault to report
  }
  for (;;) {
    const ssize_t got = recv(peer, room.data(), room.size(), 0);
    if (got > 0) {
      // A partial read is enough: the decoder buffers the bytes and builds frames across as many
      // reads as it needs.
      decoder.Commit(static_cast<size_t>(got));
      return true;
    }
    if (got == 0) {
      LogInfo("%s, recv() return zero\n", kName);
    } else if (errno == EINTR) {
      continue;
    } else {
      LogError("%s, recv() return with error: %d\n", kName, errno);
    }
    // The caller ignores the result; ReceiveFrames leaves its loop only through its final branch,
    // so after Finish the decoder's next frame decides how the connection ends.
    decoder.Finish();
    return false;
  }
}

// Hands the peer's frames to the plugin until the connection ends or cannot be trusted.
void ReceiveFrames(TransportRpcPlugin* plugin, int peer) {
  FrameDecoder decoder(FrameDecoder::Framing::kLengthPrefixed);
  for (;;) {
    const DecodedFrame frame = decoder.Next();
    if (frame.kind == DecodedFrame::Kind::kPdu) {
      plugin->OnSocketDataReceived(frame.data, frame.length);
    } else if (frame.kind == DecodedFrame::Kind::kNeedMore) {
      ReceiveInto(decoder, peer);
    } else if (frame.fault == FrameFault::kEmptyFrame) {
      LogError("%s, empty frame refused.\n", kThreadName);
    } else if (frame.fault == FrameFault::kNotOnePdu) {
      LogError("%s, frame of %u bytes is not one whole PDU, refused.\n", kThreadName, frame.length);
    } else {
      if (frame.fault == FrameFault::kFrameTooLarge) {
        LogError("%s, frame length %u exceeds the limit of %u bytes, connection closed.\n",
                 kThreadName, frame.length, kMaxFrameLength);
      } else if (frame.fault == FrameFault::kNoMemory) {
        LogError("%s, failed to allocate memory with size: %d\n", kThreadName, frame.length);
      }
      return;  // the end of the connection was logged where it was seen
    }
  }
}

}  // namespace

bool InitializeSocketConnection(TransportRpcPlugin* plugin) {
  return plugin != nullptr && plugin->StartSocketThread();
}

void SocketThread(TransportRpcPlugin* plugin) {
  if (plugin == nullptr) {
    return;
  }
  int listener = -1;
  // Only the Client role listens; any other role falls straight through to the cleanup and the
  // not-ready report.
  if (plugin->role() != Client) {
    LogError("%s, wrong entry for mac/linux client.", kThreadName);
  } else {
    uint32_t configured = GetCIModePort();
    uint16_t port = kDefaultCIModePort;
    // A configured value that does not fit in 16 bits, for example 70000, is logged and replaced
    // by 10004; 0 means no port was configured and also gives the default.
    if (configured > 0xFFFF) {
      LogError("%s, port %u is out of range, using %u.\n", kThreadName, configured,
               kDefaultCIModePort);
    } else if (configured != 0) {
      port = static_cast<uint16_t>(configured);
    }
    listener = OpenListener(plugin, port);
    if (listener >= 0) {
      // Exactly one peer is accepted, and the listener stays open until the cleanup below.
      int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        // A failure while stopping is what stopping is expected to cause, so it is logged only at
        // verbose level.
        if (plugin->socket_stopping()) {
          LogVerbose("%s, accept failed. error = %s.\n", kThreadName, Err_ErrString());
        } else {
          LogError("%s, accept failed. error = %s.\n", kThreadName, Err_ErrString());
        }
      } else {
        bool stopping;
        {
          // The peer is recorded even when the plugin is stopping, so the cleanup below closes it
          // either way.
          std::lock_guard<std::mutex> lock(plugin->socket_send_lock());
          stopping = plugin->socket_stopping();
          plugin->set_socket(peer);
        }
        if (!stopping) {
          LogVerbose("%s, peer socket connected\n", kThreadName);
          plugin->OnReady();
          ReceiveFrames(plugin, peer);
        }
      }
    }
  }

  {
    // Both descriptors are closed and reset to -1 under the send lock, so a sender holding that
    // lock then finds a negative socket, which SendDataToSocket refuses.
    std::lock_guard<std::mutex> lock(plugin->socket_send_lock());
    if (plugin->listen_socket() >= 0) {
      close(plugin->listen_socket());
      plugin->set_listen_socket(-1);
    }
    if (plugin->socket() >= 0) {
      close(plugin->socket());
      plugin->set_socket(-1);
    }
  }
  // Our own plugin is used without a reference: it joins this thread before it dies, and
  // a reference released here could be its last, making this thread join itself.
  PluginState& state = PluginState::Get();
  // The own plugin is told directly, without a strong reference; any other current plugin is
  // reached through a reference that lives only for this call.
  if (state.IsCurrentPlugin(plugin)) {
    plugin->OnNotReady();
  } else if (RCPtr<TransportRpcPlugin> current = state.current_plugin()) {
    current->OnNotReady();
  }
}

bool RecvDataFromSocket(int socket, void* buffer, uint32_t count) {
  static constexpr char kName[] = "RecvDataFromSocket";
  if (socket < 0) {
    return false;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // A count of 0 returns true without calling recv.
  while (done < count) {
    ssize_t got = recv(socket, p + done, count - done, 0);
    if (got > 0) {
      done += static_cast<uint32_t>(got);
    } else if (got == 0) {
      LogInfo("%s, recv() return zero\n", kName);
      return false;
    } else if (errno != EINTR) {
      LogError("%s, recv() return with error: %d\n", kName, errno);
      return false;
    }
  }
  return true;
}

bool SendDataToSocket(int socket, const void* data, uint32_t count) {
  static constexpr char kName[] = "SendDataToSocket";
  if (socket < 0) {
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < count) {
    // MSG_NOSIGNAL makes a write to a peer that has gone away fail with an error instead of
    // raising SIGPIPE.
    ssize_t put = send(socket, p + done, count - done, MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<uint32_t>(put);
    } else if (put == 0 || errno != EINTR) {
      LogError("%s, send failed with error %d\n", kName, errno);
      return false;
    }
  }
  return true;
}
