#include "plugin/pipe_server.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/process_launcher.h"
#include "common/log/log.h"
#include "plugin/fd_io.h"
#include "plugin/frame_decoder.h"
#include "plugin/frame_limits.h"
#include "plugin/frame_relay.h"
#include "plugin/transport_rpc_plugin.h"
#include "protocol/pdu.h"

namespace {

constexpr size_t kPathBufferSize = 4096;
// Kernel buffer asked for each pipe: large frames then cross in few steps.
constexpr int kPipeBufferBytes = 1024 * 1024;
// How long the listener waits for an exited client to be collectable.
constexpr std::chrono::milliseconds kListenerReapWait{5000};
// How long the destructor waits for a client that has seen its stop event to exit.
constexpr std::chrono::milliseconds kDestructorReapWait{2000};

// Whether this process may run on more than one CPU: only then does forwarding on a
// thread of its own overlap with reading; on one CPU it would only add switches.
bool SeveralCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof(cpus), &cpus) != 0 || CPU_COUNT(&cpus) > 1;
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

}  // namespace

PipeServer::PipeServer(TransportRpcPlugin* plugin) : plugin_(plugin) {}

PipeServer::~PipeServer() {
  static constexpr char kName[] = "~PipeServer";
  shuttingDown_.store(true);
  if (!SendEvent(StopClient)) {
    LogError("%s, Send event to stop pipe client.\n", kName);
  }
  {
    // The client sees the end of its input too, should it have missed the stop event.
    std::lock_guard<std::mutex> lock(writeMutex_);
    CloseFd(mServerToClientPipe[1]);
  }

  VThread listener = nullptr;
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    if (listener_ != nullptr && VThread_GetId(listener_) == VThread_GetId(nullptr)) {
      // Never expected: the listener holds no reference to its plugin. A thread cannot
      // wait for itself; its handle is left behind rather than deadlocking.
      LogError("%s, destroyed on its own listener thread.\n", kName);
      listener_ = nullptr;
    }
    if (listener_ != nullptr &&
        !listenerEnded_.wait_for(lock, kStopGrace, [this] { return !listenerRunning_; })) {
      LogWarning(
          "%s, the client process did not close its output within %d seconds, "
          "stop listening.\n",
          kName, static_cast<int>(kStopGrace.count()));
      wakeRequested_.store(true);
      const char wake = 1;
      (void)!write(wakePipe_[1], &wake, 1);
    }
    listener = listener_;
    listener_ = nullptr;
  }
  VThread_DestroyThread(listener);  // joins

  // Only now that nobody reads it may the client-to-host pipe go.
  CloseAll();
  ReapChild(kDestructorReapWait);
  if (child_.running()) {
    LogWarning("%s, the client process %d is still running; it is left to end by itself.\n", kName,
               static_cast<int>(child_.pid()));
    child_.Release();
  }
}

void PipeServer::CloseAll() {
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    CloseFd(mServerToClientPipe[1]);
  }
  CloseFd(mServerToClientPipe[0]);
  CloseFd(mClientToServerPipe[0]);
  CloseFd(mClientToServerPipe[1]);
  CloseFd(wakePipe_[0]);
  CloseFd(wakePipe_[1]);
}

std::string PipeServer::ClientProgramPath() {
  const char* directory = getenv(kClientDirectoryEnv);
  if (directory == nullptr || directory[0] != '/') {
    if (directory != nullptr && directory[0] != '\0') {
      LogWarning("%s, %s is not an absolute directory, using %s.\n", "ClientProgramPath",
                 kClientDirectoryEnv, kDefaultClientDirectory);
    }
    directory = kDefaultClientDirectory;
  }
  char path[kPathBufferSize];
  int n = snprintf(path, sizeof(path), "%s/%s", directory, kClientProgramName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
    return std::string();
  }
  return std::string(path);
}

pid_t PipeServer::child_pid() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return childPid_;
}

bool PipeServer::listener_running() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return listenerRunning_;
}

bool PipeServer::WaitListenerEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(stateMutex_);
  return listenerEnded_.wait_for(lock, timeout, [this] { return !listenerRunning_; });
}

