// Reads and writes on pipe descriptors, shared by both ends of the pipe bridge.
//
// Reads go first and wait only when the descriptor is empty: a listener whose descriptor
// is non-blocking (SetNonBlocking) reads what is there with one system call and polls,
// on the descriptor and a wake descriptor, only when nothing is; so an owner can end its
// listener without closing (and so freeing for reuse) the descriptor the listener reads.
// Writes never raise SIGPIPE in the process: the first write on a thread blocks SIGPIPE
// for that thread once (it stays blocked for the thread's life), and a SIGPIPE our own
// write raised is taken off the thread's pending set again, so a reader that went away
// is an ordinary failure. Interrupted system calls are retried. Any thread may call these.
#ifndef PLUGIN_FD_IO_H_
#define PLUGIN_FD_IO_H_

#include <cstddef>

class FrameDecoder;

enum class ReadResult {
  kOk,           // bytes arrived
  kEndOfStream,  // the writer closed (before all bytes arrived, for ReadFully)
  kError,        // read or poll failed (errno tells why)
  kWoken,        // the wake descriptor became readable
  kEmpty,        // nothing there yet (only from a read that was told not to wait)
};

// Makes reads of fd return at once when it is empty; false when it cannot be set (reads
// then wait inside read() and cannot be woken).
bool SetNonBlocking(int fd);

// Reads what fd holds, up to n bytes, into buffer; waits (polls fd and, with wake_fd >= 0,
// wake_fd) only when it is empty. With `poll_first` it waits before trying, for a caller
// that knows the descriptor was just emptied (saves the read that would find nothing).
// *got is the count read (0 unless kOk).
ReadResult ReadSome(int fd, int wake_fd, void* buffer, size_t n, size_t* got,
                    bool poll_first = false);

// One read into the decoder's room. At the end of the stream or on a read error the
// decoder is told that the stream ended (its Next() then reports how); kWoken leaves it
// as it was. `drained` is the listener's note of whether the last read emptied fd (it
// got less than the room): then this one waits first. Start it false. Without `wait`,
// an empty (non-blocking) fd gives kEmpty at once.
ReadResult ReadInto(FrameDecoder& decoder, int fd, int wake_fd, bool& drained, bool wait = true);

// Reads exactly n bytes from fd (which must be blocking). With wake_fd >= 0, returns
// kWoken once wake_fd is readable (bytes already read are then lost).
ReadResult ReadFully(int fd, int wake_fd, void* buffer, size_t n);

// Writes all n bytes to fd. False when a write fails or makes no progress (errno tells
// why; EPIPE when the reader has gone, without a SIGPIPE reaching the process).
bool WriteFully(int fd, const void* data, size_t n);

// Raises the kernel buffer of a pipe towards `bytes` so large frames cross in fewer
// steps; failures are ignored (the default buffer works, only slower).
void EnlargePipeBuffer(int fd, int bytes);

#endif  // PLUGIN_FD_IO_H_
