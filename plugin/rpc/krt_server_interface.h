// Server-side pieces of the channel service: the functions of the server-side channel
// service library "libkrtservice.so", the server interface table and the server sink.
//
// In the Server role the plugin opens that library itself and asks it for a query
// interface for one session (or, in the multi-server variant, for every session through
// the server sink). The multi-server variant is not used by this system; its table is
// kept as reserved slots.
#ifndef PLUGIN_RPC_KRT_SERVER_INTERFACE_H_
#define PLUGIN_RPC_KRT_SERVER_INTERFACE_H_

#include <cstdint>

#include "plugin/rpc/krt_types.h"

typedef void* KrtServerID;

// Notifications of the multi-server variant about the sessions it serves.
struct KRTService_ServerNotifySink {
  uint32_t version;  // KRT_SINK_VERSION_1
  Bool (*OnServerConnected)(void* userData, int32_t sessionType, KrtServerID server);
  Bool (*OnServerDisconnected)(void* userData, KrtServerID server);
};

struct KRTService_ServerInterface {
  KrtReservedSlot slots[16];
};

// Exported functions of the server library, looked up by these names.
inline constexpr const char kKrtServiceServerLibrary[] = "libkrtservice.so";
inline constexpr const char kKrtServiceServerInitName[] = "KRTService_ServerInit";
inline constexpr const char kKrtServiceServerInitLPName[] = "KRTService_ServerInitLP";
inline constexpr const char kKrtServiceServerExitName[] = "KRTService_ServerExit";
inline constexpr const char kKrtServiceServerInit2Name[] = "KRTService_ServerInit2";
inline constexpr const char kKrtServiceServerExit2Name[] = "KRTService_ServerExit2";
inline constexpr const char kKrtServiceMultiServerInitName[] = "KRTService_MultiServerInit";
inline constexpr const char kKrtServiceMultiServerExitName[] = "KRTService_MultiServerExit";

// Serve the current session; fills the query interface and the host context that the
// instance registers its channel sink with.
typedef Bool (*KRTService_ServerInitFn)(const char* tokenName,
                                        KRT_SERVICE_QUERY_INTERFACE* queryInterface,
                                        void** hostContext);
// As KRTService_ServerInit for a low-privilege process; flags is 0 in this system.
typedef Bool (*KRTService_ServerInitLPFn)(const char* tokenName, uint32_t flags,
                                          KRT_SERVICE_QUERY_INTERFACE* queryInterface,
                                          void** hostContext);
typedef Bool (*KRTService_ServerExitFn)(void);
// Serve the given session.
typedef Bool (*KRTService_ServerInit2Fn)(DWORD sessionId, const char* tokenName,
                                         KRT_SERVICE_QUERY_INTERFACE* queryInterface,
                                         void** hostContext);
typedef Bool (*KRTService_ServerExit2Fn)(DWORD sessionId);
typedef Bool (*KRTService_MultiServerInitFn)(const char* tokenName,
                                             const KRTService_ServerNotifySink* sink,
                                             void* userData,
                                             KRTService_ServerInterface* serverInterface);
typedef Bool (*KRTService_MultiServerExitFn)(void);

#endif  // PLUGIN_RPC_KRT_SERVER_INTERFACE_H_
