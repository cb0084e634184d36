// The print-redirection channel plugin instance, and the plugin's link to a transport.
//
// In the host (bridge role) it turns the channel's notifications into event frames for
// the client process, forwards the agent's messages to the client's pipe and the client's
// PDUs to the agent as channel messages ("KrtServiceMsgCmd" with one blob parameter). In
// the client process (client role) it owns the pipe client on standard input and output,
// or in test mode the socket thread, and hands received PDUs to the transport instance.
// In the Server and MobileClient roles PDUs travel as channel messages both ways.
//
// Threads: channel notifications arrive on the channel service's threads, received
// pipe frames on the pipe listener, socket frames on the socket thread, sends on any
// thread. The cached state event is guarded by the process-wide instance lock; the socket
// descriptors by socketSendLock_.
//
// It is the PipeOwner of its pipe end: the pipe reports frames and events to it, and the
// plugin decides where they go.
//
// Lifetime: reference counted; the host holds one reference and PluginState another while
// it is current. It owns its pipe (deleted first in the destructor, which ends the pipe's
// listener while the plugin is still whole) and its socket thread (stopped and joined in
// the destructor), so neither outlives it.
#ifndef PLUGIN_TRANSPORT_RPC_PLUGIN_H_
#define PLUGIN_TRANSPORT_RPC_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/vthread.h"
#include "plugin/i_pipe.h"
#include "plugin/pipe_owner.h"
#include "plugin/rpc/rpc_manager.h"  // RPCPluginInstance needs the complete manager
#include "plugin/rpc/rpc_plugin_instance.h"
#include "protocol/transport_instance.h"

class TransportRpcPlugin : public RPCPluginInstance, public PipeOwner {
 public:
  explicit TransportRpcPlugin(RPCManager* manager);
  ~TransportRpcPlugin() override;

  // ---- Channel notifications.
  void OnReady() override;
  void OnNotReady() override;
  void OnDone(uint32_t requestId, void* reserved) override;
  void OnAbort(uint32_t requestId, Bool discardedByPeer, uint32_t reason) override;
  void OnInvoke(void* context) override;

  // Binds the plugin to the current transport instance in a role: installs SendPdu, and
  // creates (client: also starts) the pipe end or, in test mode, starts the socket thread.
  // Then delivers a state event that arrived while no transport instance was set.
  // False only when the client role's receiving end (pipe listener or socket thread)
  // could not be started: such a client would never hear that the channel closed.
  bool InitTransport(TransportInstance* instance, TransportRole role);

  // Sends one PDU to the peer: as a channel message, or over the test socket. 0 on
  // success, 1 on failure.
  uint32_t SendData(const void* pdu, uint32_t length) override;
  // The transport instance's sendCallback. The callback carries no context, so this thin
  // entry point finds the current plugin and hands the PDU to its Send.
  static uint32_t SendPdu(const void* pdu, uint32_t length);
  // Routes one PDU by this plugin's role: the client writes it to its pipe, the other
  // roles (and test mode) send it with SendData.
  uint32_t Send(const void* pdu, uint32_t length);
  // Writes to this plugin's pipe; false without a pipe.
  bool WritePipe(const void* data, uint32_t length);
  // One whole frame from the pipe listener: the bridge forwards it to the agent, the
  // client dispatches it to the transport instance.
  void OnPipeDataReceived(void* pdu, uint32_t length) override;
  // A channel event the pipe client read from the host, or the end of its listening:
  // handed to the transport instance's eventCallback.
  void OnPipeEvent(TransportEvent event) override;
  // One whole frame from the test socket.
  void OnSocketDataReceived(void* pdu, uint32_t length);

  TransportRole role() const { return static_cast<TransportRole>(role_.load()); }
  // The pipe end, or null (for tests and diagnostics; owned by the plugin).
  IPipe* pipe() const { return pipe_.load(); }

  // ---- Test-mode socket (the thread's work is in socket_transport.cc). The socket thread is the
  // only one that opens and closes the two sockets; it does so under socketSendLock_, which senders
  // and the destructor take too, so nobody uses a closed descriptor.
  // Starts the socket thread once; false when it could not be started.
  bool StartSocketThread();
  int socket() const { return socket_.load(); }
  bool socket_stopping() const { return socketStopping_.load(); }
  std::mutex& socket_send_lock() { return socketSendLock_; }
  // Records (or, with -1, forgets) a socket; callers hold socket_send_lock().
  void set_socket(int fd) { socket_.store(fd); }
  void set_listen_socket(int fd) { listenSocket_.store(fd); }
  int listen_socket() const { return listenSocket_.load(); }
  // Port the socket thread listened on once bound (0 before), for tests.
  uint16_t socket_port() const { return socketPort_.load(); }
  void set_socket_port(uint16_t port) { socketPort_.store(port); }

 private:
  static uint32_t SendPduCounted(const void* pdu, uint32_t length);
  static void SocketThreadProc(void* self);
  // Sends an event to the client process (bridge role, pipe server only).
  void SendEventToClient(TransportEvent event);
  // Delivers or caches a channel state event (OnReady, OnNotReady).
  void DeliverStateEvent(const char* name, TransportEvent event);
  void StopSocketThread();

  std::atomic<IPipe*> pipe_{nullptr};  // owned
  std::atomic<int> role_{Bridge};
  // Guarded by the process-wide instance lock.
  bool hasCachedEvent_ = false;
  TransportEvent cachedEvent_ = ChannelDisconnected;

  std::mutex socketThreadMutex_;  // guards socketThread_
  VThread socketThread_ = nullptr;
  std::mutex socketSendLock_;          // serialises socket sends; guards closing the sockets
  std::atomic<int> socket_{-1};        // connected peer, -1 when none
  std::atomic<int> listenSocket_{-1};  // listening socket, -1 when none
  std::atomic<bool> socketStopping_{false};
  std::atomic<uint16_t> socketPort_{0};
};

#endif  // PLUGIN_TRANSPORT_RPC_PLUGIN_H_
