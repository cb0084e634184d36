#include "plugin/pipe_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/err.h"
#include "common/log/log.h"
#include "plugin/fd_io.h"
#include "plugin/frame_buffer.h"
#include "plugin/frame_limits.h"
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

// What the child reports on the spawn status pipe before exec. The pipe is close-on-exec,
// so the parent reads until the end of the stream: a successful exec just closes it.
struct SpawnRecord {
  int32_t kind;
  int32_t value;
};
constexpr int32_t kRecordClosedFd = 1;     // value: a descriptor the child closed
constexpr int32_t kRecordClosedCount = 2;  // value: how many it closed (-1: unknown)
constexpr int32_t kRecordExecFailed = 3;   // value: errno of the failed exec or set-up
constexpr int kMaxReportedFds = 128;
// Where the child keeps the status pipe; every descriptor above it is closed.
constexpr int kChildStatusFd = 3;

// ---- Everything from here to the end of RunChild runs in the child between fork and
// exec. In a multithreaded host only async-signal-safe calls are allowed there: no
// allocation, no locks, no logging (the parent logs what the child reports).

void ChildWrite(const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = write(kChildStatusFd, p, n);
    if (put > 0) {
      p += put;
      n -= static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

void ChildReport(int32_t kind, int32_t value) {
  const SpawnRecord record = {kind, value};
  ChildWrite(&record, sizeof(record));
}

[[noreturn]] void ChildFail(int error) {
  ChildReport(kRecordExecFailed, error);
  _exit(127);
}

// The descriptor number an entry of /proc/self/fd names, or -1.
int ParseFdName(const char* name) {
  if (name[0] == '\0') {
    return -1;
  }
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      return -1;
    }
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) {
      return -1;
    }
  }
  return static_cast<int>(value);
}

// Closes every descriptor numbered `first` or higher. Lists /proc/self/fd with the raw
// getdents64 system call (no allocation); without /proc, closes the whole range with
// close_range, or one by one up to the descriptor limit. Returns how many it closed, or
// -1 when it could not count them.
int CloseHandlesFrom(int first) {
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int closed = 0;
    alignas(8) char entries[4096];
    for (;;) {
      long n = syscall(SYS_getdents64, dir, entries, sizeof(entries));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      // linux_dirent64: u64 d_ino, s64 d_off, u16 d_reclen, u8 d_type, char d_name[].
      for (long offset = 0; offset < n;) {
        unsigned short record_length;
        memcpy(&record_length, entries + offset + 16, sizeof(record_length));
        const int fd = ParseFdName(entries + offset + 19);
        offset += record_length;
        if (fd < first || fd == dir) {
          continue;
        }
        if (close(fd) == 0) {
          if (closed < kMaxReportedFds) {
            ChildReport(kRecordClosedFd, fd);
          }
          ++closed;
        }
      }
    }
    close(dir);
    return closed;
  }
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) {
    return -1;
  }
#endif
  rlimit limit;
  rlim_t top = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < top) {
    top = limit.rlim_cur;
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    close(static_cast<int>(fd));
  }
  return -1;
}

[[noreturn]] void RunChild(int stdin_fd, int stdout_fd, int status_fd, const char* path,
                           char* const argv[]) {
  // Handlers of the host must not run in the child before exec replaces them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN &&
        action.sa_handler != SIG_DFL) {
      struct sigaction reset;
      memset(&reset, 0, sizeof(reset));
      reset.sa_handler = SIG_DFL;
      sigemptyset(&reset.sa_mask);
      sigaction(sig, &reset, nullptr);
    }
  }
  // A host started without some of descriptors 0-2 may have had a pipe end land there:
  // lift the three we keep above 2 first, so the moves below cannot overwrite each other.
  int keep[3] = {stdin_fd, stdout_fd, status_fd};
  for (int& fd : keep) {
    if (fd < 3) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        _exit(127);
      }
      fd = moved;
    }
  }
  if (keep[2] != kChildStatusFd) {
    if (dup2(keep[2], kChildStatusFd) < 0) {
      _exit(127);
    }
  }
  fcntl(kChildStatusFd, F_SETFD, FD_CLOEXEC);
  if (dup2(keep[0], STDIN_FILENO) < 0 || dup2(keep[1], STDOUT_FILENO) < 0) {
    ChildFail(errno);
  }
  const int closed = CloseHandlesFrom(kChildStatusFd + 1);
  ChildReport(kRecordClosedCount, closed);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execv(path, argv);
  ChildFail(errno);
}

