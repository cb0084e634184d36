// Names of the channel service's state and session values, as used in messages.
#ifndef PLUGIN_RPC_KRT_STATE_NAMES_H_
#define PLUGIN_RPC_KRT_STATE_NAMES_H_

#include <cstdint>
#include <string>

// Channel and connection states: "UNINITIALIZED" ... "CONNECTED", else "unknown%d".
std::string KrtChannelStateName(int32_t state);
// Object states: "UNINITIALIZED" ... "PENDING_AND_PEER_OBJ_CREATED", else "unknown[%d]".
std::string KrtObjectStateName(int32_t state);
// Session types: "NONE", "CLASSIC", "SURGE", else "unknown%d".
std::string KrtSessionTypeName(int32_t session_type);

#endif  // PLUGIN_RPC_KRT_STATE_NAMES_H_
