/*
 * Implements the print-redirection plugin instance, which routes channel notifications, pipe
 * frames and socket frames to the client as event frames, to the agent as channel messages, or to
 * the transport instance as events and data. InitTransport must run first: it installs the static
 * SendPdu as the send callback and sets role_, which every later routing decision reads. An
 * outgoing PDU passes from SendPdu to the current plugin's Send, then to WritePipe for a client or
 * to SendData otherwise. A state event that arrives before any transport instance exists is cached
 * under the instance lock and replayed by InitTransport.
 */
#include "plugin/transport_rpc_plugin.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "common/log/log.h"
#include "plugin/frame_limits.h"
#include "plugin/pipe_client.h"
#include "plugin/pipe_server.h"
#include "plugin/plugin_state.h"
#include "plugin/rpc/rpc_manager.h"
#include "plugin/runtime/px_mutex_guard.h"
#include "plugin/socket_transport.h"
#include "protocol/pdu.h"

namespace {

// Room for the command name of a message; ours ("KrtServiceMsgCmd") fits with room to spare.
constexpr size_t kCommandBufferSize = 32;

}  // namespace

TransportRpcPlugin::TransportRpcPlugin(RPCManager* manager)
    : RPCPluginInstance(manager, RefCountMode::kCounted) {}

TransportRpcPlugin::~TransportRpcPlugin() {
  LogVerbose("%s invoked.\n", "~TransportRpcPlugin");
  // The socket thread runs with a pointer to this plugin and uses its socket fields, so it is
  // joined before any member goes away.
  StopSocketThread();
  // The pipe's listener calls back into this plugin: end it while the plugin is whole.
  delete pipe_.exchange(nullptr);
}

// ------------------------------------------------------------------ binding

bool TransportRpcPlugin::InitTransport(TransportInstance* instance, TransportRole role) {
  static constexpr char kName[] = "InitializeTransportPlugin";
  PluginState& state = PluginState::Get();
  LogVerbose("%s, role=%d\n", kName, role);
  // Without a published transport instance nothing is bound (no send callback, no role, no pipe),
  // yet true is returned.
  if (instance == nullptr || state.transport_instance() == nullptr) {
    LogInfo("%s: The transport instance hasn't been initialized.\n", kName);
    return true;
  }
  instance->sendCallback.store(&TransportRpcPlugin::SendPdu);
  role_.store(role);
  const bool test_mode = state.test_mode.load();

  // The bridge creates its pipe server only once; it is started later, by OnReady, when the
  // channel is ready.
  if (role == Bridge) {
    if (pipe_.load() == nullptr) {
      IPipe* server = new (std::nothrow) PipeServer(this);
      if (server == nullptr) {
        LogError("%s, PipeServer.ctor() failed.\n", kName);
        return true;
      }
      pipe_.store(server);
    }
  }
  // A client's receiving end is the test socket or a pipe client started here; a pipe that is
  // already set is kept without a new Initialize.
  if (role == Client) {
    if (test_mode) {
      if (!InitializeSocketConnection(this)) {
        return false;
      }
    } else if (pipe_.load() == nullptr) {
      PipeClient* client = new (std::nothrow) PipeClient(this);
      if (client == nullptr) {
        LogError("%s, PipeClient.ctor() failed.\n", kName);
        return false;
      }
      // Stored before Initialize, so the destructor deletes the client even when starting it
      // fails.
      pipe_.store(client);
      if (!client->Initialize()) {
        LogError("%s, Initialize pipe failed.\n", kName);
        return false;
      }
    }
  } else if (test_mode) {
    InitializeSocketConnection(this);
  }

  // Replays the event DeliverStateEvent cached, under the same lock it cached it with; the
  // transport instance is read again rather than taken from the argument.
  PxMutexGuard guard(state.instance_lock());
  if (hasCachedEvent_) {
    TransportInstance* current = state.transport_instance();
    LogInfo("%s: dispatch the cached event(%d) to transport instance.\n", kName, cachedEvent_);
    if (current != nullptr && current->eventCallback != nullptr) {
      current->eventCallback(cachedEvent_, nullptr, 0);
    }
  }
  return true;
}

