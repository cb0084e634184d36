// The transport manager's receive path with every handler the client registers: frames
// from the input go through the record's DispatchEvent (slice joining) into
// TransEventDispatcher, which checks them, copies them and routes them by type - the
// printer assistant's status, task and query handlers, the query-response path with a
// waiting query, and a stream handler that reads every stream to its stated end as the
// job processor does. The pools are not started here: the frames they would have run
// are run through OnDataReceived on this thread, as a pool worker runs them.
//
// What the handlers send back (the platform and version answers, the client info) goes
// to a send callback that checks each frame is one whole PDU.
//
// Input: a sequence of {kind byte, 16-bit length, bytes}; kinds pick a data frame or
// one of the channel events.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "client/printer/printer_assistant.h"
#include "client/transport/transport_manager.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

constexpr uint64_t kWaitingContext = 0x1122334455667788ull;

// A failed check ends the run as a finding; the message names the check's line.
void Require(bool condition, int line = __builtin_LINE()) {
  if (!condition) {
    fprintf(stderr, "%s:%d: check failed\n", __FILE__, line);
    abort();
  }
}

// Reads a whole frame: ASan reports any byte that is not really there.
uint32_t Touch(const void* data, uint32_t length) {
  uint32_t sum = 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < length; ++i) sum += bytes[i];
  return sum;
}

uint32_t CheckSentFrame(const void* frame, uint32_t length) {
  Require(frame != nullptr && length >= kPduHeaderSize);
  PduHeader header;
  memcpy(&header, frame, sizeof(header));
  Require(header.payloadLength == length - kPduHeaderSize);
  Touch(frame, length);
  return 0;
}

// The job processor's first look at a stream: the header and the stated data must lie
// inside the payload it was given.
int CheckStream(void* payload, uint32_t length) {
  Require(payload != nullptr);
  Require(length == PayloadLength(payload));
  Touch(HeaderOf(payload), length + kPduHeaderSize);
  if (length >= kStreamHeaderSize) {
    StreamHeader header;
    memcpy(&header, payload, sizeof(header));
    if (header.size <= length - kStreamHeaderSize) {
      Touch(static_cast<const uint8_t*>(payload) + kStreamHeaderSize, header.size);
    }
  }
  FreePdu(payload);
  return 0;
}

// The record's event callback: the manager's dispatcher, then what a pool worker would
// have run for a frame the dispatcher queued (tasks, queries and other types; streams
// ran already, on this thread).
int DispatchAndRunQueued(uint32_t event, void* data, uint32_t length) {
  TransportManager& manager = TransportManager::Instance();
  const int result = manager.TransEventDispatcher(event, data, length);
  if (event != DataReceived || data == nullptr || length < kPduHeaderSize) return result;
  PduHeader header;
  memcpy(&header, data, sizeof(header));
  if (header.payloadLength > length - kPduHeaderSize || header.pduType == PDU_TYPE_STREAM) {
    return result;
  }
  void* copy = CopyFrame(data, length);
  if (copy != nullptr) manager.OnDataReceived(copy, length);
  return result;
}

TransportManager& SetUp() {
  // Settings come from an empty home: nothing on the machine changes what runs.
  static char home[] = "/tmp/routing-fuzzer-home-XXXXXX";
  if (mkdtemp(home) != nullptr) {
    setenv("HOME", home, 1);
    atexit([] { std::filesystem::remove_all(home); });
  }
  TransportManager& manager = TransportManager::Instance();
  PduHandlerTable& table = manager.HandlerTable();
  PrinterAssistant::Instance().FillHandlerTable(table);
  table.streamHandler = &CheckStream;
  table.reservedHandler = nullptr;
  manager.Record().sendCallback.store(&CheckSentFrame);
  manager.Record().eventCallback = &DispatchAndRunQueued;
  return manager;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TransportManager& manager = SetUp();
  PendingQuery waiting;
  Require(manager.RegisterPendingQuery(kWaitingContext, &waiting));

  FuzzedDataProvider input(data, size);
  while (input.remaining_bytes() > 0) {
    const uint8_t kind = input.ConsumeIntegral<uint8_t>();
    if (kind == 0xFE) {
      manager.Record().DispatchEvent(ChannelConnected, nullptr, 0);
      continue;
    }
    if (kind == 0xFF) {
      manager.Record().DispatchEvent(ChannelDisconnected, nullptr, 0);
      continue;
    }
    std::vector<uint8_t> frame =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint16_t>());
    manager.Record().DispatchEvent(DataReceived, frame.data(), static_cast<uint32_t>(frame.size()));
  }

  manager.UnregisterPendingQuery(kWaitingContext);
  FreePdu(waiting.response);
  return 0;
}
