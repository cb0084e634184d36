// What a pipe end reports to: the plugin that owns it.
//
// PipeServer and PipeClient are handed their owner at construction and reach nothing
// else: received PDU frames, the channel events the client reads from the host, and the
// bridge's tasks to the agent all go through it. TransportRpcPlugin is the owner in the
// product; a test hands in an owner of its own and drives a pipe end without a loaded
// plugin or process-wide state.
//
// Threads: called on the pipe's listener thread (and, for SendData, on the relay's sender
// thread). Lifetime: the owner outlives the pipe end and its listener.
#ifndef PLUGIN_PIPE_OWNER_H_
#define PLUGIN_PIPE_OWNER_H_

#include <cstdint>

#include "protocol/transport_instance.h"

class PipeOwner {
 public:
  virtual ~PipeOwner() = default;

  // One whole PDU frame (header included), valid during the call only.
  virtual void OnPipeDataReceived(void* pdu, uint32_t length) = 0;
  // A channel event read from the pipe (client end), or the end of listening
  // (ChannelDisconnected, reported once).
  virtual void OnPipeEvent(TransportEvent event) = 0;
  // Sends one PDU to the peer (bridge end); 0 on success, 1 on failure.
  virtual uint32_t SendData(const void* pdu, uint32_t length) = 0;
};

#endif  // PLUGIN_PIPE_OWNER_H_
