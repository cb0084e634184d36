/*
 * Turns channel-state, object-state and session-type values into the names used in messages. Both
 * state kinds share one table indexed by value plus one; channel states may use only its first
 * four entries, and any other value is formatted with its number.
 */
#include "plugin/rpc/krt_state_names.h"

#include <cstdio>

namespace {

// Indexed by state + 1, so -1 (UNINITIALIZED) is entry 0 and 5 is entry 6.
constexpr const char* kStateNames[] = {
    "UNINITIALIZED",
    "DISCONNECTED",
    "PENDING",
    "CONNECTED",
    "SIDE_CHANNEL_PENDING",
    "SIDE_CHANNEL_CONNECTED",
    "PENDING_AND_PEER_OBJ_CREATED",
};

std::string Formatted(const char* format, int32_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

}  // namespace

std::string KrtChannelStateName(int32_t state) {
  // State 3 is a valid object state but lies outside this range, so it yields "unknown3" here.
  if (state >= -1 && state <= 2) return kStateNames[state + 1];
  return Formatted("unknown%d", state);
}

std::string KrtObjectStateName(int32_t state) {
  if (state >= -1 && state <= 5) return kStateNames[state + 1];
  return Formatted("unknown[%d]", state);
}

std::string KrtSessionTypeName(int32_t session_type) {
  switch (session_type) {
    case -1:
      return "NONE";
    case 0:
      return "CLASSIC";
    case 1:
      return "SURGE";
    default:
      return Formatted("unknown%d", session_type);
  }
}
