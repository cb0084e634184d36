// One end of the pipe pair between the host's bridge and the client process.
//
// PipeServer (host) and PipeClient (client process) share this interface: open the end
// and start its listener, write one whole frame, and hand each received PDU frame to the
// owning TransportRpcPlugin. Owned by that plugin, which deletes it in its destructor;
// the plugin therefore outlives the pipe and its listener thread.
#ifndef PLUGIN_I_PIPE_H_
#define PLUGIN_I_PIPE_H_

#include <cstdint>

class IPipe {
 public:
  virtual ~IPipe() = default;

  // Opens the end and starts its listener.
  virtual bool Initialize() = 0;
  // Writes one frame, all bytes; false when the pipe did not take it.
  virtual bool WritePipe(const char* data, uint32_t length) = 0;
  // Hands one received PDU frame (header included) to the owning plugin; called on the
  // listener thread, the frame is valid during the call only.
  virtual void OnDataReceived(void* frame, uint32_t length) = 0;
};

#endif  // PLUGIN_I_PIPE_H_
