// Whole-count reads and writes on pipe descriptors, shared by both ends of the pipe bridge.
//
// Reads can be woken: a reader given a wake descriptor waits on both with poll and gives
// up as soon as the wake descriptor becomes readable, so an owner can end its listener
// without closing (and so freeing for reuse) the descriptor the listener reads. Writes
// never raise SIGPIPE in the host: a reader that went away is an ordinary failure.
// Interrupted system calls are retried. Any thread may call these.
#ifndef PLUGIN_FD_IO_H_
#define PLUGIN_FD_IO_H_

#include <cstddef>

enum class ReadResult {
  kOk,           // all bytes arrived
  kEndOfStream,  // the writer closed before all bytes arrived
  kError,        // read or poll failed (errno tells why)
  kWoken,        // the wake descriptor became readable
};

// Reads exactly n bytes from fd. With wake_fd >= 0, returns kWoken once wake_fd is
// readable (bytes already read are then lost; the caller stops reading).
ReadResult ReadFully(int fd, int wake_fd, void* buffer, size_t n);

// Writes all n bytes to fd. False when a write fails or makes no progress (errno tells
// why; EPIPE when the reader has gone, without a SIGPIPE reaching the process).
bool WriteFully(int fd, const void* data, size_t n);

// Raises the kernel buffer of a pipe towards `bytes` so large frames cross in fewer
// steps; failures are ignored (the default buffer works, only slower).
void EnlargePipeBuffer(int fd, int bytes);

#endif  // PLUGIN_FD_IO_H_
