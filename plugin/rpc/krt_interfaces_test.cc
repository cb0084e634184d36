/*
 * Checks the channel service's binary details against the shown headers. KrtInterfaceGuid must
 * place the interface byte in Data2 beside the fixed other fields, and KrtInterfaceGuidNumber must
 * recover it only from an exact identifier. A blob variant's type, size and data pointer must sit
 * at bytes 0, 8 and 16. The state and session-type names must be right both inside and outside
 * their ranges.
 */
#include "plugin/rpc/krt_interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin/rpc/krt_state_names.h"

namespace {

TEST(KrtInterfacesTest, IdentifiersFollowTheServiceFamily) {
  const GUID id = KrtInterfaceGuid(0x12);
  EXPECT_EQ(id.Data1, 0xA500A600u);
  EXPECT_EQ(id.Data2, 0x0012u);
  EXPECT_EQ(id.Data3, 0x81E2u);
  const uint8_t tail[8] = {0x88, 0xC1, 0x29, 0xA7, 0xD3, 0xA9, 0x3A, 0x62};
  EXPECT_EQ(std::memcmp(id.Data4, tail, sizeof(tail)), 0);
  EXPECT_EQ(KrtInterfaceGuidNumber(id), 0x12);
  GUID other = id;
  // Changing a single bit of the tail must give -1, because the number is returned only when the
  // whole identifier matches the rebuilt one.
  other.Data4[7] ^= 1;
  EXPECT_EQ(KrtInterfaceGuidNumber(other), -1);
  other = id;
  // A Data2 above 0xFF is rejected before any comparison, even though its low byte, 0x12, would
  // otherwise match.
  other.Data2 = 0x0112;
  EXPECT_EQ(KrtInterfaceGuidNumber(other), -1);
}

TEST(KrtInterfacesTest, BlobVariantLayout) {
  KRT_VARIANT value{};
  value.type = KRT_VT_BLOB;
  value.value.blob.size = 0x11223344;
  value.value.blob.data = &value;
  unsigned char bytes[sizeof(value)];
  std::memcpy(bytes, &value, sizeof(value));
  // The type field is the 16-bit value 65 (KRT_VT_BLOB), so its bytes read 65 then 0 on the host
  // this test runs on.
  EXPECT_EQ(bytes[0], 65);
  EXPECT_EQ(bytes[1], 0);
  uint32_t size;
  std::memcpy(&size, bytes + 8, sizeof(size));
  EXPECT_EQ(size, 0x11223344u);
  void* data;
  std::memcpy(&data, bytes + 16, sizeof(data));
  EXPECT_EQ(data, &value);
}

TEST(KrtInterfacesTest, StateNames) {
  struct Row {
    int32_t value;
    const char* channel;
    const char* object;
  };
  // The values -2 and 6 lie outside both ranges. The values 3 to 5 are object states but not
  // channel states, so only the channel column shows "unknownN", while the object column uses
  // "unknown[N]".
  const Row rows[] = {
      {-2, "unknown-2", "unknown[-2]"},
      {-1, "UNINITIALIZED", "UNINITIALIZED"},
      {0, "DISCONNECTED", "DISCONNECTED"},
      {1, "PENDING", "PENDING"},
      {2, "CONNECTED", "CONNECTED"},
      {3, "unknown3", "SIDE_CHANNEL_PENDING"},
      {4, "unknown4", "SIDE_CHANNEL_CONNECTED"},
      {5, "unknown5", "PENDING_AND_PEER_OBJ_CREATED"},
      {6, "unknown6", "unknown[6]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KrtChannelStateName(row.value), row.channel) << row.value;
    EXPECT_EQ(KrtObjectStateName(row.value), row.object) << row.value;
  }
  EXPECT_EQ(KrtSessionTypeName(-1), "NONE");
  EXPECT_EQ(KrtSessionTypeName(0), "CLASSIC");
  EXPECT_EQ(KrtSessionTypeName(1), "SURGE");
  EXPECT_EQ(KrtSessionTypeName(2), "unknown2");
}

}  // namespace
