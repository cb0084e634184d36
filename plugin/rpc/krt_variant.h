// The channel service's variant: the value type of message parameters and context options.
//
// A variant is 24 bytes: a 16-bit type, 6 reserved bytes and a 16-byte value. A blob
// (type 65) keeps its 32-bit size at offset 8 and its data pointer at offset 16. Whoever
// fills a variant through the variant interface clears it through the same interface;
// what the data pointer belongs to is the service's business.
#ifndef PLUGIN_RPC_KRT_VARIANT_H_
#define PLUGIN_RPC_KRT_VARIANT_H_

#include <cstddef>
#include <cstdint>

#include "plugin/rpc/krt_types.h"

inline constexpr uint16_t KRT_VT_EMPTY = 0;
inline constexpr uint16_t KRT_VT_I4 = 3;     // 32-bit signed integer at offset 8
inline constexpr uint16_t KRT_VT_BLOB = 65;  // {uint32 size; void* data}

struct KRT_VARIANT_BLOB {
  uint32_t size;
  void* data;
};

struct KRT_VARIANT {
  uint16_t type;
  uint16_t reserved1;
  uint16_t reserved2;
  uint16_t reserved3;
  union {
    int32_t intValue;
    KRT_VARIANT_BLOB blob;
    uint8_t raw[16];
  } value;
};
static_assert(sizeof(KRT_VARIANT) == 24);
static_assert(offsetof(KRT_VARIANT, type) == 0);
static_assert(offsetof(KRT_VARIANT, value) == 8);
static_assert(offsetof(KRT_VARIANT, value.blob.size) == 8);
static_assert(offsetof(KRT_VARIANT, value.blob.data) == 16);

// KRTRPC_VariantInterface: slots 1 initialise, 3 clear, 8 set a small integer, 14 set a
// blob from (size, pointer). All return true on success.
struct KRTRPC_VariantInterface {
  KrtReservedSlot reserved0;
  Bool (*VariantInit)(KRT_VARIANT* variant);  // 1
  KrtReservedSlot reserved2;
  Bool (*VariantClear)(KRT_VARIANT* variant);  // 3
  KrtReservedSlot reserved4;
  KrtReservedSlot reserved5;
  KrtReservedSlot reserved6;
  KrtReservedSlot reserved7;
  Bool (*VariantSetInt)(KRT_VARIANT* variant, int32_t value);  // 8
  KrtReservedSlot reserved9;
  KrtReservedSlot reserved10;
  KrtReservedSlot reserved11;
  KrtReservedSlot reserved12;
  KrtReservedSlot reserved13;
  Bool (*VariantSetBlob)(KRT_VARIANT* variant, uint32_t size, const void* data);  // 14
};
static_assert(offsetof(KRTRPC_VariantInterface, VariantInit) == 1 * sizeof(void*));
static_assert(offsetof(KRTRPC_VariantInterface, VariantClear) == 3 * sizeof(void*));
static_assert(offsetof(KRTRPC_VariantInterface, VariantSetInt) == 8 * sizeof(void*));
static_assert(offsetof(KRTRPC_VariantInterface, VariantSetBlob) == 14 * sizeof(void*));

#endif  // PLUGIN_RPC_KRT_VARIANT_H_
