// Decompress, the unpacking of a compressed job-data stream, on blocks from the input.
//
// The first input byte picks the shape of the block:
//   even: the rest of the input is the stream data as it came from the agent
//         ({offsetCompressedData, originalSize, zlib stream}, or anything else);
//   odd:  the rest is print data, packed here into a well-formed block with its true
//         original size, which must come back unchanged.
// Checked: a refused block leaves no claim of success; an accepted one yields a plain
// stream (bit 0x40 cleared) whose stated size lies within the buffer; a well-formed
// block round-trips byte for byte.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/decompress.h"
#include "protocol/pdu.h"

namespace {

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

std::vector<uint8_t> StreamOf(const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream(kStreamHeaderSize + size);
  const StreamHeader header = {STREAM_FLAG_DATA, kStreamTypeCompressed | kStreamTypeHasData, 7,
                               42, static_cast<uint32_t>(size)};
  memcpy(stream.data(), &header, sizeof(header));
  if (size > 0) memcpy(stream.data() + kStreamHeaderSize, data, size);
  return stream;
}

std::vector<uint8_t> PackedBlock(const uint8_t* data, size_t size) {
  uLongf room = compressBound(size);
  std::vector<uint8_t> block(kCompressedBlockHeaderSize + room);
  if (compress2(block.data() + kCompressedBlockHeaderSize, &room, data, size, 1) != Z_OK) {
    return {};
  }
  block.resize(kCompressedBlockHeaderSize + room);
  const uint32_t offset = kCompressedBlockHeaderSize;
  const auto original = static_cast<uint32_t>(size);
  memcpy(block.data(), &offset, sizeof(offset));
  memcpy(block.data() + 4, &original, sizeof(original));
  return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool packed_here = data[0] % 2 == 1;
  std::vector<uint8_t> block;
  if (packed_here) {
    block = PackedBlock(data + 1, size - 1);
    if (block.empty()) return 0;
  } else {
    block.assign(data + 1, data + size);
  }
  const std::vector<uint8_t> stream = StreamOf(block.data(), block.size());
  ByteBuffer out;
  const bool ok = Decompress(reinterpret_cast<const StreamHeader*>(stream.data()), out);
  if (packed_here) Require(ok);
  if (!ok) return 0;

  Require(out.size() >= kStreamHeaderSize);
  StreamHeader header;
  memcpy(&header, out.data(), sizeof(header));
  Require((header.type & kStreamTypeCompressed) == 0);
  Require(header.size <= out.size() - kStreamHeaderSize);
  if (packed_here) {
    Require(header.size == size - 1);
    Require(header.size == 0 || memcmp(out.data() + kStreamHeaderSize, data + 1, header.size) == 0);
  }
  return 0;
}