// ---- End of the child's code.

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
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (childPid_ > 0 && !childReaped_) {
    LogWarning("%s, the client process %d is still running; it is left to end by itself.\n", kName,
               static_cast<int>(childPid_));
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
  // Everything the child needs is prepared here: it may not allocate.
  std::string path = ClientProgramPath();
  if (path.empty()) {
    LogError("%s, the client program path does not fit in %zu bytes.\n", kName, kPathBufferSize);
    return false;
  }
  char* const argv[] = {path.data(), nullptr};
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    LogError("%s, create the spawn status pipe failed with error = %s.\n", kName, Err_ErrString());
    return false;
  }

  LogVerbose("%s, spawn child process...\n", kName);
  sigset_t all;
  sigset_t old_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  pid_t pid = fork();
  if (pid == 0) {
    RunChild(mServerToClientPipe[0], mClientToServerPipe[1], status_pipe[1], path.c_str(), argv);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(status_pipe[1]);
  if (pid < 0) {
    close(status_pipe[0]);
    LogError("%s, forking child process failed\n", kName);
    LogError("%s, fork error = %s.\n", kName, Err_Errno2String(fork_errno));
    return false;
  }

  // The child's ends belong to the child now.
  CloseFd(mServerToClientPipe[0]);
  CloseFd(mClientToServerPipe[1]);

  int exec_error = 0;
  int closed_count = 0;
  for (;;) {
    SpawnRecord record;
    if (ReadFully(status_pipe[0], -1, &record, sizeof(record)) != ReadResult::kOk) {
      break;  // end of stream: exec succeeded (or the child died before it)
    }
    if (record.kind == kRecordClosedFd) {
      LogVerbose("%s, closing file descriptor: %d\n", "CloseHandles", record.value);
    } else if (record.kind == kRecordClosedCount) {
      closed_count = record.value;
    } else if (record.kind == kRecordExecFailed) {
      exec_error = record.value;
    }
  }
  close(status_pipe[0]);
  LogVerbose("%s, the child closed %d inherited descriptors.\n", "CloseHandles", closed_count);

  if (exec_error != 0) {
    LogError("%s, execvp %s failed. error = %s.\n", kName, path.c_str(),
             Err_Errno2String(exec_error));
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  childPid_ = pid;
  childReaped_ = false;
  LogInfo("%s, client process %d started from %s.\n", kName, static_cast<int>(pid), path.c_str());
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
  static constexpr char kRead[] = "ReadPipe";
  // Both descriptors stay open until this thread has been joined.
  const int read_fd = mClientToServerPipe[0];
  const int wake_fd = wakePipe_[0];
  auto read_exact = [&](uint8_t* dst, size_t n) {
    return ReadFully(read_fd, wake_fd, dst, n) == ReadResult::kOk;
  };

  FrameBuffer frame;
  for (;;) {
    PduHeader header;
    if (ReadFully(read_fd, wake_fd, &header, sizeof(header)) != ReadResult::kOk) {
      if (shuttingDown_.load()) {
        LogVerbose("%s, Read PDU header failed (pipe closed during shutdown).\n", kRead);
      } else {
        LogError("%s, Read PDU header failed.\n", kRead);
      }
      break;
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
      if (shuttingDown_.load()) {
        LogVerbose("%s, Read PDU data failed (pipe closed during shutdown).\n", kRead);
      } else {
        LogError("%s, Read PDU data failed.\n", kRead);
      }
      break;
    }
    OnDataReceived(frame.data(), static_cast<uint32_t>(frame.size()));
    frame.Reset();
  }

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

void PipeServer::ReapChild(std::chrono::milliseconds wait) {
  static constexpr char kName[] = "ReapChild";
  pid_t pid;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (childPid_ <= 0 || childReaped_) {
      return;
    }
    pid = childPid_;
  }
  // The client closed its output, normally because it is exiting: collect it so that it
  // does not stay behind as a zombie.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) {
        LogInfo("%s, client process %d exited with status %d.\n", kName, static_cast<int>(pid),
                WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        LogInfo("%s, client process %d was ended by signal %d.\n", kName, static_cast<int>(pid),
                WTERMSIG(status));
      }
      break;
    }
    if (done < 0 && errno != EINTR) {
      // Someone else collected it (the host ignores SIGCHLD or reaps its children).
      LogVerbose("%s, client process %d already collected.\n", kName, static_cast<int>(pid));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return;  // still running; the destructor tries once more
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(stateMutex_);
  childReaped_ = true;
}
