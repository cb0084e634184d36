// Unpacks the compressed print data of a job-data stream.
//
// The agent may send a data stream whose type has bit 0x40 set; its stream data is then
// a block {offsetCompressedData, originalSize, zlib stream}. Decompress turns it into an
// ordinary stream (header + raw data) in a buffer owned by the caller. The same work is
// also offered in two steps, for a caller that must know the size before it has room
// for it (the printer workers share one budget) and that unpacks into a buffer it
// reuses: ReadCompressedBlock checks the block and reads its sizes, DecompressInto
// unpacks it. Pure functions, callable from any thread.
#ifndef CLIENT_DECOMPRESS_H_
#define CLIENT_DECOMPRESS_H_

#include <cstdint>
#include <vector>

#include "protocol/pdu.h"

using ByteBuffer = std::vector<uint8_t>;

constexpr uint32_t kMaxOriginalSize = 0x4000000;  // 64 MiB
constexpr uint32_t kCompressedBlockHeaderSize = 8;

// What ReadCompressedBlock found in a block that passed its checks.
struct CompressedBlock {
  const uint8_t* data = nullptr;  // the zlib stream
  uint32_t length = 0;            // its length in bytes
  uint32_t originalSize = 0;      // room the unpacked data needs (at most kMaxOriginalSize)
};

// `in` points at a stream payload (StreamHeader then `size` bytes of stream data). The
// caller guarantees that `size` bytes really follow the header. On success `out` holds
// the header (bit 0x40 cleared, size = bytes produced) and the unpacked data; it has room
// for originalSize data bytes of which only `size` are meaningful.
bool Decompress(const StreamHeader* in, ByteBuffer& out);

// The checks of Decompress on the block's header, with the same log lines; true when
// the block may be unpacked, with `block` filled in.
bool ReadCompressedBlock(const StreamHeader* in, CompressedBlock& block);
// Unpacks `block` into `out`, which has room for block.originalSize bytes (it is not
// cleared first). `produced` is the number of bytes written. False, logged, on damaged
// data or more data than originalSize.
bool DecompressInto(const CompressedBlock& block, uint8_t* out, uint32_t& produced);

#endif  // CLIENT_DECOMPRESS_H_
