// The host channel service as a whole: every interface table, and for each interface the
// identifiers to ask for, newest first, with whether the plugin can do without it.
//
// Asking for an interface means calling the query interface with KrtInterfaceGuid(NN) for
// each NN in order until one call succeeds.
#ifndef PLUGIN_RPC_KRT_INTERFACES_H_
#define PLUGIN_RPC_KRT_INTERFACES_H_

#include <cstddef>
#include <cstdint>

#include "plugin/rpc/krt_channel_context_interface.h"
#include "plugin/rpc/krt_channel_interface.h"
#include "plugin/rpc/krt_channel_object_interface.h"
#include "plugin/rpc/krt_optional_interfaces.h"
#include "plugin/rpc/krt_server_interface.h"
#include "plugin/rpc/krt_types.h"
#include "plugin/rpc/krt_variant.h"

enum class KrtInterfaceKind : int {
  kChannel = 0,
  kChannelObject,
  kChannelContext,
  kVariant,
  kStreamData,
  kOverlayClient,
};
inline constexpr int kKrtInterfaceKindCount = 6;

struct KrtInterfaceIds {
  KrtInterfaceKind kind;
  const char* name;  // as named in messages
  uint8_t ids[5];    // NN values, in the order they are tried
  int id_count;
  bool required;          // a missing one makes the channel service unusable
  bool client_side_only;  // asked for only when not running as a server
  size_t table_size;      // bytes of the table the query fills
};

inline constexpr KrtInterfaceIds kKrtInterfaces[kKrtInterfaceKindCount] = {
    {KrtInterfaceKind::kChannel,
     "KRTService_ChannelInterface",
     {0x0B, 0x10, 0x06},
     3,
     true,
     false,
     sizeof(KRTService_ChannelInterface)},
    {KrtInterfaceKind::kChannelObject,
     "KRTRPC_ChannelObjectInterface",
     {0x12, 0x0F, 0x0A, 0x02},
     4,
     true,
     false,
     sizeof(KRTRPC_ChannelObjectInterface)},
    {KrtInterfaceKind::kChannelContext,
     "KRTRPC_ChannelContextInterface",
     {0x08, 0x03},
     2,
     true,
     false,
     sizeof(KRTRPC_ChannelContextInterface)},
    {KrtInterfaceKind::kVariant,
     "KRTRPC_VariantInterface",
     {0x00},
     1,
     true,
     false,
     sizeof(KRTRPC_VariantInterface)},
    {KrtInterfaceKind::kStreamData,
     "KRTRPC_StreamDataInterface",
     {0x0E, 0x0C},
     2,
     false,
     false,
     sizeof(KRTRPC_StreamDataInterface)},
    {KrtInterfaceKind::kOverlayClient,
     "KRTOverlay_ClientInterface",
     {0x19, 0x18, 0x16, 0x07, 0x05},
     5,
     true,
     true,
     sizeof(KRTOverlay_ClientInterface)},
};

inline constexpr const KrtInterfaceIds& KrtInterfaceInfo(KrtInterfaceKind kind) {
  return kKrtInterfaces[static_cast<int>(kind)];
}

#endif  // PLUGIN_RPC_KRT_INTERFACES_H_