bool PipeServer::Initialize() {
  static constexpr char kName[] = "Initialize";
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (started_) {
    // A second ready notification: never a second client or listener.
    if (listenerRunning_) {
      LogInfo("%s, pipe server already running, keep the client process %d.\n", kName,
              static_cast<int>(childPid_));
      return true;
    }
    LogError("%s, the client process has ended and is not started again.\n", kName);
    return false;
  }
  if (shuttingDown_.load()) {
    return false;
  }
  if (pipe2(mClientToServerPipe, O_CLOEXEC) != 0) {
    LogError("%s, create mClientToServerPipe failed with error = %s.\n", kName, Err_ErrString());
    return false;
  }
  if (pipe2(mServerToClientPipe, O_CLOEXEC) != 0) {
    LogError("%s, create mServerToClientPipe failed with error = %s.\n", kName, Err_ErrString());
    CloseAll();
    return false;
  }
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
    LogError("%s, create the listener's wake pipe failed with error = %s.\n", kName,
             Err_ErrString());
    CloseAll();
    return false;
  }
  LogVerbose("%s, create pipe succeed.\n", kName);
  EnlargePipeBuffer(mClientToServerPipe[1], kPipeBufferBytes);
  EnlargePipeBuffer(mServerToClientPipe[1], kPipeBufferBytes);

  if (!SpawnChildProcess()) {
    LogError("%s, SpwanChildProcess failed.\n", kName);
    CloseAll();
    return false;
  }
  LogInfo("%s, SpwanChildProcess succeed.\n", kName);
  started_ = true;

  listenerRunning_ = true;
  if (!VThread_CreateThread(&PipeServer::ListenerProc, this, "pipeServerListener", &listener_)) {
    LogError("%s, failed to start the pipe listener.\n", kName);
    listenerRunning_ = false;
    listener_ = nullptr;
    {
      // Without a listener nobody reads the client: let it see the end of its input.
      std::lock_guard<std::mutex> write_lock(writeMutex_);
      CloseFd(mServerToClientPipe[1]);
    }
    return false;
  }
  LogInfo("%s, pipe server initialized succeed.\n", kName);
  return true;
}

bool PipeServer::SpawnChildProcess() {
  static constexpr char kName[] = "SpawnChildProcess";
  std::string path = ClientProgramPath();
  if (path.empty()) {
    LogError("%s, the client program path does not fit in %zu bytes.\n", kName, kPathBufferSize);
    return false;
  }

  LogVerbose("%s, spawn child process...\n", kName);
  ProcessLauncher::Result started = ProcessLauncher({path})
                                        .MapFd(mServerToClientPipe[0], STDIN_FILENO)
                                        .MapFd(mClientToServerPipe[1], STDOUT_FILENO)
                                        .InheritFd(STDERR_FILENO)
                                        .ReportClosedFds()
                                        .Launch();
  if (started.failed_stage == ProcessLauncher::Stage::kPrepare) {
    LogError("%s, preparing the child process failed with error = %s.\n", kName,
             Err_Errno2String(started.error));
    return false;
  }
  if (started.failed_stage == ProcessLauncher::Stage::kFork) {
    LogError("%s, forking child process failed\n", kName);
    LogError("%s, fork error = %s.\n", kName, Err_Errno2String(started.error));
    return false;
  }

  // The child's ends belong to the child now.
  CloseFd(mServerToClientPipe[0]);
  CloseFd(mClientToServerPipe[1]);

  for (int fd : started.closed_fds) {
    LogVerbose("%s, closing file descriptor: %d\n", "CloseHandles", fd);
  }
  LogVerbose("%s, the child closed %d inherited descriptors.\n", "CloseHandles",
             started.closed_count);

  if (!started.ok()) {
    LogError("%s, execvp %s failed. error = %s.\n", kName, path.c_str(),
             Err_Errno2String(started.error));
    return false;
  }
  childPid_ = started.process.pid();
  child_ = std::move(started.process);
  LogInfo("%s, client process %d started from %s.\n", kName, static_cast<int>(childPid_),
          path.c_str());
  return true;
}

bool PipeServer::WritePipe(const char* data, uint32_t length) {
  LogVerbose("%s invoked, buffer size = %d.\n", "WritePipe", length);
  std::lock_guard<std::mutex> lock(writeMutex_);
  if (mServerToClientPipe[1] < 0) {
    return false;
  }
  return WriteFully(mServerToClientPipe[1], data, length);
}

bool PipeServer::SendEvent(TransportEvent code) {
  static constexpr char kName[] = "SendEvent";
  LogVerbose("%s, send event[%d] to client.\n", kName, code);
  EventFrame frame = {{PDU_TYPE_EVENT, sizeof(uint32_t)}, code};
  bool ok = WritePipe(reinterpret_cast<const char*>(&frame), sizeof(frame));
  if (!ok) {
    LogError("%s, WritePipe() failed.\n", kName);
  }
  return ok;
}

bool PipeServer::SendTask(uint32_t task) {
  static constexpr char kName[] = "SendTask";
  LogVerbose("%s send task[%d] to agent.\n", kName, task);
  struct {
    PduHeader header;
    uint32_t task;
  } __attribute__((packed)) pdu = {{PDU_TYPE_TASK, sizeof(uint32_t)}, task};
  if (plugin_ == nullptr || plugin_->SendData(&pdu, sizeof(pdu)) != TRANSPORT_OK) {
    LogError("%s, SendData failed.\n", kName);
    return false;
  }
  return true;
}

void PipeServer::OnDataReceived(void* frame, uint32_t length) {
  LogVerbose("%s invoked, buffer size = %d\n", "OnDataReceived", length);
  if (plugin_ != nullptr) {
    plugin_->OnPipeDataReceived(frame, length);
  }
}

void PipeServer::ListenerProc(void* self) {
  if (self == nullptr) {
    LogError("%s, invalid paramter.\n", "PipeListeningProc");
    return;
  }
  static_cast<PipeServer*>(self)->PipeListeningProc();
}

