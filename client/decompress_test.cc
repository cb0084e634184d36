#include "client/decompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace {

// A stream payload: header, then the block {offset, originalSize, padding, data}.
std::vector<uint8_t> MakeStream(uint32_t offset, uint32_t original_size,
                                const std::vector<uint8_t>& compressed, uint32_t type = 0x42) {
  const uint32_t block_size = offset + static_cast<uint32_t>(compressed.size());
  std::vector<uint8_t> stream(sizeof(StreamHeader) + block_size, 0);
  StreamHeader header{STREAM_FLAG_DATA, type, 7, 99, block_size};
  memcpy(stream.data(), &header, sizeof(header));
  uint8_t* block = stream.data() + sizeof(header);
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
  for (uint32_t offset : {8u, 16u}) {
    std::vector<uint8_t> stream = MakeStream(offset, text.size(), Compress(text), 0x142);
    ByteBuffer out;
    ASSERT_TRUE(Decompress(AsHeader(stream), out)) << "offset " << offset;
    const auto* header = reinterpret_cast<const StreamHeader*>(out.data());
    EXPECT_EQ(header->type, 0x102u);
    EXPECT_EQ(header->flag, STREAM_FLAG_DATA);
    EXPECT_EQ(header->prnId, 7);
    EXPECT_EQ(header->jobId, 99u);
    ASSERT_EQ(header->size, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 20, header->size), text);
  }
}

TEST(DecompressTest, AcceptsAShorterResultThanAnnounced) {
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
  memcpy(rows[2].stream.data() + 20, &seven, 4);
  rows[2].message = "Decompress, Invalid value offsetCompressedData 7.";

  for (const Row& row : rows) {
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
  EXPECT_EQ(out.capacity(), 0u);
}

TEST(DecompressTest, LargestOriginalSizeIsAccepted) {
  const std::string text(67108864, 'a');
  std::vector<uint8_t> stream = MakeStream(8, text.size(), Compress(text));
  ByteBuffer out;
  ASSERT_TRUE(Decompress(AsHeader(stream), out));
  EXPECT_EQ(reinterpret_cast<const StreamHeader*>(out.data())->size, 67108864u);
}

// What zlib's own uncompress makes of a block: the data, or nothing when it refuses it.
std::optional<std::string> ZlibVerdict(const std::vector<uint8_t>& compressed,
                                       uint32_t original_size) {
  std::vector<uint8_t> out(original_size + 1);
  uLongf room = original_size;
  if (uncompress(out.data(), &room, compressed.data(), compressed.size()) != Z_OK) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), room);
}

std::vector<uint8_t> CompressAt(const std::string& text, int level) {
  uLongf size = compressBound(text.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), level),
            Z_OK);
  out.resize(size);
  return out;
}

// A zlib stream that needs a preset dictionary (FDICT), which neither side has.
std::vector<uint8_t> CompressWithDictionary(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
  const std::string dictionary = "a dictionary the receiver never saw";
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                       static_cast<uInt>(dictionary.size()));
  std::vector<uint8_t> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The same stream with a gzip or a raw deflate wrapping instead of zlib's.
std::vector<uint8_t> CompressWrapped(const std::string& text, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<uint8_t> out(deflateBound(&z, text.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decompress accepts exactly the blocks that zlib's uncompress accepts, with the same
// data, and refuses the rest with the same message.
TEST(DecompressTest, AgreesWithZlibUncompressOnEveryKindOfBlock) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += "showpage " + std::to_string(i * 7919 % 1000) + " moveto\n";
  }
  const std::vector<uint8_t> good = CompressAt(text, 6);
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k'});
  std::vector<uint8_t> bad_checksum = good;
  bad_checksum.back() ^= 0x01;
  std::vector<uint8_t> bad_header = good;
  bad_header[1] ^= 0x01;  // the header's check bits no longer match
  const std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  const std::vector<uint8_t> half(good.begin(), good.begin() + good.size() / 2);
  const uint32_t size = static_cast<uint32_t>(text.size());
  struct Row {
    const char* what;
    std::vector<uint8_t> compressed;
    uint32_t original_size;
  } rows[] = {
      {"level 0 (stored blocks)", CompressAt(text, 0), size},
      {"level 1", CompressAt(text, 1), size},
      {"level 9", CompressAt(text, 9), size},
      {"one byte", CompressAt("x", 6), 1},
      {"nothing", CompressAt("", 6), 0},
      {"room for more than the data", good, size + 1000},
      {"room for one byte less", good, size - 1},
      {"bytes after the stream", trailing, size},
      {"checksum damaged", bad_checksum, size},
      {"header damaged", bad_header, size},
      {"last byte missing", truncated, size},
      {"second half missing", half, size},
      {"preset dictionary", CompressWithDictionary(text), size},
      {"gzip wrapping", CompressWrapped(text, 15 + 16), size},
      {"raw deflate", CompressWrapped(text, -15), size},
  };
  for (const Row& row : rows) {
    const std::optional<std::string> expected = ZlibVerdict(row.compressed, row.original_size);
    std::vector<uint8_t> stream = MakeStream(8, row.original_size, row.compressed);
    LogCapture capture;
    ByteBuffer out;
    const bool ok = Decompress(AsHeader(stream), out);
    ASSERT_EQ(ok, expected.has_value()) << row.what;
    if (ok) {
      const auto* header = reinterpret_cast<const StreamHeader*>(out.data());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 20, header->size),
                *expected)
          << row.what;
    } else {
      EXPECT_TRUE(capture.Contains("Decompress, Failed to decompressed data."))
          << row.what << "\n" << capture.Dump();
    }
  }
}

}  // namespace
