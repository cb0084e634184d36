#include "plugin/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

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
  // SIGPIPE is blocked for this thread while it writes; one raised by our own write is
  // taken off the thread's pending set again, so the process never sees it.
  sigset_t sigpipe_only;
  sigset_t old_mask;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  bool ok = true;
  int saved_errno = 0;
  while (done < n) {
    ssize_t put = write(fd, p + done, n - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
      saved_errno = put == 0 ? EIO : errno;
      break;
    }
  }

  if (!ok && saved_errno == EPIPE && !was_pending) {
    const timespec no_wait = {0, 0};
    while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (!ok) {
    errno = saved_errno;
  }
  return ok;
}

void EnlargePipeBuffer(int fd, int bytes) {
#ifdef F_SETPIPE_SZ
  int saved_errno = errno;
  (void)fcntl(fd, F_SETPIPE_SZ, bytes);
  errno = saved_errno;
#else
  (void)fd;
  (void)bytes;
#endif
}
