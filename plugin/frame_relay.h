// Hands the frames a reader has decoded to a sender thread, so that sending frame N (the
// host copying it into a channel message) overlaps with reading frame N+1.
//
// Design notes. Two blocks of storage take turns: the reader's FrameDecoder reads into
// one while the sender sends the frames that lie in the other. Hand() waits until the
// sender has finished the previous batch, swaps the decoder onto the block the sender
// gave back (carrying over the bytes of a frame not yet complete) and passes the block
// with the new batch on. While the sender is busy the reader need not wait: it reads on
// into the room behind the frames it popped, which then join the batch it hands over
// next (TryHand), so a busy sender gets fewer, larger batches and the reader waits only
// when its block is full. Nothing is copied but that incomplete tail, and neither block is
// given back to the allocator while it stays within FrameDecoder::kKeptCapacity. Frames
// leave in the order they were read.
//
// Threads: Hand() and Flush() are called by the one reader thread; `send` runs on the
// relay's own thread ("pipeServerSender") once Start() succeeded, else (or when no spare
// block could be had) on the reader's. Lifetime: owned by the reader; the destructor
// sends what was handed over and joins the thread, so `send` is never called after it.
#ifndef PLUGIN_FRAME_RELAY_H_
#define PLUGIN_FRAME_RELAY_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/vthread.h"
#include "plugin/frame_buffer.h"

class FrameDecoder;

class FrameRelay {
 public:
  // Sends one frame (header included); the frame is valid during the call only.
  using SendFn = std::function<void(uint8_t* frame, uint32_t length)>;
  struct FrameRef {
    uint8_t* data;
    uint32_t length;
  };

  explicit FrameRelay(SendFn send);
  ~FrameRelay();
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  // Starts the sender thread; false when it could not be started (frames are then sent
  // on the reader's thread).
  bool Start();
  // Gives the sender `frames`, all popped from `decoder` since the last hand-over; clears
  // `frames`. Waits while the sender still sends the previous batch.
  void Hand(FrameDecoder& decoder, std::vector<FrameRef>& frames);
  // The same when the sender is idle; false (nothing done) while it is busy, so the reader
  // can read on behind the frames (FrameDecoder::HoldInPlace) instead of waiting. With
  // the sender idle, a batch without a frame of kInlineBytes is sent here and now: for
  // smaller frames, waking the sender and copying them on another CPU cost more than the
  // overlap gains.
  bool TryHand(FrameDecoder& decoder, std::vector<FrameRef>& frames);

  static constexpr size_t kInlineBytes = 256 * 1024;
  // Returns once every frame handed over has been sent.
  void Flush();

 private:
  static void SenderProc(void* self);
  void SendLoop();
  // Swaps the decoder onto the spare block and passes the batch on; false without memory
  // for the swap. Called with mutex_ held and the sender idle.
  bool PassOnLocked(FrameDecoder& decoder, std::vector<FrameRef>& frames);
  void SendHere(std::vector<FrameRef>& frames);

  const SendFn send_;
  VThread thread_ = nullptr;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  FrameBuffer spare_;            // the reader's next block, when the sender is idle
  FrameBuffer busy_;             // the block of the batch being sent
  std::vector<FrameRef> batch_;  // frames in busy_, not yet sent
  bool busy_set_ = false;        // a batch is waiting or being sent
  bool stopping_ = false;
};

#endif  // PLUGIN_FRAME_RELAY_H_
