/*
 * Keeps the timing state for passes and subscription reads. Fetched, LocalChange and PassDone
 * record what happened, and NextPass, NextFetch and NextWake derive the due times from it. early_
 * holds the earliest brought-forward pass and is cleared by each completed pass. fetch_at_ is
 * pushed a fetch period ahead by every read and every pass.
 */
#include "client/printer/pass_schedule.h"

#include <algorithm>

PassSchedule::PassSchedule(Periods periods, bool fetching, Clock::time_point now)
    : periods_(periods), fetching_(fetching), last_pass_(now), fetch_at_(now) {}

void PassSchedule::Fetched(CupsSubscription::Outcome outcome, bool holding, Clock::time_point now) {
  using Outcome = CupsSubscription::Outcome;
  last_fetch_ = now;
  fetch_at_ = now + periods_.fetch;
  // Answering needs a subscription that still exists after the read and a read that did not come
  // back unavailable.
  answering_ = holding && outcome != Outcome::kUnavailable;
  Clock::time_point wanted;
  // Example: kChanged at t with the 150 ms debounce wants a pass at t+150 ms, and kResync wants it
  // at t. Quiet and unavailable reads return without touching early_.
  switch (outcome) {
    case Outcome::kChanged:
      wanted = now + periods_.debounce;
      break;
    case Outcome::kResync:
      wanted = now;
      break;
    case Outcome::kQuiet:
    case Outcome::kUnavailable:
      return;
  }
  // The earlier time wins, so later events never push back a pass that is already brought forward.
  early_ = early_ ? std::min(*early_, wanted) : wanted;
}

void PassSchedule::LocalChange(Clock::time_point now) {
  const Clock::time_point wanted = now + periods_.debounce;
  early_ = early_ ? std::min(*early_, wanted) : wanted;
}

void PassSchedule::PassDone(Clock::time_point now) {
  last_pass_ = now;
  passed_ = true;
  // The pass covered every pending change, so no early pass remains.
  early_.reset();
  fetch_at_ = now + periods_.fetch;
}

PassSchedule::Clock::time_point PassSchedule::NextPass() const {
  if (!passed_) return last_pass_;  // the first pass: at once
  // Example: while answering, with safety 60000 and poll 5000 the period is 60000 ms; after
  // set_poll_period(90000) it is 90000 ms.
  const Ms period = answering_ ? std::max(periods_.safety, periods_.poll) : periods_.poll;
  const Clock::time_point regular = last_pass_ + period;
  return early_ ? std::min(*early_, regular) : regular;
}

PassSchedule::Clock::time_point PassSchedule::NextFetch() const {
  // max() keeps NextWake equal to NextPass when reads are off.
  if (!fetching_) return Clock::time_point::max();
  const Clock::time_point pass = NextPass();
  // A pass due with no read since it fell due gets one right before it.
  if (!last_fetch_ || *last_fetch_ < pass) return std::min(fetch_at_, pass);
  return fetch_at_;
}

PassSchedule::Clock::time_point PassSchedule::NextWake() const {
  return std::min(NextPass(), NextFetch());
}
