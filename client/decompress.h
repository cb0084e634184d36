// Unpacks the compressed print data of a job-data stream.
//
// The agent may send a data stream whose type has bit 0x40 set; its stream data is then
// a block {offsetCompressedData, originalSize, zlib stream}. Decompress turns it into an
// ordinary stream (header + raw data) in a buffer owned by the caller. Pure function,
// callable from any thread.
#ifndef CLIENT_DECOMPRESS_H_
#define CLIENT_DECOMPRESS_H_

#include <cstdint>
#include <vector>

#include "protocol/pdu.h"

using ByteBuffer = std::vector<uint8_t>;

constexpr uint32_t kMaxOriginalSize = 0x4000000;  // 64 MiB
constexpr uint32_t kCompressedBlockHeaderSize = 8;

// `in` points at a stream payload (StreamHeader then `size` bytes of stream data). The
// caller guarantees that `size` bytes really follow the header. On success `out` holds
// the header (bit 0x40 cleared, size = bytes produced) and the unpacked data; it has room
// for originalSize data bytes of which only `size` are meaningful.
bool Decompress(const StreamHeader* in, ByteBuffer& out);

#endif  // CLIENT_DECOMPRESS_H_
