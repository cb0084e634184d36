// When the printer monitor's next pass over the destinations is due, and its next read
// of the scheduler's change events. Pure: it is told the time and what happened (a pass
// ended, the subscription was read and said this, a watched local file changed) and
// answers "when"; the polling thread only waits until then and acts.
//
// Design notes:
// - Without a subscription that answers (change events off, refused, a print server on
//   another machine, or lost and not made again), a pass comes a poll period after the
//   last one ended, as without events at all.
// - While the subscription answers, events drive the passes and the periodic pass is
//   only a safety net, every `safety` period (never more often than the poll would
//   run): it costs the idle scheduler far more than the reads do. The moment a read
//   finds no subscription answering, the poll period applies again, counted from the
//   last pass, so an overdue pass runs at once.
// - Events that came (or a watched local file that changed) bring the pass forward to
//   `debounce` after they were seen, so that the several events of one change lead to
//   one pass; a subscription made afresh (after a restart, a lost subscription or
//   missed events) brings it forward to now, since changes may have gone unreported.
// - Reads come every `fetch` period after the previous one (or after the last pass),
//   and always right before a pass that no read has preceded since it fell due: a read
//   in the same burst as the pass costs the scheduler least, and the events that the
//   pass covers then start no pass of their own.
//
// Threads: not thread-safe; owned and used by the printer monitor's polling thread.
#ifndef CLIENT_PRINTER_PASS_SCHEDULE_H_
#define CLIENT_PRINTER_PASS_SCHEDULE_H_

#include <chrono>
#include <optional>

#include "client/printer/cups_subscription.h"

class PassSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::milliseconds;

  struct Periods {
    Ms poll{5000};     // between passes without an answering subscription
    Ms safety{60000};  // between passes while it answers (at least `poll`)
    Ms fetch{1400};    // between two reads of the subscription
    Ms debounce{150};  // from events seen to their pass
  };

  // The first pass is due at `now`; with `fetching`, a read before it.
  PassSchedule(Periods periods, bool fetching, Clock::time_point now);

  // Takes effect for the next pass that is due.
  void set_poll_period(Ms poll) { periods_.poll = poll; }

  // A read of the subscription said `outcome`; `holding`: a subscription exists after it.
  void Fetched(CupsSubscription::Outcome outcome, bool holding, Clock::time_point now);
  // A local file that the passes read changed (it raises no scheduler event).
  void LocalChange(Clock::time_point now);
  // A pass ended at `now`.
  void PassDone(Clock::time_point now);

  bool FetchDue(Clock::time_point now) const { return fetching_ && now >= NextFetch(); }
  bool PassDue(Clock::time_point now) const { return now >= NextPass(); }
  Clock::time_point NextPass() const;
  // Clock::time_point::max() when not fetching.
  Clock::time_point NextFetch() const;
  // The earlier of the two: until then there is nothing to do.
  Clock::time_point NextWake() const;
  // The last read found the subscription answering: events drive the passes.
  bool answering() const { return answering_; }

 private:
  Periods periods_;
  const bool fetching_;
  bool answering_ = false;
  Clock::time_point last_pass_;  // the start, until the first pass
  bool passed_ = false;
  std::optional<Clock::time_point> early_;  // a pass brought forward
  Clock::time_point fetch_at_;
  std::optional<Clock::time_point> last_fetch_;
};

#endif  // CLIENT_PRINTER_PASS_SCHEDULE_H_
