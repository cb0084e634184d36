// The channel service's channel interface (KRTService_ChannelInterface), its notification
// sink, and the channel, connection and session values it reports.
//
// The channel is the plugin's named virtual channel as a whole; the service keeps one per
// plugin, so the operations take no channel argument. A sink record is the caller's; the
// userData given with it comes back with every notification.
#ifndef PLUGIN_RPC_KRT_CHANNEL_INTERFACE_H_
#define PLUGIN_RPC_KRT_CHANNEL_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "plugin/rpc/krt_types.h"

// Channel and connection states.
inline constexpr int32_t KRT_CHANNEL_STATE_UNINITIALIZED = -1;
inline constexpr int32_t KRT_CHANNEL_STATE_DISCONNECTED = 0;
inline constexpr int32_t KRT_CHANNEL_STATE_PENDING = 1;
inline constexpr int32_t KRT_CHANNEL_STATE_CONNECTED = 2;

// Session types: the display protocol that carries the session. Only SURGE sessions can
// carry the overlay transport.
enum KRTService_SessionType : int32_t {
  KRT_SESSION_TYPE_NONE = -1,
  KRT_SESSION_TYPE_CLASSIC = 0,
  KRT_SESSION_TYPE_SURGE = 1,
};

// Notifications about the channel. currentState is the state when the notification is
// delivered, newState the state the notification announces; they differ when the state
// moved again in between.
struct KRTService_ChannelNotifySink {
  uint32_t version;  // KRT_SINK_VERSION_1
  void (*OnConnectionStateChanged)(void* userData, int32_t currentState, int32_t newState,
                                   void* reserved);
  void (*OnChannelStateChanged)(void* userData, int32_t currentState, int32_t newState,
                                void* reserved);
  void (*OnPeerChannelObjectCreated)(void* userData, const char* name, void* reserved);
};

// Slots: 4 register a sink, 5 unregister it, 6 connect, 7 disconnect, 8 the channel's
// connection state (2 = connected), 9 dispatch pending notifications on the calling
// thread, 11 the session type.
struct KRTService_ChannelInterface {
  KrtReservedSlot reserved0;
  KrtReservedSlot reserved1;
  KrtReservedSlot reserved2;
  KrtReservedSlot reserved3;
  Bool (*RegisterChannelNotifySink)(const KRTService_ChannelNotifySink* sink, void* userData,
                                    int32_t* sinkId);   // 4
  Bool (*UnregisterChannelNotifySink)(int32_t sinkId);  // 5
  Bool (*Connect)(void);                                // 6
  Bool (*Disconnect)(void);                             // 7
  int32_t (*GetChannelState)(void);                     // 8
  Bool (*Pump)(void);                                   // 9
  KrtReservedSlot reserved10;
  int32_t (*GetSessionType)(void);  // 11
};
static_assert(offsetof(KRTService_ChannelInterface, RegisterChannelNotifySink) ==
              4 * sizeof(void*));
static_assert(offsetof(KRTService_ChannelInterface, UnregisterChannelNotifySink) ==
              5 * sizeof(void*));
static_assert(offsetof(KRTService_ChannelInterface, Connect) == 6 * sizeof(void*));
static_assert(offsetof(KRTService_ChannelInterface, Disconnect) == 7 * sizeof(void*));
static_assert(offsetof(KRTService_ChannelInterface, GetChannelState) == 8 * sizeof(void*));
static_assert(offsetof(KRTService_ChannelInterface, Pump) == 9 * sizeof(void*));
static_assert(offsetof(KRTService_ChannelInterface, GetSessionType) == 11 * sizeof(void*));

#endif  // PLUGIN_RPC_KRT_CHANNEL_INTERFACE_H_
