// A PDU owned as a type: the payload pointer of a frame from AllocatePdu,
// AllocateStreamPdu or CopyFrame, released with FreePdu when the owner goes. release()
// is for the C boundaries only, where a callee takes the frame over.
#ifndef PROTOCOL_PDU_PTR_H_
#define PROTOCOL_PDU_PTR_H_

#include <memory>

#include "protocol/pdu.h"

struct PduDeleter {
  void operator()(void* payload) const { FreePdu(payload); }
};

using PduPtr = std::unique_ptr<void, PduDeleter>;

#endif  // PROTOCOL_PDU_PTR_H_