void PipeServer::PipeListeningProc() {
  static constexpr char kName[] = "PipeListeningProc";
  // Both descriptors stay open until this thread has been joined.
  const int read_fd = mClientToServerPipe[0];
  const int wake_fd = wakePipe_[0];
  (void)SetNonBlocking(read_fd);  // made by us: a pipe, which takes the flag

  // The relay forwards the frames while this thread reads the next ones.
  FrameRelay relay([this](uint8_t* frame, uint32_t length) { OnDataReceived(frame, length); });
  if (SeveralCpus() && !relay.Start()) {
    LogWarning("%s, no sender thread, frames are forwarded by the listener.\n", kName);
  }
  FrameDecoder decoder(FrameDecoder::Framing::kPdus);
  std::vector<FrameRelay::FrameRef> batch;
  bool drained = false;
  DecodedFrame frame;
  for (;;) {
    frame = decoder.Next();
    if (frame.kind == DecodedFrame::Kind::kPdu) {
      batch.push_back({frame.data, frame.length});
      continue;
    }
    if (frame.kind != DecodedFrame::Kind::kNeedMore) {
      relay.Hand(decoder, batch);
      break;
    }
    // Before the decoder's storage is read into again, its frames go to the sender. While
    // the sender is busy, what the pipe already holds is read on behind them, as long as
    // the next frame fits; they never wait for bytes that have not come.
    if (!relay.TryHand(decoder, batch)) {
      if (decoder.CanHoldInPlace()) {
        decoder.HoldInPlace();
        if (ReadInto(decoder, read_fd, wake_fd, drained, /*wait=*/false) != ReadResult::kEmpty) {
          continue;
        }
      }
      relay.Hand(decoder, batch);
    }
    if (wakeRequested_.load() ||
        ReadInto(decoder, read_fd, wake_fd, drained) == ReadResult::kWoken) {
      frame.kind = DecodedFrame::Kind::kFault;
      frame.fault = FrameFault::kEndedInHeader;
      break;
    }
  }
  relay.Flush();  // every frame read reaches the agent before the stop task
  LogReadFault(frame);

  if (shuttingDown_.load()) {
    LogVerbose("%s, pipe closed during shutdown\n", kName);
  } else {
    LogError("%s, error happens on readpipe\n", kName);
  }
  LogInfo("%s, exit work thread!\n", kName);
  if (!SendTask(TASK_TYPE_STOP_PRINTER_SERVER) && !shuttingDown_.load()) {
    LogError("%s, Send \"TASK_TYPE_STOP_PRINTER_SERVER\" failed.\n", kName);
  }
  {
    // Nobody hears the client any more (it may still run after a refused frame): the end
    // of its input makes it stop.
    std::lock_guard<std::mutex> lock(writeMutex_);
    CloseFd(mServerToClientPipe[1]);
  }
  ReapChild(kListenerReapWait);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    listenerRunning_ = false;
  }
  listenerEnded_.notify_all();
}

void PipeServer::LogReadFault(const DecodedFrame& frame) const {
  static constexpr char kRead[] = "ReadPipe";
  const bool shutting_down = shuttingDown_.load();
  switch (frame.fault) {
    case FrameFault::kPayloadTooLarge:
      LogError("%s, PDU payload length %u exceeds the limit of %u bytes, frame refused.\n", kRead,
               frame.length, kMaxPduPayload);
      break;
    case FrameFault::kNoMemory:
      LogError("%s, Alloc memory failed.\n", kRead);
      break;
    case FrameFault::kEndedInPayload:
      if (shutting_down) {
        LogVerbose("%s, Read PDU data failed (pipe closed during shutdown).\n", kRead);
      } else {
        LogError("%s, Read PDU data failed.\n", kRead);
      }
      break;
    default:
      if (shutting_down) {
        LogVerbose("%s, Read PDU header failed (pipe closed during shutdown).\n", kRead);
      } else {
        LogError("%s, Read PDU header failed.\n", kRead);
      }
      break;
  }
}

void PipeServer::ReapChild(std::chrono::milliseconds wait) {
  static constexpr char kName[] = "ReapChild";
  // Runs on the listener, and in the destructor only after the listener has ended, so
  // child_ is never used by two threads at once.
  if (!child_.running()) {
    return;
  }
  // The client closed its output, normally because it is exiting: collect it so that it
  // does not stay behind as a zombie.
  const int pid = static_cast<int>(child_.pid());
  if (!child_.WaitFor(wait)) {
    return;  // still running; the destructor tries once more
  }
  if (child_.exited()) {
    LogInfo("%s, client process %d exited with status %d.\n", kName, pid, child_.exit_code());
  } else if (child_.signaled()) {
    LogInfo("%s, client process %d was ended by signal %d.\n", kName, pid, child_.term_signal());
  } else {
    // Someone else collected it (the host ignores SIGCHLD or reaps its children).
    LogVerbose("%s, client process %d already collected.\n", kName, pid);
  }
}