// ------------------------------------------------------------------ notifications

void TransportRpcPlugin::SendEventToClient(TransportEvent event) {
  // Only a PipeServer, the bridge's end, can send events; with a PipeClient or no pipe the event
  // is dropped.
  if (auto* server = dynamic_cast<PipeServer*>(pipe_.load())) {
    server->SendEvent(event);
  }
}

void TransportRpcPlugin::DeliverStateEvent(const char* name, TransportEvent event) {
  PluginState& state = PluginState::Get();
  // Holding the lock makes this check and the cache one step with publishing the instance, so an
  // event is either delivered now or cached where InitTransport's replay finds it. A later event
  // overwrites an earlier one: Ready then NotReady caches ChannelDisconnected.
  PxMutexGuard guard(state.instance_lock());
  TransportInstance* instance = state.transport_instance();
  if (instance == nullptr) {
    LogInfo(
        "%s, The transport instance is not initialized, store the ready event to be sent "
        "later.\n",
        name);
    hasCachedEvent_ = true;
    cachedEvent_ = event;
    return;
  }
  if (instance->eventCallback != nullptr) {
    instance->eventCallback(event, nullptr, 0);
  }
}

void TransportRpcPlugin::OnReady() {
  static constexpr char kName[] = "OnReady";
  LogInfo("%s, The KRTService channel is ready.\n", kName);
  // A later connection of the channel is not followed by a new connect.
  set_discard_new_connections(true);
  // In the bridge with a transport instance, readiness starts the pipe server and tells the
  // client; nothing is sent if the pipe cannot start, and the local transport instance gets no
  // event.
  if (role() == Bridge && PluginState::Get().transport_instance() != nullptr) {
    IPipe* pipe = pipe_.load();
    if (pipe != nullptr && pipe->Initialize()) {
      LogInfo("%s, Send channel connected event.\n", kName);
      SendEventToClient(ChannelConnected);
    }
    return;
  }
  DeliverStateEvent(kName, ChannelConnected);
}

void TransportRpcPlugin::OnNotReady() {
  static constexpr char kName[] = "OnNotReady";
  LogInfo("%s, The KRTService channel is not ready.\n", kName);
  if (role() == Bridge && PluginState::Get().transport_instance() != nullptr) {
    LogInfo("%s, Send channel disconnected event.\n", kName);
    SendEventToClient(ChannelDisconnected);
    return;
  }
  DeliverStateEvent(kName, ChannelDisconnected);
}

void TransportRpcPlugin::OnDone(uint32_t requestId, void* reserved) {
  static constexpr char kName[] = "OnDone";
  LogVerbose("%s, KRTService send message done.\n", kName);
  TransportInstance* instance = PluginState::Get().transport_instance();
  if (instance == nullptr) {
    LogInfo("%s: The transport instance hasn't been initialized.\n", kName);
    return;
  }
  // The bridge passes completion to the client process as an event frame; other roles report it to
  // the local transport instance. OnAbort routes the same way.
  if (role() == Bridge) {
    SendEventToClient(MessageDone);
  } else if (instance->eventCallback != nullptr) {
    instance->eventCallback(MessageDone, nullptr, 0);
  }
}

void TransportRpcPlugin::OnAbort(uint32_t requestId, Bool discardedByPeer, uint32_t reason) {
  static constexpr char kName[] = "OnAbort";
  LogInfo("%s, Message was discarded by the other side.\n", kName);
  TransportInstance* instance = PluginState::Get().transport_instance();
  if (instance == nullptr) {
    LogInfo("%s: The transport instance hasn't been initialized.\n", kName);
    return;
  }
  if (role() == Bridge) {
    SendEventToClient(MessageAborted);
  } else if (instance->eventCallback != nullptr) {
    instance->eventCallback(MessageAborted, nullptr, 0);
  }
}

