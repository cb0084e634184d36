#include "client/decompress.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "common/log/log.h"

bool Decompress(const StreamHeader* in, ByteBuffer& out) {
  if (in == nullptr || in->size < kCompressedBlockHeaderSize) {
    LogError("%s, Invalid compressed stream header.\n", "Decompress");
    return false;
  }
  const auto* block = reinterpret_cast<const uint8_t*>(in + 1);
  const uint32_t length = in->size;
  uint32_t offset;
  uint32_t original_size;
  memcpy(&offset, block, sizeof(offset));
  memcpy(&original_size, block + 4, sizeof(original_size));
  if (offset < kCompressedBlockHeaderSize || offset >= length) {
    LogError("%s, Invalid value offsetCompressedData %u.\n", "Decompress", offset);
    return false;
  }
  if (original_size > kMaxOriginalSize) {
    LogError("%s, Original data size %u exceeds maximum %u.\n", "Decompress", original_size,
             kMaxOriginalSize);
    return false;
  }
  const size_t out_size = size_t{original_size} + kStreamHeaderSize;
  try {
    out.resize(out_size);
  } catch (const std::bad_alloc&) {
    LogError("%s, Failed to allocate %zu bytes for decompression.\n", "Decompress", out_size);
    out.clear();
    return false;
  }
  memcpy(out.data(), in, kStreamHeaderSize);

  uLongf produced = original_size;
  const uLong compressed_length = length - offset;
  // zlib wants a non-null destination even for an empty result.
  Bytef scratch = 0;
  Bytef* dest = original_size > 0 ? out.data() + kStreamHeaderSize : &scratch;
  if (uncompress(dest, &produced, block + offset, compressed_length) != Z_OK) {
    LogError("%s, Failed to decompressed data.\n", "Decompress");
    return false;
  }
  auto* header = reinterpret_cast<StreamHeader*>(out.data());
  header->type &= ~kStreamTypeCompressed;
  header->size = static_cast<uint32_t>(produced);
  LogVerbose("%s, original processed data: %lu, compressed data: %lu.\n", "Decompress",
             static_cast<unsigned long>(produced), static_cast<unsigned long>(compressed_length));
  return true;
}
