#include "client/jobs/pipe_pacer.h"

#include <algorithm>

void PipePacer::Observe(size_t drained, Duration slept, bool emptied) {
  Duration next;
  if (drained == 0 || slept.count() <= 0) {
    next = pause_ * 2;
  } else {
    // The time the reader needs for half the pipe at the rate it just read.
    const double half = static_cast<double>(capacity_) / 2;
    next = Duration(static_cast<Duration::rep>(half * static_cast<double>(slept.count()) /
                                               static_cast<double>(drained)));
    if (emptied) {
      // It read everything and then waited: it is faster than it looked.
      next = std::min(next, pause_ / 2);
    }
  }
  pause_ = std::clamp(next, kMinPause, kMaxPause);
}