void TransportRpcPlugin::OnInvoke(void* context) {
  static constexpr char kName[] = "OnInvoke";
  // role_ is read once, so the routing below and the log agree even if InitTransport changes it
  // meanwhile.
  const int role_now = role_.load();
  LogVerbose("%s, Received package from peer. role=%d\n", kName, role_now);
  TransportInstance* instance = PluginState::Get().transport_instance();
  if (instance == nullptr) {
    LogInfo("%s: The transport instance hasn't been initialized.\n", kName);
    return;
  }
  RCPtr<RPCManager> owner = manager();
  if (!owner) {
    LogError("%s, the channel manager is gone, message dropped.\n", kName);
    return;
  }
  const KRTRPC_ChannelContextInterface contexts = owner->context_interface();
  const KRTRPC_VariantInterface variants = owner->variant_interface();
  // Each service operation used below is checked first, so a partial interface drops the message
  // rather than calling through null.
  if (contexts.GetCommand == nullptr || contexts.GetParamCount == nullptr ||
      contexts.GetParam == nullptr || variants.VariantInit == nullptr ||
      variants.VariantClear == nullptr) {
    LogError("%s, the channel service lacks a message operation, message dropped.\n", kName);
    return;
  }

  char command[kCommandBufferSize] = {};
  if (!contexts.GetCommand(context, command, sizeof(command))) {
    memset(command, 0, sizeof(command));  // too long or unreadable: not ours
  }
  // Forces termination even when GetCommand filled all 32 bytes, so strcmp and the log stay inside
  // the buffer.
  command[sizeof(command) - 1] = '\0';
  if (strcmp(command, kKrtServiceMsgCmd) != 0) {
    LogInfo("%s, Unknown command \"%s\".\n", kName, command);
    return;
  }
  LogVerbose("%s, Get command \"%s\".\n", kName, command);

  if (contexts.GetParamCount(context) != 1) {
    LogError("%s, The exchanged para # is different between client/agent sides.\n", kName);
    return;
  }
  KRT_VARIANT value;
  variants.VariantInit(&value);
  // Only a blob is accepted, and null data only with size 0; on every path after VariantInit the
  // variant is cleared.
  if (!contexts.GetParam(context, 0, &value) || value.type != KRT_VT_BLOB ||
      (value.value.blob.data == nullptr && value.value.blob.size != 0)) {
    LogError("%s, Failed to get the blob data.\n", kName);
    variants.VariantClear(&value);
    return;
  }
  void* blob = value.value.blob.data;
  const uint32_t size = value.value.blob.size;

  if (role_now == Bridge) {
    // The client reads the pipe as a stream of frames: a blob that is not one whole PDU
    // would shift every frame after it, and a type-4 frame would pass for an event of our
    // own. Such a blob is dropped instead of being written.
    PduHeader header = {};
    // The header is copied out, so an unaligned blob is never read through a PduHeader pointer.
    if (size >= sizeof(header)) {
      memcpy(&header, blob, sizeof(header));
    }
    // Example: a blob of sizeof(PduHeader)+10 bytes passes only when payloadLength is 10; a blob
    // shorter than the header also fails.
    if (size < sizeof(header) || header.payloadLength != size - sizeof(header)) {
      LogError("%s, blob of %u bytes is not one whole PDU, dropped.\n", kName, size);
    } else if (header.pduType == PDU_TYPE_EVENT) {
      LogError("%s, blob carries an event frame, dropped.\n", kName);
    } else if (!WritePipe(blob, size)) {
      LogError("%s, WritePipe() failed.\n", kName);
    }
  } else {
    // The blob stays owned by the variant, which is cleared only after DispatchEvent returns.
    LogVerbose("%s, Blob size is [%d].\n", kName, size);
    instance->DispatchEvent(DataReceived, blob, size);
  }
  variants.VariantClear(&value);
}

// ------------------------------------------------------------------ test-mode socket

void TransportRpcPlugin::SocketThreadProc(void* self) {
  SocketThread(static_cast<TransportRpcPlugin*>(self));
}

