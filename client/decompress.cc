/*
 * Unpacks a compressed stream: a StreamHeader whose payload starts with a block header giving the
 * offset of the compressed data and the original size. Decompress validates those fields, sizes
 * the output as the header plus the original size, copies the header and inflates the data behind
 * it with zlib. The copied header then loses its compressed flag and records the produced size.
 */
#include "client/decompress.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "common/log/log.h"

bool ReadCompressedBlock(const StreamHeader* in, CompressedBlock& block) {
  if (in == nullptr || in->size < kCompressedBlockHeaderSize) {
    LogError("%s, Invalid compressed stream header.\n", "Decompress");
    return false;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(in + 1);
  const uint32_t length = in->size;
  uint32_t offset;
  uint32_t original_size;
  // memcpy reads the two fields without any alignment requirement, in host byte order.
  memcpy(&offset, data, sizeof(offset));
  memcpy(&original_size, data + 4, sizeof(original_size));
  // The data must start at or after the block header and leave at least one byte. For example,
  // size 100 and offset 8 give a block of 92 bytes.
  if (offset < kCompressedBlockHeaderSize || offset >= length) {
    LogError("%s, Invalid value offsetCompressedData %u.\n", "Decompress", offset);
    return false;
  }
  if (original_size > kMaxOriginalSize) {
    LogError("%s, Original data size %u exceeds maximum %u.\n", "Decompress", original_size,
             kMaxOriginalSize);
    return false;
  }
  block.data = data + offset;
  block.length = length - offset;
  block.originalSize = original_size;
  return true;
}

bool DecompressInto(const CompressedBlock& block, uint8_t* out, uint32_t& produced) {
  // room holds the capacity going in and the bytes written coming out; a larger result makes
  // uncompress fail.
  uLongf room = block.originalSize;
  // zlib wants a non-null destination even for an empty result.
  Bytef scratch = 0;
  Bytef* dest = block.originalSize > 0 ? out : &scratch;
  if (uncompress(dest, &room, block.data, block.length) != Z_OK) {
    LogError("%s, Failed to decompressed data.\n", "Decompress");
    return false;
  }
  produced = static_cast<uint32_t>(room);
  LogVerbose("%s, original processed data: %lu, compressed data: %lu.\n", "Decompress",
             static_cast<unsigned long>(produced), static_cast<unsigned long>(block.length));
  return true;
}

bool Decompress(const StreamHeader* in, ByteBuffer& out) {
  CompressedBlock block;
  if (!ReadCompressedBlock(in, block)) {
    return false;
  }
  // Computed in size_t so that adding the header cannot wrap the 32-bit size.
  const size_t out_size = size_t{block.originalSize} + kStreamHeaderSize;
  try {
    out.resize(out_size);
  } catch (const std::bad_alloc&) {
    LogError("%s, Failed to allocate %zu bytes for decompression.\n", "Decompress", out_size);
    out.clear();
    return false;
  }
  memcpy(out.data(), in, kStreamHeaderSize);
  uint32_t produced = 0;
  if (!DecompressInto(block, out.data() + kStreamHeaderSize, produced)) {
    return false;
  }
  auto* header = reinterpret_cast<StreamHeader*>(out.data());
  // Only the compressed bit is cleared; the other type bits stay.
  header->type &= ~kStreamTypeCompressed;
  header->size = produced;
  return true;
}
