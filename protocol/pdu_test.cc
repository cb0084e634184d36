/*
 * Exercises the frame helpers and the PduPtr owner: header values and zero fill of new frames, the
 * length overflow guard, the slice view of a header, the byte layout of an event frame, the
 * trailing context and route of a query, the packed version word and frame copying. Each test
 * builds frames by hand and checks the helpers against worked byte values.
 */
#include "protocol/pdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "protocol/pdu_ptr.h"

namespace {

TEST(PduTest, AllocatedFramesAreZeroFilledWithTheirHeader) {
  void* task = AllocatePdu(4);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(HeaderOf(task)->pduType, PDU_TYPE_TASK);
  EXPECT_EQ(PayloadLength(task), 4u);
  EXPECT_EQ(*static_cast<uint32_t*>(task), 0u);
  FreePdu(task);

  void* stream = AllocateStreamPdu(10);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(HeaderOf(stream)->pduType, PDU_TYPE_STREAM);
  // A stream payload is the 20-byte StreamHeader plus the data, so 10 data bytes give 30.
  EXPECT_EQ(PayloadLength(stream), 30u);
  const auto* header = static_cast<const StreamHeader*>(stream);
  EXPECT_EQ(header->flag, 0u);
  EXPECT_EQ(header->size, 0u);
  FreePdu(stream);

  // UINT32_MAX - 10 is above UINT32_MAX - 20, so adding the stream header would overflow and
  // allocation returns null.
  EXPECT_EQ(AllocateStreamPdu(UINT32_MAX - 10), nullptr);
  FreePdu(nullptr);
}

// The header's first word is read as a little-endian SliceHeader: 0x02010005 gives uniqueId 5 from
// the low 16 bits, flag 1 from the next byte and pduType 2 from the top byte.
TEST(PduTest, SliceFlagAloneTellsASliceFromAWholePdu) {
  struct Row {
    const char* where;
    uint32_t type_word;
    uint32_t length;
    bool slice;
  } rows[] = {
      {"stream type", 0x00000002, 10, false},
      {"first slice of type 2, id 5", 0x02010005, 10, true},
      {"last slice", 0x00030001, 1, true},
      {"zero-length frame with a slice flag", 0x02010005, 0, false},
  };
  for (const Row& row : rows) {
    PduHeader header{row.type_word, row.length};
    EXPECT_EQ(IsSlice(header), row.slice) << row.where;
  }
  PduHeader header{0x02010005, 10};
  const SliceHeader slice = AsSliceHeader(header);
  EXPECT_EQ(slice.uniqueId, 5);
  EXPECT_EQ(slice.sliceFlag, SLICE_FLAG_FIRST);
  EXPECT_EQ(slice.pduType, PDU_TYPE_STREAM);
}

TEST(PduTest, StopClientEventFrameBytes) {
  EventFrame frame{{PDU_TYPE_EVENT, 4}, 5};
  // Each field is one little-endian word: type 4 (event), payload length 4, and event 5
  // (StopClient).
  const uint8_t expected[] = {4, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0};
  EXPECT_EQ(memcmp(&frame, expected, sizeof(expected)), 0);
}

TEST(PduTest, QueryContextAndRouteNeedTheirLength) {
  // Seven bytes cannot hold the 8-byte context, so reading gives 0 and writing changes nothing.
  void* shorter = AllocatePdu(7);
  EXPECT_EQ(QueryContext(shorter), 0u);
  SetQueryContext(shorter, 42);  // ignored: no room
  EXPECT_EQ(QueryContext(shorter), 0u);
  FreePdu(shorter);

  void* query = AllocatePdu(60);
  SetQueryContext(query, 0x1122334455667788ull);
  EXPECT_EQ(QueryContext(query), 0x1122334455667788ull);
  EXPECT_EQ(QueryRouteOf(query), nullptr);  // no marker
  uint32_t marker = kQueryRouteMarker;
  // In a 60-byte payload the 48-byte route starts at offset 12, and its context field is the last
  // 8 bytes, the same bytes QueryContext reads.
  memcpy(static_cast<uint8_t*>(query) + 60 - 48, &marker, 4);
  const QueryRoute* route = QueryRouteOf(query);
  ASSERT_NE(route, nullptr);
  // Read by value: the packed field is not aligned, and EXPECT_EQ binds a reference.
  const uint64_t context = route->context;
  EXPECT_EQ(context, 0x1122334455667788ull);
  FreePdu(query);

  // One byte short of a route: QueryRouteOf returns null before it looks at any marker.
  void* small = AllocatePdu(47);
  memcpy(small, &marker, 4);
  EXPECT_EQ(QueryRouteOf(small), nullptr);
  FreePdu(small);
}

TEST(PduTest, VersionWord) {
  EXPECT_EQ(MakeVersion(3, 2, 1), 0x03020001u);
  EXPECT_EQ(VersionMajor(0x03020001), 3u);
  EXPECT_EQ(VersionMinor(0x03020001), 2u);
  EXPECT_EQ(VersionPatch(0x03020001), 1u);
  // Patch occupies the low bits, so 2.1.1 packs below 2.1.2.
  EXPECT_LT(0x02010001u, MakeVersion(2, 1, 2));
}

TEST(PduTest, CopyFrameKeepsHeaderAndPayload) {
  // Header type 0 with payload length 3, then the three payload bytes.
  std::vector<uint8_t> frame = {0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  void* copy = CopyFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(PayloadLength(copy), 3u);
  EXPECT_EQ(memcmp(copy, "abc", 3), 0);
  FreePdu(copy);
  // Seven bytes are shorter than the 8-byte header, so no copy is made.
  EXPECT_EQ(CopyFrame(frame.data(), 7), nullptr);
}

}  // namespace

namespace {

TEST(PduPtrTest, OwnsTheWholeFrameUntilReleased) {
  PduPtr task(AllocatePdu(4));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(PayloadLength(task.get()), 4u);
  // Moving leaves the source empty, so only one owner ever frees the frame.
  PduPtr moved = std::move(task);
  EXPECT_EQ(task, nullptr);
  // Handed across a C boundary: the callee frees it.
  void* raw = moved.release();
  EXPECT_EQ(moved, nullptr);
  FreePdu(raw);
  PduPtr none;  // an empty owner frees nothing
}

}  // namespace
