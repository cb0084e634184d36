#include "client/jobs/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void StopSignal::Raise() {
  raised_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // The counter only has to be non-zero; a full counter is readable already.
    (void)!write(fd_, &one, sizeof(one));
  }
}

void StopSignal::Reset() {
  raised_.store(false, std::memory_order_release);
  if (fd_ >= 0) {
    uint64_t count;
    (void)!read(fd_, &count, sizeof(count));
  }
}
