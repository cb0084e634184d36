// Bounds on the frames the plugin accepts from outside the process.
//
// Every length that arrives from a pipe, the channel or the test socket is checked against
// these before memory is set aside for it, so a broken or hostile peer cannot make the
// plugin reserve gigabytes on the strength of one header.
#ifndef PLUGIN_FRAME_LIMITS_H_
#define PLUGIN_FRAME_LIMITS_H_

#include <cstdint>

#include "protocol/pdu.h"

// Largest payload of one PDU (whole or joined from slices): far above any print data
// chunk or printer description the protocol carries.
inline constexpr uint32_t kMaxPduPayload = 256u * 1024u * 1024u;
// Largest frame (header included).
inline constexpr uint32_t kMaxFrameLength = kMaxPduPayload + kPduHeaderSize;

#endif  // PLUGIN_FRAME_LIMITS_H_
