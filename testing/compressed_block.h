// Builds the compressed block that a compressed job-data stream carries (tests, the demo):
// {offsetCompressedData = 8, originalSize} followed by one zlib stream. Empty on failure.
// Users link ZLIB::ZLIB.
#ifndef TESTING_COMPRESSED_BLOCK_H_
#define TESTING_COMPRESSED_BLOCK_H_

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

inline std::string MakeCompressedBlock(const std::string& data) {
  uLongf room = compressBound(data.size());
  std::string block(8 + room, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&block[8]), &room,
                reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    return "";
  }
  block.resize(8 + room);
  const uint32_t offset = 8;
  const uint32_t original = static_cast<uint32_t>(data.size());
  memcpy(&block[0], &offset, sizeof(offset));
  memcpy(&block[4], &original, sizeof(original));
  return block;
}

#endif  // TESTING_COMPRESSED_BLOCK_H_
