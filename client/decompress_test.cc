/*
 * Tests Decompress on stream payloads built by hand. MakeStream lays out the header and block,
 * Compress makes real zlib data, and AsHeader views the bytes as a header. The tests cover a round
 * trip at two offsets, a result shorter than announced, and each rejection with its log line
 * (caught by a fresh LogCapture). They also check that the size limit refuses before allocating,
 * and that the exact limit is accepted.
 */
#include "client/decompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "testing/log_capture.h"

namespace {

// A stream payload: header, then the block {offset, originalSize, padding, data}.
std::vector<uint8_t> MakeStream(uint32_t offset, uint32_t original_size,
                                const std::vector<uint8_t>& compressed, uint32_t type = 0x42) {
  // With offset 8 and 11 compressed bytes the header's size is 19; bytes between the two fields
  // and `offset` stay zero as padding.
  const uint32_t block_size = offset + static_cast<uint32_t>(compressed.size());
  std::vector<uint8_t> stream(sizeof(StreamHeader) + block_size, 0);
  // The default type 0x42 has bit 0x40 set, so every stream made here is a compressed one unless a
  // caller passes otherwise.
  StreamHeader header{STREAM_FLAG_DATA, type, 7, 99, block_size};
  memcpy(stream.data(), &header, sizeof(header));
  uint8_t* block = stream.data() + sizeof(header);
  // An offset below 8 writes no fields at all, so the block is shorter than its own header; the
  // "size below 8" row relies on this.
  if (offset >= 8) {
    memcpy(block, &offset, 4);
    memcpy(block + 4, &original_size, 4);
  }
  if (!compressed.empty()) {
    memcpy(block + offset, compressed.data(), compressed.size());
  }
  return stream;
}

std::vector<uint8_t> Compress(const std::string& text) {
  // compressBound gives room for the worst case; the vector is shrunk to what compress really
  // wrote.
  uLongf size = compressBound(text.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  out.resize(size);
  return out;
}

const StreamHeader* AsHeader(const std::vector<uint8_t>& stream) {
  return reinterpret_cast<const StreamHeader*>(stream.data());
}

TEST(DecompressTest, UnpacksAndKeepsTheOtherHeaderFields) {
  const std::string text(10000, 'x');
  // Offset 16 puts 8 bytes of padding before the zlib data, so a pass shows the stream is found
  // through the offset field, not right after the sizes.
  for (uint32_t offset : {8u, 16u}) {
    std::vector<uint8_t> stream = MakeStream(offset, text.size(), Compress(text), 0x142);
    ByteBuffer out;
    ASSERT_TRUE(Decompress(AsHeader(stream), out)) << "offset " << offset;
    const auto* header = reinterpret_cast<const StreamHeader*>(out.data());
    // 0x142 with bit 0x40 cleared is 0x102: only that bit goes, the higher one stays.
    EXPECT_EQ(header->type, 0x102u);
    EXPECT_EQ(header->flag, STREAM_FLAG_DATA);
    EXPECT_EQ(header->prnId, 7);
    EXPECT_EQ(header->jobId, 99u);
    ASSERT_EQ(header->size, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 20, header->size), text);
  }
}

TEST(DecompressTest, AcceptsAShorterResultThanAnnounced) {
  // originalSize 100 is only room; "abc" unpacks to 3 bytes and the header reports those 3.
  std::vector<uint8_t> stream = MakeStream(8, 100, Compress("abc"));
  ByteBuffer out;
  ASSERT_TRUE(Decompress(AsHeader(stream), out));
  EXPECT_EQ(reinterpret_cast<const StreamHeader*>(out.data())->size, 3u);
}

TEST(DecompressTest, RejectsEachBadBlock) {
  const std::vector<uint8_t> good = Compress("hello world");
  std::vector<uint8_t> damaged = good;
  damaged[damaged.size() / 2] ^= 0xFF;
  damaged.back() ^= 0xFF;
  // One bad stream per row and the log line its rejection must produce.
  struct Row {
    const char* where;
    std::vector<uint8_t> stream;
    const char* message;
  } rows[] = {
      {"size below 8", MakeStream(0, 0, {1, 2, 3}), "Decompress, Invalid compressed stream header."},
      {"size 8, offset 8", MakeStream(8, 11, {}), "Decompress, Invalid value offsetCompressedData 8."},
      {"offset 7", MakeStream(8, 11, good), nullptr},
      {"original size above 64 MiB", MakeStream(8, 67108865, good),
       "Decompress, Original data size 67108865 exceeds maximum 67108864."},
      {"damaged zlib data", MakeStream(8, 11, damaged), "Decompress, Failed to decompressed data."},
      {"expands beyond original size", MakeStream(8, 5, good),
       "Decompress, Failed to decompressed data."},
  };
  // Offset 7: patch the offset field in place.
  uint32_t seven = 7;
  // MakeStream writes no fields for an offset below 8, so the row is built with 8 and the block's
  // first field is overwritten with 7.
  memcpy(rows[2].stream.data() + 20, &seven, 4);
  rows[2].message = "Decompress, Invalid value offsetCompressedData 7.";

  for (const Row& row : rows) {
    // A new capture per row keeps a message logged by an earlier row from satisfying this one.
    LogCapture capture;
    ByteBuffer out;
    EXPECT_FALSE(Decompress(AsHeader(row.stream), out)) << row.where;
    EXPECT_TRUE(capture.Contains(row.message)) << row.where << "\n" << capture.Dump();
  }
  ByteBuffer unused;
  EXPECT_FALSE(Decompress(nullptr, unused));
}

TEST(DecompressTest, TooLargeOriginalSizeIsRefusedBeforeAnyAllocation) {
  std::vector<uint8_t> stream = MakeStream(8, 67108865, Compress("x"));
  ByteBuffer out;
  EXPECT_FALSE(Decompress(AsHeader(stream), out));
  // 67108865 is one above kMaxOriginalSize; zero capacity shows `out` was never grown before the
  // refusal.
  EXPECT_EQ(out.capacity(), 0u);
}

TEST(DecompressTest, LargestOriginalSizeIsAccepted) {
  // Exactly kMaxOriginalSize passes, so the limit is inclusive.
  const std::string text(67108864, 'a');
  std::vector<uint8_t> stream = MakeStream(8, text.size(), Compress(text));
  ByteBuffer out;
  ASSERT_TRUE(Decompress(AsHeader(stream), out));
  EXPECT_EQ(reinterpret_cast<const StreamHeader*>(out.data())->size, 67108864u);
}

}  // namespace
