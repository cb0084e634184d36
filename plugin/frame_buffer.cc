#include "plugin/frame_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {

// Storage kept between frames; a larger buffer goes back to the allocator.
constexpr size_t kKeptCapacity = 1024 * 1024;

}  // namespace

FrameBuffer::~FrameBuffer() { free(data_); }

bool FrameBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) {
    return true;
  }
  void* grown = realloc(data_, capacity);
  if (grown == nullptr) {
    return false;
  }
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

void FrameBuffer::Reset() {
  size_ = 0;
  if (capacity_ > kKeptCapacity) {
    free(data_);
    data_ = nullptr;
    capacity_ = 0;
  }
}

FrameBuffer::FillResult FrameBuffer::Fill(const void* prefix, size_t prefix_length,
                                          size_t body_length, const ReadExactFn& read_exact) {
  size_ = 0;
  const size_t total = prefix_length + body_length;
  size_t chunk = kFirstChunk;
  // Room for the prefix and the first chunk; at least one byte so data() is never null.
  size_t want = prefix_length + (body_length < chunk ? body_length : chunk);
  if (!Reserve(want == 0 ? 1 : want)) {
    return FillResult::kNoMemory;
  }
  if (prefix_length > 0) {
    memcpy(data_, prefix, prefix_length);
  }
  size_ = prefix_length;
  while (size_ < total) {
    const size_t left = total - size_;
    const size_t step = left < chunk ? left : chunk;
    if (!Reserve(size_ + step)) {
      size_ = 0;
      return FillResult::kNoMemory;
    }
    if (!read_exact(data_ + size_, step)) {
      size_ = 0;
      return FillResult::kReadFailed;
    }
    size_ += step;
    chunk = step * 2;  // the peer has shown it sends: grow faster
  }
  return FillResult::kOk;
}
