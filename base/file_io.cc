// File I/O with retry, for the log file output.
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace {

// How often an open that failed with EINTR or EAGAIN is tried again, and the pause
// between tries (a transient condition, e.g. a lock on a network file system).
constexpr int kOpenAttempts = 5;
constexpr long kOpenRetryPauseNs = 10 * 1000 * 1000;

bool Usable(const FileIODescriptor* file) { return file != nullptr && file->fd >= 0; }

FileIOResult Fail(int error) {
  errno = error;
  return FILEIO_ERROR;
}

}  // namespace

FileIOResult FileIO_CreateRetry(FileIODescriptor* file, const char* path, mode_t mode) {
  if (file == nullptr || path == nullptr) {
    return Fail(EINVAL);
  }
  for (int attempt = 1;; ++attempt) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      file->fd = fd;
      return FILEIO_SUCCESS;
    }
    const int error = errno;
    if ((error != EINTR && error != EAGAIN) || attempt >= kOpenAttempts) {
      file->fd = -1;
      return Fail(error);
    }
    if (error == EAGAIN) {
      timespec pause = {0, kOpenRetryPauseNs};
      nanosleep(&pause, nullptr);
    }
  }
}

FileIOResult FileIO_Write(FileIODescriptor* file, const void* data, size_t length,
                          size_t* written) {
  size_t done = 0;
  FileIOResult result = FILEIO_SUCCESS;
  if (!Usable(file) || (data == nullptr && length != 0)) {
    result = Fail(EBADF);
  } else {
    const char* p = static_cast<const char*>(data);
    while (done < length) {
      ssize_t n = write(file->fd, p + done, length - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        result = FILEIO_ERROR;
        break;
      }
      if (n == 0) {
        result = Fail(ENOSPC);
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  if (written != nullptr) {
    *written = done;
  }
  return result;
}

FileIOResult FileIO_Truncate(FileIODescriptor* file, uint64_t length) {
  if (!Usable(file)) {
    return Fail(EBADF);
  }
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(EINVAL);
  }
  while (ftruncate(file->fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) {
      return FILEIO_ERROR;
    }
  }
  return FILEIO_SUCCESS;
}

int64_t FileIO_SeekToEnd(FileIODescriptor* file) {
  if (!Usable(file)) {
    errno = EBADF;
    return -1;
  }
  off_t offset = lseek(file->fd, 0, SEEK_END);
  return offset < 0 ? -1 : static_cast<int64_t>(offset);
}

FileIOResult FileIO_Sync(FileIODescriptor* file) {
  if (!Usable(file)) {
    return Fail(EBADF);
  }
  while (fsync(file->fd) != 0) {
    if (errno != EINTR) {
      return FILEIO_ERROR;
    }
  }
  return FILEIO_SUCCESS;
}

FileIOResult FileIO_Close(FileIODescriptor* file) {
  if (!Usable(file)) {
    return Fail(EBADF);
  }
  // On Linux the descriptor is released even when close reports EINTR; retrying could
  // close a descriptor that another thread has just been given.
  int rc = close(file->fd);
  file->fd = -1;
  if (rc != 0 && errno != EINTR) {
    return FILEIO_ERROR;
  }
  return FILEIO_SUCCESS;
}

FileIOResult FileIO_CloseAndUnlink(FileIODescriptor* file, const char* path) {
  FileIOResult result = FileIO_Close(file);
  int saved = errno;
  if (path != nullptr && unlink(path) != 0) {
    return FILEIO_ERROR;
  }
  errno = saved;
  return result;
}
