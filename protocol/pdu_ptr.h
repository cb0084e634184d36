// PduPtr: ownership of one PDU as a type.
//
// The client handles a PDU through the pointer to its payload (the header sits in the 8
// bytes before it, protocol/pdu.h). A PduPtr holds that pointer from the moment the PDU is
// allocated or received and frees it with FreePdu when it goes out of scope, on every
// path. Where the PDU is handed across a C-style boundary that takes a bare pointer and
// ownership with it (a PduHandler, a work pool item, a waiting query's response), the
// PduPtr gives it up with release() right at that call.
//
// Not thread safe by itself; whoever holds the PduPtr owns the PDU.
#ifndef PROTOCOL_PDU_PTR_H_
#define PROTOCOL_PDU_PTR_H_

#include <memory>

#include "protocol/pdu.h"

struct PduDeleter {
  void operator()(void* payload) const { FreePdu(payload); }
};

using PduPtr = std::unique_ptr<void, PduDeleter>;

#endif  // PROTOCOL_PDU_PTR_H_
