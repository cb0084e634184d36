// The host's end of the pipe bridge: starts the client process on two pipes and carries
// frames between it and the channel.
//
// Initialize creates the pipes, starts the client program with its standard input and
// output on them and every other descriptor closed, and starts the listener thread, which
// reads the client's PDU frames and forwards each to the agent through the plugin. The
// channel's messages and state events are written to the client with WritePipe and
// SendEvent. When the listener ends (the client closed its output) it tells the agent with
// task 9 and reaps the client process.
//
// The client program is "$KELVORA_PRINT_CLIENT_DIR/trevune-print-redir-client" when that
// environment variable names an absolute directory (used to run a freshly built client),
// else the installed "/usr/lib/kelvora/trevune/quorilanePrinting/trevune-print-redir-client".
//
// The listener reads what the pipe holds into a FrameDecoder and hands the frames to a
// FrameRelay, whose sender thread forwards them (the host copies each into a channel
// message) while the listener reads on; frames reach the agent in the order read, and all
// of them before the stop task. A process confined to one CPU forwards on the listener.
//
// Threads: Initialize and the writes run on the channel service's threads, the listener on
// its own, the forwarding on the relay's sender thread. Writes are serialised by writeMutex_, so
// frames from several threads never interleave. The listener is the only reader of the
// client-to-host pipe, whose read end is closed only after the listener has been joined.
//
// Lifetime: owned by its TransportRpcPlugin, which outlives it. The destructor sends
// StopClient, closes the host-to-client pipe, waits for the client to close its output
// (ending the listener; after a grace period the listener is woken instead), joins the
// listener and reaps the client if it has exited. The client process is started at most
// once per pipe server.
#ifndef PLUGIN_PIPE_SERVER_H_
#define PLUGIN_PIPE_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/launched_process.h"
#include "base/vthread.h"
#include "generated/install_layout.h"
#include "plugin/i_pipe.h"
#include "protocol/transport_instance.h"

class TransportRpcPlugin;
struct DecodedFrame;

class PipeServer : public IPipe {
 public:
  // Where the client is installed (install_layout.h, from the install prefix).
  static constexpr char kDefaultClientDirectory[] = PR_INSTALL_CLIENT_DIR;
  static constexpr char kClientProgramName[] = "trevune-print-redir-client";
  static constexpr char kClientDirectoryEnv[] = "KELVORA_PRINT_CLIENT_DIR";
  // How long the destructor waits for the client to close its output before it stops
  // listening without it.
  static constexpr std::chrono::seconds kStopGrace{15};

  explicit PipeServer(TransportRpcPlugin* plugin);
  ~PipeServer() override;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Starts the client and the listener. A second call while the client's output is open
  // keeps the running client and succeeds; once the listener has ended the client is not
  // started again and the call fails.
  bool Initialize() override;
  bool WritePipe(const char* data, uint32_t length) override;
  void OnDataReceived(void* frame, uint32_t length) override;

  bool SendEvent(TransportEvent code);
  bool SendTask(uint32_t task);

  // The client program's path, in a buffer of 4096 bytes; "" when it does not fit.
  static std::string ClientProgramPath();

  // Process id of the client (-1 before it was started), and whether the listener runs.
  pid_t child_pid() const;
  bool listener_running() const;
  // Waits until the listener has ended; false after `timeout`.
  bool WaitListenerEnded(std::chrono::milliseconds timeout) const;

 private:
  // Starts the client program on the pipes (called by Initialize, under stateMutex_).
  bool SpawnChildProcess();
  static void ListenerProc(void* self);
  void PipeListeningProc();
  // Logs why the client's stream ended or cannot be read further.
  void LogReadFault(const DecodedFrame& frame) const;
  // Waits up to `wait` for the client to exit and collects it (never signals it).
  void ReapChild(std::chrono::milliseconds wait);
  void CloseAll();

  TransportRpcPlugin* const plugin_;  // not owned; outlives this
  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex stateMutex_;  // guards everything down to childPid_
  mutable std::condition_variable listenerEnded_;
  VThread listener_ = nullptr;
  bool started_ = false;
  bool listenerRunning_ = false;
  pid_t childPid_ = -1;
  // The client process: set by Initialize before the listener starts, then used by the
  // listener and, once it has been joined, by the destructor.
  LaunchedProcess child_;

  std::mutex writeMutex_;  // guards writes to, and the closing of, mServerToClientPipe[1]
  // [0] read end, [1] write end. The host keeps mClientToServerPipe[0] (read by the
  // listener only) and mServerToClientPipe[1]; the child's ends are closed after the fork.
  int mClientToServerPipe[2] = {-1, -1};
  int mServerToClientPipe[2] = {-1, -1};
  int wakePipe_[2] = {-1, -1};              // a byte here ends the listener's wait
  std::atomic<bool> wakeRequested_{false};  // ends a listener that never has to wait
};

#endif  // PLUGIN_PIPE_SERVER_H_
