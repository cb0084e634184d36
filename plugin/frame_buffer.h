// A received frame, filled as its bytes arrive.
//
// The storage grows with what was actually received (it starts small and doubles as
// chunks arrive), so a header that announces a large frame and then stalls or ends costs
// no more than the bytes that came. Allocation never throws: exhaustion is a result.
//
// Owned by the one reader thread that fills it; the frame is handed on as a pointer that
// stays valid until the buffer is reset or destroyed.
#ifndef PLUGIN_FRAME_BUFFER_H_
#define PLUGIN_FRAME_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <functional>

class FrameBuffer {
 public:
  // Reads exactly n bytes into dst; false ends the frame.
  using ReadExactFn = std::function<bool(uint8_t* dst, size_t n)>;

  enum class FillResult { kOk, kReadFailed, kNoMemory };

  // First chunk read into a fresh buffer; later chunks double.
  static constexpr size_t kFirstChunk = 256 * 1024;

  FrameBuffer() = default;
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Sets the frame to `prefix` (prefix_length bytes, may be 0) followed by body_length
  // bytes read through `read_exact`, in chunks, growing the storage before each chunk.
  FillResult Fill(const void* prefix, size_t prefix_length, size_t body_length,
                  const ReadExactFn& read_exact);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Empties the frame; keeps its storage when it is small.
  void Reset();

 private:
  bool Reserve(size_t capacity);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

#endif  // PLUGIN_FRAME_BUFFER_H_
