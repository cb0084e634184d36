#include "client/transport/print_redir_messages.h"

#include <climits>
#include <cstring>

#include "client/jobs/announced_printers.h"
#include "client/transport/transport_manager.h"
#include "common/log/log.h"
#include "common/settings/settings.h"
#include "common/settings/settings_section.h"
#include "protocol/pdu_ptr.h"

namespace {

// Log texts of one sender; they differ only in small ways between the two messages.
struct SenderTexts {
  const char* name;
  const char* alloc_failed;
  const char* serialize_failed;
};

constexpr SenderTexts kPrinterStatusTexts{"SendPrinterStatusMsg", "%s - failed to alloc task\n",
                                          "%s, failed to serialize printer info.\n"};
constexpr SenderTexts kClientInfoTexts{"SendClientInfo", "%s, failed to alloc task\n",
                                       "%s, failed to serialize client info.\n"};

bool SendMessageTask(const SenderTexts& texts, uint32_t taskType,
                     const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  // The payload holds the task type too, and the frame's header counts it in 32 bits.
  if (size > UINT32_MAX || size > UINT32_MAX - kPduHeaderSize - sizeof(taskType) ||
      size > static_cast<size_t>(INT_MAX)) {
    LogError("%s, failed to truncate size_t, overflow happened.\n", texts.name);
    return false;
  }
  const PduPtr payload(AllocatePdu(static_cast<uint32_t>(size) + sizeof(taskType)));
  if (payload == nullptr) {
    LogError(texts.alloc_failed, texts.name);
    return false;
  }
  memcpy(payload.get(), &taskType, sizeof(taskType));
  auto* body = static_cast<uint8_t*>(payload.get()) + sizeof(taskType);
  // A message without its required fields would be refused by the agent's parser: it is
  // a failure to serialise, not something to put on the wire.
  if (!message.IsInitialized() || !message.SerializeToArray(body, static_cast<int>(size))) {
    LogError(texts.serialize_failed, texts.name);
    return false;
  }
  uint32_t result = TransportManager::Instance().SendPdu(payload.get());
  if (result != TRANSPORT_OK) {
    LogError("%s: failed to send task message:%d with error(%d)\n", texts.name, taskType, result);
    return false;
  }
  return true;
}

// The stream data of a start stream, bounded by the PDU that holds it; false when the
// header's size runs past the PDU.
bool StreamData(const char* name, const StreamHeader* stream, const void*& data, int& size) {
  if (stream == nullptr) {
    return false;
  }
  const uint32_t payload_length = PayloadLength(stream);
  if (payload_length < kStreamHeaderSize) {
    LogError("%s, stream payload of %u bytes is shorter than a stream header.\n", name,
             payload_length);
    return false;
  }
  const uint32_t room = payload_length - kStreamHeaderSize;
  if (stream->size > room || stream->size > static_cast<uint32_t>(INT_MAX)) {
    LogError("%s, stream data size %u runs past the PDU (%u bytes of room), refused.\n", name,
             stream->size, room);
    return false;
  }
  data = reinterpret_cast<const uint8_t*>(stream) + kStreamHeaderSize;
  size = static_cast<int>(stream->size);
  return true;
}

// Parses one whole message and checks its required fields. Unlike ParseFromArray this
// does not print the runtime's own complaint to stderr: what the agent sent is judged by
// the caller, which has its own log line or fallback.
bool ParseWhole(const void* data, int size, google::protobuf::MessageLite& out) {
  return out.ParsePartialFromArray(data, size) && out.IsInitialized();
}

}  // namespace

bool SendPrinterStatusMsg(uint32_t taskType, const PrintRedir::PrinterInfo& info) {
  // The job processor takes streams only for printers the agent was told about; an id is
  // known before its description leaves, since a job may follow it at once.
  AnnouncedPrinters& announced = AnnouncedPrinters::Instance();
  const bool describe = taskType == TASK_TYPE_PRINTER_INFO;
  const bool known = announced.StateOf(info.printerid()) == AnnouncedPrinters::State::kAnnounced;
  if (describe) announced.Announce(info.printerid());
  const bool sent = SendMessageTask(kPrinterStatusTexts, taskType, info);
  if (describe && !sent && !known) announced.Forget(info.printerid());
  if (taskType == TASK_TYPE_PRINTER_REMOVED && sent) announced.Remove(info.printerid());
  return sent;
}

bool SendClientInfo(const PrintRedir::ClientInfo& info) {
  return SendMessageTask(kClientInfoTexts, TASK_TYPE_CLIENT_INFO, info);
}

PrintRedir::ClientInfo BuildClientInfo() {
  bool disable_persistence = false;
  SettingsSection section(kPrintRedirectionSection, ConfigFileList());
  if (section.GetBool("disablePersistence", disable_persistence)) {
    LogVerbose("%s - find printRedirection %s = %d in config file.\n", "SendClientInfo",
               "disablePersistence", disable_persistence ? 1 : 0);
  }
  PrintRedir::ClientInfo info;
  info.set_disablepersistence(disable_persistence);
  return info;
}

bool ParseStartStream(const StreamHeader* stream, PrintRedir::PBStartStream& out) {
  const void* data;
  int size;
  return StreamData("ParseStartStream", stream, data, size) && ParseWhole(data, size, out);
}

bool ParsePdfMeta(const StreamHeader* stream, PrintRedir::PDFMeta& out) {
  const void* data;
  int size;
  return StreamData("ParsePdfMeta", stream, data, size) && ParseWhole(data, size, out);
}
