// The handlers to which the transport manager routes channel status and received PDUs.
//
// Filled once by the client's start-up before the plugin is loaded, and only read
// afterwards (from the plugin's listener thread and the pool workers), so it needs no
// lock. An empty slot makes the transport manager drop what would have gone there.
#ifndef CLIENT_TRANSPORT_PDU_HANDLER_TABLE_H_
#define CLIENT_TRANSPORT_PDU_HANDLER_TABLE_H_

#include <cstdint>

// Receives ChannelConnected (1) or ChannelDisconnected (0).
using StatusHandler = int (*)(uint32_t status);
// Receives the payload pointer of a PDU (header in the 8 bytes before it) and its payload
// length. The handler owns the PDU from then on: it adopts it into a PduPtr
// (protocol/pdu_ptr.h), which frees it on every way out.
using PduHandler = int (*)(void* payload, uint32_t length);

struct PduHandlerTable {
  StatusHandler statusHandler;
  PduHandler taskHandler;      // PDU_TYPE_TASK (0)
  PduHandler queryHandler;     // PDU_TYPE_QUERY (1), requests only
  PduHandler streamHandler;    // PDU_TYPE_STREAM (2), run on the receiving thread
  PduHandler reservedHandler;  // PDU_TYPE_RESERVED (3), left empty by the client
};

#endif  // CLIENT_TRANSPORT_PDU_HANDLER_TABLE_H_
