// The channel service's channel object interface (KRTRPC_ChannelObjectInterface), the
// object and message sinks, object states, side-channel types and object option bits.
//
// A channel object is one named message endpoint inside the channel; the client's object
// connects when the peer has created one of the same name. Objects and contexts are opaque
// handles of the service. Sink records are read when they are handed over; the service
// keeps its own copy.
#ifndef PLUGIN_RPC_KRT_CHANNEL_OBJECT_INTERFACE_H_
#define PLUGIN_RPC_KRT_CHANNEL_OBJECT_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "plugin/rpc/krt_types.h"

// Object states.
inline constexpr int32_t KRT_OBJECT_STATE_UNINITIALIZED = -1;
inline constexpr int32_t KRT_OBJECT_STATE_DISCONNECTED = 0;
inline constexpr int32_t KRT_OBJECT_STATE_PENDING = 1;
inline constexpr int32_t KRT_OBJECT_STATE_CONNECTED = 2;
inline constexpr int32_t KRT_OBJECT_STATE_SIDE_CHANNEL_PENDING = 3;
inline constexpr int32_t KRT_OBJECT_STATE_SIDE_CHANNEL_CONNECTED = 4;
inline constexpr int32_t KRT_OBJECT_STATE_PENDING_AND_PEER_OBJ_CREATED = 5;

// Side-channel types for RequestSideChannel.
inline constexpr int32_t KRT_SIDE_CHANNEL_VIRTUAL = 1;
inline constexpr int32_t KRT_SIDE_CHANNEL_TCP = 2;
inline constexpr int32_t KRT_SIDE_CHANNEL_OVERLAY = 3;      // the display protocol's transport
inline constexpr int32_t KRT_SIDE_CHANNEL_RAW_VIRTUAL = 4;  // raw virtual channel

// Option bits of a channel object (creation flags and GetObjectOptions).
inline constexpr uint32_t KRT_OBJECT_OPTION_1 = 0x01;
inline constexpr uint32_t KRT_OBJECT_OPTION_4 = 0x04;
inline constexpr uint32_t KRT_OBJECT_OPTION_8 = 0x08;
inline constexpr uint32_t KRT_OBJECT_OPTION_VIRTUAL_SIDE = 0x10;
inline constexpr uint32_t KRT_OBJECT_OPTION_TCP_SIDE = 0x20;
inline constexpr uint32_t KRT_OBJECT_OPTION_OVERLAY = 0x40;
inline constexpr uint32_t KRT_OBJECT_OPTION_SIDE_MASK = 0x70;

// Notifications of one channel object. OnObjectStateChanged carries no state: the receiver
// asks GetObjectState. The context of OnInvoke belongs to the service and is valid during
// the call only.
struct KRTRPC_ObjectNotifySink {
  uint32_t version;  // KRT_SINK_VERSION_1
  void (*OnInvoke)(void* userData, void* context, void* reserved);
  void (*OnObjectStateChanged)(void* userData, void* reserved);
};

// Delivery notifications of one sent message. A message sent with both callbacks empty,
// or in post mode, produces neither.
struct KRTRPC_MessageNotifySink {
  uint32_t version;  // KRT_SINK_VERSION_1
  void (*OnDone)(void* userData, uint32_t id, void* reserved);
  void (*OnAbort)(void* userData, uint32_t id, Bool discardedByPeer, uint32_t reason);
};

// Slots: 1 create an object, 2 destroy it, 3 its state, 5 create a message context on it,
// 6 destroy a context, 7 send a context (a sent context then belongs to the service),
// 8 whether a side-channel type is available, 9 request a side channel, 10 the object's
// options (absent in some versions of the service).
struct KRTRPC_ChannelObjectInterface {
  KrtReservedSlot reserved0;
  Bool (*CreateChannelObject)(const char* name, const KRTRPC_ObjectNotifySink* sink, void* userData,
                              uint32_t flags, void** object);  // 1
  Bool (*DestroyChannelObject)(void* object);                  // 2
  int32_t (*GetObjectState)(void* object);                     // 3
  KrtReservedSlot reserved4;
  Bool (*CreateContext)(void* object, void** context);  // 5
  Bool (*DestroyContext)(void* context);                // 6
  Bool (*Invoke)(void* object, void* context, const KRTRPC_MessageNotifySink* sink,
                 void* userData);                                                 // 7
  Bool (*IsSideChannelAvailable)(int32_t type);                                   // 8
  Bool (*RequestSideChannel)(void* object, int32_t type, const char* tokenName);  // 9
  Bool (*GetObjectOptions)(void* object, uint32_t* options);                      // 10
};
static_assert(offsetof(KRTRPC_ChannelObjectInterface, CreateChannelObject) == 1 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, DestroyChannelObject) == 2 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, GetObjectState) == 3 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, CreateContext) == 5 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, DestroyContext) == 6 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, Invoke) == 7 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, IsSideChannelAvailable) == 8 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, RequestSideChannel) == 9 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelObjectInterface, GetObjectOptions) == 10 * sizeof(void*));

#endif  // PLUGIN_RPC_KRT_CHANNEL_OBJECT_INTERFACE_H_
