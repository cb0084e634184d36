// Placing PrintRedir messages in PDUs: sending PrinterInfo and ClientInfo as tasks, and
// reading the PBStartStream or PDFMeta that a start stream carries.
//
// A message-bearing task is the 32-bit task type followed directly by the serialised
// message, which fills the rest of the PDU. Stream data is parsed only within the PDU
// that holds it: a stream whose size runs past its PDU is refused.
//
// Stateless; any thread may call these. Sending goes through TransportManager::Instance().
#ifndef CLIENT_TRANSPORT_PRINT_REDIR_MESSAGES_H_
#define CLIENT_TRANSPORT_PRINT_REDIR_MESSAGES_H_

#include <cstdint>

#include "protocol/pdu.h"
#include "protocol/printRedir.pb.h"

// Sends `info` as a task of `taskType` (TASK_TYPE_PRINTER_INFO or
// TASK_TYPE_PRINTER_REMOVED). False when it could not be built or sent (logged).
bool SendPrinterStatusMsg(uint32_t taskType, const PrintRedir::PrinterInfo& info);
// Sends `info` as TASK_TYPE_CLIENT_INFO. False when it could not be built or sent.
bool SendClientInfo(const PrintRedir::ClientInfo& info);
// The ClientInfo this client sends: disablePersistence from the "printRedirection"
// section of the config files (false when absent, logged when found), no fontInfo.
PrintRedir::ClientInfo BuildClientInfo();

// `stream` is the payload of a received stream PDU (the header sits before it). Parse
// the `size` bytes after the StreamHeader as one whole message. False on malformed bytes,
// a missing required field, or a size that runs past the PDU (logged).
bool ParseStartStream(const StreamHeader* stream, PrintRedir::PBStartStream& out);
bool ParsePdfMeta(const StreamHeader* stream, PrintRedir::PDFMeta& out);

#endif  // CLIENT_TRANSPORT_PRINT_REDIR_MESSAGES_H_
