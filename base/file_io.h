// File I/O with retry, for the log file output.
//
// Descriptors are plain POSIX descriptors wrapped in a struct so that an unopened one is
// recognisable. Interrupted system calls are retried.
//
// No state besides the descriptor: any thread may call these, one thread at a time per
// descriptor (the log file output calls them under the facility lock). The caller owns the
// descriptor and closes it with FileIO_Close or FileIO_CloseAndUnlink.
#ifndef BASE_FILE_IO_H_
#define BASE_FILE_IO_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct FileIODescriptor {
  int fd = -1;
};

enum FileIOResult {
  FILEIO_SUCCESS = 0,
  FILEIO_ERROR = 1,  // errno tells more
};

inline bool FileIO_IsValid(const FileIODescriptor& d) { return d.fd >= 0; }

// Opens `path` for writing, creating it with `mode` when missing (O_CREAT, no O_TRUNC,
// O_CLOEXEC, O_NOFOLLOW). Retries briefly on EINTR/EAGAIN.
FileIOResult FileIO_CreateRetry(FileIODescriptor* file, const char* path, mode_t mode);
// Writes up to length bytes; *written receives what was written (a short write is a
// failure with errno set).
FileIOResult FileIO_Write(FileIODescriptor* file, const void* data, size_t length,
                          size_t* written);
FileIOResult FileIO_Truncate(FileIODescriptor* file, uint64_t length);
// Offset of the end of the file, or -1.
int64_t FileIO_SeekToEnd(FileIODescriptor* file);
FileIOResult FileIO_Sync(FileIODescriptor* file);
FileIOResult FileIO_Close(FileIODescriptor* file);
// Closes the descriptor and removes `path`.
FileIOResult FileIO_CloseAndUnlink(FileIODescriptor* file, const char* path);

#endif  // BASE_FILE_IO_H_