// Check and creation share socketThreadMutex_, so at most one thread starts; a failed creation
// leaves the handle null for a later retry.
bool TransportRpcPlugin::StartSocketThread() {
  std::lock_guard<std::mutex> lock(socketThreadMutex_);
  if (socketThread_ != nullptr) {
    return true;  // one socket thread per plugin
  }
  VThread_Init("Transport Plugin");
  if (!VThread_CreateThread(&TransportRpcPlugin::SocketThreadProc, this, "scoketThread",
                            &socketThread_)) {
    LogError("%s - failed to create socket thread\n", "InitializeSocketConnection");
    socketThread_ = nullptr;
    return false;
  }
  return true;
}

void TransportRpcPlugin::StopSocketThread() {
  // The handle is taken and cleared under the mutex, so only one caller joins the thread and any
  // other call returns at once.
  VThread thread;
  {
    std::lock_guard<std::mutex> lock(socketThreadMutex_);
    thread = socketThread_;
    socketThread_ = nullptr;
  }
  if (thread == nullptr) {
    return;
  }
  {
    // Wake the thread wherever it waits (accept or recv); the descriptors themselves are
    // closed by the thread, so none is reused under it.
    std::lock_guard<std::mutex> lock(socketSendLock_);
    // The flag is set before the shutdowns, under the lock the thread opens and closes its sockets
    // with, so the thread can check socket_stopping() when its wait returns.
    socketStopping_.store(true);
    if (listenSocket_.load() >= 0) {
      shutdown(listenSocket_.load(), SHUT_RDWR);
    }
    if (socket_.load() >= 0) {
      shutdown(socket_.load(), SHUT_RDWR);
    }
  }
  // Joined outside socketSendLock_: the thread takes that lock to close its descriptors, so
  // joining while holding it would never end.
  VThread_DestroyThread(thread);  // joins
}

// ------------------------------------------------------------------ sending

uint32_t TransportRpcPlugin::SendData(const void* pdu, uint32_t length) {
  static constexpr char kName[] = "SendData";
  // Each PDU is sent as a length word and then the PDU, both under one lock so two senders' frames
  // never interleave. Example: a 100-byte PDU goes as 4 bytes holding 100 in host byte order, then
  // the 100 bytes.
  if (PluginState::Get().test_mode.load()) {
    std::lock_guard<std::mutex> lock(socketSendLock_);
    const int fd = socket_.load();
    if (fd < 0) {
      LogError("%s, no test peer is connected.\n", kName);
      return TRANSPORT_FAILED;
    }
    if (!SendDataToSocket(fd, &length, sizeof(length)) || !SendDataToSocket(fd, pdu, length)) {
      return TRANSPORT_FAILED;
    }
    return TRANSPORT_OK;
  }

  RCPtr<RPCManager> owner = manager();
  if (!owner) {
    LogError("%s, the channel manager is gone.\n", kName);
    return TRANSPORT_FAILED;
  }
  void* message = nullptr;
  // From here each failure path destroys the message; after a successful InvokeMessage this code
  // no longer destroys it.
  if (!CreateMessage(&message, RPC_CHANNEL_TYPE_DATA)) {
    LogError("%s, Something went wrong while calling CreateMessage.\n", kName);
    return TRANSPORT_FAILED;
  }
  const KRTRPC_ChannelContextInterface contexts = owner->context_interface();
  const KRTRPC_VariantInterface variants = owner->variant_interface();
  if (contexts.SetCommand == nullptr || contexts.AddParam == nullptr ||
      variants.VariantInit == nullptr || variants.VariantSetBlob == nullptr ||
      variants.VariantClear == nullptr) {
    LogError("%s, the channel service lacks a message operation.\n", kName);
    DestroyMessage(message);
    return TRANSPORT_FAILED;
  }
  KRT_VARIANT value;
  variants.VariantInit(&value);
  if (!contexts.SetCommand(message, kKrtServiceMsgCmd) ||
      !variants.VariantSetBlob(&value, length, pdu) || !contexts.AddParam(message, &value)) {
    LogError("%s, failed to build the message.\n", kName);
    variants.VariantClear(&value);
    DestroyMessage(message);
    return TRANSPORT_FAILED;
  }
  LogVerbose("%s, InvokeMessage: Blob size is [%d].\n", kName, length);
  bool sent = InvokeMessage(message, KRT_FALSE, RPC_CHANNEL_TYPE_DATA);
  if (sent) {
    LogVerbose("%s, InvokeMessage succeeded.\n", kName);
  } else {
    LogError("%s, InvokeMessage failed. Destroying the message.\n", kName);
    DestroyMessage(message);
  }
  variants.VariantClear(&value);
  return sent ? TRANSPORT_OK : TRANSPORT_FAILED;
}

