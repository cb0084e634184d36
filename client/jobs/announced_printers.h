// The printer ids this client has announced to the agent: the ones it sent in a
// PrinterInfo task and has not removed since (or removed less than a grace period ago,
// so that a job in flight at the removal still completes).
//
// The job processor accepts streams only for these ids: the agent can only have a
// printer the client described, so a stream for any other id is hostile or stale, and
// it is dropped before a worker or a decompression buffer exists for it. The sender of
// printer descriptions (SendPrinterStatusMsg) keeps the registry: an id is announced
// just before its PrinterInfo goes out (a job may follow the description at once),
// forgotten again when that first send fails, and removed once a removal was sent.
//
// Ids are never reused by the printer monitor, so removed ids are only kept for the
// grace period; memory is bounded by the printers the machine has had within it.
//
// Thread safe: the printer monitor's thread writes, the transport's receiving thread and
// the printer workers read. Instance() is the client's, created on first use and never
// destroyed; tests create their own.
#ifndef CLIENT_JOBS_ANNOUNCED_PRINTERS_H_
#define CLIENT_JOBS_ANNOUNCED_PRINTERS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "base/mutex.h"
#include "base/thread_annotations.h"

class AnnouncedPrinters {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kRemovalGrace{60000};

  enum class State {
    kUnknown,    // never announced, or removed longer ago than the grace period
    kAnnounced,  // described to the agent and not removed
    kRemoved,    // removal sent less than the grace period ago
  };

  static AnnouncedPrinters& Instance();

  explicit AnnouncedPrinters(std::chrono::milliseconds grace = kRemovalGrace) : grace_(grace) {}
  AnnouncedPrinters(const AnnouncedPrinters&) = delete;
  AnnouncedPrinters& operator=(const AnnouncedPrinters&) = delete;

  // A PrinterInfo for `id` is being sent.
  void Announce(int32_t id);
  // The first PrinterInfo for `id` could not be sent: the agent never heard of it.
  void Forget(int32_t id);
  // A removal of `id` was sent: streams are still accepted for the grace period.
  void Remove(int32_t id);
  // Everything forgotten (a new session, tests).
  void Clear();

  State StateOf(int32_t id) const;
  // Streams for `id` are accepted: announced, or removed within the grace period.
  bool Accepts(int32_t id) const { return StateOf(id) != State::kUnknown; }
  size_t AnnouncedCount() const;

 private:
  void PurgeLocked(Clock::time_point now) REQUIRES(mutex_);

  const std::chrono::milliseconds grace_;
  mutable Mutex mutex_;
  std::set<int32_t> announced_ GUARDED_BY(mutex_);
  std::map<int32_t, Clock::time_point> removed_ GUARDED_BY(mutex_);  // id -> removal sent
};

#endif  // CLIENT_JOBS_ANNOUNCED_PRINTERS_H_
