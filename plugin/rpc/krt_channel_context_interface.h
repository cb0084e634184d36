// The channel service's context interface (KRTRPC_ChannelContextInterface).
//
// A context is one message: a command name, a list of variant parameters and options.
// Parameters are copied into the context when added; a parameter read back refers to the
// context's own storage and is valid while the context is.
#ifndef PLUGIN_RPC_KRT_CHANNEL_CONTEXT_INTERFACE_H_
#define PLUGIN_RPC_KRT_CHANNEL_CONTEXT_INTERFACE_H_

#include <cstddef>
#include <cstdint>

#include "plugin/rpc/krt_types.h"
#include "plugin/rpc/krt_variant.h"

// Context option 1: an integer variant, nonzero = post the message (no delivery
// notification follows).
inline constexpr int32_t KRT_CONTEXT_OPTION_POST = 1;

// The command every print-redirection message carries.
inline constexpr const char kKrtServiceMsgCmd[] = "KrtServiceMsgCmd";

// Slots: 1 the context id, 4 read the command (fails when it does not fit the buffer with
// its terminating zero), 5 set the command, 6 the parameter count, 7 append a parameter,
// 8 read a parameter, 18 set an option.
struct KRTRPC_ChannelContextInterface {
  KrtReservedSlot reserved0;
  uint32_t (*GetContextId)(void* context);  // 1
  KrtReservedSlot reserved2;
  KrtReservedSlot reserved3;
  Bool (*GetCommand)(void* context, char* buffer, uint32_t size);      // 4
  Bool (*SetCommand)(void* context, const char* name);                 // 5
  int32_t (*GetParamCount)(void* context);                             // 6
  Bool (*AddParam)(void* context, const KRT_VARIANT* value);           // 7
  Bool (*GetParam)(void* context, int32_t index, KRT_VARIANT* value);  // 8
  KrtReservedSlot reserved9;
  KrtReservedSlot reserved10;
  KrtReservedSlot reserved11;
  KrtReservedSlot reserved12;
  KrtReservedSlot reserved13;
  KrtReservedSlot reserved14;
  KrtReservedSlot reserved15;
  KrtReservedSlot reserved16;
  KrtReservedSlot reserved17;
  Bool (*SetOption)(void* context, int32_t option, const KRT_VARIANT* value);  // 18
};
static_assert(offsetof(KRTRPC_ChannelContextInterface, GetContextId) == 1 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelContextInterface, GetCommand) == 4 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelContextInterface, SetCommand) == 5 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelContextInterface, GetParamCount) == 6 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelContextInterface, AddParam) == 7 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelContextInterface, GetParam) == 8 * sizeof(void*));
static_assert(offsetof(KRTRPC_ChannelContextInterface, SetOption) == 18 * sizeof(void*));

#endif  // PLUGIN_RPC_KRT_CHANNEL_CONTEXT_INTERFACE_H_
