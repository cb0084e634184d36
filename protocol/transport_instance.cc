/*
 * Builds the record with no send callback, no session, default slice size, slicing enabled and the
 * pacing semaphore made available.
 */
#include "protocol/transport_instance.h"

#include "base/mxuser.h"
#include "common/log/log.h"

TransportInstance::TransportInstance(TransportEventCallback event_callback)
    : eventCallback(event_callback),
      sendCallback(nullptr),
      sessionId(kNoSession),
      mMaxSliceSize(kDefaultMaxSliceSize),
      supportSlice(1),
      sliceIdCounter(0),
      sleepDoneSemaphore(MXUser_CreateSemaphore("prSleepDoneSem", 0)),
      mMaxTxRateKBps(0) {
  if (sleepDoneSemaphore == nullptr) {
    LogError("%s, Fail to create semaphore\n", "TransportInstance");
  } else {
    // The semaphore is created with count 0, so this single up lets the first paced sender through
    // at once.
    MXUser_UpSemaphore(sleepDoneSemaphore);
  }
}

TransportInstance::~TransportInstance() { MXUser_DestroySemaphore(sleepDoneSemaphore); }
