/*
 * Implements the descriptor helpers declared in fd_io.h. ReadInto feeds a FrameDecoder: it reads
 * into the decoder's ReadSpace, then either commits the bytes or tells the decoder the stream
 * finished, and it waits through ReadSome or does one plain read. ReadFully and WriteFully loop
 * until all n bytes have moved. Writes rely on a per-thread flag so that SIGPIPE is masked once
 * per thread.
 */
#include "plugin/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <span>

#include "plugin/frame_decoder.h"

namespace {

// Whether this thread has SIGPIPE blocked by us already: one mask change per thread, not
// three system calls per write.
thread_local bool sigpipe_blocked = false;

// The flag is thread_local because a signal mask belongs to each thread, so every new writing
// thread must block SIGPIPE for itself.
void BlockSigpipeOnThisThread() {
  if (sigpipe_blocked) {
    return;
  }
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, nullptr);
  sigpipe_blocked = true;
}

// Takes the SIGPIPE that a failed write raised off this thread's pending set.
void DiscardPendingSigpipe() {
  sigset_t sigpipe_only;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  const timespec no_wait = {0, 0};
  // A zero timeout takes one pending SIGPIPE without waiting. The loop retries only on EINTR;
  // EAGAIN means none was pending.
  while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // When O_NONBLOCK is already set, the second fcntl is skipped. A failed F_GETFL gives false.
  return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0);
}

ReadResult ReadSome(int fd, int wake_fd, void* buffer, size_t n, size_t* got, bool poll_first) {
  *got = 0;
  // Only the first pass can skip the wait. Every retry after EAGAIN or EINTR polls first, so an
  // empty non-blocking fd never spins.
  for (bool wait = poll_first;; wait = true) {
    if (wait) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return ReadResult::kError;
      }
      // The wake descriptor is checked before reading, so a wake wins even when fd also holds
      // bytes.
      if (wake_fd >= 0 && fds[1].revents != 0) {
        return ReadResult::kWoken;
      }
    }
    const ssize_t count = read(fd, buffer, n);
    if (count > 0) {
      *got = static_cast<size_t>(count);
      return ReadResult::kOk;
    }
    if (count == 0) {
      return ReadResult::kEndOfStream;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadResult::kError;
    }
    // Interrupted, or empty: wait for bytes or for the wake descriptor, then read again.
  }
}

ReadResult ReadInto(FrameDecoder& decoder, int fd, int wake_fd, bool& drained, bool wait) {
  std::span<uint8_t> room = decoder.ReadSpace();
  // Returning kOk without reading lets the caller go on to the decoder's Next(), which reports the
  // fault.
  if (room.empty()) {
    return ReadResult::kOk;  // the decoder has a fault to report
  }
  size_t got = 0;
  ReadResult result;
  if (wait) {
    // Passing drained as poll_first makes the call wait first when the previous read came up
    // short, because fd is then probably empty.
    result = ReadSome(fd, wake_fd, room.data(), room.size(), &got, drained);
  } else {
    ssize_t count;
    while ((count = read(fd, room.data(), room.size())) < 0 && errno == EINTR) {
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return ReadResult::kEmpty;
    }
    got = count > 0 ? static_cast<size_t>(count) : 0;
    result = count > 0    ? ReadResult::kOk
             : count == 0 ? ReadResult::kEndOfStream
                          : ReadResult::kError;
  }
  // For example, with 4096 bytes of room, 4096 read gives false (try again without polling) and
  // 100 read gives true. Failures have got 0, so they also give true.
  drained = got < room.size();
  if (result == ReadResult::kOk) {
    decoder.Commit(got);
  } else if (result != ReadResult::kWoken) {
    decoder.Finish();
  }
  return result;
}

ReadResult ReadFully(int fd, int wake_fd, void* buffer, size_t n) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (wake_fd >= 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ready = poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        return ReadResult::kError;
      }
      if (fds[1].revents != 0) {
        return ReadResult::kWoken;
      }
      if (fds[0].revents == 0) {
        continue;
      }
    }
    ssize_t got = read(fd, p + done, n - done);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      return ReadResult::kEndOfStream;
    } else if (errno != EINTR) {
      return ReadResult::kError;
    }
  }
  return ReadResult::kOk;
}

bool WriteFully(int fd, const void* data, size_t n) {
  BlockSigpipeOnThisThread();
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t put = write(fd, p + done, n - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero-byte write counts as EIO, so a write that makes no progress ends the loop.
      const int saved_errno = put == 0 ? EIO : errno;
      if (saved_errno == EPIPE) {
        DiscardPendingSigpipe();
      }
      // errno is restored here because sigtimedwait has just overwritten it, usually with EAGAIN.
      errno = saved_errno;
      return false;
    }
  }
  return true;
}

void EnlargePipeBuffer(int fd, int bytes) {
#ifdef F_SETPIPE_SZ
  // errno is kept so that a refused F_SETPIPE_SZ leaves the caller's errno as it was.
  int saved_errno = errno;
  (void)fcntl(fd, F_SETPIPE_SZ, bytes);
  errno = saved_errno;
#else
  (void)fd;
  (void)bytes;
#endif
}
