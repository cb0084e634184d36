/*
 * Owns one block from malloc, realloc and free, along with its size. A move hands the pointer over
 * and leaves the source empty, Reserve grows the block in place or moves it, and Release or the
 * destructor frees it.
 */
#include "plugin/frame_buffer.h"

#include <cstdlib>
#include <utility>

FrameBuffer::~FrameBuffer() { free(data_); }

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  // Without this check, a self-move would free the block it then keeps.
  if (this != &other) {
    free(data_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool FrameBuffer::Reserve(size_t capacity) {
  if (capacity <= capacity_) {
    return true;
  }
  // realloc may move a large block by remapping its pages instead of copying them.
  void* grown = realloc(data_, capacity);
  // When realloc fails, the old block is still allocated, so both fields still describe it.
  if (grown == nullptr) {
    return false;
  }
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return true;
}

void FrameBuffer::Release() {
  free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

void FrameBuffer::swap(FrameBuffer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
}
