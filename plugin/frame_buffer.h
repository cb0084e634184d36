// Storage for received bytes: one block from the allocator that grows without throwing.
//
// The frame decoder reads into it; the bridge hands a filled block from its reader to its
// sender and gets an emptied one back, so neither copies the frames between them.
// Allocation failure is a result, never an exception. Not thread-safe: one owner at a time
// (ownership moves with the object).
#ifndef PLUGIN_FRAME_BUFFER_H_
#define PLUGIN_FRAME_BUFFER_H_

#include <cstddef>
#include <cstdint>

class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer();
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Grows the block to at least `capacity` bytes, keeping its contents; false (the block
  // unchanged) when memory is exhausted.
  bool Reserve(size_t capacity);
  // Gives the block back to the allocator.
  void Release();
  void swap(FrameBuffer& other) noexcept;

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

#endif  // PLUGIN_FRAME_BUFFER_H_
