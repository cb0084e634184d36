#include "client/transport/send_pdu.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/mxuser.h"
#include "common/log/log.h"
#include "protocol/pdu.h"
#include "protocol/transport_instance.h"

namespace {

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Sleeps `ms` milliseconds of pacing. A sleep always ends somewhat late (timer slack and
// wake-up latency, typically 50-100 us), which at 1 ms per slice would cost the sender
// several percent of its rate; the time overslept is therefore taken off the thread's
// next pacing sleep. The carry is capped at one sleep, so a thread that was held up for
// long sends at most one frame early rather than a burst.
void SleepMs(uint32_t ms) {
  thread_local int64_t overslept_ns = 0;
  if (ms == 0) {
    return;
  }
  const int64_t requested_ns = int64_t{ms} * 1000000;
  const int64_t wanted_ns = requested_ns - overslept_ns;
  if (wanted_ns <= 0) {
    overslept_ns = -wanted_ns;
    return;
  }
  const int64_t start = MonotonicNs();
  timespec left{static_cast<time_t>(wanted_ns / 1000000000),
                static_cast<long>(wanted_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
  const int64_t late_ns = MonotonicNs() - start - wanted_ns;
  overslept_ns = late_ns < 0 ? 0 : (late_ns > requested_ns ? requested_ns : late_ns);
}

void* AllocateNoThrow(size_t bytes) { return malloc(bytes); }

void Release(void* block) { free(block); }

const SendPduEnv kDefaultEnv{&SleepMs, &AllocateNoThrow, &Release};

bool PacingActive(const TransportInstance& instance, uint32_t rate) {
  return instance.sleepDoneSemaphore != nullptr && instance.supportSlice != 0 &&
         rate >= kMinTxRateKBps && rate <= kMaxTxRateKBps && instance.mMaxSliceSize != 0;
}

// Writes slice `header` and `length` payload bytes from `source` into `buffer`.
void FillSlice(uint8_t* buffer, uint16_t id, uint8_t flag, uint8_t type, const uint8_t* source,
               uint32_t length) {
  SliceHeader header{id, flag, type, length};
  memcpy(buffer, &header, sizeof(header));
  memcpy(buffer + sizeof(header), source, length);
}

}  // namespace

const SendPduEnv& DefaultSendPduEnv() { return kDefaultEnv; }

uint32_t SendPDU(TransportInstance& instance, const void* frame) {
  return SendPDU(instance, frame, kDefaultEnv);
}

uint32_t SendPDU(TransportInstance& instance, const void* frame, const SendPduEnv& env) {
  TransportSendCallback send = instance.sendCallback.load();
  if (send == nullptr) {
    return TRANSPORT_NO_SEND_CALLBACK;
  }
  PduHeader pdu;
  memcpy(&pdu, frame, sizeof(pdu));
  const uint32_t payload_length = pdu.payloadLength;
  if (payload_length > UINT32_MAX - kPduHeaderSize) {
    // No frame of this size can be written: its length does not fit the length word.
    LogError("%s, payload of %u bytes is too large to send.\n", "SendPDU", payload_length);
    return TRANSPORT_FAILED;
  }
  const uint32_t rate = instance.mMaxTxRateKBps.load();
  if (!PacingActive(instance, rate)) {
    return send(frame, payload_length + kPduHeaderSize);
  }

  const uint32_t slice_size = instance.mMaxSliceSize;
  MXUserSemaphore* semaphore = instance.sleepDoneSemaphore;
  if (payload_length <= slice_size) {
    MXUser_DownSemaphore(semaphore);
    uint32_t result = send(frame, payload_length + kPduHeaderSize);
    uint32_t delay = PacingDelayMs(payload_length, rate);
    LogVerbose("%s, payload:[%d] <= mMaxSliceSize:[%d], sleep [%dms].\n", "SendPDU", payload_length,
               slice_size, delay);
    env.sleep_ms(delay);
    MXUser_UpSemaphore(semaphore);
    return result;
  }

  LogVerbose("%s, payload size:[%d] > mMaxSliceSize:[%d], will be sliced.\n", "SendPDU",
             payload_length, slice_size);
  const uint32_t count = payload_length / slice_size + (payload_length % slice_size != 0);
  const uint16_t id = instance.sliceIdCounter.fetch_add(1);
  const uint8_t type = static_cast<uint8_t>(pdu.pduType & 0xFF);
  auto* buffer = static_cast<uint8_t*>(env.allocate(size_t{slice_size} + kPduHeaderSize));
  if (buffer == nullptr) {
    LogError("%s, failed to allocate memory.\n", "SendPDU");
    return TRANSPORT_OUT_OF_MEMORY;
  }
  const uint8_t* payload = static_cast<const uint8_t*>(frame) + kPduHeaderSize;

  for (uint32_t i = 0; i + 1 < count; ++i) {
    MXUser_DownSemaphore(semaphore);
    FillSlice(buffer, id, i == 0 ? SLICE_FLAG_FIRST : SLICE_FLAG_MIDDLE, type,
              payload + size_t{i} * slice_size, slice_size);
    env.sleep_ms(PacingDelayMs(slice_size, rate));
    uint32_t result = send(buffer, slice_size + kPduHeaderSize);
    if (result != TRANSPORT_OK) {
      env.release(buffer);
      MXUser_UpSemaphore(semaphore);
      return result;
    }
    MXUser_UpSemaphore(semaphore);
  }

  MXUser_DownSemaphore(semaphore);
  const uint32_t last_length = payload_length - (count - 1) * slice_size;
  FillSlice(buffer, id, SLICE_FLAG_LAST, type, payload + size_t{count - 1} * slice_size,
            last_length);
  const uint32_t delay = PacingDelayMs(last_length, rate);
  env.sleep_ms(delay);
  uint32_t result = send(buffer, last_length + kPduHeaderSize);
  uint32_t type_word;
  memcpy(&type_word, buffer, sizeof(type_word));
  LogVerbose("%s, last slice size:[%d], type:[%x], next tx time:[%dms].\n", "SendPDU", last_length,
             type_word, delay);
  env.release(buffer);
  MXUser_UpSemaphore(semaphore);
  return result;
}
