// RecordRing: a circular byte buffer of log records and their texts.
#include "common/log/record_ring.h"

#include <cstring>
#include <new>

#include "common/log/log_text.h"

namespace {
// Each entry starts with its payload length in two bytes, low byte first.
constexpr size_t kLengthFieldSize = 2;
}  // namespace

void RecordRing::Attach(uint8_t* storage, size_t capacity) {
  // Releases any storage the ring owned before. A null storage leaves capacity 0, so IsReady is
  // false and Add refuses everything.
  owned_.reset();
  buffer_ = storage;
  capacity_ = storage != nullptr ? capacity : 0;
  Clear();
}

bool RecordRing::Allocate(size_t capacity) {
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[capacity]);
  if (storage == nullptr) {
    return false;
  }
  // Attach resets owned_, so ownership can only be taken after it.
  Attach(storage.get(), capacity);
  owned_ = std::move(storage);
  return true;
}

void RecordRing::Clear() {
  head_ = 0;
  used_ = 0;
  entries_ = 0;
}

void RecordRing::CopyIn(size_t offset, const void* data, size_t length) {
  // Offsets past the end wrap, and a copy that runs off the end continues at the start: with
  // capacity 997, offset 995 and length 5, 2 bytes go at the end and 3 at the start. The length
  // must not exceed the capacity.
  offset %= capacity_;
  const size_t first = length < capacity_ - offset ? length : capacity_ - offset;
  memcpy(buffer_ + offset, data, first);
  memcpy(buffer_, static_cast<const uint8_t*>(data) + first, length - first);
}

void RecordRing::CopyOut(size_t offset, void* data, size_t length) const {
  offset %= capacity_;
  const size_t first = length < capacity_ - offset ? length : capacity_ - offset;
  memcpy(data, buffer_ + offset, first);
  memcpy(static_cast<uint8_t*>(data) + first, buffer_, length - first);
}

uint16_t RecordRing::LengthAt(size_t offset) const {
  uint8_t bytes[kLengthFieldSize];
  CopyOut(offset, bytes, sizeof(bytes));
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

void RecordRing::DropOldest() {
  // Only called while there is at least one entry; the whole entry leaves the ring, length field
  // included.
  const size_t entry = kLengthFieldSize + LengthAt(head_);
  head_ = (head_ + entry) % capacity_;
  used_ -= entry;
  --entries_;
}

bool RecordRing::Add(const LogRecord& record, const char* text, size_t length) {
  if (buffer_ == nullptr || length > kMaxText) {
    return false;
  }
  const size_t payload = sizeof(LogRecord) + length;
  const size_t needed = kLengthFieldSize + payload;
  // Add needs strictly more free bytes than the entry, so an entry of the whole capacity or more
  // can never fit; refusing it here leaves the older entries in place.
  if (needed >= capacity_) {
    return false;
  }
  // Afterwards used_ plus needed stays below capacity; the loop ends at the latest when the ring
  // is empty.
  while (capacity_ - used_ <= needed) {
    DropOldest();
  }
  // May lie beyond capacity; CopyIn reduces it.
  const size_t tail = head_ + used_;
  const uint8_t len_bytes[kLengthFieldSize] = {static_cast<uint8_t>(payload & 0xFF),
                                               static_cast<uint8_t>(payload >> 8)};
  CopyIn(tail, len_bytes, kLengthFieldSize);
  CopyIn(tail + kLengthFieldSize, &record, sizeof(LogRecord));
  CopyIn(tail + kLengthFieldSize + sizeof(LogRecord), text, length);
  used_ += needed;
  ++entries_;
  return true;
}

bool RecordRing::Pop(LogRecord* record, char* text, size_t limit, size_t* length) {
  if (entries_ == 0) {
    return false;
  }
  const size_t payload = LengthAt(head_);
  const size_t text_length = payload - sizeof(LogRecord);
  CopyOut(head_ + kLengthFieldSize, record, sizeof(LogRecord));
  size_t n = text_length;
  if (text_length > limit) {
    // Read one byte past the limit so the cut can see where the next character starts.
    CopyOut(head_ + kLengthFieldSize + sizeof(LogRecord), text, limit + 1);
    n = LogText_CutWithNewline(text, limit + 1, limit);
  } else {
    CopyOut(head_ + kLengthFieldSize + sizeof(LogRecord), text, text_length);
    text[n] = '\0';
  }
  *length = n;
  // Removes the whole entry, including any text the cut left unread.
  DropOldest();
  return true;
}
