// RecordRing: a circular byte buffer of log records and their texts.
//
// Each entry is a 16-bit length (record size plus text length), the LogRecord and the
// text. Adding drops whole entries from the oldest end until the new one fits, so the
// ring always holds the most recent messages. Reading returns the oldest entry.
//
// Not thread safe: every ring of the facility is used under the facility lock. The
// storage is either the caller's (the facility's early ring lives in static storage) or
// allocated once by Allocate and owned by the ring.
#ifndef COMMON_LOG_RECORD_RING_H_
#define COMMON_LOG_RECORD_RING_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/log/log_record.h"

class RecordRing {
 public:
  // The capacity of every ring the facility uses.
  static constexpr size_t kDefaultCapacity = 65536;
  // Longest text an entry can hold (the length field is 16 bits).
  static constexpr size_t kMaxText = 65535 - sizeof(LogRecord);

  RecordRing() = default;
  RecordRing(const RecordRing&) = delete;
  RecordRing& operator=(const RecordRing&) = delete;

  // Uses the caller's storage, which must outlive the ring. Empties the ring.
  void Attach(uint8_t* storage, size_t capacity);
  // Allocates (without throwing) storage of its own. False when memory is short.
  bool Allocate(size_t capacity);
  bool IsReady() const { return buffer_ != nullptr; }

  // Stores a copy of record and text, dropping the oldest entries as needed. False when
  // the entry could never fit (the ring is then unchanged).
  bool Add(const LogRecord& record, const char* text, size_t length);

  // Takes the oldest entry out. Its text is copied into text (room for limit + 1 bytes)
  // and terminated; a longer text is cut to limit bytes at a character boundary, ends
  // with a newline, and the rest of it is skipped. False when the ring is empty.
  bool Pop(LogRecord* record, char* text, size_t limit, size_t* length);

  void Clear();
  bool Empty() const { return entries_ == 0; }
  size_t Entries() const { return entries_; }
  size_t UsedBytes() const { return used_; }
  size_t Capacity() const { return capacity_; }

 private:
  void CopyIn(size_t offset, const void* data, size_t length);
  void CopyOut(size_t offset, void* data, size_t length) const;
  uint16_t LengthAt(size_t offset) const;
  void DropOldest();

  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;  // offset of the oldest entry
  size_t used_ = 0;  // bytes in use, length fields included
  size_t entries_ = 0;
};

#endif  // COMMON_LOG_RECORD_RING_H_
