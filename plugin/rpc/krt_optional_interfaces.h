// Interfaces of the channel service that this system obtains but never calls: the stream
// data interface (optional) and the overlay client interface (client side; its presence
// enables the overlay option bit on channel objects). Only their presence matters, so
// their slots are kept as reserved entries.
#ifndef PLUGIN_RPC_KRT_OPTIONAL_INTERFACES_H_
#define PLUGIN_RPC_KRT_OPTIONAL_INTERFACES_H_

#include "plugin/rpc/krt_types.h"

inline constexpr int kKrtOpaqueTableSlots = 16;

struct KRTRPC_StreamDataInterface {
  KrtReservedSlot slots[kKrtOpaqueTableSlots];
};

struct KRTOverlay_ClientInterface {
  KrtReservedSlot slots[kKrtOpaqueTableSlots];
};

#endif  // PLUGIN_RPC_KRT_OPTIONAL_INTERFACES_H_