uint32_t TransportRpcPlugin::SendPdu(const void* pdu, uint32_t length) {
  PluginState& state = PluginState::Get();
  // The plugin reference lives in SendPduCounted's frame, so it is released before this decrement.
  state.sends_in_flight.fetch_add(1);
  // Counted until the plugin reference below is gone too: its release may destroy it.
  const uint32_t result = SendPduCounted(pdu, length);
  state.sends_in_flight.fetch_sub(1);
  return result;
}

uint32_t TransportRpcPlugin::SendPduCounted(const void* pdu, uint32_t length) {
  static constexpr char kName[] = "SendPdu";
  PluginState& state = PluginState::Get();
  // The current plugin takes the PDU, whichever plugin installed the callback; with none, the send
  // fails.
  RCPtr<TransportRpcPlugin> plugin = state.current_plugin();
  if (!plugin) {
    LogError("%s, TransportRpcPlugin isn't initialized.\n", kName);
    return TRANSPORT_FAILED;
  }
  return plugin->Send(pdu, length);
}

uint32_t TransportRpcPlugin::Send(const void* pdu, uint32_t length) {
  static constexpr char kName[] = "SendPdu";
  // Example: a client outside test mode writes to its pipe, and the bridge forwards it; a client
  // in test mode and every other role use SendData.
  if (PluginState::Get().test_mode.load() || role() != Client) {
    return SendData(pdu, length);
  }
  LogVerbose("%s, forward to WritePipe() on client side.\n", kName);
  return WritePipe(pdu, length) ? TRANSPORT_OK : TRANSPORT_FAILED;
}

bool TransportRpcPlugin::WritePipe(const void* data, uint32_t length) {
  LogVerbose("%s is called, role=%d, size=%d\n", "WritePipe", role_.load(), length);
  IPipe* pipe = pipe_.load();
  if (pipe == nullptr) {
    return false;
  }
  return pipe->WritePipe(static_cast<const char*>(data), length);
}

// ------------------------------------------------------------------ receiving

void TransportRpcPlugin::OnPipeDataReceived(void* pdu, uint32_t length) {
  static constexpr char kName[] = "OnPipeDataReceived";
  const int role_now = role_.load();
  LogVerbose("%s is called, role=%d, size=%d\n", kName, role_now, length);
  // The bridge forwards the client's frame to the agent, ignoring SendData's result; the client
  // dispatches it locally; other roles drop it.
  if (role_now == Bridge) {
    LogVerbose("%s, bridge received pipe data, forward to agent via virtual channel!\n", kName);
    SendData(pdu, length);
  } else if (role_now == Client) {
    LogVerbose("%s, client received pipe data, dispatch it!\n", kName);
    TransportInstance* instance = PluginState::Get().transport_instance();
    if (instance != nullptr) {
      instance->DispatchEvent(DataReceived, pdu, length);
    }
  }
}

void TransportRpcPlugin::OnPipeEvent(TransportEvent event) {
  // Passed straight to eventCallback, without DeliverStateEvent's cache: with no transport
  // instance the event is lost.
  TransportInstance* instance = PluginState::Get().transport_instance();
  if (instance != nullptr && instance->eventCallback != nullptr) {
    instance->eventCallback(event, nullptr, 0);
  }
}

void TransportRpcPlugin::OnSocketDataReceived(void* pdu, uint32_t length) {
  LogVerbose("Received package from socket peer.\n");
  // A socket frame arriving before a transport instance is set is dropped, not cached.
  TransportInstance* instance = PluginState::Get().transport_instance();
  if (instance == nullptr) {
    LogInfo("%s: The transport instance hasn't been initialized.\n", "OnSocketDataReceived");
    return;
  }
  instance->DispatchEvent(DataReceived, pdu, length);
}
