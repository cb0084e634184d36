// Basic types of the host channel service's binary interface.
//
// The channel service is a C interface: every structure here is a plain record whose
// layout is fixed by the host, and every boolean crossing it is a 32-bit integer. Nothing
// here owns anything.
#ifndef PLUGIN_RPC_KRT_TYPES_H_
#define PLUGIN_RPC_KRT_TYPES_H_

#include <cstddef>
#include <cstdint>

// A 32-bit boolean of the host interface: nonzero is true.
typedef int32_t Bool;
typedef uint32_t DWORD;

inline constexpr Bool KRT_FALSE = 0;
inline constexpr Bool KRT_TRUE = 1;

// Interface identifier in the usual 16-byte layout.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// Every interface of the channel service is named A500A600-00NN-81E2-88C1-29A7D3A93A62,
// NN telling the interface and its version apart.
inline constexpr GUID KrtInterfaceGuid(uint8_t nn) {
  return GUID{0xA500A600u,
              static_cast<uint16_t>(nn),
              0x81E2u,
              {0x88, 0xC1, 0x29, 0xA7, 0xD3, 0xA9, 0x3A, 0x62}};
}

// The byte NN of a channel service identifier, or -1 when id is not one of them.
inline constexpr int KrtInterfaceGuidNumber(const GUID& id) {
  if (id.Data2 > 0xFF) return -1;
  return id == KrtInterfaceGuid(static_cast<uint8_t>(id.Data2)) ? id.Data2 : -1;
}

// What the host hands to KRTService_PluginInit (and a server library fills in): a context
// word kept for the host and the function that fills the caller's table of functions for
// an interface identifier. QueryInterface returns true when it filled the table.
struct KRT_SERVICE_QUERY_INTERFACE {
  void* context;
  Bool (*QueryInterface)(const GUID* id, void* table);
};
static_assert(sizeof(KRT_SERVICE_QUERY_INTERFACE) == 16);
static_assert(offsetof(KRT_SERVICE_QUERY_INTERFACE, QueryInterface) == 8);

// A slot of a function table that this system never calls. Tables are arrays of function
// pointers in slot order, so unused slots still take their place.
typedef void (*KrtReservedSlot)(void);

// Every sink record handed to the service starts with this version.
inline constexpr uint32_t KRT_SINK_VERSION_1 = 1;

#endif  // PLUGIN_RPC_KRT_TYPES_H_
