// The client process's end of the pipe bridge: reads frames from standard input and
// writes PDUs to standard output.
//
// The listener reads what standard input holds into a FrameDecoder (several small frames
// per read, a large one in place) and acts on each frame the decoder completes.
// The listener reads the host's frames: event frames become transport events (it stops on
// ChannelDisconnected and StopClient), PDU frames go to the plugin, which joins slices and
// dispatches them. When it stops it reports ChannelDisconnected once.
//
// Threads: writes come from any of the client's sending threads and are serialised by the
// base-library lock "writeLock", so frames never interleave on standard output. The
// listener is the only reader of standard input.
//
// Lifetime: owned by its TransportRpcPlugin, which outlives it. The destructor wakes the
// listener (so tearing the transport down never waits for the host) and joins it.
#ifndef PLUGIN_PIPE_CLIENT_H_
#define PLUGIN_PIPE_CLIENT_H_

#include <atomic>
#include <cstdint>

#include "base/vthread.h"
#include "plugin/i_pipe.h"

struct DecodedFrame;
struct MXUserExclLock;
class TransportRpcPlugin;

class PipeClient : public IPipe {
 public:
  explicit PipeClient(TransportRpcPlugin* plugin);
  ~PipeClient() override;
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  bool Initialize() override;
  bool WritePipe(const char* data, uint32_t length) override;
  void OnDataReceived(void* frame, uint32_t length) override;

  // Whether the listener has ended (for tests).
  bool listener_ended() const { return listenerEnded_.load(); }

 private:
  static void ListenerProc(void* self);
  void PipeListeningProc();
  // An event frame's code: delivered, refused or (false) the end of listening.
  bool HandleEvent(uint32_t code);
  // Logs why the host's stream cannot be read further.
  static void LogFault(const DecodedFrame& frame);

  TransportRpcPlugin* const plugin_;     // not owned; outlives this
  MXUserExclLock* writeLock_ = nullptr;  // "writeLock": serialises writes to descriptor 1
  VThread listener_ = nullptr;
  int wakePipe_[2] = {-1, -1};         // a byte here ends the listener's wait
  std::atomic<bool> stopping_{false};  // ends a listener that never has to wait
  std::atomic<bool> listenerEnded_{false};
};

#endif  // PLUGIN_PIPE_CLIENT_H_
